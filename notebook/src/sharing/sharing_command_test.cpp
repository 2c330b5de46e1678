/*
 * Runs share commands from JSON text through the decoder to a store in a temporary folder, then
 * checks the reply, the loaded grant or the raw rows. The fixture starts each test signed in, with
 * one note and one notebook, so tests about a missing session clear it themselves. Where a command
 * must change nothing, a dump of the sealed grants is compared before and after. States that the
 * commands do not produce by themselves, such as pending transfers or a payload in the wrong row,
 * are written straight through SQL or store_grant.
 */
#include "sharing/sharing_command.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebooks/notebook_command.h"
#include "settings/settings_store.h"
#include "sharing/media_store.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::sharing {
namespace {

using test_support::kSessionAccount;

// The other account in these tests. It has to differ from kSessionAccount, because accept refuses
// a share owned by the session's own account.
constexpr std::string_view kOwner = "9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";

class SharingCommandTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the store and
  // both ids without checking them again.
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    test_support::sign_in(*store_, test_support::session_of(*store_));
    auto document = documents::create_document(*store_, "Page", 10, std::nullopt);
    ASSERT_TRUE(document);
    note_ = core::domain::format_uuid(document->id);
    notebooks::NotebookFolder folder;
    // A fixed id; the failure cases below use 6 for a deleted folder and 7 for an id that was
    // never saved.
    folder.id = Uuid{5};
    folder.name = "Team";
    ASSERT_TRUE(notebooks::save_folder(*store_, folder, true, 0, *CaptureGate::begin(false)));
    notebook_ = core::domain::format_uuid(folder.id);
  }

  JsonResult run(const std::string& text) {
    auto value = core::json::parse(text);
    EXPECT_TRUE(value) << text;
    auto command = decode_shared_command(*value);
    EXPECT_TRUE(command) << text;
    // EXPECT is used above because ASSERT needs a void function. The decode failure is already
    // recorded there, so the test fails even where its caller expects Json.
    if (!command) return engine_failure(EngineError::Json);
    return run_command(*store_, *command);
  }
  // The arguments go into the JSON text unescaped, so a caller can pass a JSON escape: "\\t" in a
  // test becomes a tab once parsed.
  std::string authorize(const std::string& share, const std::string& kind, const std::string& id,
                        const std::string& email, bool media = false) {
    return R"({"action":"authorize","share_id":")" + share + R"(","resource_kind":")" + kind +
           R"(","resource_id":")" + id + R"(","recipient_email":")" + email + R"(","include_media":)" +
           (media ? "true" : "false") + "}";
  }
  // Names the note's id whatever the kind, which works because accept does not look the resource
  // up. include_media is left out and reads as false.
  std::string accept(const std::string& share, std::uint64_t generation, std::string_view owner = kOwner,
                     const std::string& kind = "note") {
    return R"({"action":"accept","share_id":")" + share + R"(","owner_account":")" + std::string(owner) +
           R"(","resource_kind":")" + kind + R"(","resource_id":")" + note_ + R"(","generation":)" +
           std::to_string(generation) + "}";
  }
  std::string grants() {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||' '||hex(payload) FROM shared_grants")});
  }
  // Switches the setting that makes the export guard answer LocalOnly. Turning it off writes an
  // object without the key.
  void keep_on_device(bool on) {
    auto settings = store::load_settings(*store_);
    ASSERT_TRUE(settings);
    settings->direct = core::json::parse(on ? R"({"keep_on_device":true})" : "{}").value();
    ASSERT_TRUE(store::save_settings(*store_, *settings));
  }
  template <class T>
  static EngineError::Variant failure(const EngineResult<T>& result) {
    // The value -1 stands for success, so a command that succeeds against expectation shows as a
    // mismatch and no error is read from a result that has none.
    return result ? EngineError::Variant(-1) : result.error().variant;
  }

  // Declared before store_ because members are destroyed in reverse order: the store is closed
  // before its folder goes away.
  test_support::TempFolder folder_{"sharing"};
  std::unique_ptr<NotebookStore> store_;
  std::string note_;
  std::string notebook_;
};

