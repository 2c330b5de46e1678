/*
 * Runs the notebook commands as JSON text against a notebook in a temporary folder and checks both
 * the answers and the stored rows. Where a command cannot produce a state, such as a document
 * filed in a deleted folder or a damaged payload, the tests write the rows themselves. Refusals
 * are checked by comparing a dump of the rows before and after. Two tests change rows step by step
 * and ask again, to show that records kept in memory do not hide what the rows now hold.
 */
#include "notebooks/notebook_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "recordings/testing/capture_fixture.h"
#include "sql/transaction.h"
#include "store/testing/kept_rows.h"
#include "store/testing/notebook_fixture.h"
#include "vault/sealed_json.h"

namespace zelvan::notebooks {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using test_support::error_of;

// Gives each test its own folder and store, with helpers that take and return folder ids as text,
// the form the commands use.
class NotebooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_NE(store_, nullptr);
  }
  // The capture priority is set through free functions and not through the store, so it would
  // outlast the test that changed it. Clearing it keeps a planned flip from reaching the next
  // test.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // Takes the same way as a real command, parsing and decoding included. A command that does not
  // decode fails the test and is answered with a Json error instead of being run.
  JsonResult run(std::string_view command) {
    auto parsed = core::json::parse(command);
    EXPECT_TRUE(parsed) << command;
    auto decoded = decode_notebook_command(*parsed);
    EXPECT_TRUE(decoded) << command;
    if (!decoded) return engine_failure(EngineError::Json);
    return run_command(*store_, *decoded);
  }
  // The name goes through the JSON writer, so quotes or control characters in it are escaped and
  // cannot break the command text.
  Value create(std::string_view name, std::int64_t now_ms = 100) {
    auto created = run(R"({"action":"create","name":)" + *core::json::write(Value(name)) +
                       R"(,"now_ms":)" + std::to_string(now_ms) + "}");
    EXPECT_TRUE(created) << name;
    return created ? *created : Value();
  }
  static std::string id_of(const Value& folder) { return folder.find("id")->as_string(); }

  // A document filed as given, written straight to its row.
  Uuid document(std::optional<std::string> folder = std::nullopt, bool archived = false, bool trashed = false) {
    // Created unfiled and then rewritten with the wanted organization. This goes round the checks
    // of assign, so a document can be put into a deleted folder or one that has no row.
    auto made = documents::create_document(*store_, "Doc", 10, std::nullopt);
    EXPECT_TRUE(made);
    documents::Document document = *made;
    document.organization.notebook_id = folder ? core::domain::parse_uuid(*folder) : std::nullopt;
    document.organization.archived = archived;
    document.organization.trashed = trashed;
    auto sealed = documents::next_document_version(*store_, document, 20);
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(sql::in_transaction(store_->db, sql::Begin::Immediate,
                                    [&] { return documents::update_document_row(store_->db, document, *sealed); }));
    return document.id;
  }
  std::optional<Uuid> folder_of(const Uuid& id) { return documents::load_document(*store_, id)->organization.notebook_id; }
  // Documents are dumped with their sealed payload, folders with id and version only. Equal dumps
  // therefore show that no document was rewritten and no folder was added, removed or moved to
  // another version.
  std::string rows() {
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id||'|'||version||'|'||hex(payload) FROM documents ORDER BY id"),
                                                sql::Sql("SELECT id||'|'||version FROM notebook_folders ORDER BY id")});
  }

  test_support::TempFolder folder_{"notebooks"};
  std::unique_ptr<NotebookStore> store_;
};

