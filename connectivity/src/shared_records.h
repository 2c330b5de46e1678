// The shared channel between devices of two accounts that share a notebook
// or a note: its messages, the owner's answers and the recipient's copy of
// the snapshot and the media, every step through the host and every value
// from the other account checked against the channel's limits first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "account_trust/peer_scope.h"
#include "common/expected.h"
#include "failure.h"
#include "json/fields.h"
#include "json/value.h"
#include "lib/peer_session.h"
#include "records/channel.h"
#include "sharing/shared_scope.h"
#include "sharing/transfer_steps.h"

namespace quadrel::shared_records {

using core::account_trust::PeerScope;
using core::sharing::SharedMediaChunk;
using core::sharing::SharedScope;
using core::sharing::SharedTransfer;

// ---- Limits --------------------------------------------------------------------

inline constexpr std::uint64_t kMaxSnapshotBytes = 8388608;
inline constexpr std::uint64_t kPartBytes = 32768;
inline constexpr std::size_t kMaxPartCharacters = 43692;
inline constexpr std::uint64_t kMaxChunkBytes = 16777216;
inline constexpr std::size_t kMaxChunksPerPage = 32;
inline constexpr std::chrono::milliseconds kMessageWait{20000};
// How long the owner lets the recipient close after a good session.
inline constexpr std::int64_t kOwnerLingerMs = 5000;

// ---- The owner's answers, also the host's answers to a transfer step ----------

namespace replies {
struct MediaInventory {
  std::vector<SharedMediaChunk> media;
  std::optional<std::uint64_t> next;
};
struct Snapshot {
  std::uint64_t version = 0;
  std::uint64_t bytes = 0;
  std::string digest;
};
struct Part {
  std::string data;  // standard base64 with padding
};
struct Offset {
  std::uint64_t bytes = 0;
};
struct Applied {
  std::uint64_t version = 0;
};
}  // namespace replies

using SharedReply =
    std::variant<replies::MediaInventory, replies::Snapshot, replies::Part, replies::Offset, replies::Applied>;
inline constexpr std::string_view kReplyResults[] = {"media_inventory", "snapshot", "part", "offset", "applied"};

// Tagged "result"; members it does not name passed over; "next" absent or
// null is none and written as null.
core::json::Decoded<SharedReply> read_shared_reply(const core::json::Value& value);
core::json::Value shared_reply_value(const SharedReply& reply);

// ---- Messages --------------------------------------------------------------------

namespace messages {
// The recipient's requests are the owner's host steps that answer them,
// passed on as they came.
using Snapshot = core::sharing::transfer::Snapshot;
using MediaInventory = core::sharing::transfer::MediaInventory;
using MediaPart = core::sharing::transfer::MediaPart;
using Part = core::sharing::transfer::Part;
struct Reply {
  SharedReply reply;
};
struct Done {};
struct Ack {};
}  // namespace messages

using Message = std::variant<messages::Snapshot, messages::MediaInventory, messages::MediaPart, messages::Part,
                             messages::Reply, messages::Done, messages::Ack>;
inline constexpr std::string_view kMessageTags[] = {"snapshot", "media_inventory", "media_part", "part",
                                                    "reply",    "done",            "ack"};

// Tagged "message"; every member required; members a variant does not name
// refused, except in the variants without members.
core::json::Decoded<Message> read_message(const core::json::Value& value);
core::json::Value message_to_value(const Message& message);

// One message as one frame; "protocol" when it is over a frame's size.
asio::awaitable<Outcome> send_shared_message(std::shared_ptr<lib::PeerSession> session, const Message& message);
// The peer's next message within `limit`: "unreachable" once it passes,
// "protocol" for a frame that is no shared message.
asio::awaitable<core::Expected<Message, FailureKind>> receive_shared_message(
    std::shared_ptr<lib::PeerSession> session, std::chrono::milliseconds limit = kMessageWait);

// ---- The session -----------------------------------------------------------------

// One session's channel: the connection, its share scope and this device's
// host, asked on behalf of the other side of the share.
struct SharedChannel {
  std::shared_ptr<lib::PeerSession> session;
  records::RecordHost host;
  SharedScope scope;
};

// The other side of the share as the host requests name it: the owner's
// device when this account is not the scope's owner, the recipient's
// otherwise.
PeerScope share_peer(const SharedScope& scope, std::string_view own_account);

// One transfer step to the host as the record command "shared" with the
// whole scope: the connection checked before and after, the host's work
// raced against the session's end ("authorization"), the host's own failure
// passed on; any answer but a shared reply is "protocol".
asio::awaitable<core::Expected<SharedReply, FailureKind>> shared_host_request(SharedChannel& channel,
                                                                             SharedTransfer command);

// Whether `data` is a part the recipient takes: at most 43692 characters of
// canonical base64 decoding to 1 to 32768 bytes, ending within `total`
// when it starts at `offset`. Answers the decoded length.
std::optional<std::uint64_t> checked_part_length(std::string_view data, std::uint64_t offset, std::uint64_t total);

// The owner: answers each request through the host until the recipient
// says it is done.
asio::awaitable<Outcome> serve_shared(SharedChannel& channel);
// The recipient: the snapshot, resumed from what the host holds, then the
// media when the share includes it, then the end of the exchange.
asio::awaitable<Outcome> pull_shared(SharedChannel& channel);
// The media pages and their chunks, each resumed from what the host holds.
asio::awaitable<Outcome> pull_shared_media(SharedChannel& channel, std::uint64_t version);

// One session on an authorized shared connection in the role its scope
// gives this account: "authorization" without a scope. Leaves the
// connection open; `owner` tells the role taken.
asio::awaitable<Outcome> run_shared_exchange(std::shared_ptr<lib::PeerSession> session, records::RecordHost host,
                                             bool* owner = nullptr);
// Ends the peer session (2), closing the connection with "session ended";
// when `linger`, first lets the peer close it, 5 s at most: an owner's last
// answer is then not cut off.
asio::awaitable<void> end_shared_session(std::shared_ptr<lib::PeerSession> session, bool linger);

}  // namespace quadrel::shared_records
