/*
 * Drives op "search" end to end: JSON requests go to an engine on a notebook folder, and the tests
 * check the answers, the error codes and the search.sqlite3 files left on disk. New documents only
 * join a queue, so a test that wants hits or counts of indexed entries first calls build(), which
 * repeats the "step" action until the index is ready. Tests that read or damage the cache close
 * the engine before touching it and open it again afterwards. The capture priority flag is state
 * outside the fixture that these tests share.
 */
#include "search/search_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_gate/capture_gate.h"
#include "documents/testing/engine_calls.h"
#include "search/cache.h"
#include "search/index_status.h"
#include "sql/run.h"

namespace zelvan::search {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::text_of;

class SearchCommandTest : public test_support::EngineCallsTest {
 protected:
  // The flag and a planned flip outlive the fixture object. Without this reset, a test that stops
  // at a failed assertion would leave them set for the next test. Both are cleared before the base
  // class tears down.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EngineCallsTest::TearDown();
  }

  // The inner text is pasted in as it stands, so it must be one complete JSON value with its own
  // quotes and escapes.
  Value search(const std::string& inner) { return ok(R"({"op":"search","command":)" + inner + "}"); }
  std::string search_code(const std::string& inner) { return code(R"({"op":"search","command":)" + inner + "}"); }

  // Steps until the index is built; the number of steps it took.
  int build() {
    // The bound of 199 steps turns an index that makes no progress into a test failure instead of
    // an endless loop. ADD_FAILURE does not leave the test, so 0 is returned and the caller goes
    // on.
    for (int steps = 1; steps < 200; ++steps) {
      const Value status = search(R"({"action":"step"})");
      if (!status.find("building")->as_bool()) return steps;
    }
    ADD_FAILURE() << "the index never finished building";
    return 0;
  }

  // The suffixes "-wal" and "-shm" name the side files SQLite keeps beside the database in
  // write-ahead mode.
  fs::path cache_file(const char* suffix = "") const {
    return folder_.path() / (std::string("search.sqlite3") + suffix);
  }

  // The rows a query gives on the closed engine's cache, one text per row.
  std::vector<std::string> cache_rows(sql::Sql query) {
    // The engine lets go of the notebook before the folder is opened directly. The inner block
    // then destroys the cache before the store it came from, and both before open() starts the
    // engine again. If opening or reading fails, the rows stay empty, so a caller should assert
    // how many it got.
    test_support::take(zelvan_close());
    std::vector<std::string> rows;
    {
      auto store = test_support::open_notebook(folder_.path(), kKeyFill);
      auto cache = open_cache(*store);
      EXPECT_TRUE(cache);
      if (cache) {
        auto read = sql::query_texts(*cache, query);
        if (read) rows = *read;
      }
    }
    open();
    return rows;
  }
};

