// The messages of the record channel: requests, the hand-over of the turn,
// the end of the exchange and the answers, one per frame. An object tagged
// by "message"; the tag is written first, then the fields in their declared
// order; read in any order, members the variant does not name passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "cloud_sync/sync_command.h"
#include "common/expected.h"
#include "failure.h"
#include "json/fields.h"
#include "json/value.h"
#include "lib/peer_session.h"

namespace quadrel::records {

// How long a side waits for the peer's next message.
inline constexpr std::chrono::milliseconds kPeerMessageWait{20000};

namespace messages {
// The serving side's revisions after `after`; a cloud-control version offered.
struct Inventory {
  std::uint64_t after = 0;
  std::optional<std::uint32_t> cloud_control_version;
};
// Part `part` (32768 bytes each) of the record `id`.
struct Part {
  std::string id;
  std::uint64_t part = 0;
};
// The answer to the last request: the host's record reply as read by the
// peer channels' rules, passed on unchanged.
struct Reply {
  core::json::Value reply;
  std::optional<std::uint32_t> cloud_control_version;
};
struct CloudControl {
  core::cloud_sync::CloudCommand command;
};
struct CloudControlUnavailable {};
struct Turn {};
struct Done {};
}  // namespace messages

using Message = std::variant<messages::Inventory, messages::Part, messages::Reply, messages::CloudControl,
                             messages::CloudControlUnavailable, messages::Turn, messages::Done>;

// The tags, in the order of the variants.
inline constexpr std::string_view kMessageTags[] = {
    "inventory", "part", "reply", "cloud_control", "cloud_control_unavailable", "turn", "done"};

core::json::Decoded<Message> read_message(const core::json::Value& value);
core::json::Value message_to_value(const Message& message);

// One message as one frame: "protocol" when it cannot be written or is over
// a frame's size, the frame's own failures otherwise.
asio::awaitable<Outcome> send_message(std::shared_ptr<lib::PeerSession> session, const Message& message);
// The peer's next message within `limit`: "unreachable" once it passes,
// "protocol" for a frame that does not read as a message.
asio::awaitable<core::Expected<Message, FailureKind>> recv_message(std::shared_ptr<lib::PeerSession> session,
                                                                   std::chrono::milliseconds limit = kPeerMessageWait);

}  // namespace quadrel::records
