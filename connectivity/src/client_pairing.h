// The pairing step of a "pairing" command, run against the account service.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "client.h"

namespace quadrel::client {

// Runs the step and records its value or failure as the pairing operation
// of that id.
asio::awaitable<void> run_pairing_step(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                       std::uint64_t id, core::json::Value request);

// Spawns the step on a strand of its own.
void start_pairing_step(const std::shared_ptr<ClientState>& client, const std::shared_ptr<SessionContext>& context,
                        std::uint64_t id, const core::json::Value& request);

}  // namespace quadrel::client