TEST_F(SearchCommandTest, StatusOnAFreshNotebookCountsAndOpensNothing) {
  // Nothing is queued, yet "building" is true: the first scan has not run, and an unfinished scan
  // counts as building even with 0 pending.
  EXPECT_EQ(text_of(search(R"({"action":"status"})")),
            R"({"building":true,"pending":0,"scanning":true,"unreadable":0})");
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(SearchCommandTest, StepsBuildTheIndexThenStatusReportsTheOpenCache) {
  const std::string document = new_document("Quarterly plan");
  add_text(document, "the harbour budget");
  build();
  const Value status = search(R"({"action":"status"})");
  EXPECT_FALSE(status.find("building")->as_bool());
  EXPECT_EQ(status.find("semantic")->find("eligible_entries")->to_u64(), 2u);  // title and text
  const std::string revision = status.find("index_revision")->as_string();
  EXPECT_EQ(revision.size(), 38u);
  EXPECT_EQ(text_of(search(R"({"action":"status"})")), text_of(status));  // nothing changed, same stamp

  // This step sends no "resources" and runs with the small cache of 512 KiB. A device reading
  // changes the figure: the 1 GiB reading in the next test gives 8192.
  const Value step = search(R"({"action":"step"})");
  EXPECT_EQ(step.find("paused")->as_bool(), false);
  EXPECT_EQ(step.find("cache_kib")->to_u64(), 512u);
}

TEST_F(SearchCommandTest, StepWithLowMemoryOnlyReports) {
  new_document("Plan");
  // Total and available memory are both 1 GiB and the threshold is 0, so the "low_memory" flag is
  // the only sign of shortage in this reading. The flag alone must pause the step.
  const Value step = search(R"({"action":"step","resources":{"total_memory_bytes":1073741824,)"
                            R"("available_memory_bytes":1073741824,"low_memory_threshold_bytes":0,)"
                            R"("low_memory":true,"thermal_pressure":"nominal","processor_count":4}})");
  EXPECT_TRUE(step.find("paused")->as_bool());
  EXPECT_EQ(step.find("cache_kib")->to_u64(), 8192u);
  EXPECT_EQ(step.find("pending")->to_u64(), 1u);  // the new document is still queued
}

TEST_F(SearchCommandTest, CloseTwiceAndRebuildDeletesFilesRestartsScanKeepsQueue) {
  new_document("Plan");
  build();
  EXPECT_TRUE(fs::exists(cache_file()));
  EXPECT_EQ(text_of(search(R"({"action":"close"})")), R"({"closed":true})");
  // The second close finds no open cache and must give the same answer, not an error.
  EXPECT_EQ(text_of(search(R"({"action":"close"})")), R"({"closed":true})");

  build();
  // Both rows are written straight into the notebook's tables once the queue is empty. Rebuild
  // must drop the first, giving "unreadable" 0, and keep the second, giving "pending" 1: errors
  // are found again by the new scan, while a lost queue row would be lost work.
  alter("INSERT INTO search_errors VALUES('tasks','t','unreadable')");
  alter("INSERT INTO search_dirty VALUES('tasks','queued')");
  EXPECT_EQ(text_of(search(R"({"action":"rebuild"})")),
            R"({"building":true,"pending":1,"scanning":true,"unreadable":0})");
  // Committed pages can still sit in "-wal", so deleting only the main file would leave pages of
  // the old cache beside the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(cache_file(suffix))) << suffix;
  build();
  EXPECT_TRUE(fs::exists(cache_file()));
}

TEST_F(SearchCommandTest, CacheAndLogHoldNoIndexedTextInTheClear) {
  const std::string document = new_document("Quarterly zanzibar plan");
  add_text(document, "the harbour marmalade budget");
  build();
  // The engine is still open, so freshly written pages may be in the log and not yet in the main
  // file; both have to be searched. One of the words comes from the title and the other from the
  // text, which covers both kinds of entry.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = read_file(cache_file(suffix));
    EXPECT_EQ(bytes.find("marmalade"), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("zanzibar"), std::string::npos) << suffix;
  }
}

// make() puts a file at the cache path and may use the scratch folder to produce it. The name
// becomes part of the test's name.
struct ForeignCase {
  const char* name;
  void (*make)(const fs::path& cache, const fs::path& scratch);
};

// A cache made for another notebook, under another key, or random bytes.
void other_notebook(const fs::path& cache, const fs::path& scratch) {
  // Opening the cache is enough to create its file. The handle is a temporary that ends with the
  // assertion, and the store is released before the copy, so no connection is still open on the
  // source. copy_file fails on an existing target, so this must run before the engine has made a
  // cache of its own.
  auto store = test_support::open_notebook(scratch / "other", 7);
  ASSERT_TRUE(open_cache(*store));
  store.reset();
  fs::copy_file(scratch / "other" / "search.sqlite3", cache);
}
void other_key(const fs::path& cache, const fs::path& scratch) {
  auto store = test_support::open_notebook(scratch / "other", 99);
  ASSERT_TRUE(open_cache(*store));
  store.reset();
  fs::copy_file(scratch / "other" / "search.sqlite3", cache);
}
void random_bytes(const fs::path& cache, const fs::path&) {
  std::ofstream out(cache, std::ios::binary);
  // The bytes are the same on every run. 7919 is 239 modulo 256, so the file starts 00, ef, de,
  // which is not how an SQLite file starts.
  for (int i = 0; i < 9000; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
}

class ForeignCacheTest : public SearchCommandTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignCacheTest, IsReplacedAtTheNextStepWithoutAnError) {
  new_document("Plan");
  test_support::TempFolder scratch("foreign-source");
  // The file is planted before the first step, while the engine has no cache open. search()
  // demands success, so the step below must replace the foreign file without reporting it.
  GetParam().make(cache_file(), scratch.path());
  search(R"({"action":"step"})");  // answers as on a new cache
  build();
  // The document has a title and no text, hence one eligible entry.
  EXPECT_EQ(search(R"({"action":"status"})").find("semantic")->find("eligible_entries")->to_u64(), 1u);
}