TEST_F(SharingCommandTest, AuthorizeWritesTheOwnerGrantOnceAndRefusesAnotherOne) {
  // Has an ideographic space (U+3000) in front, a tab at the end and a capital Ü, so trimming and
  // lower-casing must both handle more than ASCII.
  ASSERT_TRUE(run(authorize("share-1", "note", note_, "\u3000 Ana.MÜLLER@Example.test \\t")));
  const auto grant = load_grant(*store_, "share-1");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->recipient_email, "ana.müller@example.test");
  EXPECT_TRUE(grant->owner);
  EXPECT_EQ(grant->generation, 1u);
  EXPECT_EQ(grant->account, kSessionAccount);
  EXPECT_EQ(grant->owner_account, kSessionAccount);
  EXPECT_EQ(grant->publisher_endpoint, test_support::session_of(*store_).endpoint_id);

  // The same grant asked again answers without writing: the sealed row is
  // byte for byte the one before.
  const std::string before = grants();
  // Differs from the first request only in letter case and a trailing space, which normalizing
  // removes.
  const auto again = run(authorize("share-1", "note", note_, "ana.müller@example.TEST "));
  ASSERT_TRUE(again);
  EXPECT_EQ(*core::json::write(*again), R"({"authorized":true})");
  EXPECT_EQ(grants(), before);

  // A document that exists, as does the notebook used below; otherwise require_resource would
  // answer NotFound before the grants are compared.
  const std::string other_document = core::domain::format_uuid(documents::create_document(*store_, "B", 1, std::nullopt)->id);
  for (const std::string& differing :
       {authorize("share-1", "note", note_, "bob@example.test"), authorize("share-1", "notebook", notebook_, "ana.müller@example.test"),
        authorize("share-1", "note", other_document, "ana.müller@example.test"),
        authorize("share-1", "note", note_, "ana.müller@example.test", true)}) {
    EXPECT_EQ(failure(run(differing)), EngineError::Conflict) << differing;
  }
  ASSERT_TRUE(run(R"({"action":"revoke","share_id":"share-1"})"));
  // Every field equals the first grant's, so the revoked flag alone causes this conflict.
  EXPECT_EQ(failure(run(authorize("share-1", "note", note_, "ana.müller@example.test"))), EngineError::Conflict);
}

TEST_F(SharingCommandTest, AuthorizeFailuresWriteNoGrant) {
  // Folder 6 is saved in the state that require_open_folder refuses with Conflict, unlike folder
  // 7, which is not found at all.
  ASSERT_TRUE(notebooks::save_folder(*store_, notebooks::NotebookFolder{Uuid{6}, 1, "Old", true, 0, 0, {}}, true, 0,
                                     *CaptureGate::begin(false)));
  const std::string deleted = core::domain::format_uuid(Uuid{6});
  // The first two rows fail on the kind, although note_ is a valid id; the other three have a
  // valid kind and fail on the resource.
  const struct {
    std::string command;
    EngineError::Variant code;
  } cases[] = {
      {authorize("s", "folder", note_, "a@b.c"), EngineError::InvalidConfig},
      {authorize("s", "Note", note_, "a@b.c"), EngineError::InvalidConfig},
      {authorize("s", "note", core::domain::format_uuid(Uuid{7}), "a@b.c"), EngineError::NotFound},
      {authorize("s", "notebook", core::domain::format_uuid(Uuid{7}), "a@b.c"), EngineError::NotFound},
      {authorize("s", "notebook", deleted, "a@b.c"), EngineError::Conflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(run(c.command)), c.code) << c.command;
  }
  // The guard comes first in both handlers, so these otherwise valid commands answer LocalOnly.
  keep_on_device(true);
  EXPECT_EQ(failure(run(authorize("s", "note", note_, "a@b.c"))), EngineError::LocalOnly);
  EXPECT_EQ(failure(run(accept("s", 1))), EngineError::LocalOnly);
  // Has to be off again before the session is cleared, or LocalOnly would hide the session error.
  keep_on_device(false);
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  EXPECT_EQ(failure(run(authorize("s", "note", note_, "a@b.c"))), EngineError::Json);
  EXPECT_EQ(failure(run(accept("s", 1))), EngineError::Json);
  // The dump of an empty table is just the closing "--", so none of the attempts above left a row.
  EXPECT_EQ(grants(), "--\n");
}