TEST_F(NotebooksTest, CreateTrimsAndBoundsTheName) {
  const Value work = create("  Work  ", 100);
  EXPECT_EQ(work.find("name")->as_string(), "Work");
  EXPECT_EQ(*work.find("version"), Value(1));
  EXPECT_EQ(*work.find("deleted"), Value(false));
  EXPECT_EQ(*work.find("created_at_unix_ms"), Value(100));
  // Equal names are allowed; only the ids tell the two folders apart.
  EXPECT_NE(id_of(create("Work")), id_of(work));
  // 1,024 bytes is the longest name accepted, and the refusals below start one byte above it.
  EXPECT_EQ(create(std::string(1024, 'n')).find("name")->as_string().size(), 1024u);

  const std::string before = rows();
  // The first name is empty once trimmed. The last has 1,026 bytes, and trimming its space still
  // leaves 1,025, one too many.
  for (const std::string& name : {std::string("   "), std::string(1025, 'n'), " " + std::string(1025, 'n')}) {
    EXPECT_EQ(error_of(run(R"({"action":"create","name":")" + name + R"(","now_ms":1})")), EngineError::InvalidConfig);
  }
  EXPECT_EQ(rows(), before);
}

// A record written elsewhere (another device's sync) is held to the same
// bounds as a name this device stores: white space counts in its length.
TEST_F(NotebooksTest, AStoredNameIsBoundedWithItsWhiteSpace) {
  const Uuid id = *core::domain::parse_uuid(id_of(create("Plans")));
  const NotebookFolder stored = *load_folder(*store_, id);
  const auto store_name = [&](const std::string& name) {
    NotebookFolder folder = stored;
    folder.name = name;
    // Sealed with the folder's own id and unchanged version, so the record opens and agrees with
    // its row, and only its name can make the load fail.
    auto sealed = vault::seal_record(*store_->vault, folder_associated_data(id), *core::json::write(folder_to_value(folder)));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_folders SET payload=?1 WHERE id=?2"),
                             {sql::Bytes(sealed->begin(), sealed->end()), format_uuid(id)}));
  };
  // A space and 1,023 letters make 1,024 bytes and load. A space and 1,024 letters make 1,025 and
  // do not, although create would trim the same name to 1,024 and accept it. The last name has
  // only white space and counts as empty.
  const struct {
    std::string name;
    bool loads;
  } cases[] = {
      {" " + std::string(1023, 'n'), true},
      {" " + std::string(1024, 'n'), false},
      {std::string(1024, 'n') + "\t", false},
      {" \t ", false},
  };
  for (const auto& c : cases) {
    store_name(c.name);
    const auto loaded = load_folder(*store_, id);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name.size() << " bytes";
    if (!loaded) EXPECT_EQ(loaded.error().variant, EngineError::InvalidConfig) << c.name.size() << " bytes";
  }
}

TEST_F(NotebooksTest, RenameAndDeleteFollowVersionsAndTheDeletedMark) {
  const std::string id = id_of(create("Plans", 100));
  auto rename = [&](std::string_view name, int version, int now) {
    return run(R"({"action":"rename","id":")" + id + R"(","expected_version":)" + std::to_string(version) +
               R"(,"name":")" + std::string(name) + R"(","now_ms":)" + std::to_string(now) + "}");
  };
  auto remove = [&](int version) {
    return run(R"({"action":"delete","id":")" + id + R"(","expected_version":)" + std::to_string(version) +
               R"(,"now_ms":500})");
  };
  auto same = rename(" Plans ", 9, 50);  // same name: no version check, nothing written
  ASSERT_TRUE(same);
  EXPECT_EQ(*same->find("version"), Value(1));
  // The folder is still at version 1, so expecting 2 is refused just as an outdated version would
  // be.
  EXPECT_EQ(error_of(rename("Other", 2, 200)), EngineError::Conflict);
  auto renamed = rename("Other", 1, 50);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed->find("version"), Value(2));
  EXPECT_EQ(*renamed->find("updated_at_unix_ms"), Value(100));  // never backwards
  EXPECT_EQ(renamed->find("name")->as_string(), "Other");

  const Uuid filed = document(id);
  // The rename raised the version to 2, so a caller that still holds 1 may not delete.
  EXPECT_EQ(error_of(remove(1)), EngineError::Conflict);
  auto deleted = remove(2);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted->find("deleted"), Value(true));
  EXPECT_EQ(*deleted->find("version"), Value(3));
  auto again = remove(1);  // already deleted: answered unchanged
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *deleted);
  // Both the version and the name match the stored folder, yet the rename is refused: the deleted
  // mark is looked at before either of them.
  EXPECT_EQ(error_of(rename("Other", 3, 600)), EngineError::Conflict);
  EXPECT_EQ(folder_of(filed), core::domain::parse_uuid(id));  // documents keep their reference

  // A document's id is a well-formed UUID that no folder row has, which makes the load fail with
  // NotFound and not with a reading error.
  EXPECT_EQ(error_of(run(R"({"action":"rename","id":")" + format_uuid(document()) +
                         R"(","expected_version":1,"name":"x","now_ms":1})")),
            EngineError::NotFound);
}

