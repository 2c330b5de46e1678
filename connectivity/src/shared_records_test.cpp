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
#include "testing/shared_hosts.h"
#include "text/base64.h"

namespace quadrel::shared_records {

namespace {

using namespace std::chrono_literals;
namespace transfer = core::sharing::transfer;
using core::json::Value;
using quadrel::testing::base64_of;
using quadrel::testing::chunk_of;
using quadrel::testing::content_of;
using quadrel::testing::device_uuid;
using quadrel::testing::SharedHost;
using quadrel::testing::shared_answer;

using quadrel::testing::kOwnerAccount;
using quadrel::testing::kOwnerDevice;
using quadrel::testing::kRecipientAccount;
using quadrel::testing::kRecipientDevice;
using quadrel::testing::kSharedVersion;
constexpr std::uint64_t kVersion = kSharedVersion;

// Wraps a plain SharedReply in the form a host hands back, so a fault can stand in for a host's
// own answer.
records::HostReply answered(const SharedReply& reply) { return shared_answer(reply); }

// One side as a session runs it: the exchange, then the end of the peer
// session, an owner's after the recipient's.
asio::awaitable<Outcome> run_side(std::shared_ptr<lib::PeerSession> session, records::RecordHost host) {
  // The exchange reports the role of this session through the flag. It lives in the coroutine
  // frame, so its address stays valid across the suspension. A failed exchange passes false to the
  // ending below even on the owner's side; a successful owner passes true.
  bool owner = false;
  const Outcome outcome = co_await run_shared_exchange(session, std::move(host), &owner);
  co_await end_shared_session(session, outcome && owner);
  co_return outcome;
}

// The owner's device accepts the recipient's connection on the shared
// channel; each end runs its side of one session with a host of its own.
class SharedChannelTest : public ::testing::Test {
 protected:
  SharedChannelTest() {
    // Both transports are bound before share_between takes them to make the scope that the two
    // sessions are leased under. A test may still change scope_ afterwards, as long as it does so
    // before run_session.
    owner_ = runtime_.bind(2);
    recipient_ = runtime_.bind(1);
    for (auto* t : {&owner_, &recipient_}) lib::set_network_flags(**t, quadrel::testing::kPeerSyncAllowed);
    scope_ = quadrel::testing::share_between(*owner_, *recipient_);
  }
  ~SharedChannelTest() override {
    // The endpoints are shut down while runtime_ can still run their coroutines. runtime_ is
    // declared ahead of the transports, so it is also destroyed after them.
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
    // EXPECT_TRUE above does not stop the function, and ASSERT cannot be used in one that returns
    // a value. Both sides are therefore given a failure here, so no session is built on a missing
    // connection.
    if (!dialled || !accepted) return {refuse(FailureKind::Closed), refuse(FailureKind::Closed)};
    auto owner_session =
        lib::testing::leased_session(*owner_, accepted, kOwnerAccount, kOwnerDevice, kRecipientDevice, scope_);
    auto recipient_session =
        lib::testing::leased_session(*recipient_, dialled, kRecipientAccount, kRecipientDevice, kOwnerDevice, scope_);
    // The owner is spawned, not run, because each side waits for messages of the other: running it
    // to its end first would leave nobody to ask it for anything. The recipient then drives the
    // session in the foreground, and the owner gets up to 10 s to end after it.
    auto owner = runtime_.spawn(run_side(owner_session, owner_host_.host()));
    Ended ended;
    ended.recipient = runtime_.run(run_side(recipient_session, recipient_host_.host()));
    EXPECT_EQ(owner.wait_for(10s), std::future_status::ready);
    ended.owner = owner.get();
    return ended;
  }

  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> owner_;
  std::shared_ptr<lib::PeerTransport> recipient_;
  SharedScope scope_;
  SharedHost owner_host_;
  SharedHost recipient_host_;
};

TEST_F(SharedChannelTest, ARecipientResumesTheSnapshotWhereItsHostStopped) {
  // A part holds 32768 bytes, so 65536 bytes already held mean that parts 0 and 1 are skipped and
  // the first one asked for is 65536 / 32768 = 2. Two parts asked give two receives, then the
  // finish. An offset that is not a multiple of the part size is refused, as the table of limits
  // below shows.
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
  // With the snapshot in place the host answers begin by saying so, and the recipient goes on
  // without a receive or a finish. The size is exactly kMaxSnapshotBytes, which must still be
  // accepted; one byte more is a protocol fault.
  recipient_host_.in_place = true;
  Ended ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  EXPECT_EQ(recipient_host_.steps(), std::vector<std::string>{"begin"});

  owner_host_.snapshot = content_of(100000, 'b');
  recipient_host_.in_place = false;
  // The resume point equals the length of the snapshot, so no part is left to ask for. Unlike a
  // snapshot in place, one that is fully held still needs its finish.
  recipient_host_.resume = 100000;
  // The host's log runs on from session to session, so it is emptied for the steps below to be
  // those of the second session alone.
  recipient_host_.log->steps.clear();
  ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  EXPECT_EQ(recipient_host_.steps(), (std::vector<std::string>{"begin", "finish"}));
}

TEST_F(SharedChannelTest, TheMediaOfAShareIsCopiedPageByPageAndChunkByChunk) {
  scope_.include_media = true;
  for (unsigned n = 0; n < 3; ++n) {
    // The chunks have 40000, 40001 and 40002 bytes, so each takes two parts: a full one of 32768
    // bytes and a short rest. The different lengths and fill letters make bytes filed under the
    // wrong chunk show up in the comparisons.
    SharedMediaChunk chunk = chunk_of(n, 40000 + n);
    owner_host_.media[chunk.id] = content_of(chunk.bytes, static_cast<char>('c' + n));
    owner_host_.chunks.push_back(chunk);
  }
  // Three chunks at two to a page make two pages, chunks 0 and 1 and then chunk 2, and so two
  // inventory requests.
  owner_host_.page_size = 2;
  recipient_host_.in_place = true;
  recipient_host_.media_resume["chunk-0"] = UINT64_MAX;  // complete already
  recipient_host_.media_resume["chunk-1"] = 32768;
  const Ended ended = run_session();
  ASSERT_TRUE(ended.recipient) << failure_word(ended.recipient.error());
  ASSERT_TRUE(ended.owner) << failure_word(ended.owner.error());
  // From the first page chunk 0 asks for nothing, being complete, and chunk 1 starts at 32768 /
  // 32768 = part 1. The second page brings chunk 2, which is fetched from part 0.
  EXPECT_EQ(owner_host_.steps(), (std::vector<std::string>{"snapshot", "media_inventory", "media_part:1",
                                                           "media_inventory", "media_part:0", "media_part:1"}));
  // Each page is registered before a chunk of it is begun, and a page is worked off before the
  // next is asked for. A complete chunk ends with its media_begin, without a finish. The prune
  // comes once, after the last page, when the whole inventory is known.
  EXPECT_EQ(recipient_host_.steps(),
            (std::vector<std::string>{"begin", "media_register", "media_begin", "media_begin", "media_receive",
                                      "media_finish", "media_register", "media_begin", "media_receive",
                                      "media_receive", "media_finish", "media_prune"}));
  // Chunk 1 hands over just the 40001 - 32768 = 7233 bytes that were not held yet.
  EXPECT_EQ(recipient_host_.media_received["chunk-1"], owner_host_.media["chunk-1"].substr(32768));
  EXPECT_EQ(recipient_host_.media_received["chunk-2"], owner_host_.media["chunk-2"]);
}

TEST_F(SharedChannelTest, EveryLimitOfTheChannelEndsTheSessionAsAProtocolFault) {
  using Fault = SharedHost::Fault;
  // Makes a fault that answers one named action with a fixed reply and leaves the other steps to
  // the host, so that the session gets as far as the step under test. It serves the recipient's
  // host too. The name is looked up by the variant's index, so kTransferActions must keep the
  // order of the alternatives in SharedTransfer.
  const auto owner_says = [](std::string_view action, SharedReply reply) -> Fault {
    return [action, reply](const SharedTransfer& step) -> std::optional<records::HostReply> {
      if (core::sharing::kTransferActions[step.index()] != action) return std::nullopt;
      return answered(reply);
    };
  };
  const auto data = [](std::string text) { return SharedReply(replies::Part{std::move(text)}); };
  std::vector<SharedMediaChunk> thirty_three;
  for (unsigned n = 0; n < 33; ++n) thirty_three.push_back(chunk_of(n, 10));
  // A page of two chunks read from 0 must give 0 + 2 = 2 as its next, so the 3 used below is
  // refused.
  std::vector<SharedMediaChunk> two = {chunk_of(0, 10), chunk_of(1, 10)};
  struct Case {
    const char* label;
    Fault owner;
    Fault recipient;
    std::uint64_t resume = 0;
    bool media = false;
  };
  // These are the 1696 bytes of part 3 of a 100000-byte snapshot. With one byte added the text is
  // valid base64 and far below the size of a part, so what is refused is its running past the end.
  const std::string last_part = content_of(100000 - 98304, 'z');
  // A full part of 32768 bytes takes 43692 characters, the last one padding. The same 43692
  // characters without padding decode to 10923 * 3 = 32769 bytes, so the length of the text and
  // that of the bytes each need a check. In "QR==" the R leaves a set bit among the four that must
  // be zero. The resume point 40000 is no multiple of 32768; 131072 is one, but lies past the end.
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
    // A media case puts the snapshot in place, so the session reaches the inventory without any
    // part. The other cases must transfer the snapshot, or their faults in part, receive and
    // finish would not be met.
    recipient_host_.in_place = c.media;
    recipient_host_.log->steps.clear();
    const Ended ended = run_session();
    ASSERT_FALSE(ended.recipient) << c.label;
    EXPECT_EQ(ended.recipient.error(), FailureKind::Protocol) << c.label;
    EXPECT_FALSE(ended.owner) << c.label;
    const auto steps = recipient_host_.steps();
    // A fault must end the session before a chunk is begun and before the prune, which would
    // otherwise act on an inventory that was refused or is incomplete.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "media_begin"), 0) << c.label;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "media_prune"), 0) << c.label;
  }
}

TEST_F(SharedChannelTest, HostFailuresEndTheSessionWithTheirKind) {
  recipient_host_.fault = [](const SharedTransfer& step) -> std::optional<records::HostReply> {
    if (!std::holds_alternative<transfer::Receive>(step)) return std::nullopt;
    return refuse(FailureKind::Storage);
  };
  Ended ended = run_session();
  ASSERT_FALSE(ended.recipient);
  EXPECT_EQ(ended.recipient.error(), FailureKind::Storage);

  // Cleared so that the second failure can come from the owner's host alone, which now refuses
  // whatever it is asked.
  recipient_host_.fault = nullptr;
  owner_host_.fault = [](const SharedTransfer&) -> std::optional<records::HostReply> {
    return refuse(FailureKind::Deferred);
  };
  ended = run_session();
  ASSERT_FALSE(ended.owner);
  EXPECT_EQ(ended.owner.error(), FailureKind::Deferred);
  // The kind belongs to the side whose host failed. The other side is just expected to fail too,
  // with no kind laid down.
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
  // The exchange is spawned without run_side, so nothing ends the peer sessions by itself; the
  // test does that at its close.
  auto owner = runtime_.spawn(run_shared_exchange(owner_session, owner_host_.host()));
  const Message ack = messages::Ack{};
  ASSERT_TRUE(runtime_.run(send_shared_message(recipient_session, ack)));
  ASSERT_EQ(owner.wait_for(10s), std::future_status::ready);
  const Outcome served = owner.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), FailureKind::Protocol);
  // The acknowledgement comes before any request, and the owner must refuse it without having put
  // a step to its host.
  EXPECT_TRUE(owner_host_.steps().empty());
  lib::end_session(*owner_session, lib::kEndedUnauthorized);
  lib::end_session(*recipient_session, lib::kEndedUnauthorized);
}

TEST(SharedMessages, ReadStrictlyAndWriteInTheirOrder) {
  // Requests are read strictly: an unknown, missing, negative or repeated member refuses them,
  // while the order is free. "done" and the replies allow extra members, but a reply must still
  // have its own required ones, such as the snapshot's digest. An inventory without "next" reads
  // as the last page.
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
    // The parse result is used unchecked, so each text in the table must be valid JSON; the
    // refusals are those of read_message.
    EXPECT_EQ(static_cast<bool>(read_message(*core::json::parse(c.text))), c.reads) << c.text;
  }
  // Writing is stricter than reading: an absent next is written out as null.
  const Message page = messages::Reply{replies::MediaInventory{}};
  EXPECT_EQ(core::json::testing::written(message_to_value(page)),
            R"({"message":"reply","reply":{"result":"media_inventory","media":[],"next":null}})");
  const Message part = messages::MediaPart{3, "c", 2};
  EXPECT_EQ(core::json::testing::written(message_to_value(part)),
            R"({"message":"media_part","version":3,"id":"c","part":2})");
}

}  // namespace
}  // namespace quadrel::shared_records