// GoogleTest appends these names to the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Caches, ForeignCacheTest,
                         ::testing::Values(ForeignCase{"OtherNotebook", other_notebook},
                                           ForeignCase{"OtherKey", other_key},
                                           ForeignCase{"RandomBytes", random_bytes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchCommandTest, DamageMetDuringAnActionAnswersTheRecoveryObject) {
  const std::string document = new_document("Plan");
  // Forty paragraphs of more than 300 bytes make over 12,000 bytes of text, well beyond one page
  // of 4096.
  for (int i = 0; i < 40; ++i) add_text(document, "paragraph " + std::to_string(i) + std::string(300, 'x'));
  build();
  // SQLite records where each table's tree begins in "rootpage". The numbers are read as text
  // because cache_rows returns texts. That call opens the engine again, so it is closed once more
  // before the file is changed.
  const auto roots = cache_rows("SELECT CAST(rootpage AS TEXT) FROM sqlite_schema WHERE name IN ('entries','entry_source')");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(text_of(search(R"({"action":"close"})")), R"({"closed":true})");
  test_support::take(zelvan_close());  // checkpoints the cache into its file
  for (const std::string& root : roots) {
    // Opening for both input and output keeps the contents; output alone would empty the file.
    std::fstream file(cache_file(), std::ios::in | std::ios::out | std::ios::binary);
    // Pages are counted from 1, so root page 5 starts at (5 - 1) * 4096 = 16384 and the changed
    // byte is at 16448. Both tables are hit, so the damage is met whichever one the step reads
    // first.
    file.seekp((std::stoll(root) - 1) * 4096 + 64);
    file.put('\x7f');
  }
  open();
  alter("UPDATE documents SET version=version");  // queues the document again
  const Value answer = search(R"({"action":"step"})");
  // Damage is answered as a success: "reset" is set, the hits are empty and the offset returns to
  // 0, so that a caller starts over. The cache file is gone, but the queue still holds the
  // document, and the last build() starts from a new file.
  EXPECT_EQ(text_of(answer), R"({"building":true,"hits":[],"next_offset":0,"reset":true,"status":)"
                             R"({"building":true,"pending":1,"scanning":true,"unreadable":0}})");
  EXPECT_FALSE(fs::exists(cache_file()));
  build();
}

TEST_F(SearchCommandTest, DamagedSourceIsRecordedAndTheQueueMovesOn) {
  const std::string bad = new_document("Broken");
  const std::string good = new_document("Fine");
  // The payload is replaced while both documents are still queued. The broken one must be counted
  // as unreadable and also leave the queue, or it would be tried again at each step and hold up
  // the good one.
  alter("UPDATE documents SET payload=x'00112233' WHERE id=?1", {bad});
  build();
  const Value status = search(R"({"action":"status"})");
  EXPECT_EQ(status.find("unreadable")->to_u64(), 1u);
  EXPECT_EQ(status.find("pending")->to_u64(), 0u);
  EXPECT_EQ(status.find("semantic")->find("complete")->as_bool(), false);
}

TEST_F(SearchCommandTest, CapturePriorityStopsAStepKeepsTheMarkAndStatusStillCounts) {
  new_document("Plan");
  capture_priority::set(true);
  // Step and rebuild are refused while the flag is up. Status is not, and its "pending" of 1 shows
  // that the refused step left the queue alone.
  EXPECT_EQ(search_code(R"({"action":"step"})"), "capture_priority");
  EXPECT_EQ(search_code(R"({"action":"rebuild"})"), "capture_priority");
  EXPECT_EQ(text_of(search(R"({"action":"status"})")),
            R"({"building":true,"pending":1,"scanning":true,"unreadable":0})");
  capture_priority::set(false);
  search(R"({"action":"step"})");  // opens the cache and indexes the document
  const std::string document = new_document("Second");
  // A capture that starts during the step turns its answer.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_EQ(search_code(R"({"action":"step"})"), "capture_priority");
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(search(R"({"action":"status"})").find("pending")->to_u64(), 1u);
}

// The first axis as a JSON array of 384 numbers.
std::string unit_vector() {
  // The vector has length 1, so an entry and a query that both use it match perfectly.
  std::string vector = "[1";
  for (int i = 0; i < 383; ++i) vector += ",0";
  return vector + "]";
}

// A reading of 8 GiB, all of it available, with no sign of pressure. Meaning actions need such a
// reading to run; without one, the meaning query falls back to words.
constexpr const char* kRoomy =
    R"({"total_memory_bytes":8589934592,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
    R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8})";

