/*
 * Exercises the library against a real notebook store in a temporary folder. The fixture signs in
 * an account and writes grants and sealed copies straight into the store, and the tests then read
 * them back through list_shared and get_shared. They cover the merging of shares into entries, the
 * ranking rules, the copies that are left out, and the forms of snapshot text that are read or
 * refused.
 */
#include "sharing/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "account_session/testing/session_fixture.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::sharing {
namespace {

using core::json::Value;
using test_support::kSessionAccount;

// The two owners differ in the first character alone, so entries of owner A sort before those of
// owner B.
constexpr std::string_view kOwnerA = "1a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kOwnerB = "2a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kDoc = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

using core::json::testing::parsed;
using core::json::testing::written;

// The timestamp is pasted without quotes, so "1.5" becomes a JSON number. The title is not escaped
// and must hold no quotes or backslashes.
Value document(std::string_view id, const std::string& updated, std::string_view title) {
  return parsed(R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
                R"(","updated_at_unix_ms":)" + updated + "}");
}

// Holds a signed-in notebook and the helpers that fill it. Tests pick short share ids because the
// listing reads copies in id order, which settles the order of "share_ids".
class SharedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    test_support::sign_in(*store_, test_support::session_of(*store_));
    // put_copy inserts into shared_copies directly, so the tables must exist before the first test
    // step.
    ASSERT_TRUE(ensure_tables(*store_));
  }

  // A received copy of `share` from `owner` holding `documents`, with its
  // recipient grant.
  void receive(const std::string& share, std::string_view owner, std::vector<Value> documents,
               bool revoked = false, std::string_view account = kSessionAccount) {
    Grant grant{share, std::string(account), std::string(owner), "notebook", Uuid{1}, "", 1, false, revoked, false,
                std::nullopt};
    // A failed assertion here leaves this helper but not the calling test, which goes on without
    // the copy.
    ASSERT_TRUE(store_grant(*store_, grant));
    Snapshot snapshot;
    snapshot.scope.share_id = share;
    snapshot.scope.owner_account = std::string(owner);
    snapshot.version = 1;
    snapshot.documents = std::move(documents);
    put_copy(share, snapshot_text(snapshot));
  }
  // Seals any text without checking that it is a snapshot and writes no grant, so a test can store
  // a damaged copy or one that has no grant.
  void put_copy(const std::string& share, const std::string& text) {
    // The name must match the one readable_copy opens with. Under another name the copy would be
    // dropped silently and the listing would come out shorter.
    auto sealed = vault::seal_payload(*store_->vault, std::string(kCopyKeyPrefix) + share,
                                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    // Replacing lets a test overwrite the copy that receive has just stored for the same share.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT OR REPLACE INTO shared_copies VALUES(?1,1,?2)"),
                             {share, *sealed}));
  }
  std::string listing() {
    auto listed = list_shared(*store_);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().detail);
    // On failure the error is already recorded and an empty string is returned, which is distinct
    // from the text of an empty list.
    return listed ? written(*listed) : std::string();
  }

  // Declared before the store so that it is destroyed after it, and the notebook is closed before
  // its folder goes.
  test_support::TempFolder folder_{"shared-library"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(SharedLibraryTest, OneEntryPerOwnerAndDocumentShowingTheFreshestCopy) {
  EXPECT_EQ(listing(), R"({"documents":[]})");
  // The note alone in "a", again inside the notebook of "b" and "c"; "b"
  // holds the later copy, "c" one without a usable timestamp.
  receive("a", kOwnerA, {document(kDoc, "100", "alone")});
  receive("b", kOwnerA, {document(kDoc, "200", "later"), document("ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1", "x")});
  receive("c", kOwnerA, {document(kDoc, "1.5", "no time")});
  // Another owner with the same document id: its own entry, after owner A.
  receive("d", kOwnerB, {document(kDoc, "900", "other owner")});
  const Value list = parsed(listing());
  const auto& entries = list.find("documents")->as_array();
  // Four shares carry five documents, but the three copies of owner A's note become one entry,
  // leaving that note, "x" and owner B's note.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(written(entries[0]),
            R"({"document":{"id":")" + std::string(kDoc) +
                R"(","title":"later","updated_at_unix_ms":200},"owner_account":")" + std::string(kOwnerA) +
                R"(","share_id":"b","share_ids":["a","b","c"]})");
  EXPECT_EQ(entries[1].find("document")->find("title")->as_string(), "x");
  EXPECT_EQ(entries[2].find("owner_account")->as_string(), kOwnerB);

  auto got = get_shared(*store_, kOwnerB, *core::domain::parse_uuid(kDoc));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("share_id")->as_string(), "d");
  EXPECT_EQ(get_shared(*store_, "nobody", *core::domain::parse_uuid(kDoc)).error().variant, EngineError::NotFound);
}

