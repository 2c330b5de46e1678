// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "shared_records.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "json/record.h"
#include "json/tagged.h"
#include "lib/clock_wait.h"
#include "lib/peer_frames.h"
#include "platform/clock.h"
#include "text/base64.h"
#include "text/secure.h"

namespace quadrel::shared_records {

// What a "begin" step answers: the snapshot or chunk already in place, or
// where to go on from. (Not file-local: it lives in coroutine frames.)
struct Resume {
  // When set, resume_point has seen the version applied already and puts the full size in
  // `offset`; the pulling code then skips the parts and the finishing step.
  bool complete = false;
  // Bytes the host already holds, which is also where the next part has to start.
  std::uint64_t offset = 0;
};

namespace {

namespace json = core::json;
namespace kind = json::kind;
namespace field = json::field;
namespace transfer = core::sharing::transfer;
using json::Decoded;
using json::Value;

// The two forms differ only in what happens to members a record does not name. Replies and the
// messages without members pass them over; the four messages with members refuse them.
constexpr json::Form kPassOver{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore};
constexpr json::Form kStrict{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};

constexpr auto kChunkKind =
    kind::custom<SharedMediaChunk>(core::sharing::read_media_chunk, core::sharing::media_chunk_value);

constexpr auto kMediaInventoryReply = json::record<replies::MediaInventory>(
    kPassOver, field::required("media", &replies::MediaInventory::media, kind::list(kChunkKind)),
    field::optional("next", &replies::MediaInventory::next, kind::u64));
constexpr auto kSnapshotReply =
    json::record<replies::Snapshot>(kPassOver, field::required("version", &replies::Snapshot::version, kind::u64),
                                    field::required("bytes", &replies::Snapshot::bytes, kind::u64),
                                    field::required("digest", &replies::Snapshot::digest, kind::text));
constexpr auto kPartReply =
    json::record<replies::Part>(kPassOver, field::required("data", &replies::Part::data, kind::text));
constexpr auto kOffsetReply =
    json::record<replies::Offset>(kPassOver, field::required("bytes", &replies::Offset::bytes, kind::u64));
constexpr auto kAppliedReply =
    json::record<replies::Applied>(kPassOver, field::required("version", &replies::Applied::version, kind::u64));

// Works ahead of the definitions because the header declares both functions. It is what lets a
// reply nest inside a message.
constexpr auto kReplyKind = kind::custom<SharedReply>(read_shared_reply, shared_reply_value);

constexpr auto kSnapshotMessage = json::record<messages::Snapshot>(kPassOver);
constexpr auto kMediaInventoryMessage = json::record_exact<messages::MediaInventory>(
    kStrict, field::required("version", &messages::MediaInventory::version, kind::u64),
    field::required("after", &messages::MediaInventory::after, kind::u64));
constexpr auto kMediaPartMessage =
    json::record_exact<messages::MediaPart>(kStrict, field::required("version", &messages::MediaPart::version, kind::u64),
                                            field::required("id", &messages::MediaPart::id, kind::text),
                                            field::required("part", &messages::MediaPart::part, kind::u64));
constexpr auto kPartMessage =
    json::record_exact<messages::Part>(kStrict, field::required("version", &messages::Part::version, kind::u64),
                                       field::required("part", &messages::Part::part, kind::u64));
// Strict about the message's own members only: the nested reply goes through read_shared_reply,
// whose records pass over unknown ones.
constexpr auto kReplyMessage =
    json::record_exact<messages::Reply>(kStrict, field::required("reply", &messages::Reply::reply, kReplyKind));
constexpr auto kDoneMessage = json::record<messages::Done>(kPassOver);
constexpr auto kAckMessage = json::record<messages::Ack>(kPassOver);

// The parts' data is the shared content itself: wiped once used.
void wipe_reply(SharedReply& reply) {
  // Of the five replies only Part carries content; the others hold sizes, versions, digests or
  // chunk lists and are left as they are.
  if (auto* part = std::get_if<replies::Part>(&reply)) core::wipe_text(part->data);
}

// Receive and MediaReceive are the steps copy_part fills with a part's data. Another step that
// carries content would need its own line here, or its text would stay in memory after
// shared_host_request.
void wipe_transfer(SharedTransfer& step) {
  if (auto* receive = std::get_if<transfer::Receive>(&step)) core::wipe_text(receive->data);
  if (auto* receive = std::get_if<transfer::MediaReceive>(&step)) core::wipe_text(receive->data);
}

void wipe_message(Message& message) {
  if (auto* reply = std::get_if<messages::Reply>(&message)) wipe_reply(reply->reply);
}

Outcome protocol() { return refuse(FailureKind::Protocol); }

// An aggregate built outside the coroutine bodies, which GCC 12 cannot
// build with braced lists.
template <class T, class... A>
T made(A&&... members) {
  return T{std::forward<A>(members)...};
}

// Any other kind of reply answers false just as a different version does, so callers need no
// separate check of the kind.
bool holds_version(const SharedReply& reply, std::uint64_t version) {
  const auto* applied = std::get_if<replies::Applied>(&reply);
  return applied != nullptr && applied->version == version;
}

// A resume point the host gave: within the size, and the size or a whole
// number of parts.
bool resumable(std::uint64_t offset, std::uint64_t total) {
  // The multiple matters because parts are asked for by number, offset / kPartBytes. With a total
  // of 70000, the offsets 0, 32768, 65536 and 70000 pass, while 40000 is refused since it lies
  // inside part 1.
  return offset <= total && (offset == total || offset % kPartBytes == 0);
}

// Reads the host's answer to a begin step. Applied with this version means nothing is left to do;
// Offset says how much is held. Applied with another version, an offset that is not resumable or
// any other reply gives nothing, which the callers turn into "protocol".
std::optional<Resume> resume_point(const SharedReply& reply, std::uint64_t version, std::uint64_t total) {
  if (holds_version(reply, version)) return Resume{true, total};
  const auto* offset = std::get_if<replies::Offset>(&reply);
  if (offset == nullptr || !resumable(offset->bytes, total)) return std::nullopt;
  // An offset equal to `total` is still not complete: all bytes are there, but the host has not
  // applied them, so the caller skips its loop and goes on to the finishing step.
  return Resume{false, offset->bytes};
}

}  // namespace

Decoded<SharedReply> read_shared_reply(const Value& value) {
  // The result names, the alternatives of SharedReply and the records passed here and in
  // shared_reply_value all follow one order. A new result goes into each of them at the same
  // position.
  ZV_TRY_ASSIGN(const json::Tagged tagged, json::split_variant(value, "result", kReplyResults, false));
  return json::read_chosen<SharedReply>(tagged, kMediaInventoryReply, kSnapshotReply, kPartReply, kOffsetReply,
                                        kAppliedReply);
}

Value shared_reply_value(const SharedReply& reply) {
  return json::write_chosen("result", kReplyResults, reply, kMediaInventoryReply, kSnapshotReply, kPartReply,
                            kOffsetReply, kAppliedReply);
}

Decoded<Message> read_message(const Value& value) {
  // The same order rule holds for the seven message tags, the alternatives of Message and the
  // records listed here and in message_to_value.
  ZV_TRY_ASSIGN(const json::Tagged tagged, json::split_variant(value, "message", kMessageTags, false));
  return json::read_chosen<Message>(tagged, kSnapshotMessage, kMediaInventoryMessage, kMediaPartMessage,
                                    kPartMessage, kReplyMessage, kDoneMessage, kAckMessage);
}

Value message_to_value(const Message& message) {
  return json::write_chosen("message", kMessageTags, message, kSnapshotMessage, kMediaInventoryMessage,
                            kMediaPartMessage, kPartMessage, kReplyMessage, kDoneMessage, kAckMessage);
}

// The message is taken by reference and an awaitable does not run until it is awaited, so the
// caller's message has to stay alive until then. The callers here keep it in their own frame and
// await at once.
asio::awaitable<Outcome> send_shared_message(std::shared_ptr<lib::PeerSession> session, const Message& message) {
  Value value = message_to_value(message);
  co_return co_await lib::send_wiped_message(std::move(session), std::move(value));
}

asio::awaitable<core::Expected<Message, FailureKind>> receive_shared_message(std::shared_ptr<lib::PeerSession> session,
                                                                             std::chrono::milliseconds limit) {
  co_return co_await lib::recv_read_message<Message>(std::move(session), limit, &read_message);
}

PeerScope share_peer(const SharedScope& scope, std::string_view own_account) {
  if (own_account != scope.owner_account) {
    return PeerScope{scope.owner_account, scope.owner_device, scope.owner_endpoint};
  }
  return PeerScope{scope.recipient_account, scope.recipient_device, scope.recipient_endpoint};
}

namespace {

Value shared_command(const SharedScope& scope, const SharedTransfer& command) {
  Value out = Value::object();
  out.append("action", Value("shared"));
  out.append("scope", core::sharing::shared_scope_value(scope));
  out.append("command", core::sharing::shared_transfer_value(command));
  return out;
}

// The shared reply of the host's record reply, or nothing.
std::optional<SharedReply> host_shared_reply(const Value& answer) {
  const Value* result = answer.find("result");
  const Value* reply = answer.find("reply");
  if (result == nullptr || !result->is_string() || result->as_string() != "shared" || reply == nullptr) {
    return std::nullopt;
  }
  // The reason a reply could not be read is dropped here; shared_host_request reports every such
  // case as "protocol".
  auto read = read_shared_reply(*reply);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

using records::WipedValue;

namespace {

// Takes the shared pointer by value so that this coroutine's frame keeps the command alive for as
// long as the host works on it.
asio::awaitable<records::HostReply> ask_host(records::RecordHost host, std::shared_ptr<WipedValue> command) {
  co_return co_await host(command->value);
}

}  // namespace

asio::awaitable<core::Expected<SharedReply, FailureKind>> shared_host_request(SharedChannel& channel,
                                                                             SharedTransfer command) {
  using namespace asio::experimental::awaitable_operators;
  if (Outcome valid = lib::check_connection_valid(*channel.session); !valid) co_return refuse(valid.error());
  auto held = std::make_shared<WipedValue>(shared_command(channel.scope, command));
  // The command's text has been written into `held` by now, so this second copy is wiped before
  // the coroutine suspends to wait for the host.
  wipe_transfer(command);
  // Index 0 is the session change and index 1 the host. A failure reported by the host is an
  // ordinary value, so it also ends the race and is passed on below.
  auto race = co_await (lib::wait_session_change(channel.session) || ask_host(channel.host, held));
  if (race.index() == 0) co_return refuse(FailureKind::Authorization);
  records::HostReply answer = std::move(std::get<1>(race));
  if (!answer) co_return refuse(answer.error());
  const WipedValue kept(std::move(*answer));
  // The session may have become invalid while the host was working. Without this second check, an
  // answer fetched for a connection that no longer holds would still reach the other account.
  if (Outcome valid = lib::check_connection_valid(*channel.session); !valid) co_return refuse(valid.error());
  auto reply = host_shared_reply(kept.value);
  if (!reply) co_return refuse(FailureKind::Protocol);
  co_return std::move(*reply);
}

// The decoded bytes serve only to measure the part; the base64 text itself is what copy_part hands
// to the host.
std::optional<std::uint64_t> checked_part_length(std::string_view data, std::uint64_t offset, std::uint64_t total) {
  // Bounds the work before anything is decoded. A full part of 32768 bytes takes 10923 groups of
  // four characters, which is 43692. Without padding that many characters would give 32769 bytes,
  // so the decoded size is checked as well.
  if (data.size() > kMaxPartCharacters) return std::nullopt;
  const auto decoded = core::text::decode_base64_secure(data);
  if (!decoded || decoded->empty() || decoded->size() > kPartBytes) return std::nullopt;
  const std::uint64_t length = decoded->size();
  // Written as a subtraction because offset + length could wrap; testing the offset first keeps
  // total - offset from wrapping too. With a total of 70000 and an offset of 65536, at most 4464
  // bytes are accepted.
  if (offset > total || length > total - offset) return std::nullopt;
  return length;
}

// ---- The owner ------------------------------------------------------------------

namespace {

bool closed_by_peer(const lib::PeerSession& session) {
  const auto closed = session.connection()->close_info();
  return closed && closed->by_peer;
}

// The host step that answers a request, or nothing for a message that is
// no request.
std::optional<SharedTransfer> step_for(const Message& message) {
  if (const auto* snapshot = std::get_if<messages::Snapshot>(&message)) return SharedTransfer(*snapshot);
  if (const auto* part = std::get_if<messages::Part>(&message)) return SharedTransfer(*part);
  if (const auto* inventory = std::get_if<messages::MediaInventory>(&message)) return SharedTransfer(*inventory);
  if (const auto* media = std::get_if<messages::MediaPart>(&message)) return SharedTransfer(*media);
  return std::nullopt;
}

}  // namespace

// Strictly one request, one host step and one reply at a time. A failure at any of these ends the
// session without a reply to the recipient.
asio::awaitable<Outcome> serve_shared(SharedChannel& channel) {
  for (;;) {
    auto received = co_await receive_shared_message(channel.session);
    if (!received) co_return refuse(received.error());
    if (std::holds_alternative<messages::Done>(*received)) {
      const Message ack = made<messages::Ack>();
      const Outcome sent = co_await send_shared_message(channel.session, ack);
      // The recipient closes as soon as it has read the acknowledgement,
      // often before its transport acknowledged the stream: a close by the
      // recipient after Done is the end of a served session.
      if (!sent && closed_by_peer(*channel.session)) co_return Outcome();
      co_return sent;
    }
    std::optional<SharedTransfer> step = step_for(*received);
    // The step is a separate copy, so wiping the message does not touch it. It comes before the
    // refusal below so that an unexpected Reply carrying part data is wiped too.
    wipe_message(*received);
    if (!step) co_return protocol();
    auto answer = co_await shared_host_request(channel, std::move(*step));
    if (!answer) co_return refuse(answer.error());
    Message reply = made<messages::Reply>(std::move(*answer));
    const Outcome sent = co_await send_shared_message(channel.session, reply);
    // Wiped before the result of the send is looked at, so the content is cleared on the failing
    // path as well.
    wipe_message(reply);
    if (!sent) co_return sent;
  }
}

// ---- The recipient --------------------------------------------------------------

namespace {

// The owner's answer to a request: its shared reply, when it is one.
asio::awaitable<core::Expected<SharedReply, FailureKind>> ask_owner(SharedChannel& channel, Message request) {
  const Outcome sent = co_await send_shared_message(channel.session, request);
  if (!sent) co_return refuse(sent.error());
  auto answer = co_await receive_shared_message(channel.session);
  if (!answer) co_return refuse(answer.error());
  auto* reply = std::get_if<messages::Reply>(&*answer);
  if (reply == nullptr) co_return refuse(FailureKind::Protocol);
  co_return std::move(reply->reply);
}

// The owner's part at `offset` of a snapshot or chunk of `total` bytes,
// checked, then kept by the host, which must then hold exactly the bytes
// up to its end. Answers the new offset.
asio::awaitable<core::Expected<std::uint64_t, FailureKind>> copy_part(SharedChannel& channel, Message request,
                                                                     SharedTransfer receive, std::uint64_t offset,
                                                                     std::uint64_t total) {
  auto answer = co_await ask_owner(channel, std::move(request));
  if (!answer) co_return refuse(answer.error());
  auto* part = std::get_if<replies::Part>(&*answer);
  if (part == nullptr) co_return refuse(FailureKind::Protocol);
  const std::optional<std::uint64_t> length = checked_part_length(part->data, offset, total);
  if (!length) {
    // On this path the text is not handed on to shared_host_request, which would otherwise wipe
    // it, so it is wiped here.
    core::wipe_text(part->data);
    co_return refuse(FailureKind::Protocol);
  }
  // Just one of these two lines applies: the step is Receive for the snapshot and MediaReceive for
  // a chunk. Moving the text avoids leaving a second copy in the reply.
  if (auto* whole = std::get_if<transfer::Receive>(&receive)) whole->data = std::move(part->data);
  if (auto* media = std::get_if<transfer::MediaReceive>(&receive)) media->data = std::move(part->data);
  auto kept = co_await shared_host_request(channel, std::move(receive));
  if (!kept) co_return refuse(kept.error());
  const auto* held = std::get_if<replies::Offset>(&*kept);
  // The host has to confirm the exact end of this part. After 32768 bytes at offset 32768 it must
  // answer 65536; a smaller or larger count would put the following part in the wrong place.
  if (held == nullptr || held->bytes != offset + *length) co_return refuse(FailureKind::Protocol);
  co_return held->bytes;
}

// For steps whose only good answer is Applied with this very version: registering, finishing and
// pruning.
asio::awaitable<Outcome> expect_applied(SharedChannel& channel, SharedTransfer step, std::uint64_t version) {
  auto answer = co_await shared_host_request(channel, std::move(step));
  if (!answer) co_return refuse(answer.error());
  if (!holds_version(*answer, version)) co_return protocol();
  co_return Outcome();
}

asio::awaitable<Outcome> pull_chunk(SharedChannel& channel, std::uint64_t version, const SharedMediaChunk& chunk) {
  // The size comes from the owner's inventory and sets how long the loop below runs, so it is
  // bounded before the host hears of the chunk. The limit equals 512 full parts.
  if (chunk.bytes > kMaxChunkBytes) co_return protocol();
  SharedTransfer begin = made<transfer::MediaBegin>(version, chunk.id);
  auto begun = co_await shared_host_request(channel, std::move(begin));
  if (!begun) co_return refuse(begun.error());
  const std::optional<Resume> resume = resume_point(*begun, version, chunk.bytes);
  if (!resume) co_return protocol();
  if (resume->complete) co_return Outcome();
  std::uint64_t offset = resume->offset;
  // Ends because checked_part_length accepts neither an empty part nor one that passes the total,
  // so each round moves the offset forward. A chunk of 70000 bytes with 65536 already held asks
  // only for part 2 and receives 4464 bytes. A chunk of zero bytes goes straight to the finish.
  while (offset < chunk.bytes) {
    Message request = made<messages::MediaPart>(version, chunk.id, offset / kPartBytes);
    SharedTransfer receive = made<transfer::MediaReceive>(version, chunk.id, offset, std::string());
    auto moved = co_await copy_part(channel, std::move(request), std::move(receive), offset, chunk.bytes);
    if (!moved) co_return refuse(moved.error());
    offset = *moved;
  }
  SharedTransfer finish = made<transfer::MediaFinish>(version, chunk.id);
  co_return co_await expect_applied(channel, std::move(finish), version);
}

}  // namespace

asio::awaitable<Outcome> pull_shared_media(SharedChannel& channel, std::uint64_t version) {
  std::uint64_t after = 0;
  for (;;) {
    Message request = made<messages::MediaInventory>(version, after);
    auto answer = co_await ask_owner(channel, std::move(request));
    if (!answer) co_return refuse(answer.error());
    auto* page = std::get_if<replies::MediaInventory>(&*answer);
    if (page == nullptr || page->media.size() > kMaxChunksPerPage) co_return protocol();
    // `next` must be exactly `after` plus the number of chunks on this page: after 32, a page of
    // 32 may only name 64. An empty page therefore cannot name a next one, which keeps the paging
    // from standing still. The first comparison also keeps the subtraction from wrapping.
    if (page->next && (*page->next <= after || *page->next - after != page->media.size())) co_return protocol();
    const std::optional<std::uint64_t> next = page->next;
    std::vector<SharedMediaChunk> media = std::move(page->media);
    // The step gets its own copy of the list, since the loop below still needs it. The host must
    // accept the page before any chunk of it is pulled.
    SharedTransfer record = made<transfer::MediaRegister>(version, media);
    const Outcome registered = co_await expect_applied(channel, std::move(record), version);
    if (!registered) co_return registered;
    for (const SharedMediaChunk& chunk : media) {
      const Outcome pulled = co_await pull_chunk(channel, version, chunk);
      if (!pulled) co_return pulled;
    }
    if (!next) break;
    after = *next;
  }
  // Reached only after the last page has been registered and its chunks pulled; any failure above
  // returns first, so an interrupted run does not prune.
  SharedTransfer prune = made<transfer::MediaPrune>(version);
  co_return co_await expect_applied(channel, std::move(prune), version);
}

asio::awaitable<Outcome> pull_shared(SharedChannel& channel) {
  Message ask = made<messages::Snapshot>();
  auto answer = co_await ask_owner(channel, std::move(ask));
  if (!answer) co_return refuse(answer.error());
  const auto* snapshot = std::get_if<replies::Snapshot>(&*answer);
  // An empty snapshot is refused, unlike an empty chunk. The upper limit of 8388608 bytes is 256
  // full parts.
  if (snapshot == nullptr || snapshot->bytes == 0 || snapshot->bytes > kMaxSnapshotBytes) co_return protocol();
  // This version is fixed for the whole exchange: the parts, the finish and the media are all
  // asked for under it.
  const std::uint64_t version = snapshot->version;
  const std::uint64_t total = snapshot->bytes;
  // The digest is passed on to the host and not compared here; what this code requires is that the
  // host later answers Applied for the version.
  SharedTransfer begin = made<transfer::Begin>(version, total, snapshot->digest);
  auto begun = co_await shared_host_request(channel, std::move(begin));
  if (!begun) co_return refuse(begun.error());
  const std::optional<Resume> resume = resume_point(*begun, version, total);
  if (!resume) co_return protocol();
  if (!resume->complete) {
    std::uint64_t offset = resume->offset;
    while (offset < total) {
      Message request = made<messages::Part>(version, offset / kPartBytes);
      SharedTransfer receive = made<transfer::Receive>(version, offset, std::string());
      auto moved = co_await copy_part(channel, std::move(request), std::move(receive), offset, total);
      if (!moved) co_return refuse(moved.error());
      offset = *moved;
    }
    // Also sent when the host already held every byte but had not applied them, in which case the
    // loop above did not run.
    SharedTransfer finish = made<transfer::Finish>(version);
    const Outcome finished = co_await expect_applied(channel, std::move(finish), version);
    if (!finished) co_return finished;
  }
  // Runs even if the snapshot was already complete, so a session cut off during the media
  // continues there the next time.
  if (channel.scope.include_media) {
    const Outcome media = co_await pull_shared_media(channel, version);
    if (!media) co_return media;
  }
  // Done goes out only when everything before it has succeeded. The owner answers it with Ack and
  // leaves its loop, so nothing more can be asked afterwards.
  const Message done = made<messages::Done>();
  const Outcome sent = co_await send_shared_message(channel.session, done);
  if (!sent) co_return sent;
  auto ack = co_await receive_shared_message(channel.session);
  if (!ack) co_return refuse(ack.error());
  if (!std::holds_alternative<messages::Ack>(*ack)) co_return protocol();
  co_return Outcome();
}

asio::awaitable<Outcome> run_shared_exchange(std::shared_ptr<lib::PeerSession> session, records::RecordHost host,
                                             bool* owner) {
  if (!session->shared_scope()) co_return refuse(FailureKind::Authorization);
  // The channel lives in this coroutine's frame and is passed on by reference, so the exchange has
  // to be awaited here rather than started separately.
  SharedChannel channel = made<SharedChannel>(session, std::move(host), *session->shared_scope());
  const bool serves = session->identity().account_id == channel.scope.owner_account;
  // Set before the exchange begins, so the caller knows the role even if the exchange fails.
  // Without a scope it is left untouched.
  if (owner != nullptr) *owner = serves;
  if (serves) co_return co_await serve_shared(channel);
  co_return co_await pull_shared(channel);
}

namespace {

// Unlike closed_by_peer, this counts a close by either side.
bool connection_gone(const lib::PeerSession& session) {
  return lib::peer_session_ended(session) || session.connection()->close_info().has_value();
}

}  // namespace

asio::awaitable<void> end_shared_session(std::shared_ptr<lib::PeerSession> session, bool linger) {
  const std::int64_t deadline = core::platform::monotonic_ms() + kOwnerLingerMs;
  // The wait polls in slices, so it can run past the deadline by about one slice. Without `linger`
  // the loop is skipped; either way the session is ended below, even if the peer has already
  // closed.
  while (linger && !connection_gone(*session) && core::platform::monotonic_ms() < deadline) {
    co_await lib::sleep_one_slice();
  }
  lib::end_session(*session, lib::kEndedUnauthorized);
}

}  // namespace quadrel::shared_records
