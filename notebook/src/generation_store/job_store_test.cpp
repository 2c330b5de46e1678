/*
 * Runs the stored side of generation jobs against a real notebook opened in a temporary folder:
 * table layout, sealed keys, the round trip of jobs and attempts, the all-or-nothing insert, and
 * what plan, output and reconciliation readers make of the rows. The cases on stored jobs share a
 * fixture that holds one note and one document to own the jobs. Ids are small and fixed, so
 * expected orders can be written down. Several cases change rows by plain SQL, which leaves the
 * kept attempt text untouched. The capture state lies outside the fixture, so a case that changes
 * it also puts it back.
 */
#include "generation_store/job_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "document_generation/document_generation.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "generation_jobs/job_listings.h"
#include "generation_jobs/reconciliation_source.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::generation_jobs {
namespace {

using test_support::open_notebook;
using test_support::TempFolder;

// A failed query is recorded as a test failure and yields an empty list, so the comparison that
// follows still runs instead of reading a result that is not there.
std::vector<std::string> texts(NotebookStore& store, const std::string& query) {
  auto rows = sql::query_texts(store.db, sql::Sql::assembled(query));
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// A ready-made SQL list, parentheses included, to stand right after IN. It names twelve tables,
// and the count in the first test depends on that: adding a table here means raising that number
// and extending the index and reference lists if it brings any.
constexpr const char* kOurs =
    "('generation_jobs','generation_attempts','document_generation_jobs','document_generation_attempts',"
    "'document_generations','document_output_choices','notebook_outputs','notebook_output_choices',"
    "'notebook_generation_jobs','notebook_generation_attempts','notebook_overview_inputs',"
    "'notebook_overview_settings')";

// The index query skips rows without SQL text, because SQLite makes indexes of its own for key and
// unique constraints and stores no text for them. Without that filter they would turn up among the
// six expected names.
TEST(GenerationTables, ExistAfterOpenWithTheirIndexesAndOnlyRecordingJobsCascade) {
  TempFolder folder("generation-tables");
  auto store = open_notebook(folder.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(texts(*store, (std::string("SELECT name FROM sqlite_master WHERE type='table' AND name IN ") + kOurs +
                           " ORDER BY name"))
                .size(),
            12u);
  // Exactly these indexes stand on the tables, and no others.
  EXPECT_EQ(texts(*store, (std::string("SELECT name||' '||tbl_name FROM sqlite_master WHERE type='index' AND "
                                       "sql IS NOT NULL AND tbl_name IN ") + kOurs + " ORDER BY name")),
            (std::vector<std::string>{"document_generation_attempt_parent document_generation_attempts",
                                      "document_generation_output_parent document_generations",
                                      "document_generation_parent document_generation_jobs",
                                      "generation_job_attempts generation_attempts",
                                      "generation_recordings generation_jobs",
                                      "notebook_output_parent notebook_outputs"}));
  // Column lists, and the delete action of every reference.
  EXPECT_EQ(texts(*store, "SELECT group_concat(name||':'||type||':'||\"notnull\"||':'||pk,',') "
                          "FROM pragma_table_info('notebook_overview_settings')"),
            std::vector<std::string>{"notebook_id:TEXT:0:1,enabled:INTEGER:1:0"});
  // Joins each table to its own foreign keys, one line per reference. A table without references
  // gives no line, which is why notebook_overview_inputs and notebook_overview_settings do not
  // appear among the ten.
  EXPECT_EQ(texts(*store, (std::string("SELECT m.name||'.'||f.\"from\"||'>'||f.\"table\"||' '||f.on_delete FROM "
                                       "sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type='table' "
                                       "AND m.name IN ") + kOurs + " ORDER BY m.name")),
            (std::vector<std::string>{
                "document_generation_attempts.job_id>document_generation_jobs NO ACTION",
                "document_generation_jobs.document_id>documents NO ACTION",
                "document_generations.document_id>documents NO ACTION",
                "document_output_choices.document_id>documents NO ACTION",
                "generation_attempts.job_id>generation_jobs CASCADE",
                "generation_jobs.recording_id>notes CASCADE",
                "notebook_generation_attempts.job_id>notebook_generation_jobs NO ACTION",
                "notebook_generation_jobs.notebook_id>notebook_folders NO ACTION",
                "notebook_output_choices.notebook_id>notebook_folders NO ACTION",
                "notebook_outputs.notebook_id>notebook_folders NO ACTION"}));
}

TEST(GenerationTables, ASecondOpenChangesNothing) {
  TempFolder folder("generation-tables");
  // The text of an automatic index is null, and in SQLite joining a null to text makes the whole
  // result null, so without ifnull the type and name of those rows would be lost.
  constexpr const char* kSchema = "SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name";
  std::vector<std::string> first;
  {
    // The inner block ends this store's life, so the open after it starts from what is on disk.
    auto store = open_notebook(folder.path());
    ASSERT_TRUE(store);
    first = texts(*store, kSchema);
    // The open has already created the tables, so this direct call meets them all in place.
    ASSERT_TRUE(ensure_tables(store->db));
    EXPECT_EQ(texts(*store, kSchema), first);
  }
  auto store = open_notebook(folder.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(texts(*store, kSchema), first);
}

// The same job is given a document id and then a notebook id without clearing the earlier ones,
// which also pins the precedence: notebook before document before recording.
TEST(GenerationKeys, CarryTheFamilyPrefixAndTheOwner) {
  Job job;
  job.recording_id = "rec-1";
  EXPECT_EQ(family_of(job), Family::Recording);
  EXPECT_EQ(job_record_key(family_of(job), "j", job_owner_id(job)), "generation-job:j:rec-1");
  // Undashed capitals go in and the dashed lower-case form comes out in the key. The key must be
  // built from one canonical text, since another spelling of the same id would be another key and
  // the record would not open.
  job.document_id = *core::domain::parse_uuid("0F8FAD5BD9CB469FA16570867728950E");
  EXPECT_EQ(family_of(job), Family::Document);
  EXPECT_EQ(job_record_key(family_of(job), "j", job_owner_id(job)),
            "document-generation-job:j:0f8fad5b-d9cb-469f-a165-70867728950e");
  // A default id is enough here: the family depends on whether notebook_id is set, not on what it
  // holds.
  job.notebook_id = Uuid{};
  EXPECT_EQ(family_of(job), Family::Notebook);
  EXPECT_EQ(attempt_record_key(family_of(job), "j", "a"), "notebook-generation-attempt:j:a");
  EXPECT_EQ(attempt_record_key(Family::Recording, "j", "a"), "generation-attempt:j:a");
}

// ---- stored jobs and attempts --------------------------------------------------

Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  // These two bytes give the id the version 4 and variant bits of a random UUID. With n in the
  // last byte, ids sort by n both as bytes and as text, so uuid_n(3) comes before uuid_n(9); the
  // ordering cases rely on it.
  id[6] = 0x40;
  id[8] = 0x80;
  id[15] = n;
  return id;
}

// With 0 parts the plan still has a "chunks" list, an empty one, which is not the same as a plan
// without the list.
Value plan_of(std::size_t parts) {
  Value chunks = Value::array();
  for (std::size_t i = 0; i < parts; ++i) {
    Value part = Value::object();
    part.set("segments", Value::array());
    chunks.push(std::move(part));
  }
  Value plan = Value::object();
  plan.set("chunks", std::move(chunks));
  return plan;
}

// Order 0 counts as unrecorded, so an attempt made without an order is placed by its row. The
// answer text carries n, which lets a case tell by the text alone whose record it read.
Attempt attempt_n(const Job& job, std::uint8_t n, std::uint64_t index, bool complete, std::uint64_t order = 0) {
  Attempt attempt;
  attempt.id = uuid_n(n);
  attempt.job_id = job.id;
  attempt.index = index;
  attempt.raw = "answer " + std::to_string(n);
  attempt.complete = complete;
  attempt.order = order;
  return attempt;
}

// Gives the error of a result that should have failed. If it succeeded, that is recorded as a
// failure and LocalOnly is returned, since a result with a value has no error to read; no case
// here expects LocalOnly, so the caller's comparison fails too.
template <class T>
EngineError::Variant error_of(const EngineResult<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? EngineError::LocalOnly : result.error().variant;
}

class StoredJobs : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the cases may use the store and
  // both owner ids without checking them.
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    auto note = capture_sources::create_note(*store_, "Call", 1, std::nullopt);
    ASSERT_TRUE(note);
    recording_ = core::domain::format_uuid(note->capture.recording_id);
    auto document = documents::create_document(*store_, "Doc", 1, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  // Builds the job in memory and stores nothing; some cases pass such a job on without ever
  // inserting it.
  Job recording_job(std::uint8_t n, std::size_t parts = 2) const {
    Job job;
    job.id = uuid_n(n);
    job.recording_id = recording_;
    job.model_id = "m";
    job.fingerprint = "f";
    job.prepared = plan_of(parts);
    return job;
  }
  Job document_job(std::uint8_t n, std::size_t parts = 2) const {
    Job job = recording_job(n, parts);
    // The document id alone would already make this a document job, as it goes before the
    // recording id; clearing the latter leaves the record naming a single owner.
    job.recording_id.clear();
    job.document_id = document_;
    return job;
  }
  // Begins a new gate on each call and takes the result unchecked, so it may be called just where
  // beginning one succeeds.
  CaptureGate gate() const { return *CaptureGate::begin(false); }
  // The ids of a table as one text in a fixed order, so that two states can be compared directly.
  // An empty table gives "--\n" and not an empty text.
  std::string rows(const char* table) {
    return test_support::dump_rows(store_->db, {sql::Sql::assembled(std::string("SELECT id FROM ") + table +
                                                                     " ORDER BY id")});
  }

  TempFolder folder_{"generation-jobs"};
  // Declared after the folder and so destroyed before it: the notebook is closed by the time its
  // files go away.
  std::unique_ptr<NotebookStore> store_;
  std::string recording_;
  Uuid document_{};
};

// load_job is given an id and no family, so the document job is reached after the recording table
// was searched in vain. Whole jobs are compared, plan included.
TEST_F(StoredJobs, LoadsWhatWasStoredInEachFamily) {
  const Job recording = recording_job(1);
  const Job document = document_job(2);
  ASSERT_TRUE(insert_job(*store_, recording, {}, gate()));
  ASSERT_TRUE(insert_job(*store_, document, {}, gate()));
  auto loaded = load_job(*store_, recording.id);
  ASSERT_TRUE(loaded) << loaded.error().detail;
  EXPECT_EQ(*loaded, recording);
  loaded = load_job(*store_, document.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, document);
  EXPECT_EQ(error_of(load_job(*store_, uuid_n(9))), EngineError::NotFound);
}

TEST_F(StoredJobs, ARecordCopiedIntoAnotherRowOrFamilyIsRefused) {
  const Job job = document_job(1);
  ASSERT_TRUE(insert_job(*store_, job, {}, gate()));
  // The sealed record of the document job moved under another job id.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_generation_jobs SET id=?1"),
                           {core::domain::format_uuid(uuid_n(5))}));
  // The job id is part of the sealed key. The row is now opened under the key of job 5 while its
  // payload was sealed under that of job 1, so the opening itself fails.
  EXPECT_EQ(error_of(load_job(*store_, uuid_n(5))), EngineError::AuthenticationFailed);

  // A record sealed under the row's key but naming another family.
  Job other = recording_job(6);
  const std::string id = core::domain::format_uuid(other.id);
  const std::string text = *core::json::write(job_to_value(other));
  // The key fits the row about to be written, so this payload does open. What has to be refused is
  // its content: a record with a recording id and no document id, lying in a document table.
  auto sealed = vault::seal_payload(*store_->vault, job_record_key(Family::Document, id, core::domain::format_uuid(document_)),
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_generation_jobs VALUES(?1,?2,?3)"),
                           {id, core::domain::format_uuid(document_), *sealed}));
  EXPECT_EQ(error_of(load_job(*store_, other.id)), EngineError::AuthenticationFailed);
}

