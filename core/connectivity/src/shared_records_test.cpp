// Coroutine bodies here hold no lambda, no structured binding and no
// braced list, for GCC 12.
#include "shared_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "direct_records/record_command.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "lib/peer_frames.h"
#include "lib/peer_test_support.h"
#include "testing/account_fixture.h"
#include "text/base64.h"

namespace quadrel::shared_records {

// What the hosts of a test keep. (Not file-local: the hosts' answers live
// in coroutine frames.)
struct HostLog {
  // Guards `steps`, which the host appends to while a session runs and the test copies out.
  std::mutex mutex;
  std::vector<std::string> steps;  // "action" or "action:index" for parts
};

namespace {

using namespace std::chrono_literals;
namespace actions = core::direct_records::actions;
namespace transfer = core::sharing::transfer;
using core::json::Value;
using quadrel::testing::device_uuid;

constexpr std::uint32_t kSyncAllowed = 1U << 8;
const std::string kOwnerAccount = device_uuid(100);
const std::string kRecipientAccount = device_uuid(200);
const std::string kOwnerDevice = device_uuid(1);
const std::string kRecipientDevice = device_uuid(2);
// The version the owner's snapshot answers with; the version faults below use one more, 4.
constexpr std::uint64_t kVersion = 3;

// The bytes cycle through 31 values, and 32768 is one more than a multiple of 31. Each full part
// therefore starts one value later than the part before it, so a swapped or repeated part changes
// the result.
std::string content_of(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + static_cast<char>(i % 31));
  return out;
}

std::string base64_of(std::string_view bytes) {
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  return core::text::encode_base64(raw);
}

// Wraps a reply in the form a record host answers with: the result "shared" and the reply beside
// it.
Value shared_answer(const SharedReply& reply) {
  Value out = Value::object();
  out.append("result", Value("shared"));
  out.append("reply", shared_reply_value(reply));
  return out;
}

// The hash is 64 filler characters, not the digest of any content; SharedHost does not compare it.
SharedMediaChunk chunk_of(unsigned n, std::uint64_t bytes) {
  SharedMediaChunk chunk;
  chunk.id = "chunk-" + std::to_string(n);
  chunk.document_id = *core::domain::parse_uuid(device_uuid(300));
  chunk.source_id = *core::domain::parse_uuid(device_uuid(301));
  chunk.sequence = n;
  chunk.bytes = bytes;
  chunk.sha256 = std::string(64, 'a');
  chunk.media_type = "audio/pcm";
  return chunk;
}

// A host that answers every shared step at once: the owner's serves its
// snapshot and media, the recipient's keeps what it receives and resumes
// from `resume`. A fault answers in place of the host when it gives an
// answer.
class SharedHost {
 public:
  using Fault = std::function<std::optional<records::HostReply>(const SharedTransfer&)>;

  // 100000 bytes make three full parts of 32768 and a last one of 1696, numbered 0 to 3.
  std::string snapshot = content_of(100000, 'a');
  std::map<std::string, std::string> media;  // the owner's chunks by id
  std::vector<SharedMediaChunk> chunks;      // the owner's media list, in order
  // The limits test has a page of 33 refused, so the default stays just under that.
  std::size_t page_size = 32;
  // The offset `begin` answers with; the recipient asks for parts from there on.
  std::uint64_t resume = 0;
  // When true, `begin` answers that the version is already applied, so no snapshot part is asked
  // for.
  bool in_place = false;
  // A chunk without an entry starts at 0, and UINT64_MAX marks one that is already complete.
  std::map<std::string, std::uint64_t> media_resume;  // recipient: bytes held of a chunk before
  std::string received;                               // recipient: the snapshot bytes received
  std::map<std::string, std::string> media_received;
  // Returning nullopt lets the host answer that step as usual, so a fault can replace a single
  // action.
  Fault fault;
  std::shared_ptr<HostLog> log = std::make_shared<HostLog>();

  // The callable holds `this`, so the host must outlive the session. The answer is worked out when
  // the command arrives, before the coroutine starts.
  records::RecordHost host() {
    return [this](const Value& command) { return instant(answer(command)); };
  }
  std::vector<std::string> steps() const {
    const std::lock_guard lock(log->mutex);
    return log->steps;
  }

 private:
  // Takes the reply by value, so it lives in the coroutine's own frame.
  static asio::awaitable<records::HostReply> instant(records::HostReply reply) { co_return reply; }