TEST_F(SearchCommandTest, QueryFindsTitleAndTextWordsOfLocalDocuments) {
  const std::string document = new_document("Quarterly plan");
  add_text(document, "the harbour budget");
  new_document("Other");
  build();
  // "harb" finds "harbour" by its beginning. Only the text entry matches, but the hit still
  // carries the title of its document.
  const Value answer = search(R"({"action":"query","text":"harb","filter":{"group_documents":true}})");
  ASSERT_EQ(answer.find("hits")->as_array().size(), 1u);
  const Value& hit = answer.find("hits")->as_array()[0];
  EXPECT_EQ(hit.find("document_id")->as_string(), document);
  EXPECT_EQ(hit.find("title")->as_string(), "Quarterly plan");
  EXPECT_EQ(hit.find("source_device")->find("name")->as_string(), "This device");
  EXPECT_TRUE(hit.find("source_device")->find("known")->as_bool());
  // A null offset tells the caller that there is no further page.
  EXPECT_EQ(text_of(*answer.find("next_offset")), "null");
  EXPECT_EQ(search(R"({"action":"query","text":"quarterly"})").find("hits")->as_array().size(), 1u);

  const Value devices = search(R"({"action":"devices"})");
  // Two documents exist, but the listing has one row for each device, not for each document.
  ASSERT_EQ(devices.find("devices")->as_array().size(), 1u);
  EXPECT_EQ(devices.find("devices")->as_array()[0].find("name")->as_string(), "This device");

  // The meaning query without a device reading answers by words.
  const std::string vector = unit_vector();
  const Value fallback = search(R"({"action":"semantic_query","model_id":")" + std::string(semantic::kModelId) +
                                R"(","text":"harbour","vector":)" + vector + "}");
  EXPECT_TRUE(fallback.find("semantic_fallback")->as_bool());
  EXPECT_EQ(fallback.find("hits")->as_array().size(), 1u);
}

TEST_F(SearchCommandTest, MeaningWorkRoundTripsThroughTheEngine) {
  new_document("Plan");
  build();
  const std::string model = std::string(semantic::kModelId);
  const Value next =
      search(R"({"action":"semantic_next","model_id":")" + model + R"(","resources":)" + kRoomy + "}");
  const std::string ticket = next.find("item")->find("ticket")->as_string();
  const std::string text = next.find("item")->find("text")->as_string();
  EXPECT_EQ(text, "Plan\n");  // the title entry: the title, then its tags
  const std::string vector = unit_vector();
  // The commit returns the ticket from "semantic_next" with one chunk over the whole text: "Plan"
  // and the line break are 5 bytes, so the span is [0, 5).
  const std::string commit = R"({"action":"semantic_commit","model_id":")" + model + R"(","ticket":")" + ticket +
                             R"(","resources":)" + kRoomy + R"(,"chunks":[{"start_byte":0,"end_byte":)" +
                             std::to_string(text.size()) + R"(,"vector":)" + vector + "}]}";
  EXPECT_EQ(text_of(*search(commit).find("accepted")), "true");
  EXPECT_EQ(text_of(*search(commit).find("accepted")), "false");  // the ticket was used
  // The text "?" holds no word to look up, so the hit and its score of 1/61, about 0.0164, come
  // from the vector alone.
  const Value found = search(R"({"action":"semantic_query","model_id":")" + model +
                             R"(","text":"?","vector":)" + vector + R"(,"resources":)" + kRoomy + "}");
  ASSERT_EQ(found.find("hits")->as_array().size(), 1u);
  EXPECT_DOUBLE_EQ(*found.find("hits")->as_array()[0].find("hybrid_score")->to_double(), 1.0 / 61);
  EXPECT_EQ(search(R"({"action":"status"})").find("semantic")->find("ready_entries")->to_u64(), 1u);
}

