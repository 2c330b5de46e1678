/*
 * Drives the three inbox operations against a real store and compares the inbox and log tables
 * before and after. The fixture approves one peer, and its helpers begin, receive and finish
 * derive the id from the bytes, so they act as an honest sender. Tests that need a wrong id,
 * offset or length call the inbox functions directly. Refusals are checked by error variant and
 * mostly also by unchanged tables.
 */
#include "direct/inbox.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "direct/testing/direct_fixture.h"
#include "direct/testing/peer_signer.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::direct {
namespace {

using test_support::bytes_of;
using test_support::column_revision;
using test_support::dump_rows;
using test_support::kColumn;
using test_support::Signing;

const peers::PeerScope kPeer = test_support::desk_peer();

// What an operation answered, or a value no test expects.
template <class T>
T answer(const EngineResult<T>& result) {
  // A failure is reported here but the test goes on, so the fallback value below must not look
  // like a right answer.
  EXPECT_TRUE(result) << result.error().detail;
  return result ? *result : T{};
}
// Zero is a real answer, the offset of a new transfer, so T{} would let a failed begin compare
// equal to it. The plain overload below wins over the template for offsets and answers this value
// instead.
constexpr std::uint64_t kRefused = ~std::uint64_t{0};
std::uint64_t answer(const EngineResult<std::uint64_t>& result) {
  EXPECT_TRUE(result) << result.error().detail;
  return result ? *result : kRefused;
}

class InboxTest : public test_support::DirectFixture {
 protected:
  // Without the approval every operation would stop at the trust check.
  void SetUp() override { test_support::approve_peer(*store_, kPeer); }

  EngineResult<std::uint64_t> begin(std::string_view bytes, const peers::PeerScope& peer = kPeer) {
    return reset_inbox(*store_, peer, sha256_hex(bytes), bytes.size());
  }
  // Sends the piece of `bytes` at `offset` (as the sender cuts it).
  EngineResult<std::uint64_t> receive(std::string_view bytes, std::uint64_t offset,
                                      const peers::PeerScope& peer = kPeer) {
    // substr shortens the last piece by itself: 32769 bytes cut at 32768 give 1 byte.
    const std::string_view piece = bytes.substr(offset, kPartBytes);
    return store_inbox_part(*store_, peer, sha256_hex(bytes), offset, bytes_of(piece));
  }
  EngineResult<RevisionInfo> finish(std::string_view bytes, const peers::PeerScope& peer = kPeer) {
    return finish_inbox(*store_, peer, sha256_hex(bytes));
  }
  // Sends a whole revision as the protocol goes.
  EngineResult<RevisionInfo> send(std::string_view bytes, const peers::PeerScope& peer = kPeer) {
    // Follows the answered offset instead of counting itself, so it also resumes a half-sent
    // transfer and goes straight to finish when the log already has the revision.
    ZV_TRY_ASSIGN(std::uint64_t offset, begin(bytes, peer));
    while (offset < bytes.size()) {
      ZV_TRY_ASSIGN(offset, receive(bytes, offset, peer));
    }
    return finish(bytes, peer);
  }
  // Each query's rows end with a "--" line, so two empty tables read "--\n--\n".
  std::string inboxes() {
    return dump_rows(store_->db, {sql::Sql("SELECT peer||' '||id||' '||bytes||' '||received FROM direct_inbox "
                                           "ORDER BY peer"),
                                  sql::Sql("SELECT peer||' '||part||' '||length(payload) FROM direct_inbox_parts "
                                           "ORDER BY peer,part")});
  }
  std::string logged() {
    return dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_log ORDER BY sequence"),
                                  sql::Sql("SELECT id FROM direct_pending ORDER BY id")});
  }
  template <class T>
  void expect_refused(const EngineResult<T>& result, EngineError::Variant expected) {
    // The ASSERT leaves this helper before error() is read from a result that succeeded; the
    // calling test continues.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant, expected) << result.error().detail;
  }

  test_support::PeerSigner signer_;
};