  records::HostReply answer(const Value& value) {
    auto command = core::direct_records::decode_record_command(value);
    if (!command || !std::holds_alternative<actions::Shared>(*command)) {
      // Fails the test but still answers, so that the session ends with an error instead of
      // waiting for a reply.
      ADD_FAILURE() << "the host cannot read " << core::json::testing::written(value);
      return refuse(FailureKind::Storage);
    }
    const SharedTransfer& step = std::get<actions::Shared>(*command).command;
    // Logged before the fault is asked, so a step answered by a fault shows in the log too.
    note(step);
    if (fault) {
      if (auto faulty = fault(step)) return std::move(*faulty);
    }
    // The type of the step picks the `respond` overload, so a new kind of transfer does not
    // compile until it has one.
    return std::visit([this](const auto& s) { return shared_answer(respond(s)); }, step);
  }

  void note(const SharedTransfer& step) {
    // The action name is looked up by the variant's index, so the names must stay in the order of
    // its alternatives. A part adds its number, as in "part:2".
    std::string entry(core::sharing::kTransferActions[step.index()]);
    if (const auto* part = std::get_if<transfer::Part>(&step)) entry += ":" + std::to_string(part->part);
    if (const auto* part = std::get_if<transfer::MediaPart>(&step)) entry += ":" + std::to_string(part->part);
    const std::lock_guard lock(log->mutex);
    log->steps.push_back(entry);
  }

  static std::string part_text(const std::string& bytes, std::uint64_t index) {
    // The start is clipped to the size because substr throws beyond it. For 100000 bytes, part 3
    // starts at 98304 and holds 1696 bytes; part 4 would start at 131072, is clipped to 100000 and
    // gives an empty text.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(index * kPartBytes, bytes.size()));
    return base64_of(std::string_view(bytes).substr(from, kPartBytes));
  }
  static std::uint64_t decoded_size(const std::string& data) { return core::text::decode_base64(data)->size(); }