TEST_F(SharedLibraryTest, RanksFollowTimestampThenMediaThenAvailableMedia) {
  // Each pair differs in one respect. The string "9" gives no timestamp and loses even to -4,
  // 9223372036854775808 does not fit and ties with an empty document, and the number 1 is not
  // taken for true. The last pair is equal, so neither ranks higher.
  const struct {
    const char* candidate;
    const char* current;
    bool higher;
  } cases[] = {
      {R"({"updated_at_unix_ms":1})", R"({"updated_at_unix_ms":1.5})", true},
      {R"({"updated_at_unix_ms":"9"})", R"({"updated_at_unix_ms":-4})", false},
      {R"({"updated_at_unix_ms":-3})", R"({"updated_at_unix_ms":-4})", true},
      {R"({"updated_at_unix_ms":9223372036854775808})", R"({})", false},
      {R"({"media_shared":true})", R"({"media_shared":false})", true},
      {R"({"media_shared":1})", R"({"media_shared":false})", false},
      {R"({"media":[{"available":true},{"available":1}]})", R"({"media":[]})", true},
      {R"({"media":[{"available":true}]})", R"({"media":[{"available":true}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ranks_higher(document_rank(parsed(c.candidate)), document_rank(parsed(c.current))), c.higher)
        << c.candidate << " over " << c.current;
  }
}

TEST_F(SharedLibraryTest, HiddenAndDamagedCopiesAreLeftOutAndTheRestStillLists) {
  receive("good", kOwnerA, {document(kDoc, "1", "kept")});
  receive("revoked", kOwnerA, {document("1b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1", "r")}, true);
  // The grant names another account than the signed-in one, which hides the copy though it is not
  // revoked.
  receive("foreign", kOwnerA, {document("2b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1", "f")}, false, kOwnerB);
  receive("garbled", kOwnerA, {});
  // The grant from receive stays in place, so what hides this share is the empty scope, which the
  // snapshot reader refuses.
  put_copy("garbled", R"({"scope":{},"version":1,"documents":[]})");
  receive("moved", kOwnerA, {});
  // The payload was sealed under the name of "good", so it does not open under the name of
  // "moved".
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE shared_copies SET payload=(SELECT payload FROM "
                                                 "shared_copies WHERE id='good') WHERE id='moved'")));
  put_copy("no-grant", R"({"scope":{},"version":1,"documents":[]})");
  // A copy with media behind its grant's generation lists without its media.
  receive("media", kOwnerA, {parsed(R"({"id":"3b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","media_sources":[]})")});
  const Value list = parsed(listing());
  // Of the seven shares stored above, "good" and "media" remain, sorted by document id: 0a1b
  // before 3b1b.
  ASSERT_EQ(list.find("documents")->as_array().size(), 2u) << written(list);
  EXPECT_EQ(list.find("documents")->as_array()[0].find("share_id")->as_string(), "good");
  EXPECT_EQ(written(*list.find("documents")->as_array()[1].find("document")),
            R"({"id":"3b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","media_sources":[],"media":null,"media_next":null,)"
            R"("media_version":null})");

  // Without a session the listing fails rather than coming back empty.
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  EXPECT_EQ(list_shared(*store_).error().variant, EngineError::Json);
}

TEST(SnapshotRecord, ReadsItsFormsAndRefusesTheRest) {
  const std::string scope =
      R"({"recipient_email":"a@b.c","share_id":"s","owner_account":"o","recipient_account":"r",)"
      R"("resource_kind":"note","resource_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","generation":1,)"
      R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";
  // The members "b" and "a" are out of byte order and one document is a bare number, to show that
  // documents are kept as they came.
  const std::string text = R"({"scope":)" + scope + R"(,"version":2,"documents":[{"b":1,"a":[1.25,"x"]},7]})";
  const auto snapshot = read_snapshot_text(" " + text + "\n");
  ASSERT_TRUE(snapshot);
  // The stored text comes back byte for byte.
  EXPECT_EQ(snapshot_text(*snapshot), text);
  // Unknown keys are passed over at the top level but refused inside the scope, where the substr
  // case drops the closing brace to add "x". The array form needs exactly three values, so two and
  // four both fail. A missing, negative, quoted or repeated version is refused, as is text after
  // the closing brace.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"later":[1],"scope":)" + scope + R"(,"version":2,"documents":[]})", true},
      {"[" + scope + ",2,[]]", true},
      {"[" + scope + ",2]", false},
      {"[" + scope + ",2,[],1]", false},
      {R"({"scope":)" + scope + R"(,"documents":[]})", false},
      {R"({"scope":)" + scope + R"(,"version":-1,"documents":[]})", false},
      {R"({"scope":)" + scope + R"(,"version":"2","documents":[]})", false},
      {R"({"scope":)" + scope + R"(,"version":2,"version":2,"documents":[]})", false},
      {R"({"scope":)" + scope.substr(0, scope.size() - 1) + R"(,"x":1},"version":2,"documents":[]})", false},
      {text + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_snapshot_text(c.text).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace zelvan::sharing
