// The one sender of CloudKit database requests: the database address with
// both tokens in its query, the web-auth token borrowed from the
// integration's broker for this request alone and its fate reported back,
// the stop check while the request is under way, and the verdict on the
// answer.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "json/value.h"

namespace quadrel::cloud_provider::icloud {

inline constexpr std::size_t kAnswerLimit = 262144;

// A broker's failure as the provider operations report it.
ProviderError from_transfer_failure(const cloud::TransferFailure& failure);

// POSTs `body` to the private database's `operation` ("records/lookup",
// "records/query", "records/modify" or "assets/upload"). The JSON of a 200
// answer without an error body, or the failure; per-record errors are the
// caller's to read. A lent token is settled exactly once on every way out
// after the lending, and rejected as well when the answer or one of its
// records names an authentication failure.
asio::awaitable<ProviderResult<core::json::Value>> send_request(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string_view operation, core::json::Value body, StopCheck stop);

}  // namespace quadrel::cloud_provider::icloud
