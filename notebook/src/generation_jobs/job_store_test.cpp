/*
 * Pins the table layout and the record keys that the generation job store relies on. The
 * GenerationTables tests open a notebook in a temporary folder and read SQLite's own catalogue
 * through texts(), comparing the result with exact lists or an earlier snapshot. GenerationKeys
 * needs no store: it fills in the owner fields of one job step by step and checks which family and
 * key text follow.
 */
#include "generation_jobs/job_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::generation_jobs {
namespace {

using test_support::open_notebook;
using test_support::TempFolder;

// A failed query is recorded as a test failure and yields an empty list, so the caller can go on
// without touching a missing result.
std::vector<std::string> texts(NotebookStore& store, const std::string& query) {
  auto rows = sql::query_texts(store.db, sql::Sql::assembled(query));
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// A ready SQL list to be placed after IN. It holds the 12 names the first test counts, so a table
// added here changes that count, and its indexes and references join the lists checked there.
constexpr const char* kOurs =
    "('generation_jobs','generation_attempts','document_generation_jobs','document_generation_attempts',"
    "'document_generations','document_output_choices','notebook_outputs','notebook_output_choices',"
    "'notebook_generation_jobs','notebook_generation_attempts','notebook_overview_inputs',"
    "'notebook_overview_settings')";

// The index query skips rows with null sql, which are the indexes SQLite makes by itself for key
// and unique constraints. Column entries read name:type:notnull:pk, so "enabled:INTEGER:1:0" is a
// NOT NULL column outside the primary key, and "notebook_id:TEXT:0:1" is the first key column
// without a NOT NULL of its own.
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
  // Each entry reads table.column>target action. The cascades run from notes to recording jobs to
  // their attempts; with NO ACTION and foreign keys enforced, a document or folder cannot go while
  // rows still refer to it. The two overview tables are in the name list but give no entry, as
  // they declare no reference.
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
  // Automatic indexes have null sql, and joining null to text gives null in SQLite, so ifnull
  // keeps their type and name in the snapshot.
  constexpr const char* kSchema = "SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name";
  std::vector<std::string> first;
  {
    // The inner scope destroys this store before the folder is opened again, so the second open
    // works from what the first left on disk.
    auto store = open_notebook(folder.path());
    ASSERT_TRUE(store);
    first = texts(*store, kSchema);
    // Creating the tables must be repeatable on an open database too, not only across opens.
    ASSERT_TRUE(ensure_tables(store->db));
    EXPECT_EQ(texts(*store, kSchema), first);
  }
  auto store = open_notebook(folder.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(texts(*store, kSchema), first);
}

// The owner fields pile up on one job without being cleared, which shows the precedence: a
// document id outranks a recording id, and a notebook id outranks both.
TEST(GenerationKeys, CarryTheFamilyPrefixAndTheOwner) {
  Job job;
  job.recording_id = "rec-1";
  EXPECT_EQ(family_of(job), Family::Recording);
  EXPECT_EQ(job_record_key(family_of(job), "j", job_owner_id(job)), "generation-job:j:rec-1");
  // The id is given in upper case without hyphens, while the key carries it in lower case with
  // hyphens, so keys do not depend on how an id was typed.
  job.document_id = *core::domain::parse_uuid("0F8FAD5BD9CB469FA16570867728950E");
  EXPECT_EQ(family_of(job), Family::Document);
  EXPECT_EQ(job_record_key(family_of(job), "j", job_owner_id(job)),
            "document-generation-job:j:0f8fad5b-d9cb-469f-a165-70867728950e");
  job.notebook_id = Uuid{};
  EXPECT_EQ(family_of(job), Family::Notebook);
  EXPECT_EQ(attempt_record_key(family_of(job), "j", "a"), "notebook-generation-attempt:j:a");
  // Recording keys have no family word in front, and attempt keys name the job and the attempt but
  // not the owner.
  EXPECT_EQ(attempt_record_key(Family::Recording, "j", "a"), "generation-attempt:j:a");
}

}  // namespace
}  // namespace zelvan::generation_jobs