TEST_F(StoredJobs, AttemptsListOldestFirstByOrderThenRowThenId) {
  const Job job = recording_job(1);
  // Orders 0 take their row's place (1, 2, ...); equal orders sort by id.
  const Attempt attempts[] = {attempt_n(job, 9, 0, true, 5), attempt_n(job, 8, 1, false), attempt_n(job, 3, 0, false, 5),
                              attempt_n(job, 7, 1, true)};
  // Rows are stored as 9, 8, 3, 7. Attempts 8 and 7 have no order and take places 2 and 4, while 9
  // and 3 both have order 5. That gives 8 (2), 7 (4), then the tie at 5 settled by id: 3, 9.
  ASSERT_TRUE(insert_job(*store_, job, attempts, gate()));
  auto listed = list_attempts(*store_, job);
  ASSERT_TRUE(listed) << listed.error().detail;
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, uuid_n(8));
  // The place is also filled into the attempt handed back, not just used for sorting.
  EXPECT_EQ((*listed)[0].order, 2u);
  EXPECT_EQ((*listed)[1].id, uuid_n(7));
  EXPECT_EQ((*listed)[2].id, uuid_n(3));
  EXPECT_EQ((*listed)[3].id, uuid_n(9));
  // A job that was never stored has an empty list of attempts, which is not an error.
  EXPECT_TRUE(list_attempts(*store_, recording_job(2))->empty());
}

