// A transfer run's way into the integration's storage: the credential the
// engine keeps, asked of the host and checked against the run's
// integration; for Google Drive and OneDrive an access token, cached
// between runs or refreshed through the account service (the refreshed
// credential handed back to the engine first); for iCloud the CloudKit
// session of the credential.
#pragma once

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "cloud_failure.h"
#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloud_transfer/transfer_context.h"
#include "cloudkit_credentials.h"

namespace quadrel::cloud_transfer {

// How far ahead of its expiry a cached token is still used, and how long
// CloudKit access counts as valid once opened.
inline constexpr std::int64_t kTokenMarginSeconds = 10;
inline constexpr std::int64_t kCloudKitAccessSeconds = 300;

struct ProviderAccess {
  std::variant<cloud_provider::ProviderSession, CloudKitSession> session;
  Instant expires = 0;  // of the access token, or of the CloudKit access
  // iCloud: the broker that lends the credential's web-auth token for
  // each CloudKit request.
  std::shared_ptr<cloudkit_credentials::CloudKitContext> cloudkit;
};

// The provider layer's failure kinds are the first sixteen of the runs'.
cloud::TransferFailure transfer_failure(const cloud_provider::ProviderError& error);

using AccessResult = std::variant<ProviderAccess, cloud::TransferFailure>;

// Kind 20 for a credential answer that does not fit the integration; kind
// 16 with the account failure for a credential the refresh may not take or
// a refresh that fails; kind 1 for an unusable token; the host requests'
// and the session building's own kinds otherwise.
asio::awaitable<AccessResult> open_provider_access(TransferContext context, CloudIntegration integration,
                                                   cloud_provider::ProviderSettings settings = {});

}  // namespace quadrel::cloud_transfer