TEST_F(SharingCommandTest, AcceptFollowsTheGenerationAndRefusesWhatIsNotAShare) {
  // In order: generation 0, the session's own account as owner, and a kind that is not shared.
  // Each is refused before a stored grant is looked for.
  for (const std::string& refused : {accept("s", 0), accept("s", 1, kSessionAccount), accept("s", 1, kOwner, "folder")}) {
    EXPECT_EQ(failure(run(refused)), EngineError::AuthenticationFailed) << refused;
  }
  EXPECT_EQ(grants(), "--\n");

  ASSERT_TRUE(run(accept("s", 5)));
  // With 5 stored, 4 is older and refused; the same 5 and then 9 are taken, which leaves 9 in the
  // grant.
  EXPECT_EQ(failure(run(accept("s", 4))), EngineError::AuthenticationFailed);
  ASSERT_TRUE(run(accept("s", 5)));
  ASSERT_TRUE(run(accept("s", 9)));
  const auto grant = load_grant(*store_, "s");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->generation, 9u);
  EXPECT_FALSE(grant->owner);
  EXPECT_EQ(grant->recipient_email, "");
  EXPECT_FALSE(grant->publisher_endpoint);
  EXPECT_EQ(grant->owner_account, kOwner);

  // Another owner or kind over the stored grant is refused and changes nothing.
  const std::string before = grants();
  // Keeps generation 9, which would pass, so the refusal comes from the owner alone; the next line
  // does the same for the kind.
  EXPECT_EQ(failure(run(accept("s", 9, "8a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a"))), EngineError::AuthenticationFailed);
  EXPECT_EQ(failure(run(accept("s", 9, kOwner, "notebook"))), EngineError::AuthenticationFailed);
  EXPECT_EQ(grants(), before);
}

TEST_F(SharingCommandTest, RevokeRaisesTheGenerationAndDropsTransfersButKeepsTheCopy) {
  // Nothing to revoke needs no session.
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  EXPECT_TRUE(run(R"({"action":"revoke","share_id":"unknown"})"));
  // The accept below needs a session again.
  test_support::sign_in(*store_, test_support::session_of(*store_));

  ASSERT_TRUE(run(accept("s", 5)));
  // Inserted by hand because no command here starts a transfer. Revoke deletes these rows by share
  // id without reading their payload.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO shared_outgoing VALUES('s',1,'d',x'00')")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO shared_incoming VALUES('s',1,'d',1,x'00')")));
  // This row is the copy that must outlive the revoke.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO shared_copies VALUES('s',1,x'00')")));
  ASSERT_TRUE(run(R"({"action":"revoke","share_id":"s"})"));
  auto grant = load_grant(*store_, "s");
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->revoked);
  // Accepted at 5 and raised once by the revoke.
  EXPECT_EQ(grant->generation, 6u);
  // Each query's rows end with "--": the two transfer tables are empty and shared_copies still
  // holds "s".
  EXPECT_EQ(test_support::dump_rows(store_->db, {sql::Sql("SELECT id FROM shared_outgoing"),
                                                 sql::Sql("SELECT id FROM shared_incoming"),
                                                 sql::Sql("SELECT id FROM shared_copies")}),
            "--\n--\ns\n--\n");
  // Revoked: accept is refused, revoke runs again.
  EXPECT_EQ(failure(run(accept("s", 7))), EngineError::AuthenticationFailed);

  // The limit cannot be reached by revoking step by step, so it is stored directly. The next
  // revoke must leave it there and still succeed.
  grant->generation = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(store_grant(*store_, *grant));
  ASSERT_TRUE(run(R"({"action":"revoke","share_id":"s"})"));
  EXPECT_EQ(load_grant(*store_, "s")->generation, std::numeric_limits<std::uint64_t>::max());

  // A grant written under another account is not this session's to revoke.
  grant->account = std::string(kOwner);
  ASSERT_TRUE(store_grant(*store_, *grant));
  const std::string before = grants();
  EXPECT_EQ(failure(run(R"({"action":"revoke","share_id":"s"})")), EngineError::AuthenticationFailed);
  EXPECT_EQ(grants(), before);
}