TEST_F(NotebooksTest, ListOrdersByLowerCasedNameThenIdAndCountsLiveDocuments) {
  auto empty = run(R"({"action":"list"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Value::array());

  // Created in an order that differs from the expected one, and with mixed capitals: sorted by raw
  // bytes, "APPLE" and "Banana" would both come before "apple".
  const std::string cherry = id_of(create("cherry"));
  const std::string banana = id_of(create("Banana"));
  const std::string apple_a = id_of(create("apple"));
  const std::string apple_b = id_of(create("APPLE"));
  const std::string gone = id_of(create("Gone"));
  ASSERT_TRUE(run(R"({"action":"delete","id":")" + gone + R"(","expected_version":1,"now_ms":1})"));
  // Four documents are filed in Banana, but the archived and the trashed one are left out, which
  // gives the expected 2.
  document(banana);
  document(banana);
  document(banana, /*archived=*/true);
  document(banana, false, /*trashed=*/true);
  // The only document of this folder is archived, so the folder is listed with 0 and not dropped.
  document(apple_a, true);
  // A document whose folder is deleted must neither bring the folder back into the list nor fail
  // the listing.
  document(gone);
  document(format_uuid(document()));  // a folder without a row
  ASSERT_TRUE(capture_sources::create_command(*store_, "Orphan recording", 5, std::nullopt));

  auto listed = run(R"(["list"])");
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const Value& entry : listed->as_array()) {
    seen.emplace_back(id_of(entry), *entry.find("count")->to_u64());
  }
  // The ids are random, so which of the two apples comes first is worked out here. Their text
  // sorts as the ids do, being hex digits of fixed length.
  const auto [first_apple, second_apple] = std::minmax(apple_a, apple_b);  // equal names: id order
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {first_apple, 0}, {second_apple, 0}, {banana, 2}, {cherry, 0}};
  EXPECT_EQ(seen, expected);
}

