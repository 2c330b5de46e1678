// The relay the endpoint carries: the connectivity checks publish the
// configured relay on the transport's relay watch for 20 seconds at a time;
// the relay task adds the currently valid one to the endpoint's relay set
// and removes it once it is withdrawn, replaced or lapsed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lib/peer_transport.h"

namespace quadrel::lib {

// The published relay while it is valid: present, of the current
// generation, and now before its deadline.
std::optional<std::string> active_relay(PeerTransport& transport);

// Starts the relay task on its own strand. It holds the transport only
// while it looks at it, and ends once the transport is gone or its endpoint
// closed.
void spawn_relay_task(asio::any_io_executor executor, const std::shared_ptr<PeerTransport>& transport);
asio::awaitable<void> run_relay_task(std::weak_ptr<PeerTransport> transport);

}  // namespace quadrel::lib