// The share's media goes first: a revoke that cannot delete it leaves the
// grant as it was, and running revoke again completes it.
TEST_F(SharingCommandTest, RevokeThatCannotDropTheMediaLeavesTheShareGranted) {
  ASSERT_TRUE(run(accept("s", 5)));
  // The media table is created here because the insert and the trigger below need it before any
  // media command has run.
  ASSERT_TRUE(shared_media::ensure_tables(*store_));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO shared_media VALUES('s','m',x'00')")));
  // RAISE(ABORT) makes the DELETE fail and undoes it, which gives revoke a database error at its
  // first deleting step.
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("CREATE TRIGGER keep_media BEFORE DELETE ON shared_media "
                                                      "BEGIN SELECT RAISE(ABORT,'kept'); END;")));
  const std::string before = grants();
  EXPECT_EQ(failure(run(R"({"action":"revoke","share_id":"s"})")), EngineError::Database);
  EXPECT_EQ(grants(), before);
  EXPECT_FALSE(load_grant(*store_, "s")->revoked);

  // With the trigger gone the same command goes through: the grant becomes revoked and the media
  // row is deleted.
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("DROP TRIGGER keep_media;")));
  ASSERT_TRUE(run(R"({"action":"revoke","share_id":"s"})"));
  EXPECT_TRUE(load_grant(*store_, "s")->revoked);
  EXPECT_EQ(test_support::dump_rows(store_->db, {sql::Sql("SELECT id FROM shared_media")}), "--\n");
}

TEST_F(SharingCommandTest, StoredGrantsAreBoundToTheirShare) {
  // A first load creates the tables and finds nothing.
  EXPECT_EQ(failure(load_grant(*store_, "s")),
            EngineError::AuthenticationFailed);
  // Both grants have the same content except for the share id, so only the binding to the id can
  // tell the moved payload apart.
  ASSERT_TRUE(run(accept("s", 1)));
  ASSERT_TRUE(run(accept("t", 1)));
  // A payload moved to another share's row does not open; a damaged grant
  // makes revoke fail without touching anything.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE shared_grants SET payload=(SELECT payload FROM shared_grants WHERE id='s') "
                                    "WHERE id='t'")));
  EXPECT_EQ(failure(load_grant(*store_, "t")),
            EngineError::AuthenticationFailed);
  const std::string before = grants();
  // The row exists, so revoke does not answer at once; it fails on loading the grant, before it
  // reaches any deletion.
  EXPECT_EQ(failure(run(R"({"action":"revoke","share_id":"t"})")), EngineError::AuthenticationFailed);
  EXPECT_EQ(grants(), before);
  // Accept writes a fresh grant over one that does not load.
  ASSERT_TRUE(run(accept("t", 1)));
  EXPECT_TRUE(load_grant(*store_, "t"));
}

TEST_F(SharingCommandTest, TransfersNeverRunHere) {
  // The scope is complete, since a missing member would already fail in decoding and the refusal
  // by the handler would go untested.
  const std::string scope =
      R"({"recipient_email":"a@b.c","share_id":"s","owner_account":"o","recipient_account":"r",)"
      R"("resource_kind":"note","resource_id":")" + note_ + R"(","generation":1,)"
      R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";
  EXPECT_EQ(failure(run(R"({"action":"transfer","scope":)" + scope + R"(,"command":{"action":"snapshot"}})")),
            EngineError::AuthenticationFailed);
  EXPECT_EQ(grants(), "--\n");
}

}  // namespace
}  // namespace zelvan::sharing