// The counts follow the document rows as they are at each listing, the
// records kept from the listing before notwithstanding.
TEST_F(NotebooksTest, CountsFollowTheDocumentRowsAsTheyAreNow) {
  const std::string work = id_of(create("Work"));
  const std::string home = id_of(create("Home"));
  const Uuid stays = document(work);
  const Uuid moves = document(work);
  // Changes the version column alone; the sealed payload still holds the version it was written
  // with, so the two disagree until the column is put back.
  const auto add_to_version = [&](const Uuid& id, std::int64_t change) {
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET version=version+?2 WHERE id=?1"),
                             {format_uuid(id), change}));
  };
  // Each folder's count, or the listing's failure.
  const auto counts = [&] {
    // A failed listing is turned into text as well, so one string comparison covers both the
    // counts and the expected error.
    return test_support::answer_text(run(R"(["list"])"), [](const Value& listed) {
      std::string out;
      for (const Value& entry : listed.as_array()) {
        out += entry.find("name")->as_string() + " " + std::to_string(*entry.find("count")->to_u64()) + "\n";
      }
      return out;
    });
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string counts;
  };
  // Each step works on the rows the one before left behind, so their order matters: the refiled
  // document must be in Home before its row is deleted and Home falls back to 0.
  const Step steps[] = {
      {"as stored", [] {}, "Home 0\nWork 2\n"},
      {"listed again unchanged", [] {}, "Home 0\nWork 2\n"},
      {"one refiled: new sealed bytes",
       [&] {
         auto document = documents::load_document(*store_, moves);
         ASSERT_TRUE(document);
         document->organization.notebook_id = core::domain::parse_uuid(home);
         auto sealed = documents::next_document_version(*store_, *document, 30);
         ASSERT_TRUE(sealed);
         ASSERT_TRUE(documents::update_document_row(store_->db, *document, *sealed));
       },
       "Home 1\nWork 1\n"},
      {"a version column raised, the payload kept", [&] { add_to_version(stays, 1); },
       "error " + std::to_string(EngineError::AuthenticationFailed) + " document record disagrees with its row"},
      {"the version column put back", [&] { add_to_version(stays, -1); }, "Home 1\nWork 1\n"},
      {"a row deleted",
       [&] {
         // The blocks carry the document's id, so they are removed along with it and before it.
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM note_blocks WHERE document_id=?1"),
                                  {format_uuid(moves)}));
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM documents WHERE id=?1"), {format_uuid(moves)}));
       },
       "Home 0\nWork 1\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(counts(), step.counts);
  }
  // The last listing no longer met the deleted row, so its kept record is gone, while the document
  // that is still stored stays kept.
  EXPECT_TRUE(store_->kept_documents->holds(format_uuid(stays)));
  EXPECT_FALSE(store_->kept_documents->holds(format_uuid(moves)));
}

TEST_F(NotebooksTest, KeptFoldersAnswerWhatTheRowsHoldNow) {
  std::vector<Uuid> ids;
  for (const char* name : {"Work", "Home", "Trips", "Old"}) {
    ids.push_back(*core::domain::parse_uuid(id_of(create(name))));
  }
  const Uuid damaged = ids[0];
  const Uuid rewritten = ids[1];
  const Uuid versioned = ids[2];
  const Uuid removed = ids[3];
  const test_support::VersionedRows rows{
      store_->db, sql::Sql("SELECT version,payload FROM notebook_folders WHERE id=?1"),
      sql::Sql("INSERT OR REPLACE INTO notebook_folders VALUES (?1,?2,?3)")};
  const test_support::VersionedRow removed_row = rows.read(removed);
  // Read while the folder is still at version 1, before the rename step, so that a later step can
  // put these earlier bytes back.
  const test_support::VersionedRow rewritten_row = rows.read(rewritten);
  // Reads the row when it is called, so a step gets the version as the steps before it left it.
  const auto version_of = [&](const Uuid& id) { return std::to_string(rows.read(id).version); };

  // Every answer as text: the listing, then each folder's load.
  const auto answers = [&] {
    using test_support::answer_text;
    std::vector<std::string> out;
    out.push_back(answer_text(run(R"(["list"])"), [](const Value& listed) { return *core::json::write(listed); }));
    for (const Uuid& id : ids) {
      out.push_back(answer_text(load_folder(*store_, id), [](const NotebookFolder& folder) {
        return *core::json::write(folder_to_value(folder));
      }));
    }
    return out;
  };
  const auto failure = [&](const std::string& id) {
    return error_of(load_folder(*store_, *core::domain::parse_uuid(id)));
  };

  // The steps run in order on the same rows, and those that do damage are followed by a repair or
  // a delete, so that the next one starts from readable rows again.
  const test_support::RowStep steps[] = {
      {"as stored", [] {}, std::nullopt, std::nullopt},
      {"listed again unchanged", [] {}, std::nullopt, std::nullopt},
      {"renamed: new sealed bytes",
       [&] {
         // The expected version is read from the row, so the rename passes the version check and
         // stores a new payload at version 2.
         ASSERT_TRUE(run(R"({"action":"rename","id":")" + format_uuid(rewritten) +
                         R"(","name":"House","expected_version":)" + version_of(rewritten) + R"(,"now_ms":200})"));
       },
       std::nullopt, std::nullopt},
      {"another folder's sealed bytes at the same version",
       [&] {
         // Puts the payload of one folder into the row of another and keeps that row's version
         // column. The version alone thus shows no change, and the load must still notice the
         // foreign bytes.
         test_support::VersionedRow row = rows.read(versioned);
         row.version = rows.read(rewritten).version;
         rows.write(rewritten, row);
       },
       format_uuid(rewritten), EngineError::AuthenticationFailed},
      {"its own earlier bytes back", [&] { rows.write(rewritten, rewritten_row); }, std::nullopt, std::nullopt},
      {"the version column raised, the payload kept",
       [&] {
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_folders SET version=version+1 WHERE id=?1"),
                                  {format_uuid(versioned)}));
       },
       format_uuid(versioned), EngineError::AuthenticationFailed, true},
      {"the version column put back",
       [&] {
         ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notebook_folders SET version=version-1 WHERE id=?1"),
                                  {format_uuid(versioned)}));
       },
       std::nullopt, std::nullopt},
      {"a damaged payload",
       [&] {
         // Flipping a single bit of the last byte is enough for the seal not to open.
         test_support::VersionedRow row = rows.read(damaged);
         row.payload.back() ^= 0x01;
         rows.write(damaged, row);
       },
       format_uuid(damaged), EngineError::AuthenticationFailed},
      {"the damaged row deleted",
       [&] {
         ASSERT_TRUE(
             sql::execute(store_->db, sql::Sql("DELETE FROM notebook_folders WHERE id=?1"), {format_uuid(damaged)}));
       },
       std::nullopt, std::nullopt},
      {"a row deleted",
       [&] {
         ASSERT_TRUE(
             sql::execute(store_->db, sql::Sql("DELETE FROM notebook_folders WHERE id=?1"), {format_uuid(removed)}));
       },
       format_uuid(removed), EngineError::NotFound},
      {"the deleted row stored again", [&] { rows.write(removed, removed_row); }, std::nullopt, std::nullopt},
  };
  test_support::expect_kept_answers<NotebookFolder>(steps, store_->kept_folders, answers, failure);
}

