// The task that keeps a peer session's lease: it checks at most every
// 1500 ms, renews through the account service while the session is still
// permitted, and ends the session when the lease is withdrawn, cannot be
// renewed in time or runs out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"

namespace quadrel::lib {

inline constexpr std::uint64_t kLeaseCheckMs = 1500;

// One renewal of the session's lease: the renewed lease, or the kind
// ("account_unavailable" is retried, "closed" means the lease expired).
using LeaseRenewal = std::function<asio::awaitable<core::Expected<Lease, FailureKind>>()>;

asio::awaitable<void> keep_lease(std::shared_ptr<PeerSession> session, LeaseRenewal renew);

}  // namespace quadrel::lib