TEST_F(InboxTest, ATransferResumesComparesResentPiecesAndRefusesGaps) {
  // One byte more than a full piece, the smallest size that needs two.
  const std::string bytes = test_support::sized_revision(signer_, 32769);
  ASSERT_EQ(answer(begin(bytes)), 0u);
  ASSERT_EQ(answer(receive(bytes, 0)), 32768u);
  const std::string stored = inboxes();

  EXPECT_EQ(answer(begin(bytes)), 32768u);  // resume, nothing written
  EXPECT_EQ(answer(receive(bytes, 0)), 32768u);  // the same piece again
  // One flipped bit at the same length, so the offset and length checks pass and the comparison
  // with the stored piece has to refuse it.
  std::string changed = bytes;
  changed[5] ^= 1;
  expect_refused(store_inbox_part(*store_, kPeer, sha256_hex(bytes), 0, bytes_of(changed.substr(0, kPartBytes))),
                 EngineError::AuthenticationFailed);
  // Offset 65536 is aligned but past the 32768 bytes stored, "xy" is one byte longer than what
  // remains, and offset 100 is not on a piece boundary.
  expect_refused(store_inbox_part(*store_, kPeer, sha256_hex(bytes), 65536, bytes_of("x")), EngineError::InvalidConfig);
  expect_refused(store_inbox_part(*store_, kPeer, sha256_hex(bytes), 32768, bytes_of("xy")),
                 EngineError::InvalidConfig);
  expect_refused(store_inbox_part(*store_, kPeer, sha256_hex(bytes), 100, bytes_of("x")), EngineError::InvalidConfig);
  expect_refused(reset_inbox(*store_, kPeer, sha256_hex(bytes), 32770), EngineError::AuthenticationFailed);
  // One byte is still to come: 32768 of 32769.
  expect_refused(finish(bytes), EngineError::Conflict);
  EXPECT_EQ(inboxes(), stored);

  ASSERT_EQ(answer(receive(bytes, 32768)), 32769u);
  auto entry = finish(bytes);
  ASSERT_TRUE(entry) << entry.error().detail;
  EXPECT_EQ(entry->bytes, 32769u);
  EXPECT_EQ(inboxes(), "--\n--\n");
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_pending")}), entry->id + "\n--\n");
  // Already logged: "begin" answers the length, "finish" the entry, without an inbox.
  EXPECT_EQ(answer(begin(bytes)), 32769u);
  // The length is compared with the log entry here, as the inbox no longer exists.
  expect_refused(reset_inbox(*store_, kPeer, entry->id, 32768), EngineError::AuthenticationFailed);
  EXPECT_EQ(answer(finish(bytes)), *entry);
  EXPECT_EQ(inboxes(), "--\n--\n");
}

TEST_F(InboxTest, BadRequestsAreRefusedAndChangeNothing) {
  const std::string bytes = signer_.sign(column_revision(kColumn, "Later"));
  const std::string id = sha256_hex(bytes);
  // With no begin there is no row to read, so the refusal is the SQL layer's and not one about the
  // piece or the transfer.
  expect_refused(store_inbox_part(*store_, kPeer, id, 0, bytes_of(bytes)), EngineError::Database);
  expect_refused(finish(bytes), EngineError::Database);
  expect_refused(reset_inbox(*store_, kPeer, id, 0), EngineError::ObjectTooLarge);
  expect_refused(reset_inbox(*store_, kPeer, id, max_revision_bytes(store_->config.max_object_bytes) + 1),
                 EngineError::ObjectTooLarge);
  std::string upper = id;
  upper[0] = 'A';
  // The length 10 would be accepted, so the refusal comes from the upper-case letters in the id.
  expect_refused(reset_inbox(*store_, kPeer, upper.replace(1, 1, "B"), 10), EngineError::InvalidConfig);
  // Differs from the approved peer in the account alone; a known endpoint is not enough.
  peers::PeerScope stranger = kPeer;
  stranger.account_id = "1b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60";
  expect_refused(begin(bytes, stranger), EngineError::AuthenticationFailed);
  {
    // One free byte is below the configured minimum while this scope lasts.
    const core::platform::testing::ScopedFreeSpace tight(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1); });
    expect_refused(begin(bytes), EngineError::StoragePressure);
  }
  capture_priority::set(true);
  auto paused = begin(bytes);
  // Switched off before the result is looked at, since the rest of the test needs the gate open.
  capture_priority::set(false);
  expect_refused(paused, EngineError::CapturePriority);
  EXPECT_EQ(inboxes(), "--\n--\n");
  // A piece beyond the announced length.
  ASSERT_TRUE(begin(bytes));
  // The announced length is that of `bytes`, so one byte more no longer fits.
  expect_refused(store_inbox_part(*store_, kPeer, id, 0, bytes_of(bytes + "x")), EngineError::InvalidConfig);
}