// Attempts stored as complete before answers were judged as strictly: the
// job's attempts and the listings judge them again, and only show the
// result. The listings leave events ledgers to the job's own list.
TEST_F(StoredJobs, CompleteAttemptsAreJudgedAgainWhenListed) {
  // Made without parts, because the list is replaced below by two parts with contracts: part 0 is
  // answered in JSON, part 1 with an events ledger.
  Job job = document_job(1, 0);
  Value chunks = Value::array();
  chunks.push(*core::json::parse(R"({"output_contract":"notes-delta-v8","segments":[]})"));
  chunks.push(*core::json::parse(R"({"purpose":"events","output_contract":"notes-events-v1","segments":[]})"));
  job.prepared.set("chunks", std::move(chunks));
  struct Case {
    std::uint64_t index;
    const char* raw;
    bool stored_complete;
    bool listed_complete;  // by the job's own list
    bool page_complete;    // by the document's listing
  };
  // A text cut short, a JSON value that is no object and an empty answer all lose their complete
  // mark with both readers. The fifth row is cut short too, but was stored incomplete and so gets
  // no validation_error. The ledger without END is where the readers differ: the job's list shows
  // it incomplete, the document's page leaves it complete.
  const Case cases[] = {
      {0, R"({"summary":[)", true, false, false},
      {0, "[1]", true, false, false},
      {0, "", true, false, false},
      {0, R"({"summary":[]})", true, true, true},
      {0, R"({"summary":[)", false, false, false},
      {1, "#1 open | what: x", true, false, true},
      {1, "#1 open | what: x\nEND", true, true, true},
  };
  std::vector<Attempt> attempts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Orders start at 1 because 0 would count as unrecorded. They follow the table of cases, so
    // entry i of the job's list answers case i.
    Attempt attempt =
        attempt_n(job, static_cast<std::uint8_t>(10 + i), cases[i].index, cases[i].stored_complete, i + 1);
    attempt.raw = cases[i].raw;
    attempts.push_back(std::move(attempt));
  }
  ASSERT_TRUE(insert_job(*store_, job, attempts, gate()));
  // The sealed bytes are taken before both readers run and compared after them; a reader that
  // wrote its verdict back would change them.
  const std::string stored = test_support::dump_rows(
      store_->db, {sql::Sql("SELECT id||hex(payload) FROM document_generation_attempts ORDER BY id")});

  auto listed = list_attempts(*store_, job);
  ASSERT_TRUE(listed) << listed.error().detail;
  auto page = list_document_attempts(*store_, document_, std::nullopt);
  ASSERT_TRUE(page) << page.error().detail;
  ASSERT_EQ(listed->size(), std::size(cases));
  const core::json::Array& shown = page->find("jobs")->as_array().at(0).find("attempts")->as_array();
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.raw) + " of part " + std::to_string(c.index));
    const Attempt& attempt = (*listed)[i];
    EXPECT_EQ(attempt.complete, c.listed_complete);
    // Just an attempt that was stored complete and is no longer shown so may carry the
    // validation_error; the others must not have the field at all.
    const bool rejudged = c.stored_complete && !c.listed_complete;
    const auto listed_error = attempt.extra.find("validation_error");
    if (rejudged) {
      ASSERT_NE(listed_error, attempt.extra.end());
      EXPECT_EQ(listed_error->second, Value("incomplete_model_response"));
    } else {
      EXPECT_EQ(listed_error, attempt.extra.end());
    }
    // With seven cases, the first one stands at index 6 of the page.
    const Value& row = shown[std::size(cases) - 1 - i];  // newest first
    EXPECT_EQ(*row.find("complete"), Value(c.page_complete));
    const Value* error = row.find("validation_error");
    if (c.stored_complete && !c.page_complete) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(*error, Value("incomplete_model_response"));
    } else {
      EXPECT_EQ(error, nullptr);
    }
  }
  EXPECT_EQ(test_support::dump_rows(
                store_->db, {sql::Sql("SELECT id||hex(payload) FROM document_generation_attempts ORDER BY id")}),
            stored);
}

