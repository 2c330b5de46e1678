// Sharing operations against the account service, and the start of the
// session's shared sync with other accounts' devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client.h"
#include "lib/peer_session.h"

namespace quadrel::client_sharing {

using client::ClientState;
using client::SessionContext;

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

}  // namespace quadrel::client_sharing
