// Borrowing an iCloud integration's CloudKit web-auth token, which only the
// host holds, for one request: reserve asks the host to lend it; settle
// tells the host how the CloudKit request that used it ended, reject hands
// back one the library will not use. The closing asks go to the host
// whatever the foreground, while the session lasts.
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
#include "text/secure.h"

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
inline constexpr std::size_t kMaxLeases = 32;
inline constexpr std::uint32_t kMaxBusySeconds = 90;

struct CloudKitContext {
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  Uuid integration_id{};
  std::string grant_id;
  // What names the credential beside its version: its container and the
  // digest of its API token.
  std::string container;
  std::string api_token_sha256;
  std::string environment;

  std::mutex mutex;  // guards the three below
  // The leases lent, oldest first, at most kMaxLeases: a lease leaves
  // only when that many newer ones came.
  std::deque<OpenReservation> open;
  // The newest credential version known; it never goes back.
  std::uint64_t credential_version = 0;
  // Whether the host holds a usable token.
  bool available = true;
};

// The credential a session's request is made under.
struct CredentialScope {
  std::string container;
  std::string api_token_sha256;
  std::string environment;
  bool operator==(const CredentialScope&) const = default;
};

// One token lent for one request; the token is wiped with it.
struct CloudKitLease {
  core::text::SecureString web_auth_token;
  Uuid request_id{};
};

template <class T>
using Lent = core::Expected<T, TransferFailure>;

// The reservation to close, with the credential it was made under; the
// host is sent the generation and version recorded for its lease.
struct Reservation {
  Uuid request_id{};
  std::string container;
  std::string api_token_sha256;
  std::string environment;
};

// A "cloudkit_settled" reply of a version above 0 is recorded when its
// version is not below the recorded one; any other reply is kind 11.
Closed record_settlement(CloudKitContext& context, const core::json::Value& reply);

// The recorded lease of the request id, oldest first; kind 2 when none.
// Nothing is removed.
Lent<OpenReservation> find_lease(CloudKitContext& context, const Uuid& request_id);

// The lease, or kind 1 (the token wiped) for an all-zero request id or a
// token that is not 1 to 16384 bytes of 33 to 126.
Lent<CloudKitLease> make_lease(const Uuid& request_id, core::text::SecureString token);

// Asks the host to lend the credential's token for one request. Kind 2 for
// another credential's scope; kind 1 when no token is available (the host
// is not asked) or the host says it has none; kind 11 for a wall clock
// before 1970, a lending for another request, an older credential, of
// generation 0 or already over, or any other answer; kind 13 for a busy
// host, its delay rounded up to whole seconds, 1 to 90; a failed ask as it
// came. An accepted lending is recorded, the oldest of 32 dropped.
asio::awaitable<Lent<CloudKitLease>> reserve(std::shared_ptr<CloudKitContext> context, CredentialScope scope);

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