TEST_F(StoredJobs, AFailedStoreLeavesNothing) {
  const Job job = recording_job(1);
  ASSERT_TRUE(insert_job(*store_, job, {}, gate()));
  const std::string before = rows("generation_jobs") + rows("generation_attempts");
  // The same id again fails, and none of its attempts is stored.
  const Attempt attempt = attempt_n(job, 4, 0, false);
  // The attempt's id is new and would fit on its own, so its absence afterwards shows that it fell
  // together with the refused job.
  EXPECT_FALSE(insert_job(*store_, job, std::span(&attempt, 1), gate()));
  EXPECT_EQ(rows("generation_jobs") + rows("generation_attempts"), before);

  // A capture that starts between the job and its attempt.
  const Job second = recording_job(2);
  const Attempt attempts[] = {attempt_n(second, 5, 0, false), attempt_n(second, 6, 1, false)};
  capture_priority::testing::flip_at_check(3, true);
  // The job row is already written when the gate refuses, so the unchanged lists below show that
  // the transaction took it back.
  EXPECT_EQ(error_of(insert_job(*store_, second, attempts, gate())), EngineError::CapturePriority);
  // The armed change is removed first and the state reset after it; otherwise later cases would
  // meet a running capture.
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(rows("generation_jobs") + rows("generation_attempts"), before);
}