TEST_F(NotebooksTest, AssignFilesDocumentsByTheirBeforeInOneTransaction) {
  const std::string target = id_of(create("Target"));
  const std::string other = id_of(create("Other"));
  const std::string gone = id_of(create("Gone"));
  ASSERT_TRUE(run(R"({"action":"delete","id":")" + gone + R"(","expected_version":1,"now_ms":1})"));
  const Uuid unfiled = document();
  const Uuid in_target = document(target);
  const Uuid in_other = document(other);
  const Uuid in_gone = document(gone);
  // The target and each "before" are put into the command as raw JSON, so callers pass either null
  // or an id with its quotes.
  auto assign = [&](std::string changes, std::string to) {
    return run(R"({"action":"assign","notebook_id":)" + to + R"(,"changes":[)" + changes + R"(],"now_ms":50})");
  };
  auto change = [](const Uuid& id, std::string before) {
    return R"({"document_id":")" + format_uuid(id) + R"(","before":)" + before + "}";
  };
  const std::string to_target = "\"" + target + "\"";

  // Refusals that store nothing.
  std::string many;
  // 257 changes are one more than an assign may hold. The documents really exist, so the number is
  // the only reason for the refusal.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + change(document(), "null");
  // Taken after the 257 documents were made, as the dump compared below would otherwise differ by
  // their rows.
  const std::string after_many = rows();
  EXPECT_EQ(error_of(assign(many, to_target)), EngineError::ObjectTooLarge);
  EXPECT_EQ(error_of(assign(change(unfiled, "null"), "\"" + format_uuid(unfiled) + "\"")), EngineError::NotFound);
  EXPECT_EQ(error_of(assign(change(unfiled, "null"), "\"" + gone + "\"")), EngineError::Conflict);
  // The first mention moves the document and the second is refused, so the dump must show that
  // move undone.
  EXPECT_EQ(error_of(assign(change(unfiled, "null") + "," + change(unfiled, "null"), to_target)),
            EngineError::InvalidConfig);
  // The first change is valid and is written before the second fails: in_other lies in Other, not
  // in no folder. Its row must come back unchanged.
  EXPECT_EQ(error_of(assign(change(unfiled, "null") + "," + change(in_other, "null"), to_target)),
            EngineError::Conflict);
  // The document does refer to Gone, but a deleted folder counts as none, so naming Gone as
  // "before" does not match.
  EXPECT_EQ(error_of(assign(change(in_gone, "\"" + gone + "\""), to_target)), EngineError::Conflict);
  EXPECT_EQ(rows(), after_many);

  // No changes is a valid request; it opens the transaction, writes nothing and answers 0.
  auto empty = assign("", to_target);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->find("updated"), Value(0));

  // Already in the target: skipped whatever "before" says; a deleted folder
  // counts as none.
  auto filed = assign(change(unfiled, "null") + "," + change(in_target, "\"" + other + "\"") + "," +
                          change(in_other, "\"" + other + "\"") + "," + change(in_gone, "null"),
                      to_target);
  ASSERT_TRUE(filed);
  // Three of the four are counted: in_target was there already and is not rewritten.
  EXPECT_EQ(*filed->find("updated"), Value(3));
  for (const Uuid& id : {unfiled, in_target, in_other, in_gone}) EXPECT_EQ(folder_of(id), core::domain::parse_uuid(target));

  // A null target takes the document out of its folder, and "before" is checked the same way as
  // for a move.
  auto unfile = assign(change(unfiled, to_target), "null");
  ASSERT_TRUE(unfile);
  EXPECT_EQ(*unfile->find("updated"), Value(1));
  EXPECT_EQ(folder_of(unfiled), std::nullopt);
}