// The pieces are accepted as they come, because hash and signature can be judged on the whole
// record alone.
TEST_F(InboxTest, AForgedTransferEndsAtFinishAndTheInboxIsGone) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string announced;  // empty: the bytes' own id
    EngineError::Variant expected;
  };
  const std::string good = signer_.sign(column_revision(kColumn, "Later"));
  const Case cases[] = {
      {"wrong hash", good, sha256_hex(std::string_view("other")), EngineError::AuthenticationFailed},
      {"empty context", signer_.sign(column_revision(kColumn, "Later"), Signing::EmptyContext), "",
       EngineError::AuthenticationFailed},
      {"pure Ed25519", signer_.sign(column_revision(kColumn, "Later"), Signing::PureEd25519), "",
       EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.announced.empty() ? sha256_hex(c.bytes) : c.announced;
    ASSERT_TRUE(reset_inbox(*store_, kPeer, id, c.bytes.size()));
    ASSERT_TRUE(store_inbox_part(*store_, kPeer, id, 0, bytes_of(c.bytes)));
    expect_refused(finish_inbox(*store_, kPeer, id), c.expected);
    EXPECT_EQ(inboxes(), "--\n--\n");
    EXPECT_EQ(logged(), "--\n--\n");
    // Zero shows a fresh inbox and not a resumed one. The row it leaves behind is replaced by the
    // next case, which begins another id.
    EXPECT_EQ(answer(reset_inbox(*store_, kPeer, id, c.bytes.size())), 0u);
  }
}

TEST_F(InboxTest, AChildBeforeItsParentKeepsItsInboxUntilAnotherTransferReplacesIt) {
  const std::string parent = signer_.sign(column_revision(kColumn, "Later"));
  auto child_revision = column_revision(kColumn, "Soon");
  child_revision.parents = {sha256_hex(parent)};
  const std::string child = signer_.sign(child_revision);
  // The record itself verifies; appending it fails because its parent is not logged. That failure
  // keeps the inbox, unlike a forged record.
  expect_refused(send(child), EngineError::InvalidEvidence);
  const std::string waiting = inboxes();
  EXPECT_NE(waiting, "--\n--\n");
  expect_refused(finish(child), EngineError::InvalidEvidence);
  EXPECT_EQ(inboxes(), waiting);
  EXPECT_EQ(logged(), "--\n--\n");

  ASSERT_TRUE(begin(parent));  // replaces the child's inbox
  // The inbox now holds the parent's id, so the child counts as incomplete and must be sent again
  // from offset 0.
  expect_refused(finish(child), EngineError::Conflict);
  ASSERT_TRUE(send(parent));
  ASSERT_TRUE(send(child));
  // The child has taken its parent's place as the one head.
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_heads")}), sha256_hex(child) + "\n--\n");
}

// Both transfers are 40000 bytes, cut into 32768 and 7232, and are interleaved so that a shared
// inbox would show as a lost offset.
TEST_F(InboxTest, TwoDevicesSendingAtOnceKeepTheirOwnInboxes) {
  const peers::PeerScope laptop{"6a2f41a3-c54c-fce8-32d2-0324e1c32e22", "2b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60",
                                test_support::endpoint_of(10)};
  test_support::approve_peer(*store_, laptop);
  const std::string one = test_support::sized_revision(signer_, 40000, "one");
  const std::string two = test_support::sized_revision(signer_, 40000, "two");
  ASSERT_EQ(answer(begin(one)), 0u);
  ASSERT_EQ(answer(begin(two, laptop)), 0u);
  ASSERT_TRUE(receive(one, 0));
  ASSERT_TRUE(receive(two, 0, laptop));
  // The laptop's begin and first piece came after this peer's, yet its offset still stands at
  // 32768.
  EXPECT_EQ(answer(begin(one)), 32768u);
  ASSERT_TRUE(send(two, laptop));
  ASSERT_TRUE(send(one));
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT count(*)||'' FROM direct_pending")}), "2\n--\n");
}

}  // namespace
}  // namespace zelvan::direct