TEST_F(StoredJobs, PlansGoOnlyToTheirOwnTarget) {
  const Job recording = recording_job(1, 3);
  const Job document = document_job(2);
  ASSERT_TRUE(insert_job(*store_, recording, {}, gate()));
  ASSERT_TRUE(insert_job(*store_, document, {}, gate()));
  const auto recording_id = core::domain::parse_uuid(recording_);
  auto plan = load_job_plan(*store_, recording.id, false, std::nullopt, recording_id);
  // Two layers are tested: that the call succeeded and that it found a plan. What it holds is the
  // "chunks" list itself, not the plan around it.
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->as_array().size(), 3u);
  // An unknown job is a success that holds none, so the result is opened once and the optional
  // inside is tested.
  EXPECT_FALSE(*load_job_plan(*store_, uuid_n(9), false, std::nullopt, recording_id));
  EXPECT_EQ(error_of(load_job_plan(*store_, recording.id, true, document_, std::nullopt)),
            EngineError::AuthenticationFailed);
  // Here the kind is right and the document is another one: both have to match before the plan is
  // handed out.
  EXPECT_EQ(error_of(load_job_plan(*store_, document.id, true, uuid_n(7), std::nullopt)),
            EngineError::AuthenticationFailed);
  EXPECT_TRUE(*load_job_plan(*store_, document.id, true, document_, std::nullopt));
}

