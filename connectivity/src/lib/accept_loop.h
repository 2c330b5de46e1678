// The incoming side of a session's endpoint: connections taken one at a
// time, their handshake bounded, routed by the protocol they negotiated,
// refused with a reason the peer reads, and proven peers handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "account.h"
#include "account_rendezvous.h"
#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "lib/peer_transport.h"

namespace quadrel::lib {

inline constexpr std::int64_t kHandshakeLimitMs = 10000;
inline constexpr std::int64_t kFirstStepLimitMs = 3000;
inline constexpr std::int64_t kAcceptPauseMs = 200;
// The longest a direct peer holds the queue waiting for its lease to turn
// ready: as long as an introduction may take to connect.
inline constexpr std::int64_t kReadyWaitLimitMs = static_cast<std::int64_t>(account_rendezvous::kMaxConnectWithinMs);
inline constexpr std::size_t kIntroductionIdBytes = 36;

inline constexpr std::string_view kUnknownProtocolReason = "unknown protocol";
inline constexpr std::string_view kAuthorizationRequiredReason = "authorization required";
inline constexpr std::string_view kScopedAuthorizationRequiredReason = "scoped authorization required";

// What the accept task of one session works with.
struct AcceptContext {
  std::shared_ptr<PeerTransport> transport;
  account::AccountClient account;  // copied for every step
  // Whether the session is still the client's; checked between steps.
  std::function<bool()> current;
  // Takes over a proven peer session.
  std::function<void(SessionGuard)> route;
};

// The task: takes connections until the session is no longer current,
// pausing 200 ms after a step that failed. A direct connection is served in
// the task, one after another; each shared connection in a task of its own,
// whose proven session goes to `route` too. It ends once the last of those
// has ended.
asio::awaitable<void> accept_incoming(AcceptContext context);
// The peer's first stream read to its end: at most 36 bytes of UTF-8.
asio::awaitable<core::Expected<std::string, FailureKind>> read_introduction_id(std::shared_ptr<quic::Connection> connection);

}  // namespace quadrel::lib