  SharedReply respond(const transfer::Snapshot&) {
    return replies::Snapshot{kVersion, snapshot.size(), "digest"};
  }
  SharedReply respond(const transfer::Part& part) { return replies::Part{part_text(snapshot, part.part)}; }
  // `after` is an index into the list, and `next` is set only while chunks remain. With three
  // chunks and a page size of 2, asking after 0 gives two chunks and next 2; asking after 2 gives
  // the last one and no next.
  SharedReply respond(const transfer::MediaInventory& asked) {
    replies::MediaInventory page;
    for (std::size_t i = asked.after; i < chunks.size() && page.media.size() < page_size; ++i) {
      page.media.push_back(chunks[i]);
    }
    if (asked.after + page.media.size() < chunks.size()) page.next = asked.after + page.media.size();
    return page;
  }
  // An id without content reads as an empty string, which gives an empty part.
  SharedReply respond(const transfer::MediaPart& part) { return replies::Part{part_text(media[part.id], part.part)}; }
  SharedReply respond(const transfer::Begin& begin) {
    if (in_place) return replies::Applied{begin.version};
    return replies::Offset{resume};
  }
  // Appends whatever arrives without looking at the offset, so parts sent twice or out of order
  // show up in `received`. Bytes below a resume point are not in it.
  SharedReply respond(const transfer::Receive& receive) {
    const auto bytes = core::text::decode_base64(receive.data);
    received.append(bytes->begin(), bytes->end());
    return replies::Offset{receive.offset + decoded_size(receive.data)};
  }
  SharedReply respond(const transfer::Finish& finish) { return replies::Applied{finish.version}; }
  SharedReply respond(const transfer::MediaRegister& registered) { return replies::Applied{registered.version}; }
  SharedReply respond(const transfer::MediaBegin& begin) {
    const auto found = media_resume.find(begin.id);
    // Applied means the chunk is held in full, so the recipient neither asks for its parts nor
    // finishes it.
    if (found != media_resume.end() && found->second == UINT64_MAX) return replies::Applied{begin.version};
    return replies::Offset{found == media_resume.end() ? 0 : found->second};
  }
  SharedReply respond(const transfer::MediaReceive& receive) {
    const auto bytes = core::text::decode_base64(receive.data);
    media_received[receive.id].append(bytes->begin(), bytes->end());
    return replies::Offset{receive.offset + decoded_size(receive.data)};
  }
  SharedReply respond(const transfer::MediaFinish& finish) { return replies::Applied{finish.version}; }
  SharedReply respond(const transfer::MediaPrune& prune) { return replies::Applied{prune.version}; }
};

// Gives a fault the same wrapping as a regular answer, so that only the reply inside it is wrong.
records::HostReply answered(const SharedReply& reply) { return shared_answer(reply); }

// One side as a session runs it: the exchange, then the end of the peer
// session, an owner's after the recipient's.
asio::awaitable<Outcome> run_side(std::shared_ptr<lib::PeerSession> session, records::RecordHost host) {
  // Filled in by the exchange, which learns the side from the session; it stays false unless set.
  bool owner = false;
  const Outcome outcome = co_await run_shared_exchange(session, std::move(host), &owner);
  // True only for an owner whose exchange succeeded; a recipient or a failed owner passes false.
  co_await end_shared_session(session, outcome && owner);
  co_return outcome;
}

// The owner's device accepts the recipient's connection on the shared
// channel; each end runs its side of one session with a host of its own.
class SharedChannelTest : public ::testing::Test {
 protected:
  // Both endpoints are bound before the scope is filled, since the scope names each side by the id
  // of its endpoint.
  SharedChannelTest() {
    owner_ = runtime_.bind(2);
    recipient_ = runtime_.bind(1);
    for (auto* t : {&owner_, &recipient_}) lib::set_network_flags(**t, kSyncAllowed);
    scope_.recipient_email = "r@example.com";
    scope_.share_id = device_uuid(50);
    scope_.owner_account = kOwnerAccount;
    scope_.recipient_account = kRecipientAccount;
    scope_.resource_kind = "notebook";
    scope_.resource_id = *core::domain::parse_uuid(device_uuid(51));
    scope_.generation = 1;
    scope_.owner_device = kOwnerDevice;
    scope_.owner_endpoint = lib::endpoint_id_text(owner_->endpoint->id());
    scope_.recipient_device = kRecipientDevice;
    scope_.recipient_endpoint = lib::endpoint_id_text(recipient_->endpoint->id());
  }
  // Shut down in the destructor's body, while runtime_ is still there to run the coroutines.
  ~SharedChannelTest() override {
    runtime_.run(lib::shutdown_endpoint(owner_));
    runtime_.run(lib::shutdown_endpoint(recipient_));
  }

  struct Ended {
    Outcome owner;
    Outcome recipient;
  };
  // One session over a fresh connection; both sessions are ended after.
  Ended run_session() {
    auto [dialled, accepted] = runtime_.connect(*recipient_, *owner_, lib::kSharedProtocol);
    EXPECT_TRUE(dialled && accepted);
    // ASSERT macros need a function returning void, so a failed connection is returned as two
    // failures that the test then sees.
    if (!dialled || !accepted) return {refuse(FailureKind::Closed), refuse(FailureKind::Closed)};
    auto owner_session =
        lib::testing::leased_session(*owner_, accepted, kOwnerAccount, kOwnerDevice, kRecipientDevice, scope_);
    auto recipient_session =
        lib::testing::leased_session(*recipient_, dialled, kRecipientAccount, kRecipientDevice, kOwnerDevice, scope_);
    // The owner is started without waiting, because each side needs the other's messages: running
    // the two one after the other would leave the first without a partner.
    auto owner = runtime_.spawn(run_side(owner_session, owner_host_.host()));
    Ended ended;
    ended.recipient = runtime_.run(run_side(recipient_session, recipient_host_.host()));
    EXPECT_EQ(owner.wait_for(10s), std::future_status::ready);
    ended.owner = owner.get();
    return ended;
  }