TEST_F(SearchCommandTest, FilterNamingANotebookSearchesItsDocumentsOnly) {
  const std::string filed = new_document("Harbour filed");
  new_document("Harbour loose");
  const auto notebook = [&](const char* name) {
    return ok(R"({"op":"notebooks","command":{"action":"create","name":")" + std::string(name) +
              R"(","now_ms":1}})").find("id")->as_string();
  };
  const std::string work = notebook("Work");
  const std::string empty = notebook("Empty");
  // "before" names the notebook the document is expected to be in now; null means none.
  ok(R"({"op":"notebooks","command":{"action":"assign","notebook_id":")" + work +
     R"(","changes":[{"document_id":")" + filed + R"(","before":null}],"now_ms":2}})");
  build();
  const auto found = [&](const std::string& notebook_id) {
    // An empty "document_ids" matches nothing by itself. The filed document is found all the same,
    // so the notebook's own documents take the place of the list that was sent.
    const Value answer = search(R"({"action":"query","text":"harbour","filter":{"notebook_id":")" + notebook_id +
                                R"(","document_ids":[]}})");
    std::string ids;
    for (const Value& hit : answer.find("hits")->as_array()) ids += hit.find("document_id")->as_string() + ";";
    return ids;
  };
  EXPECT_EQ(found(work), filed + ";");
  // A notebook without documents must give no hits; treating its empty list as no restriction
  // would return the whole library.
  EXPECT_EQ(found(empty), "");
}

TEST_F(SearchCommandTest, QueryBoundsAnswerTheirCodes) {
  // The limit and the offset are each one past the largest allowed, 100 and 100000. They decode
  // well, so the code is "invalid_config" and not the reader's "invalid_request".
  EXPECT_EQ(search_code(R"({"action":"query","text":"plan","limit":101})"), "invalid_config");
  EXPECT_EQ(search_code(R"({"action":"devices","offset":100001})"), "invalid_config");
  EXPECT_EQ(search_code(R"({"action":"semantic_query","model_id":"m","text":"plan","vector":[1]})"),
            "invalid_config");
}

TEST_F(SearchCommandTest, ReaderRefusesMalformedCommandsBeforeAnyWork) {
  EXPECT_EQ(search_code(R"({"action":"explode"})"), "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"query"})"), "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"step","resources":{"low_memory":true}})"), "invalid_request");
  EXPECT_EQ(search_code(R"(["status"])"), "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"query","text":"a","limit":-1})"), "invalid_request");
  // Names are compared by exact case: "Library" is not "library", just as "Unsupported" below is
  // not "unsupported".
  EXPECT_EQ(search_code(R"({"action":"query","text":"a","filter":{"scope":"Library"}})"), "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"devices","filter":{"tags":"a"}})"), "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"semantic_commit","model_id":"m","ticket":"t","failure":"Unsupported"})"),
            "invalid_request");
  EXPECT_EQ(search_code(R"({"action":"semantic_commit","model_id":"m","ticket":"t",)"
                        R"("chunks":[{"start_byte":0,"end_byte":1,"vector":[],"extra":1}]})"),
            "invalid_request");
  // Decoding comes before the cache is opened, so none of the refused commands may have created
  // the file.
  EXPECT_FALSE(fs::exists(cache_file()));
}

}  // namespace
}  // namespace zelvan::search