TEST_F(StoredJobs, AStoredOutputIsFoundPastDamagedRevisions) {
  const Job job = document_job(1, 2);
  ASSERT_TRUE(insert_job(*store_, job, {}, gate()));
  EXPECT_FALSE(*has_stored_output(*store_, job, 2));

  document_generation::DocumentGeneration generation;
  generation.id = uuid_n(20);
  generation.document_id = document_;
  generation.job_id = job.id;
  generation.completed_chunks = 2;
  generation.total_chunks = 2;
  generation.draft.title = "T";
  ASSERT_TRUE(document_generation::write_generation(*store_, generation, gate()));
  generation.id = uuid_n(21);
  generation.job_id = uuid_n(30);
  ASSERT_TRUE(document_generation::write_generation(*store_, generation, gate()));
  // Damages the revision that belongs to another job. The search must pass over it and still reach
  // the intact revision that names this job.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_generations SET payload=x'00' WHERE id=?1"),
                           {core::domain::format_uuid(uuid_n(21))}));
  EXPECT_TRUE(*has_stored_output(*store_, job, 2));
  // The stored revision answered two parts, so it does not count as the output of a plan of three.
  EXPECT_FALSE(*has_stored_output(*store_, job, 3));

  // Recording jobs look at the generations of their note.
  const Job recording = recording_job(2, 1);
  // This job was never inserted: the answer comes from the note's generations, and there are none.
  EXPECT_FALSE(*has_stored_output(*store_, recording, 1));
  capture_priority::set(true);
  // The same call found the output above; with a capture running it must refuse instead of
  // answering.
  EXPECT_EQ(error_of(has_stored_output(*store_, job, 2)), EngineError::CapturePriority);
  capture_priority::set(false);
}

TEST_F(StoredJobs, DeletingTheNoteTakesItsJobsAndAttempts) {
  const Job job = recording_job(1);
  const Attempt attempt = attempt_n(job, 4, 0, true);
  ASSERT_TRUE(insert_job(*store_, job, std::span(&attempt, 1), gate()));
  ASSERT_TRUE(recordings::finish_recording(*store_, recording_));
  // Two references cascade in turn, note to job and job to attempt, and both are needed to empty
  // the two tables.
  auto deleted = recordings::delete_note(*store_, recording_);
  ASSERT_TRUE(deleted) << deleted.error().detail << " " << static_cast<int>(deleted.error().variant);
  EXPECT_EQ(rows("generation_jobs") + rows("generation_attempts"), "--\n--\n");
}

// ---- the attempt written last ---------------------------------------------------

