/*
 * These tests follow received media through a share's life: a new version, a first copy, reading,
 * a newer grant and revocation. The fixture holds two stores, the owner's store_ and the
 * recipient's recipient_, and leaves version 1 of a notebook share fully transferred. Each test
 * then changes one side and checks the table rows that remain or the error a read returns. Rows of
 * a second share named other are planted where a cleanup must not reach beyond its own share.
 */
#include "sharing/received_media.h"

#include <gtest/gtest.h>

#include "notebooks/notebook_command.h"
#include "sharing/testing/share_fixture.h"

namespace zelvan::shared_media {
namespace {

using core::json::Value;
using sharing::SharedMediaChunk;

// A notebook share of two documents with one two-chunk attachment each,
// every entry moved to the recipient.
class ReceivedMediaTest : public test_support::MediaShareFixture {
 protected:
  void SetUp() override {
    MediaShareFixture::SetUp();
    auto folder = notebooks::run_command(*store_, {notebooks::notebook_action::Create{"Shared", 5}});
    ASSERT_TRUE(folder);
    folder_id_ = *core::domain::parse_uuid(folder->find("id")->as_string());
    for (auto* id : {&kept_, &dropped_}) {
      auto document = documents::create_document(*store_, "doc", 5, folder_id_);
      ASSERT_TRUE(document);
      *id = document->id;
      // Ten bytes in chunks of six make two chunks, of six and four bytes.
      attach(*id, test_support::pcm_pattern(10, id == &kept_ ? 1 : 2), 6);
    }
    scope_ = scope_for(folder_id_);
    scope_.resource_kind = "notebook";
    share(snapshot_of(scope_, 1, {kept_, dropped_}));
    entries_ = inventory_and_register(scope_, 1);
    // Two documents with two chunks each. The tests index into this list, so setup stops here if
    // the count differs.
    ASSERT_EQ(entries_.size(), 4u);
    ASSERT_TRUE(recipient_step(scope_, sharing::transfer::MediaPrune{1}));
    // Contents move only after the entries are registered and the prune step for version 1 has
    // run.
    for (const auto& entry : entries_) ASSERT_TRUE(move_content(scope_, 1, entry));
  }

