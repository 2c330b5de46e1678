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
#include "json/fields.h"
#include "json/value.h"
#include "lib/peer_session.h"
#include "lib/quic_endpoint.h"

namespace quadrel::lib {

inline constexpr std::size_t kMaxFrameBytes = 65536;

// Returns once the session has ended (readiness 2 or more).
asio::awaitable<void> wait_session_change(std::shared_ptr<PeerSession> session);
// Sends one message: "protocol" over 65536 bytes, before anything is opened;
// the kind of the validity check; "closed" when the stream cannot be
// written; the session's end reason when it ends first.
asio::awaitable<Outcome> send_frame(std::shared_ptr<PeerSession> session, quic::StreamBytes bytes);
// Receives one message within `limit`: "unreachable" when it passes,
// "protocol" for a stream over 65536 bytes, reset or unreadable.
asio::awaitable<core::Expected<quic::StreamBytes, FailureKind>> recv_frame(std::shared_ptr<PeerSession> session,
                                                                         std::chrono::milliseconds limit);

// A message's compact text in a wiped buffer that starts with room for 128
// bytes; "protocol" when the value cannot be written (a float that is not
// finite). The length is not checked here: `send_frame` refuses more than
// 65536 bytes.
core::Expected<quic::StreamBytes, FailureKind> encode_frame(const core::json::Value& message);
// Exactly one JSON object, followed by nothing but space, tab, line feed or
// carriage return; "protocol" otherwise.
core::Expected<core::json::Value, FailureKind> decode_frame(const quic::StreamBytes& bytes);

// Encodes and sends one message; an encoding failure gives "protocol"
// without any I/O.
asio::awaitable<Outcome> send_message(std::shared_ptr<PeerSession> session, const core::json::Value& message);
// Receives one frame within `limit` and decodes it as a JSON object.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> recv_message(std::shared_ptr<PeerSession> session,
                                                                            std::chrono::milliseconds limit);

// Sends a message of a channel's family and wipes its strings after,
// whatever the result: a message may carry keys and content.
asio::awaitable<Outcome> send_wiped_message(std::shared_ptr<PeerSession> session, core::json::Value message);
// Receives one message within `limit` and reads it as one of a channel's
// family with `read`, wiping the received value; "protocol" when it does
// not read.
template <class Message>
asio::awaitable<core::Expected<Message, FailureKind>> recv_read_message(
    std::shared_ptr<PeerSession> session, std::chrono::milliseconds limit,
    core::json::Decoded<Message> (*read)(const core::json::Value&)) {
  auto value = co_await recv_message(std::move(session), limit);
  if (!value) co_return refuse(value.error());
  auto message = read(*value);
  core::json::wipe_strings(*value);
  if (!message) co_return refuse(FailureKind::Protocol);
  co_return std::move(*message);
}

}  // namespace quadrel::lib
