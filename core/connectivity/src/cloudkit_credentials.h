// Closing a reservation of an iCloud integration's CloudKit web-auth
// token, which only the host holds: settle tells the host how the CloudKit
// request that used it ended, reject hands back one the library will not
// use. Both ask the host whatever the foreground, while the session lasts.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client.h"
#include "cloud_failure.h"
#include "cloud_sync/integration_requests.h"
#include "common/expected.h"
#include "domain/ids.h"

namespace quadrel::cloudkit_credentials {

using cloud::TransferFailure;
using core::cloud_sync::CloudKitOutcome;
using core::domain::Uuid;

using Closed = core::Expected<void, TransferFailure>;

struct OpenReservation {
  Uuid request_id{};
  std::uint64_t generation = 0;
  std::uint64_t credential_version = 0;
};

// The credential of one iCloud integration as the library holds it, with
// the reservations still open and what the last settlement said.
struct CloudKitContext {
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  Uuid integration_id{};
  std::string grant_id;
  // What names the credential beside its version: its container and the
  // digest of its API token.
  std::string container;
  std::string api_token_sha256;
  std::uint64_t credential_version = 0;

  std::mutex mutex;  // guards the three below
  std::deque<OpenReservation> open;
  std::uint64_t settled_version = 0;
  bool available = true;
};

// The reservation to close, with the credential it was made under.
struct Reservation {
  Uuid request_id{};
  std::string container;
  std::string api_token_sha256;
  std::uint64_t credential_version = 0;
};

// A "cloudkit_settled" reply of a version above 0 is recorded when its
// version is not below the recorded one; any other reply is kind 11.
Closed record_settlement(CloudKitContext& context, const core::json::Value& reply);

// Kind 2 for a reservation of another credential or one not open (nothing
// is asked); the converted kinds of the host ask; kind 11 for a reply that
// is not a settlement; kind 13 (one second) when a rejected token's
// credential is still reported available.
asio::awaitable<Closed> settle(std::shared_ptr<CloudKitContext> context, Reservation reservation,
                               CloudKitOutcome outcome);
// The same without an outcome; kind 13 whenever the credential is still
// reported available.
asio::awaitable<Closed> reject(std::shared_ptr<CloudKitContext> context, Reservation reservation);

}  // namespace quadrel::cloudkit_credentials
