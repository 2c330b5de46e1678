#include "direct/revision_log.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "direct/testing/direct_fixture.h"
#include "platform/free_space.h"
#include "sql/transaction.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::direct {
namespace {

using core::json::Value;
using test_support::dump_rows;

const peers::PeerScope kPeer = test_support::desk_peer();

class RevisionLogTest : public test_support::DirectFixture {
 protected:
  // A revision of the note "n" whose stored bytes are `text`.
  EngineResult<RevisionInfo> append(std::string_view text, std::vector<std::string> parents = {},
                                    bool deleted = false, std::string kind = "notes") {
    RecordRevision revision;
    revision.kind = std::move(kind);
    revision.key = {Value("n")};
    revision.parents = std::move(parents);
    if (!deleted) revision.row = PlainRow{{Value("n"), Value(1)}, std::string(text)};
    return append_revision(*store_, revision,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::string heads() {
    return dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_heads ORDER BY id")});
  }
  std::string log() {
    return dump_rows(store_->db, {sql::Sql("SELECT sequence||' '||id FROM direct_log ORDER BY sequence"),
                                  sql::Sql("SELECT id||' '||part FROM direct_parts ORDER BY id,part"), sql::Sql("SELECT id FROM direct_heads")});
  }
};

TEST_F(RevisionLogTest, AppendingTheSameBytesTwiceIsHarmless) {
  auto first = append("a");
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->id, sha256_hex(std::string_view("a")));
  EXPECT_EQ(first->bytes, 1u);
  const std::string stored = log();
  auto second = append("a");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(log(), stored);
}

TEST_F(RevisionLogTest, BytesAreCutIntoSealedPartsThatReadBack) {
  test_support::approve_peer(*store_, kPeer);
  for (const std::size_t size : {std::size_t{32768}, std::size_t{32769}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    text[0] = static_cast<char>('0' + size % 10);
    auto entry = append(text);
    ASSERT_TRUE(entry);
    std::string joined;
    for (std::uint64_t part = 0;; ++part) {
      auto bytes = load_part(*store_, kPeer, entry->id, part);
      if (!bytes) {
        EXPECT_EQ(bytes.error().variant, EngineError::NotFound);
        EXPECT_EQ(part, size == 32768 ? 1u : 2u);
        break;
      }
      joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(joined, text);
  }
}

TEST_F(RevisionLogTest, ParentsMustBeHeldForTheSameRecord) {
  auto parent = append("p");
  ASSERT_TRUE(parent);
  const std::string absent = sha256_hex(std::string_view("absent"));
  struct Case {
    std::string name;
    std::vector<std::string> parents;
    std::string kind;
    EngineError::Variant expected;
  };
  std::string upper = parent->id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"absent parent", {absent}, "notes", EngineError::InvalidEvidence},
      {"parent of another kind", {parent->id}, "documents", EngineError::InvalidEvidence},
      {"upper-case parent", {upper}, "notes", EngineError::InvalidConfig},
      {"257 parents", std::vector<std::string>(257, parent->id), "notes", EngineError::ObjectTooLarge},
  };
  const std::string before = log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = sql::in_transaction(store_->db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      ZV_TRY(append("child " + c.name, c.parents, false, c.kind));
      return {};
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().variant, c.expected);
    EXPECT_EQ(log(), before);
  }
  EXPECT_TRUE(append("many", std::vector<std::string>(256, parent->id)));
}

TEST_F(RevisionLogTest, HeadsMoveToTheNewRevision) {
  auto root = append("root");
  auto left = append("left", {root->id});
  auto right = append("right", {root->id});
  ASSERT_TRUE(left && right);
  EXPECT_EQ(heads(), dump_rows(store_->db, {sql::Sql("SELECT id FROM direct_log WHERE sequence>1 ORDER BY id")}));
  auto one_side = append("one side", {left->id});
  ASSERT_TRUE(one_side);
  EXPECT_NE(heads().find(right->id), std::string::npos);
  EXPECT_EQ(heads().find(left->id), std::string::npos);
  auto merged = append("merged", {one_side->id, right->id});
  ASSERT_TRUE(merged);
  EXPECT_EQ(heads(), merged->id + "\n--\n");
}

TEST_F(RevisionLogTest, ANoteBroughtBackAfterItsDeletionIsAKeptRoot) {
  for (const std::string kind : {"notes", "tasks"}) {
    auto deleted = append("gone " + kind, {}, true, kind);
    ASSERT_TRUE(deleted);
    ASSERT_TRUE(append("back " + kind, {deleted->id}, false, kind));
  }
  EXPECT_EQ(dump_rows(store_->db, {sql::Sql("SELECT kind||' '||key FROM direct_kept_roots")}), "notes [\"n\"]\n--\n");
}

TEST_F(RevisionLogTest, AppendingNeedsRoomAndNoCapture) {
  {
    const core::platform::testing::ScopedFreeSpace tight(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(67108864 + 1); });
    auto refused = append("ab");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::StoragePressure);
  }
  {
    const core::platform::testing::ScopedFreeSpace unreadable(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); });
    auto refused = append("ab");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::Io);
  }
  capture_priority::set(true);
  auto refused = append("ab");
  capture_priority::set(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::CapturePriority);
}

TEST_F(RevisionLogTest, PeersListTheLogInPagesOf32) {
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(append("entry " + std::to_string(i)));
  auto untrusted = list_log_after(*store_, kPeer, 0);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().variant, EngineError::AuthenticationFailed);
  test_support::approve_peer(*store_, kPeer);
  peers::PeerScope other_account = kPeer;
  other_account.account_id = "1b4f1c5e-8a9d-4d3e-9f2a-1b2c3d4e5f60";
  EXPECT_FALSE(list_log_after(*store_, other_account, 0));

  struct Case {
    std::uint64_t after;
    std::size_t count;
  };
  for (const Case c : {Case{0, 32}, Case{32, 1}, Case{33, 0}, Case{std::uint64_t{1} << 63, 0},
                       Case{~std::uint64_t{0}, 0}}) {
    SCOPED_TRACE(c.after);
    auto page = list_log_after(*store_, kPeer, c.after);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), c.count);
    if (!page->empty()) {
      EXPECT_EQ(page->front().sequence, c.after + 1);
    }
  }
}

}  // namespace
}  // namespace zelvan::direct