// After an attempt is written, each change to its row below leaves
// `find_attempt` answering exactly what opening the row answers: the same
// attempt or the same error, with the kept text and with it dropped.
TEST_F(StoredJobs, AnAttemptWrittenLastIsFoundAsItsRowNowHoldsIt) {
  const Job job = document_job(1);
  const Attempt first = attempt_n(job, 4, 0, false);
  Attempt other = attempt_n(job, 5, 1, false);
  ASSERT_TRUE(insert_job(*store_, job, std::span(&other, 1), gate()));
  const std::string id = core::domain::format_uuid(first.id);
  const std::string job_id = core::domain::format_uuid(job.id);
  // Takes the row unchecked, so the attempt asked for must be stored.
  const auto payload = [&](const std::string& row) {
    return std::get<0>(*sql::query_row<sql::Bytes>(
        store_->db, sql::Sql("SELECT payload FROM document_generation_attempts WHERE id=?1"), {row}));
  };
  // Writes by SQL and not through update_attempt, so the kept text stays as it was and the row can
  // come to differ from it.
  const auto set_payload = [&](const sql::Bytes& bytes) {
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_generation_attempts SET payload=?1 WHERE id=?2"),
                             {bytes, id}));
  };
  // Seals any attempt under the key of the first one's row, so the bytes open there. The vault is
  // called directly, which leaves the kept text alone.
  const auto sealed_record = [&](const Attempt& attempt) {
    const std::string text = *core::json::write(attempt_to_value(attempt));
    return *vault::seal_payload(*store_->vault, attempt_record_key(Family::Document, job_id, id),
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  Attempt resealed = first;
  resealed.raw = "answer 4, sealed again elsewhere";
  Attempt longer = first;
  longer.raw = "answer 4 and more";

  struct Case {
    const char* name;
    std::function<void()> change;
    // When this is set the lookup must succeed with that answer, and the error field is not looked
    // at.
    std::optional<std::string> raw;  // else the error below
    EngineError::Variant error = EngineError::LocalOnly;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, "answer 4"},
      {"another record sealed under its key", [&] { set_payload(sealed_record(resealed)); },
       "answer 4, sealed again elsewhere"},
      {"the very bytes written back after another record",
       [&] {
         // The written bytes are copied before the row is overwritten. Once they are back, the row
         // again holds exactly what the kept text was sealed into, so either way of reading gives
         // "answer 4".
         const sql::Bytes written = payload(id);
         set_payload(sealed_record(resealed));
         set_payload(written);
       },
       "answer 4"},
      {"a rewrite rolled back",
       [&] {
         // update_attempt succeeds and its longer text becomes the kept one; the error returned
         // after it then rolls the row back. The kept text now belongs to bytes that no row holds,
         // and comparing the sealed bytes is what stops it from being used.
         EXPECT_FALSE(sql::in_transaction(store_->db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
           ZV_TRY(update_attempt(*store_, job, longer));
           return engine_failure(EngineError::Conflict);
         }));
       },
       "answer 4"},
      {"the bytes of another attempt's row", [&] { set_payload(payload(core::domain::format_uuid(other.id))); },
       std::nullopt, EngineError::AuthenticationFailed},
      {"damaged bytes",
       [&] {
         sql::Bytes bytes = payload(id);
         // Changes one bit of the last byte and keeps the length, so a comparison of sizes or of
         // the beginning would not notice it.
         bytes.back() ^= 1;
         set_payload(bytes);
       },
       std::nullopt, EngineError::AuthenticationFailed},
      {"the row removed",
       [&] {
         ASSERT_TRUE(
             sql::execute(store_->db, sql::Sql("DELETE FROM document_generation_attempts WHERE id=?1"), {id}));
       },
       std::nullopt, EngineError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly inserted row, which also makes this attempt the kept one
    // again. An earlier case may have removed the row, and deleting nothing is no error.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_generation_attempts WHERE id=?1"), {id}));
    ASSERT_TRUE(insert_attempt(*store_, job, first));
    c.change();
    // The kept round has to come first: after the drop, the text is not there for a second look.
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(kept ? "kept" : "opened");
      if (!kept && store_->kept_attempt) store_->kept_attempt->drop();
      auto found = find_attempt(*store_, first.id);
      if (c.raw) {
        ASSERT_TRUE(found) << found.error().detail;
        EXPECT_EQ(found->attempt.raw, *c.raw);
        EXPECT_EQ(found->family, Family::Document);
        EXPECT_EQ(found->job_id, job_id);
        EXPECT_EQ(found->owner_id, core::domain::format_uuid(document_));
      } else {
        EXPECT_EQ(error_of(found), c.error);
      }
    }
  }

  // The same bytes under another attempt id open under another key.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_generation_attempts WHERE id=?1"), {id}));
  ASSERT_TRUE(insert_attempt(*store_, job, first));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_generation_attempts SET id=?1 WHERE id=?2"),
                           {core::domain::format_uuid(uuid_n(6)), id}));
  // The sealed bytes still equal the kept ones here, so the ids have to be compared as well; by
  // bytes alone the text of attempt 4 would be offered for this row.
  EXPECT_EQ(error_of(find_attempt(*store_, uuid_n(6))), EngineError::AuthenticationFailed);
}

