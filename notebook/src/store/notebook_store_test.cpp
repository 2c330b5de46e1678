/*
 * Tests opening, refusing, reopening and closing a notebook on real files in a temporary folder,
 * first through the C++ open and last through the exported C calls. A store holds the lock of its
 * root while its owner lives, so a test has to let one go before it opens the same root again.
 * Between opens the tests change the notebook from outside, with plain SQL, a killed child process
 * or a replaced folder. They then check the error and also what is left on disk.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "documents/capture_sources.h"
#include "domain/ids.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"
#include "zelvan_notebook.h"

namespace zelvan {
namespace {

namespace fs = std::filesystem;

using test_support::key_of;

// The digest shows a changed byte even where the file kept its size.
std::string file_digest(const fs::path& path) { return core::text::sha256_hex(test_support::read_file(path)); }

// Runs a script on SQLite directly, past the notebook's key and lock, and makes the database file
// when it is missing. A failed assertion returns from this helper alone; the calling test goes on.
void raw_sql(const fs::path& database, const char* script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The root lies two folders below the temporary one and is not made here, so a first open has to
// create the folders above it too.
class StoreTest : public ::testing::Test {
 protected:

  // The result owns the store, so a call whose result is not kept, as in ASSERT_TRUE(open()),
  // closes the notebook again within that statement.
  EngineResult<std::unique_ptr<NotebookStore>> open(std::uint8_t key = 1, NotebookConfig config = {}) {
    return schema::open_notebook((root_ / "nested" / "root").string(), key_of(key), config);
  }
  fs::path db_path() const { return root_ / "nested" / "root" / "notebook.sqlite3"; }

  test_support::TempFolder root_{"store"};
};

TEST_F(StoreTest, CreatesTheRootAndKeepsTheStoredConfiguration) {
  NotebookConfig requested;
  requested.asr_threads = 2;
  {
    // The store lives in this inner block so that its lock is released before the second open,
    // which would otherwise fail with AlreadyOpen.
    auto store = open(1, requested);
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ((*store)->config.asr_threads, 2u);
  }
  // Asks for 7 threads where 2 are stored. The database already has a version, so the open skips
  // the creation and reads the stored row instead.
  NotebookConfig other;
  other.asr_threads = 7;
  auto again = open(1, other);
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ((*again)->config.asr_threads, 2u);  // the stored configuration governs

  auto version = sql::query_row<std::int64_t>((*again)->db, sql::Sql("PRAGMA user_version"), {});
  auto application = sql::query_row<std::int64_t>((*again)->db, sql::Sql("PRAGMA application_id"), {});
  EXPECT_EQ(std::get<0>(*version), 1);
  EXPECT_EQ(std::get<0>(*application), 1515605570);
}

// Every file of the notebook's root: its name, size and digest.
std::map<std::string, std::string> root_files(const fs::path& root) {
  // Keyed by name, so comparing two of these maps also shows a file that was added or removed.
  std::map<std::string, std::string> files;
  for (const std::string& name : test_support::file_names(root)) {
    files[name] = std::to_string(fs::file_size(root / name)) + " " + file_digest(root / name);
  }
  return files;
}

// A process that writes recordings into the notebook and is killed before
// it closes, leaving its write-ahead log and the log's index behind.
void write_and_get_killed(const std::function<EngineResult<std::unique_ptr<NotebookStore>>()>& open, int notes) {
  // The child opens the notebook itself, so the lock is its own and goes when the kernel closes
  // its files. The caller must hold no open store of this root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, so its ways out are _exit and the kill, which
  // run no destructors. The exit codes 3 to 6 tell which step was reached.
  if (child == 0) {
    auto store = open();
    if (!store) ::_exit(3);
    for (int i = 0; i < notes; ++i) {
      auto note = capture_sources::create_note(**store, "Kept " + std::to_string(i), 1, std::nullopt);
      if (!note) ::_exit(4);
      const std::string id = core::domain::format_uuid(note->capture.recording_id);
      if (!recordings::fail_recording(**store, id, FailureCode::Cancelled)) ::_exit(5);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(6);
  }
  int status = 0;
  // Waiting here also makes sure that the child's lock is gone before the caller opens the root.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
}

// A refused key proves nothing, so it may change nothing: not the database,
// not a write-ahead log that a killed process left (which closing the
// refused connection would otherwise fold into the database and remove).
TEST_F(StoreTest, AWrongKeyChangesNoByteOfTheNotebook) {
  const fs::path root = db_path().parent_path();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "a log left by a killed process" : "closed");
    // Starts both cases from a new notebook, so that nothing of the closed one reaches the killed
    // one.
    fs::remove_all(root);
    ASSERT_TRUE(open(1));
    if (killed) write_and_get_killed([&] { return open(1); }, 40);
    const auto before = root_files(root);
    // Checks the setup itself: a normal close removes the log, a kill leaves it. Without this the
    // killed case could pass while testing nothing new.
    ASSERT_EQ(before.contains("notebook.sqlite3-wal"), killed);

    auto wrong = open(2);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().variant, EngineError::AuthenticationFailed);
    // Taken after the refused open has closed its connection, since that close is what could fold
    // in and remove the log.
    EXPECT_EQ(root_files(root), before);

    // The right key must still find the 40 notes the child wrote, which shows that the refusal
    // left the log usable.
    auto right = open(1);
    ASSERT_TRUE(right) << right.error().detail;
    auto notes = recordings::list_notes(**right, "");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), killed ? 40u : 0u);
  }
}

// Both opens are in one process. The lock belongs to the open file description, and the second
// open makes a new one, so it is refused here just as in another process.
TEST_F(StoreTest, SecondOpenOfTheRootIsAlreadyOpenUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().variant, EngineError::AlreadyOpen);
  first->reset();
  EXPECT_TRUE(open());
}

// Versions 1 and 2 open and 3 is refused, while 0 stands for a database not yet set up. The
// temporary stores are closed before the SQL runs.
TEST_F(StoreTest, SchemaVersions) {
  ASSERT_TRUE(open());
  raw_sql(db_path(), "PRAGMA user_version=2");
  EXPECT_TRUE(open());
  raw_sql(db_path(), "PRAGMA user_version=3");
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::UnsupportedVersion);
}

TEST_F(StoreTest, ForeignFilesAreRefused) {
  // SQLite makes a missing database file but not the folders above it.
  fs::create_directories(db_path().parent_path());
  // The version stays 0, which would mean a new notebook, but a table is already there. The open
  // refuses it rather than add its own tables to a foreign database.
  raw_sql(db_path(), "CREATE TABLE other(x)");
  auto foreign = open();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().variant, EngineError::UnsupportedVersion);

  fs::remove(db_path());
  // Version 1 skips the creation, so the open gets as far as the application id, which is 0 in a
  // fresh database and does not match.
  raw_sql(db_path(), "PRAGMA user_version=1");  // no tables, but not ours
  auto other_application = open();
  ASSERT_FALSE(other_application);
}

// Reads the schema on its own connection, so it works after a failed open. A view of the same name
// does not count, because the type is compared too.
bool has_table(const fs::path& database, const std::string& table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return found;
}

// The open makes the features' tables one feature after the other, in a
// fixed order: an open that fails at one of them has made the tables of
// every feature before it and of none after it.
TEST_F(StoreTest, AnOpenThatFailsPartWayHasMadeTheTablesOfTheFeaturesBeforeIt) {
  // One table of each feature, in the order of making.
  const std::vector<std::string> kInOrder = {
      "automation_rules", "notebook_folders", "tasks",        "generation_jobs", "translation_work",
      "device_peers",     "direct_walk",      "search_state", "export_events",   "legacy_recovery_objects"};
  struct Case {
    const char* fails;
    const char* breaking;  // SQL that makes that feature's step fail; none: the scratch folder is a file
    std::size_t made;      // how many of kInOrder come before it
  };
  // The broken feature's table is replaced by a view of the same name, which makes its step fail.
  // With made = 3, automation_rules, notebook_folders and tasks must be back afterwards, and
  // generation_jobs and those after it must still be missing.
  const Case cases[] = {
      {"scratch clean-up", nullptr, 1},
      {"mind map tables", "DROP TABLE map_nodes; CREATE VIEW map_nodes AS SELECT 1 AS id;", 3},
      {"transcription jobs", "DROP TABLE transcription_drafts; DROP TABLE transcription_jobs; "
                             "CREATE VIEW transcription_jobs AS SELECT 1 AS id;", 6},
      {"cloud tables", "DROP TABLE cloud_garbage; CREATE VIEW cloud_garbage AS SELECT 1 AS id;", 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    const fs::path root = root_ / ("case-" + std::to_string(++n));
    // A complete open first, so that the tables dropped below exist and the version is set.
    ASSERT_TRUE(schema::open_notebook(root.string(), key_of(1), {}));
    const fs::path database = root / "notebook.sqlite3";
    std::string drops;
    // With one table of each feature gone, a table that is back after the failed open shows that
    // its feature's step ran.
    for (const std::string& table : kInOrder) drops += "DROP TABLE " + table + ";";
    raw_sql(database, drops.c_str());
    if (c.breaking != nullptr) {
      raw_sql(database, c.breaking);
    } else {
      // Listing a plain file as a folder fails with an error other than "missing", which the
      // clean-up does not forgive.
      fs::remove_all(root / "scratch");
      std::ofstream(root / "scratch") << "not a folder";
    }
    ASSERT_FALSE(schema::open_notebook(root.string(), key_of(1), {}));
    for (std::size_t i = 0; i < kInOrder.size(); ++i) {
      EXPECT_EQ(has_table(database, kInOrder[i]), i < c.made) << kInOrder[i];
    }
  }
}

// SQLite reads a file of no bytes as an empty database: version 0 and no tables, the state in
// which the open creates the notebook.
TEST_F(StoreTest, AnEmptyFileIsANewNotebook) {
  fs::create_directories(db_path().parent_path());
  std::ofstream(db_path()).close();
  EXPECT_TRUE(open());
}

TEST_F(StoreTest, InvalidConfigurationTouchesNothing) {
  NotebookConfig bad;
  bad.compression_level = 0;
  auto refused = open(1, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::InvalidConfig);
  // Looks at the upper folder, so even a parent folder made before the configuration was checked
  // would fail the test.
  EXPECT_FALSE(fs::exists(root_ / "nested"));
}

TEST_F(StoreTest, OpenRemovesPlainFilesLeftInScratch) {
  ASSERT_TRUE(open());
  const fs::path scratch = db_path().parent_path() / "scratch";
  // A folder inside scratch has to outlive the open, while the plain file beside it goes.
  fs::create_directories(scratch / "kept");
  std::ofstream(scratch / "left.wav") << "x";
  ASSERT_TRUE(open());
  EXPECT_FALSE(fs::exists(scratch / "left.wav"));
  EXPECT_TRUE(fs::exists(scratch / "kept"));
}

// A path of exactly `bytes` bytes below `base` (links resolved), in folders
// of at most 200 bytes each.
fs::path path_of_length(const fs::path& base, std::size_t bytes) {
  // The base has to exist for its links to be resolved. The folders added below it are just text
  // and are not made here.
  fs::create_directories(base);
  std::string text = fs::canonical(base).string();
  while (text.size() < bytes) {
    const std::size_t room = bytes - text.size() - 1;
    std::size_t part = std::min<std::size_t>(200, room);
    // Example: with 202 bytes to go, room is 201 and a part of 200 would leave one byte, enough
    // for a separator but no name. A part of 199 leaves two, which become "/a".
    if (room - part == 1) --part;  // never leave room for a separator alone
    text += "/" + std::string(part, 'a');
  }
  return text;
}

TEST_F(StoreTest, ARootTooLongForTheDatabaseIsRefusedBeforeAnythingIsMade) {
  // SQLite's own limit on Linux, less the database's name: the desktop
  // program's gate names the same number.
  const std::size_t limit = store::longest_root_path();
  // The separator and the 16 bytes of "notebook.sqlite3" come on top: 487 + 1 + 16 = 504 bytes for
  // the database's full path.
  ASSERT_EQ(limit, 487u);
  const fs::path link = root_ / "l";
  const struct {
    const char* label;
    std::size_t bytes;
    // Whether the root is made before the open. A refusal must then leave it in place and empty;
    // otherwise it must not appear at all.
    bool existing;
    // Turns the real root into the text handed to the open, which may be longer by a separator or
    // much shorter through a link.
    std::function<std::string(const fs::path&)> given;
    bool opens;
  } cases[] = {
      {"at the limit", limit, false, [](const fs::path& root) { return root.string(); }, true},
      {"at the limit with a separator after it", limit, false,
       [](const fs::path& root) { return root.string() + "/"; }, true},
      {"one byte over", limit + 1, false, [](const fs::path& root) { return root.string(); }, false},
      {"far over", 4000, false, [](const fs::path& root) { return root.string(); }, false},
      {"over through a short link to it", limit + 1, true,
       [&](const fs::path& root) {
         // Runs after the target was made. The link's own path is short, so the refusal shows that
         // the resolved path is what gets measured.
         fs::create_directory_symlink(root, link);
         return link.string();
       },
       false},
  };
  for (const auto& c : cases) {
    // The label names the base folder too, so the cases do not meet in one root.
    const fs::path root = path_of_length(root_ / c.label, c.bytes);
    ASSERT_EQ(root.string().size(), c.bytes) << c.label;
    if (c.existing) fs::create_directories(root);
    auto store = schema::open_notebook(c.given(root), key_of(1), {});
    if (c.opens) {
      EXPECT_TRUE(store) << c.label << ": " << store.error().detail;
      EXPECT_TRUE(fs::exists(root / "notebook.sqlite3")) << c.label;
      continue;
    }
    ASSERT_FALSE(store) << c.label;
    EXPECT_EQ(store.error().variant, EngineError::Io) << c.label;
    EXPECT_EQ(store.error().cause, kCausePathTooLong) << c.label;
    // The reported length is that of the resolved root, also in the case that passes the short
    // link.
    EXPECT_NE(store.error().detail.find(std::to_string(c.bytes) + " bytes"), std::string::npos) << store.error().detail;
    EXPECT_NE(store.error().detail.find("at most 487"), std::string::npos) << store.error().detail;
    EXPECT_EQ(fs::exists(root), c.existing) << c.label;
    // An empty folder means that not even the lock file was made before the refusal.
    if (c.existing) EXPECT_TRUE(fs::is_empty(root)) << c.label;
  }
  const std::string request = R"({"root":")" + path_of_length(root_ / "exports", limit + 1).string() +
                              R"(","key_base64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","config":{}})";
  char* answer = zelvan_open(request.c_str());
  // Through the exports the cause is passed on as its own field, while the detail with the byte
  // counts does not appear in the answer.
  EXPECT_STREQ(answer,
               R"({"error":{"cause":"path_too_long","code":"storage_failure","message":"local I/O failed"},"ok":false})");
  zelvan_free(answer);
}

// Folders are passed over, and a missing folder throws, so the caller needs the folder to exist.
std::vector<fs::path> plain_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

// Copies the answer before freeing it, so that a call can stand directly inside a comparison. A
// null answer becomes an empty string.
std::string take(char* text) {
  std::string out = text ? text : "";
  zelvan_free(text);
  return out;
}

// The exported calls pass no handle: they work on the one notebook that zelvan_open left open, so
// the order of the steps below matters.
TEST_F(StoreTest, ThroughTheExports) {
  const std::string request = R"({"root":")" + (root_ / "n").string() +
                              R"(","key_base64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","config":{}})";
  // The request's config is empty, so these are the default values. The answers are compared as
  // text, which pins the order of the keys as well.
  const std::string config =
      R"({"asr_threads":4,"channels":1,"chunk_duration_ms":1000,"compression_level":3,"max_chunk_bytes":1048576,)"
      R"("max_context_tokens":8192,"max_object_bytes":16777216,"minimum_free_storage_bytes":67108864,)"
      R"("note_chunk_bytes":12000,"sample_rate_hz":16000,"schema_version":1})";
  EXPECT_EQ(take(zelvan_open(request.c_str())), R"({"data":)" + config + R"(,"ok":true})");
  EXPECT_EQ(take(zelvan_open(request.c_str())),
            R"({"error":{"code":"already_open","message":"vault is already open in another process"},"ok":false})");
  EXPECT_EQ(take(zelvan_call(R"({"op":"list","query":""})")), R"({"data":[],"ok":true})");
  // A malformed identifier is an invalid request, while a well-formed one that names no recording
  // is not found.
  EXPECT_EQ(take(zelvan_call(R"({"op":"get","id":"not-a-uuid"})")),
            R"({"error":{"code":"invalid_request","message":"invalid identifier"},"ok":false})");
  EXPECT_EQ(take(zelvan_call(R"({"op":"get","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})")),
            R"({"error":{"code":"not_found","message":"recording or revision not found"},"ok":false})");

  // The probe of this notebook verifies against it.
  const std::string probe = take(zelvan_call(R"({"op":"sync_probe"})"));
  ASSERT_EQ(probe.rfind(R"({"data":{"probe":")", 0), 0u) << probe;
  // The expected start of the answer is 18 characters long, so the probe runs from there to the
  // next quotation mark.
  const std::string probe_text = probe.substr(18, probe.find('"', 18) - 18);
  EXPECT_EQ(take(zelvan_call((R"({"op":"sync_verify","probe":")" + probe_text + R"("})").c_str())),
            R"({"data":null,"ok":true})");
  EXPECT_EQ(take(zelvan_call(R"({"op":"sync_verify","probe":"AAAA"})")),
            R"({"error":{"code":"object_too_large","message":"content exceeds configured resource limits"},"ok":false})");

  // The device identity is handed over, the same on every call.
  static std::string seen;
  // A C callback cannot carry captures, so the lambda writes to a static string. The plus sign
  // turns it into a plain function pointer.
  auto create = +[](const uint8_t* secret, size_t length) -> uint64_t {
    // Copies the bytes during the callback, so the test does not rely on the pointer afterwards.
    seen.assign(reinterpret_cast<const char*>(secret), length);
    return 42;
  };
  // The callback's own return value, 42, comes back through the call.
  EXPECT_EQ(zelvan_transport_identity(create), 42u);
  const std::string first = seen;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(zelvan_transport_identity(create), 42u);
  EXPECT_EQ(seen, first);

  // A budget, a settings read and a snapshot through the same door.
  const std::string budget = take(zelvan_call(
      R"({"op":"inference_budget","resources":{"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
      R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal","processor_count":8},)"
      R"("model_bytes":2147483648,"kind":"gemma"})"));
  EXPECT_EQ(budget,
            R"({"data":{"context_tokens":8192,"defer_reason":null,"estimated_job_bytes":4563402752,)"
            R"("note_chunk_bytes":3840,"reserve_bytes":536870912,"threads":4},"ok":true})");
  EXPECT_EQ(take(zelvan_call(R"({"op":"settings"})")).rfind(R"({"data":{"custom_desktop_models":)", 0), 0u);
  // The unknown field "extra" does not make the request fail.
  const std::string snapshot = take(zelvan_call(R"({"op":"snapshot","extra":1})"));
  EXPECT_EQ(snapshot.rfind(R"({"data":{"path":")", 0), 0u) << snapshot;
  EXPECT_EQ(take(zelvan_call(R"({"op":"cleanup_scratch"})")), R"({"data":null,"ok":true})");
  EXPECT_TRUE(plain_files(root_ / "n" / "scratch").empty());
  // The clean-up above would leave a file in a subfolder of scratch alone; closing the notebook
  // must remove this one.
  fs::create_directories(root_ / "n" / "scratch" / "exports");
  std::ofstream(root_ / "n" / "scratch" / "exports" / "a.pdf") << "x";
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
  EXPECT_FALSE(fs::exists(root_ / "n" / "scratch" / "exports" / "a.pdf"));
  // Closing again with nothing open is answered as a success.
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

}  // namespace
}  // namespace zelvan
