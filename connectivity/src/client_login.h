// The sign-in tasks: login with a login name and password, and resume of a
// stored session; and the start of the signed-in session both end in.
//
// This device's endpoint id is the public key of the identity the
// transport was created with, from which the peer endpoint is bound: by the
// login before it signs in, by the resume once the stored session is
// confirmed, and by the session start below for the browser sign-in and
// the renewal. The session is then installed and its accept loop and
// session loop started.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "account.h"
#include "failure.h"
#include "client.h"
#include "lib/clock_wait.h"
#include "lib/peer_session.h"

namespace quadrel::client {

// This device's endpoint id: the identity's public key as 64 lower-case
// hexadecimal digits.
std::string endpoint_id_text(const ClientState& client);

void start_login(std::shared_ptr<ClientState> client, std::uint64_t generation, account::LoginOptions options);
void start_resume(std::shared_ptr<ClientState> client, std::uint64_t generation, AccountSession session);
// Signs the client's tokens out at the service, in a task of its own.
void start_logout(account::AccountClient account);

asio::awaitable<void> run_login(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                account::LoginOptions options);
asio::awaitable<void> run_resume(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                 AccountSession session);

// Binds the session's peer endpoint and installs the session when
// `generation` is still the client's, offering `offer` to the host for
// storage, then starts its accept task and its round. `closed` when the
// generation moved on, before or during the bind (the endpoint is shut
// down; the caller signs new tokens out); `unreachable` when the endpoint
// cannot be bound (the status shows the session signed out).
asio::awaitable<Outcome> start_signed_in_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                                 account::AccountClient account, std::optional<AccountSession> offer);
// Takes over a peer session proven on the session's endpoint while the
// session is current: a record-sync session starts an incoming exchange; a
// desktop processing session becomes an incoming processing channel while
// this device serves processing; any other ends.
void route_incoming_connection(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                               lib::SessionGuard guard);

// Sleeps until the monotonic clock reaches the deadline, looking at it
// at least every `kWaitStepMs`: a pinned clock moved on ends the wait.
inline asio::awaitable<void> pause_until(std::int64_t deadline_ms) { return lib::sleep_until_ms(deadline_ms); }
inline constexpr std::int64_t kWaitStepMs = lib::kClockSliceMs;

// Renews a stored session whose access token runs out: the probe, the
// spent copy stored by the host, the refresh grant, the check of the new
// token, the new record stored, the session started.
asio::awaitable<Outcome> renew_session(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                       AccountSession session);
// The same exchange from the probe to the check of the new token: the
// account client holding the new tokens (the host still holds the spent
// copy; the caller saves the new record and signs the tokens out when that
// fails).
asio::awaitable<core::Expected<account::AccountClient, FailureKind>> renewal_exchange(
    std::shared_ptr<ClientState> client, std::uint64_t generation, AccountSession session);

// How long the resume waits before it checks again after the service was
// unavailable.
inline constexpr std::int64_t kResumeRetryMs = 4000;

}  // namespace quadrel::client
