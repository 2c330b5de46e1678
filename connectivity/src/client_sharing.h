// Sharing operations against the account service, and the start of the
// session's shared sync with other accounts' devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "account.h"
#include "client.h"
#include "lib/peer_session.h"
#include "lib/peer_transport.h"
#include "rendezvous.h"

namespace quadrel::client_sharing {

using client::ClientState;
using client::SessionContext;

// The request's outcome, given up with `authorization` once the session
// is no longer the client's.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> sharing_outcome(
    std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context, core::json::Value request);
// Runs an accepted "sharing" request and records its outcome as the
// sharing operation of that id; success makes shared sync due at once.
asio::awaitable<void> run_sharing_operation(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, std::uint64_t id,
                                            core::json::Value request);
// Spawns it on a strand of its own.
void start_sharing_operation(const std::shared_ptr<ClientState>& client,
                             const std::shared_ptr<SessionContext>& context, std::uint64_t id,
                             core::json::Value request);

// The sync preference, while the session is current, the account service
// was reached last, the app is in front, not capturing and not kept on the
// device; else false.
bool shared_sync_allowed(ClientState& client, const SessionContext& context);

// Shared sync due at once, also when a run is going: its end leaves it due.
void make_shared_sync_due(SessionContext& context);

// One shared-sync run; answers how long after its end the next one is due,
// in milliseconds.
using SharedSyncRun = std::function<asio::awaitable<std::int64_t>()>;

// Starts `run` on a strand of its own when shared sync is allowed, due
// and not already running for the session; the run's end clears the
// running flag and sets the next due time. True when it started.
bool start_shared_sync_if_due(ClientState& client, const std::shared_ptr<SessionContext>& context,
                              const asio::any_io_executor& executor, SharedSyncRun run);

// One shared session on an authorized shared connection, in the role the
// share gives this account: only while shared sync is allowed and with a
// unit of the sync permit (taken forced); a success counts in
// "sync_revision", and the owner then lets the recipient close first (5 s
// at most). The peer session is ended (2) whatever the result.
asio::awaitable<Outcome> run_shared_session(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context, lib::SessionGuard connection);
// Runs the session of a connection another account's device opened, as a
// task of its own; its result is dropped.
void serve_shared_connection(const std::shared_ptr<ClientState>& client,
                             const std::shared_ptr<SessionContext>& context, lib::SessionGuard connection);

// ---- Shared-sync passes ----------------------------------------------------------

inline constexpr std::size_t kPeersPerPass = 8;
// The next pass after one that saw peers, and after one that saw none or
// could not fetch the list.
inline constexpr std::int64_t kBusyPassDelayMs = 60000;
inline constexpr std::int64_t kIdlePassDelayMs = 300000;
// A peer synced this recently with an unchanged sync token is passed over.
inline constexpr std::int64_t kRecentSuccessMs = 300000;

// Opens a shared-channel connection to a device of another account under
// a share: (account client, transport, share id, peer device id).
using SharedConnect = std::function<asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>>(
    account::AccountClient, std::shared_ptr<lib::PeerTransport>, std::string, std::string)>;
// Runs one shared session on a connection and closes it at its end.
using SharedSessionRunner = std::function<asio::awaitable<Outcome>(
    std::shared_ptr<ClientState>, std::shared_ptr<SessionContext>, lib::SessionGuard)>;

// How a pass reaches a peer and what it runs there.
struct SharedPassSteps {
  SharedConnect connect = &rendezvous::connect_to_shared_peer;
  SharedSessionRunner session = &run_shared_session;
};

// One pass over the shared peers: every page of the list fetched, then at
// most 8 of them, from the client's cursor on and wrapping around, each
// in turn while shared sync stays allowed. A peer is passed over when this
// account owns its share, when it succeeded less than 300 s ago with the
// sync token it has now, or while the session's endpoint is not bound or
// is shutting down; a connection is given up once the session is no
// longer the client's. Answers the delay to the next pass: 60 s when the
// list held peers, else 300 s.
asio::awaitable<std::int64_t> run_shared_pass(std::shared_ptr<ClientState> client,
                                              std::shared_ptr<SessionContext> context, SharedPassSteps steps = {});

// The session loop's turn: a pass with `steps`, started when shared sync
// is allowed and due and none is running for the session.
void start_shared_pass_if_due(const std::shared_ptr<ClientState>& client,
                              const std::shared_ptr<SessionContext>& context, SharedPassSteps steps = {});

}  // namespace quadrel::client_sharing
