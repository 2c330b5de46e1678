// Messages between two devices on a proven peer session: one message per
// unidirectional stream, at most 65536 bytes, the session's validity checked
// before and between the steps, and every wait stopped by the session's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"

namespace quadrel::lib {

inline constexpr std::size_t kMaxFrameBytes = 65536;

// Returns once the session has ended (readiness 2 or more).
asio::awaitable<void> wait_session_change(std::shared_ptr<PeerSession> session);
// Sends one message: "protocol" over 65536 bytes, before anything is opened;
// the kind of the validity check; "closed" when the stream cannot be
// written; the session's end reason when it ends first.
asio::awaitable<Outcome> send_frame(std::shared_ptr<PeerSession> session, std::vector<std::uint8_t> bytes);
// Receives one message within `limit`: "unreachable" when it passes,
// "protocol" for a stream over 65536 bytes, reset or unreadable.
asio::awaitable<core::Expected<std::vector<std::uint8_t>, FailureKind>> recv_frame(std::shared_ptr<PeerSession> session,
                                                                                 std::chrono::milliseconds limit);

}  // namespace quadrel::lib