TEST_F(NotebooksTest, ACaptureTakingPriorityUndoesTheWholeAssign) {
  const std::string target = id_of(create("Target"));
  const Uuid a = document();
  const Uuid b = document();
  const std::string before = rows();
  capture_priority::testing::flip_at_check(3, true);  // the gate's start, the first change, then the second
  // The changes leave out "before", which reads as no folder and matches both unfiled documents.
  // The first is already written when the check ahead of the second fails, so equal rows prove
  // that the write was undone.
  EXPECT_EQ(error_of(run(R"({"action":"assign","notebook_id":")" + target + R"(","changes":[{"document_id":")" +
                         format_uuid(a) + R"("},{"document_id":")" + format_uuid(b) + R"("}],"now_ms":5})")),
            EngineError::CapturePriority);
  EXPECT_EQ(rows(), before);
}

TEST(NotebookCommand, ReadsObjectAndArrayForms) {
  // Unknown members of an object are ignored, but an array may not be longer than its fields, so
  // ["list",1] fails. In an array the optional notebook still needs its place: ["assign",[],1]
  // puts 1 where the id belongs and leaves now_ms out.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"action":"list","extra":1})", true},
      {R"([0])", true},
      {R"(["list",1])", false},
      {R"({"action":"create","name":"n","now_ms":1})", true},
      {R"({"action":"create","name":"n"})", false},
      {R"({"action":"create","name":"n","name":"m","now_ms":1})", false},
      {R"(["rename","00000000-0000-4000-8000-000000000001",1,"n",2])", true},
      {R"({"action":"rename","id":"nope","expected_version":1,"name":"n","now_ms":2})", false},
      {R"({"action":"assign","changes":[{"document_id":"00000000-0000-4000-8000-000000000001"}],"now_ms":1})", true},
      {R"(["assign",[],null,1])", true},
      {R"(["assign",[],null])", false},
      {R"(["assign",[],1])", false},
      {R"({"action":"assign","changes":[{"before":null}],"now_ms":1})", false},
      {R"({"action":"archive"})", false},
  };
  for (const auto& c : cases) {
    // Only the reading is checked; no command runs, so the ids need not exist in a store.
    EXPECT_EQ(static_cast<bool>(decode_notebook_command(*core::json::parse(c.text))), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace zelvan::notebooks
