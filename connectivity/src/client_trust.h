// The trust step of the session round: a roster that differs from the one
// the client trusts takes effect only once the host approves it. The
// pending request sits in the client's trust cell (shown by the poll as
// "trust") until the host's "trust_reply", the end of the wait or a reset
// takes it out.
//
// The trust lock and the main lock are never held together.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "account.h"
#include "client.h"

namespace quadrel::client_trust {

using client::ClientState;
using client::SessionContext;
using client::TrustAnswer;

inline constexpr std::int64_t kTrustAnswerMs = 20000;

// The trust step after a successful device list exchange: success when
// the roster is unchanged or the host's approval was applied, else the
// kind that ends the round.
asio::awaitable<Outcome> confirm_roster(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        const account::Roster& roster);

// Raises the request and waits at most 20 seconds for the host: its
// answer, none when it came not or the slot closed, or `deferred` when a
// request is pending already and `protocol` when the ids are used up.
asio::awaitable<core::Expected<std::optional<TrustAnswer>, FailureKind>> ask_host_trust(
    std::shared_ptr<ClientState> client, core::account_trust::AccountTrustSnapshot snapshot);

// Drops the pending request, if any; its waiter sees its slot closed.
void clear_pending_trust(ClientState& client);

}  // namespace quadrel::client_trust