  // Declared first and so destroyed last, after the transports and hosts that were used on it.
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> owner_;
  std::shared_ptr<lib::PeerTransport> recipient_;
  SharedScope scope_;
  SharedHost owner_host_;
  SharedHost recipient_host_;
};

TEST_F(SharedChannelTest, ARecipientResumesTheSnapshotWhereItsHostStopped) {
  // 65536 is exactly two parts, so the owner is asked for parts 2 and 3 only. The recipient's host
  // gets two receives, of 32768 and 1696 bytes.
  recipient_host_.resume = 65536;
  const Ended ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  ASSERT_TRUE(ended.owner) << failure_word(ended.owner.error());
  EXPECT_EQ(owner_host_.steps(), (std::vector<std::string>{"snapshot", "part:2", "part:3"}));
  EXPECT_EQ(recipient_host_.steps(), (std::vector<std::string>{"begin", "receive", "receive", "finish"}));
  EXPECT_EQ(recipient_host_.received, owner_host_.snapshot.substr(65536));
}

TEST_F(SharedChannelTest, ASnapshotInPlaceOrFullyHeldGoesStraightOn) {
  // 8 MiB is within the limit; the host has it already.
  owner_host_.snapshot = std::string(kMaxSnapshotBytes, 's');
  recipient_host_.in_place = true;
  Ended ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  EXPECT_EQ(recipient_host_.steps(), std::vector<std::string>{"begin"});

  owner_host_.snapshot = content_of(100000, 'b');
  recipient_host_.in_place = false;
  // A resume point equal to the size leaves no part to fetch but still needs the finish, unlike a
  // snapshot in place, which ends at `begin`.
  recipient_host_.resume = 100000;
  // The host is used for both sessions, so the first one's steps must go before the second is
  // compared.
  recipient_host_.log->steps.clear();
  ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  EXPECT_EQ(recipient_host_.steps(), (std::vector<std::string>{"begin", "finish"}));
}

TEST_F(SharedChannelTest, TheMediaOfAShareIsCopiedPageByPageAndChunkByChunk) {
  scope_.include_media = true;
  for (unsigned n = 0; n < 3; ++n) {
    // The sizes 40000, 40001 and 40002 each take two parts, and differing sizes and first letters
    // keep the chunks apart.
    SharedMediaChunk chunk = chunk_of(n, 40000 + n);
    owner_host_.media[chunk.id] = content_of(chunk.bytes, static_cast<char>('c' + n));
    owner_host_.chunks.push_back(chunk);
  }
  // Three chunks at two to a page make the recipient ask for the inventory twice.
  owner_host_.page_size = 2;
  // Leaves out the snapshot parts, so the steps after `begin` are all about media.
  recipient_host_.in_place = true;
  recipient_host_.media_resume["chunk-0"] = UINT64_MAX;  // complete already
  // One full part is held already, so only part 1 is fetched: 40001 - 32768 = 7233 bytes.
  recipient_host_.media_resume["chunk-1"] = 32768;
  const Ended ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  ASSERT_TRUE(ended.owner) << failure_word(ended.owner.error());
  EXPECT_EQ(owner_host_.steps(), (std::vector<std::string>{"snapshot", "media_inventory", "media_part:1",
                                                           "media_inventory", "media_part:0", "media_part:1"}));
  // Each page is registered before its chunks begin. "chunk-0" stops at its begin, "chunk-1"
  // receives one part and "chunk-2" two; the prune comes once, after the last page.
  EXPECT_EQ(recipient_host_.steps(),
            (std::vector<std::string>{"begin", "media_register", "media_begin", "media_begin", "media_receive",
                                      "media_finish", "media_register", "media_begin", "media_receive",
                                      "media_receive", "media_finish", "media_prune"}));
  EXPECT_EQ(recipient_host_.media_received["chunk-1"], owner_host_.media["chunk-1"].substr(32768));
  EXPECT_EQ(recipient_host_.media_received["chunk-2"], owner_host_.media["chunk-2"]);
}

TEST_F(SharedChannelTest, EveryLimitOfTheChannelEndsTheSessionAsAProtocolFault) {
  using Fault = SharedHost::Fault;
  // Builds a fault that replaces the reply to one action and leaves the others to the host. The
  // inner lambda copies its captures because it outlives this call; `action` is only a view, so it
  // must be given a string literal.
  const auto owner_says = [](std::string_view action, SharedReply reply) -> Fault {
    return [action, reply](const SharedTransfer& step) -> std::optional<records::HostReply> {
      if (core::sharing::kTransferActions[step.index()] != action) return std::nullopt;
      return answered(reply);
    };
  };
  const auto data = [](std::string text) { return SharedReply(replies::Part{std::move(text)}); };
  std::vector<SharedMediaChunk> thirty_three;
  for (unsigned n = 0; n < 33; ++n) thirty_three.push_back(chunk_of(n, 10));
  std::vector<SharedMediaChunk> two = {chunk_of(0, 10), chunk_of(1, 10)};
  // A null fault leaves that side's host to answer normally. `resume` and `media` need naming only
  // in cases that start further on or reach the media steps.
  struct Case {
    const char* label;
    Fault owner;
    Fault recipient;
    std::uint64_t resume = 0;
    bool media = false;
  };
  // The 1696 bytes of part 3. One more byte makes a part that runs past the snapshot's end, which
  // the case shows by resuming at 98304.
  const std::string last_part = content_of(100000 - 98304, 'z');
  // A full part of 32768 bytes takes 43692 characters with padding. The same length without
  // padding decodes to 32769, one byte too many, while 43693 is too long as text. The offset 40000
  // is no multiple of 32768; 131072 is one, but lies past 100000. "QR==" leaves a set bit in the
  // unused ones, where "QQ==" would encode the same byte. Two chunks after 0 must give next 2, so
  // 3 is refused.
  const Case cases[] = {
      {"an empty snapshot", owner_says("snapshot", replies::Snapshot{kVersion, 0, "d"}), nullptr},
      {"a snapshot over 8 MiB", owner_says("snapshot", replies::Snapshot{kVersion, kMaxSnapshotBytes + 1, "d"}),
       nullptr},
      {"a resume point inside a part", nullptr, owner_says("begin", replies::Offset{40000})},
      {"a resume point past the end", nullptr, owner_says("begin", replies::Offset{131072})},
      {"begin applied at another version", nullptr, owner_says("begin", replies::Applied{kVersion + 1})},
      {"a part of 43693 characters", owner_says("part", data(std::string(43693, 'A'))), nullptr},
      {"a part decoding to 32769 bytes", owner_says("part", data(std::string(43692, 'A'))), nullptr},
      {"an empty part", owner_says("part", data("")), nullptr},
      {"padding with stray bits", owner_says("part", data("QR==")), nullptr},
      {"not base64", owner_says("part", data("Q!==")), nullptr},
      {"a part past the end", owner_says("part", data(base64_of(last_part + "x"))), nullptr, 98304},
      {"another answer for a part", owner_says("part", replies::Offset{1}), nullptr},
      {"a receive holding other bytes", nullptr, owner_says("receive", replies::Offset{1})},
      {"a finish at another version", nullptr, owner_says("finish", replies::Applied{kVersion + 1})},
      {"33 chunks in a page", owner_says("media_inventory", replies::MediaInventory{thirty_three, std::nullopt}),
       nullptr, 0, true},
      {"a next that is not after and count", owner_says("media_inventory", replies::MediaInventory{two, 3}),
       nullptr, 0, true},
      {"an empty page with a next", owner_says("media_inventory", replies::MediaInventory{{}, 0}), nullptr, 0,
       true},
      {"a chunk over 16 MiB",
       owner_says("media_inventory", replies::MediaInventory{{chunk_of(0, kMaxChunkBytes + 1)}, std::nullopt}),
       nullptr, 0, true},
      {"a register not applied", nullptr, owner_says("media_register", replies::Offset{0}), 0, true},
  };
  for (const Case& c : cases) {
    scope_.include_media = c.media;
    owner_host_.fault = c.owner;
    recipient_host_.fault = c.recipient;
    recipient_host_.resume = c.resume;
    // Media cases skip the snapshot's parts and go straight from `begin` to the inventory.
    recipient_host_.in_place = c.media;
    // The counts at the end of the loop are per case, so the steps of the case before must not
    // remain.
    recipient_host_.log->steps.clear();
    const Ended ended = run_session();
    ASSERT_FALSE(ended.recipient) << c.label;
    EXPECT_EQ(ended.recipient.error(), FailureKind::Protocol) << c.label;
    // Only the recipient's kind is fixed; the owner must fail too, with whichever kind it meets.
    EXPECT_FALSE(ended.owner) << c.label;
    const auto steps = recipient_host_.steps();
    // No case may get as far as beginning a chunk or pruning: a bad page or a refused register has
    // to stop the recipient before either.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "media_begin"), 0) << c.label;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "media_prune"), 0) << c.label;
  }
}

TEST_F(SharedChannelTest, HostFailuresEndTheSessionWithTheirKind) {
  // Fails at the first receive, after `begin` and one part have gone through, so the failure comes
  // in the middle of the transfer.
  recipient_host_.fault = [](const SharedTransfer& step) -> std::optional<records::HostReply> {
    if (!std::holds_alternative<transfer::Receive>(step)) return std::nullopt;
    return refuse(FailureKind::Storage);
  };
  Ended ended = run_session();
  ASSERT_FALSE(ended.recipient);
  // The side whose host failed reports that host's kind; the other side is only required to fail.
  EXPECT_EQ(ended.recipient.error(), FailureKind::Storage);

  recipient_host_.fault = nullptr;
  // Refuses every step, so the owner fails on the first one it passes to its host.
  owner_host_.fault = [](const SharedTransfer&) -> std::optional<records::HostReply> {
    return refuse(FailureKind::Deferred);
  };
  ended = run_session();
  ASSERT_FALSE(ended.owner);
  EXPECT_EQ(ended.owner.error(), FailureKind::Deferred);
  EXPECT_FALSE(ended.recipient);
}

// The owner's side against a recipient the test plays by hand.
TEST_F(SharedChannelTest, AnOwnerEndsOnAnAcknowledgementOutOfPlace) {
  auto [dialled, accepted] = runtime_.connect(*recipient_, *owner_, lib::kSharedProtocol);
  ASSERT_TRUE(dialled && accepted);
  auto owner_session =
      lib::testing::leased_session(*owner_, accepted, kOwnerAccount, kOwnerDevice, kRecipientDevice, scope_);
  auto recipient_session =
      lib::testing::leased_session(*recipient_, dialled, kRecipientAccount, kRecipientDevice, kOwnerDevice, scope_);
  // Runs the exchange alone rather than through run_side, so the sessions stay open until the test
  // ends them itself.
  auto owner = runtime_.spawn(run_shared_exchange(owner_session, owner_host_.host()));
  // Nothing has been sent that could be acknowledged, so an acknowledgement as the first message
  // is out of place.
  const Message ack = messages::Ack{};
  ASSERT_TRUE(runtime_.run(send_shared_message(recipient_session, ack)));
  ASSERT_EQ(owner.wait_for(10s), std::future_status::ready);
  const Outcome served = owner.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), FailureKind::Protocol);
  // The message was refused before the host was asked for anything.
  EXPECT_TRUE(owner_host_.steps().empty());
  // run_side is not used here, so both sessions are ended by hand.
  lib::end_session(*owner_session, lib::kEndedUnauthorized);
  lib::end_session(*recipient_session, lib::kEndedUnauthorized);
}