  // Returns the first column in the order the query gives, so a query whose result is compared as
  // a list of several rows needs its own ORDER BY.
  std::vector<std::string> stored_ids(NotebookStore& store, sql::Sql query) {
    std::vector<std::string> ids;
    auto rows = sql::query_rows<std::string>(store.db, query, {});
    EXPECT_TRUE(rows);
    for (const auto& [id] : *rows) ids.push_back(id);
    return ids;
  }
  std::vector<std::string> entry_ids_of(const core::domain::Uuid& document) {
    std::vector<std::string> ids;
    for (const auto& entry : entries_) {
      if (entry.document_id == document) ids.push_back(entry.id);
    }
    // Sorted to match the ORDER BY id of the queries these ids are compared with; entries_ itself
    // is in inventory order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  core::domain::Uuid folder_id_{};
  // Both documents are in version 1; the tests that publish a smaller copy list only kept_.
  core::domain::Uuid kept_{};
  core::domain::Uuid dropped_{};
  sharing::SharedScope scope_;
  // The entries as registered for version 1, which is the listing the recipient holds when a test
  // begins.
  std::vector<SharedMediaChunk> entries_;
};

TEST_F(ReceivedMediaTest, ANewVersionKeepsTheContentsItStillDescribes) {
  // Rows of another share are never touched.
  ASSERT_TRUE(insert_entry(*recipient_, "other", 1, 1, entries_[0]));
  const auto other_rows = [&] {
    return stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media_entries WHERE share_id='other'"));
  };
  auto next = snapshot_of(scope_, 2, {kept_});
  // Runs while version 1 is still the recipient's stored copy; put_snapshot replaces it only
  // further down. Without a stored copy the contents would all go, as the next test shows.
  ASSERT_TRUE(reconcile_received_media(*recipient_, next));
  EXPECT_EQ(stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media ORDER BY id")), entry_ids_of(kept_));
  // The listing and the counts are cleared even for the document that stays, so version 2 has to
  // be registered anew; only the contents carry over.
  EXPECT_TRUE(stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media_entries WHERE share_id<>'other'")).empty());
  EXPECT_TRUE(stored_ids(*recipient_, sql::Sql("SELECT source_id FROM shared_media_counts")).empty());
  EXPECT_EQ(other_rows().size(), 1u);

  // The kept contents are not fetched again once version 2 is registered.
  put_snapshot(*recipient_, false, next);
  put_snapshot(*store_, true, next);
  // The owner moves to version 2 as well, so the inventory that follows is answered from the new
  // snapshot and lists two entries, not four.
  ASSERT_TRUE(retain_published_entries(*store_, scope_.share_id, 2));
  const auto listed = inventory_and_register(scope_, 2);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& entry : listed) {
    auto begun = recipient_step(scope_, sharing::transfer::MediaBegin{2, entry.id});
    ASSERT_TRUE(begun);
    // Beginning an entry whose content is already stored is answered as applied, so no bytes need
    // to be sent.
    EXPECT_EQ(begun->find("result")->as_string(), "applied");
  }

  // Revoking leaves no row of the share, and the other share's rows.
  ASSERT_TRUE(remove_share_media(*recipient_, scope_.share_id));
  // Three of the four queries give no rows. The remaining one builds its lines with the fixed
  // prefix other|1|, so an entry left over from the removed share would not match its line in the
  // dump.
  EXPECT_EQ(media_rows(*recipient_),
            test_support::dump_rows(recipient_->db, {sql::Sql("SELECT 1 WHERE 0"), sql::Sql("SELECT 1 WHERE 0"),
                                                     sql::Sql("SELECT 'other|1|'||id||'|'||document_id||'|1|'||"
                                                              "hex(payload) FROM shared_media_entries"),
                                                     sql::Sql("SELECT 1 WHERE 0")}));
}

TEST_F(ReceivedMediaTest, AFirstCopyDropsEverythingReceivedBefore) {
  // With no stored copy there is nothing to vouch for contents received earlier. They are dropped
  // although the new snapshot lists both documents unchanged.
  ASSERT_TRUE(sql::execute(recipient_->db, sql::Sql("DELETE FROM shared_copies"), {}));
  // Planted by hand so that the check on the pending table has a row to see removed.
  ASSERT_TRUE(sql::execute(recipient_->db, sql::Sql("INSERT INTO shared_media_pending VALUES(?1,?2,1,x'00')"),
                           {scope_.share_id, std::string(64, 'a')}));
  ASSERT_TRUE(reconcile_received_media(*recipient_, snapshot_of(scope_, 2, {kept_, dropped_})));
  EXPECT_TRUE(stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media")).empty());
  EXPECT_TRUE(stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media_pending")).empty());
  EXPECT_TRUE(stored_ids(*recipient_, sql::Sql("SELECT id FROM shared_media_entries")).empty());
}

TEST_F(ReceivedMediaTest, ThePublishedVersionKeepsOnlyItsOwnListing) {
  // The same entry is filed under version 7 for this share and for other; keeping version 1 of
  // this share may remove only the first.
  ASSERT_TRUE(insert_entry(*store_, scope_.share_id, 7, 1, entries_[0]));
  ASSERT_TRUE(insert_entry(*store_, "other", 7, 1, entries_[0]));
  ASSERT_TRUE(retain_published_entries(*store_, scope_.share_id, 1));
  // DISTINCT folds the four entries of version 1 into one line. The expected order relies on the
  // share id sorting before other.
  EXPECT_EQ(stored_ids(*store_, sql::Sql("SELECT DISTINCT share_id||':'||version FROM shared_media_entries "
                                         "ORDER BY 1")),
            (std::vector<std::string>{scope_.share_id + ":1", "other:7"}));
}

TEST_F(ReceivedMediaTest, ReadingIsAdmittedOnlyForTheCurrentCopyOfThisAccount) {
  // Listed but not received: shown unavailable, not readable.
  ASSERT_TRUE(sql::execute(recipient_->db, sql::Sql("DELETE FROM shared_media WHERE id=?1"), {entries_[0].id}));
  auto page = list_received_media(*recipient_, scope_.share_id, entries_[0].document_id, 0, 1);
  ASSERT_TRUE(page);
  // Deleting the content leaves the entry listed, so both chunks still appear and only the
  // available mark changes.
  ASSERT_EQ(page->find("media")->as_array().size(), 2u);
  EXPECT_FALSE(page->find("media")->as_array()[0].find("available")->as_bool());
  EXPECT_TRUE(page->find("next")->is_null());
  auto missing = read_received_media(*recipient_, scope_.share_id, entries_[0].document_id, entries_[0].id, 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);

  // An entry whose content is still stored, so the refusals below cannot come from missing bytes.
  const SharedMediaChunk& entry = entries_[1];
  struct Case {
    const char* name;
    core::domain::Uuid document;
    std::optional<std::uint64_t> expected;
    EngineError::Variant error;
  };
  // The copy is at version 1, so expecting 2 fails. The folder's id is a valid UUID but names no
  // document: the listing refuses it because the copy does not hold it, the read because the entry
  // belongs to another document.
  const Case cases[] = {
      {"another version expected", entry.document_id, 2, EngineError::AuthenticationFailed},
      {"a document of no copy", folder_id_, std::nullopt, EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    auto listed = list_received_media(*recipient_, scope_.share_id, c.document, 0, c.expected);
    auto read = read_received_media(*recipient_, scope_.share_id, c.document, entry.id, 0, c.expected);
    ASSERT_FALSE(listed) << c.name;
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(listed.error().variant, c.error) << c.name;
    EXPECT_EQ(read.error().variant, c.error) << c.name;
  }

  // Another account signed in, then nobody.
  auto other = recipient_session_;
  // Only the account id differs from the session that accepted the share, so the refusal rests on
  // the grant's account.
  other.account_id = "ad1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  test_support::sign_in(*recipient_, other);
  auto foreign = read_received_media(*recipient_, scope_.share_id, entry.document_id, entry.id, 0, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().variant, EngineError::AuthenticationFailed);
  ASSERT_TRUE(account_session::run_command(*recipient_, account_session::actions::Clear{}));
  auto nobody = list_received_media(*recipient_, scope_.share_id, entry.document_id, 0, std::nullopt);
  ASSERT_FALSE(nobody);
  // With nobody signed in, loading the session fails before any account is compared, and that
  // error is passed on unchanged.
  EXPECT_EQ(nobody.error().variant, EngineError::Json);

  test_support::sign_in(*recipient_, recipient_session_);
  // Reading works again once the first account is back, so signing out removed nothing and the
  // next refusal is due to the revocation alone.
  ASSERT_TRUE(read_received_media(*recipient_, scope_.share_id, entry.document_id, entry.id, 0, std::nullopt));
  ASSERT_TRUE(sharing::run_command(*recipient_, sharing::actions::Revoke{scope_.share_id}));
  auto revoked = read_received_media(*recipient_, scope_.share_id, entry.document_id, entry.id, 0, std::nullopt);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(ReceivedMediaTest, ACopyBehindItsGrantShowsNoMediaButDoesNotFail) {
  // Accepting generation 2 moves the grant ahead of the stored copy, which is still the one
  // received before.
  ASSERT_TRUE(sharing::run_command(*recipient_, sharing::actions::Accept{true, scope_.share_id, scope_.owner_account,
                                                                         "notebook", folder_id_, 2}));
  auto grant = sharing::load_grant(*recipient_, scope_.share_id);
  ASSERT_TRUE(grant);
  auto copy = load_received_copy(*recipient_, scope_.share_id, std::nullopt);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().variant, EngineError::AuthenticationFailed);

  const auto snapshot = snapshot_of(scope_, 1, {kept_});
  // The same state that load_received_copy refuses gives a successful page of nulls here.
  auto shown = library_media_page(*recipient_, *grant, snapshot, snapshot.documents[0]);
  ASSERT_TRUE(shown);
  EXPECT_EQ(core::json::write(*shown).value_or(""), R"({"media":null,"media_next":null,"media_version":null})");

  // At the grant's generation the first page shows.
  grant->generation = 1;
  auto page = library_media_page(*recipient_, *grant, snapshot, snapshot.documents[0]);
  ASSERT_TRUE(page) << page.error().detail;
  // The two chunks of kept_, found through the version 1 entries registered during setup.
  EXPECT_EQ(page->find("media")->as_array().size(), 2u);
  EXPECT_EQ(page->find("media_version")->to_u64(), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace zelvan::shared_media