// A run of progress saves reads back, each time, what the save before it
// wrote, and a save that is refused leaves the stored answer as it was.
TEST_F(StoredJobs, ProgressSavesReadTheAnswerTheLastOneWrote) {
  const Job job = document_job(1);
  Attempt attempt = attempt_n(job, 4, 0, false);
  attempt.raw.clear();
  // The saves below do not touch the parent, so it has to survive four rewrites; the comparison of
  // whole attempts at the end covers it.
  attempt.parent = core::domain::format_uuid(document_);
  ASSERT_TRUE(insert_job(*store_, job, std::span(&attempt, 1), gate()));
  std::string raw;
  // The four pieces add up to {"summary":["A"]}. The reads find the empty text first, then {"sum,
  // and so on: each one sees what the save before it left.
  for (const char* piece : {"{\"sum", "mary\":", "[\"A\"", "]}"}) {
    auto found = find_attempt(*store_, attempt.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->attempt.raw, raw);
    raw += piece;
    // The attempt just read is changed and stored again, so a field lost in reading would be lost
    // in the row too.
    found->attempt.raw = raw;
    ASSERT_TRUE(update_attempt(*store_, job, found->attempt));
  }
  // With the kept text gone, the last read has to open the row, which shows that the answer was
  // stored and not just remembered.
  store_->kept_attempt->drop();
  auto found = find_attempt(*store_, attempt.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attempt, ([&] {
              Attempt expected = attempt;
              expected.raw = raw;
              return expected;
            }()));
}

// ---- the answers a reconciliation starts from -----------------------------------

TEST_F(StoredJobs, ReconciliationTakesTheFirstCompleteAnswerOfEveryPart) {
  Job job = recording_job(1, 3);
  job.prepared.set("task_requirements", core::json::parse(R"({"source_end":2})").value());
  // Attempt 9 is stored first but has order 2, and attempt 8 comes second with order 1, so taking
  // the first row of part 0 would choose the wrong answer.
  const Attempt attempts[] = {attempt_n(job, 9, 0, true, 2), attempt_n(job, 8, 0, true, 1), attempt_n(job, 7, 1, true),
                              attempt_n(job, 6, 2, true)};
  ASSERT_TRUE(insert_job(*store_, job, attempts, gate()));
  auto answers = reconciliation_answers(*store_, job);
  ASSERT_TRUE(answers) << answers.error().detail;
  EXPECT_EQ(answers->source_end, 2u);
  // There is one choice for each of the three parts although source_end is 2. The entries are
  // indexes into the attempts, not ids.
  ASSERT_EQ(answers->chosen.size(), 3u);
  EXPECT_EQ(answers->attempts[answers->chosen[0]].id, uuid_n(8));  // order 1 before order 2
}

TEST_F(StoredJobs, ReconciliationRefusesWhatItCannotServe) {
  // The last part has only an incomplete attempt, past the source end.
  Job job = recording_job(1, 2);
  job.prepared.set("task_requirements", core::json::parse(R"({"source_end":1})").value());
  const Attempt attempts[] = {attempt_n(job, 9, 0, true), attempt_n(job, 8, 1, false)};
  ASSERT_TRUE(insert_job(*store_, job, attempts, gate()));
  // Here an answer is missing, hence InvalidModelOutput; the jobs below are refused with
  // InvalidConfig.
  EXPECT_EQ(error_of(reconciliation_answers(*store_, job)), EngineError::InvalidModelOutput);

  Job past = recording_job(2, 1);
  // The source end of 5 lies beyond the plan's single part. That part has a complete answer, so a
  // missing answer cannot be the reason for the refusal.
  past.prepared.set("task_requirements", core::json::parse(R"({"source_end":5})").value());
  const Attempt answered = attempt_n(past, 7, 0, true);
  ASSERT_TRUE(insert_job(*store_, past, std::span(&answered, 1), gate()));
  EXPECT_EQ(error_of(reconciliation_answers(*store_, past)), EngineError::InvalidConfig);

  Job events = recording_job(3, 1);
  // Neither this job nor the notebook one below is inserted, so the refusal has to come from the
  // job in hand.
  events.prepared.set("events_text", true);
  EXPECT_EQ(error_of(reconciliation_answers(*store_, events)), EngineError::InvalidConfig);
  Job notebook = recording_job(4, 1);
  // The recording id is still set; the notebook id goes before it and makes this a notebook job.
  notebook.notebook_id = uuid_n(50);
  EXPECT_EQ(error_of(reconciliation_answers(*store_, notebook)), EngineError::InvalidConfig);
}

}  // namespace
}  // namespace zelvan::generation_jobs