TEST(SharedMessages, ReadStrictlyAndWriteInTheirOrder) {
  // A "part" request may have its fields in any order, but an extra, missing, negative or repeated
  // one is refused. "done" and the replies tolerate unknown fields. An inventory may leave out
  // `next`, while a snapshot without its digest is refused.
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"message":"part","version":1,"part":0})", true},
      {R"({"part":0,"version":1,"message":"part"})", true},
      {R"({"message":"part","version":1,"part":0,"extra":true})", false},
      {R"({"message":"part","version":1})", false},
      {R"({"message":"part","version":-1,"part":0})", false},
      {R"({"message":"part","version":1,"part":0,"part":1})", false},
      {R"({"message":"done","extra":true})", true},
      {R"({"message":"Done"})", false},
      {R"({"message":"reply","reply":{"result":"offset","bytes":7,"note":"x"}})", true},
      {R"({"message":"reply","reply":{"result":"media_inventory","media":[]}})", true},
      {R"({"message":"reply","reply":{"result":"snapshot","version":1,"bytes":2}})", false},
      {R"({"message":"reply","reply":{"result":"other"}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_message(*core::json::parse(c.text))), c.reads) << c.text;
  }
  // An absent `next` is written as null, although the reader also accepts a page without the
  // field.
  const Message page = messages::Reply{replies::MediaInventory{}};
  EXPECT_EQ(core::json::testing::written(message_to_value(page)),
            R"({"message":"reply","reply":{"result":"media_inventory","media":[],"next":null}})");
  // The version, id and part differ in type or value, so fields written in the wrong order or
  // place would show in the text.
  const Message part = messages::MediaPart{3, "c", 2};
  EXPECT_EQ(core::json::testing::written(message_to_value(part)),
            R"({"message":"media_part","version":3,"id":"c","part":2})");
}

}  // namespace
}  // namespace quadrel::shared_records
