// Taking another device of the account off it, or letting it back in.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "client.h"

namespace quadrel::client {

// Waits for the session's round permit, makes the one account call that
// changes the device's state, records its outcome in the device-access
// entry, gives the permit back and runs one session round, whatever the
// outcome. A session that is no longer the client's ends it at once,
// leaving the entry as it is.
asio::awaitable<void> run_device_access(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        PeerScope peer, bool revoked);

// Spawns the task on a strand of its own.
void start_device_access(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                         const PeerScope& peer, bool revoked);

}  // namespace quadrel::client
