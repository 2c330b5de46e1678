/*
 * Runs the overview store against the fixture's real tables: which documents are listed and in
 * what order, how versions sort, which one is in force, and what a save or a choice refuses.
 * Several tests change rows directly with SQL, moving or copying sealed payloads, to show that
 * they open only under the ids they were sealed for. The last test ties stored versions to the
 * question whether a generation job is done.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "generation_store/job_store.h"
#include "notebook_overview/testing/overview_fixture.h"
#include "platform/free_space.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Value;

class OverviewStore : public test_support::OverviewTest {};

TEST_F(OverviewStore, OnlyLiveDocumentsOfTheFolderAreListed) {
  const Uuid book = notebook("Book");
  const Uuid other = notebook("Other");
  const auto kept = document("Kept", book);
  const auto pinned = document("Pinned", book);
  const auto archived = document("Archived", book);
  const auto trashed = document("Trashed", book);
  document("Other", other);
  document("Loose", std::nullopt);
  const auto organize = [&](const documents::Document& d, const char* patch) {
    return run(R"({"op":"documents","command":{"op":"organize","id":")" + id_text(d.id) + R"(","patch":)" + patch +
               R"(,"now_ms":50}})");
  };
  ok(organize(pinned, R"({"pinned":{"before":false,"value":true}})"));
  ok(organize(archived, R"({"archived":{"before":false,"value":true}})"));
  ok(organize(trashed, R"({"trashed":{"before":false,"value":true}})"));

  auto listed = list_folder_documents(*store_, book);
  ASSERT_TRUE(listed);
  std::vector<std::string> titles;
  for (const auto& d : *listed) titles.push_back(d.title);
  // The listing comes in the order of random-looking ids, so the titles are sorted before they are
  // compared.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Kept", "Pinned"}));

  Uuid missing = book;
  // One flipped bit gives an id that is well formed but has no folder.
  missing[15] ^= 1;
  EXPECT_EQ(list_folder_documents(*store_, missing).error().variant, EngineError::NotFound);
  // One unreadable document fails the listing rather than hiding a note.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE documents SET payload=(SELECT payload FROM documents WHERE id=?2) WHERE id=?1"),
                           {id_text(kept.id), id_text(pinned.id)}));
  // The row of "Kept" now holds the payload of "Pinned", which does not open under the other id.
  EXPECT_EQ(list_folder_documents(*store_, book).error().variant, EngineError::AuthenticationFailed);
}

// Whatever order the table keeps its rows in, a notebook's documents come
// in the order of their ids.
TEST_F(OverviewStore, TheFoldersDocumentsComeInTheOrderOfTheirIds) {
  const Uuid book = notebook("Book");
  std::vector<Uuid> made;
  for (const char* title : {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"}) {
    made.push_back(document(title, book).id);
  }
  // The expected ids are sorted too, since documents need not get ascending ids in the order they
  // are made.
  std::sort(made.begin(), made.end());
  auto listed = list_folder_documents(*store_, book);
  ASSERT_TRUE(listed);
  std::vector<Uuid> ids;
  for (const auto& d : *listed) ids.push_back(d.id);
  EXPECT_EQ(ids, made);
}

TEST_F(OverviewStore, VersionsSortByTimeThenNumberThenIdBytes) {
  const Uuid book = notebook("Book");
  version(book, 0x20, 1, "model", R"({"title":"Book"})", {}, 0);
  version(book, 0x10, 1, "model", R"({"title":"Book"})", {}, 0);
  version(book, 0x01, 2, "model", R"({"title":"Book"})", {}, 0);
  version(book, 0x02, 9, "user", R"({"title":"Book"})", {}, -1);
  version(book, 0x03, 3, "user", R"({"title":"Book"})", {}, 7);
  auto versions = list_outputs(*store_, book);
  ASSERT_TRUE(versions);
  std::vector<int> order;
  for (const Overview& v : *versions) order.push_back(v.id[15]);
  // Byte 15 tells the versions apart. Time -1 puts 0x02 first despite its number 9; at time 0,
  // number 1 goes before 2, and 0x10 before 0x20 by id; time 7 puts 0x03 last.
  EXPECT_EQ(order, (std::vector<int>{0x02, 0x10, 0x20, 0x01, 0x03}));
  // The newest is a user's version, so the one before it is in force.
  auto in_force = selected_output(*store_, book);
  ASSERT_TRUE(in_force && *in_force);
  EXPECT_EQ((*in_force)->id[15], 0x01);
}

TEST_F(OverviewStore, SavingRefusesDuplicatesOversizeAndLowSpaceAndKeepsWhatIsStored) {
  const Uuid book = notebook("Book");
  const Overview first = version(book, 1, 1, "model", R"({"title":"Book"})");
  // A snapshot of the stored rows, compared again after the three refused saves to show that none
  // of them left a trace.
  const std::string before = rows();
  Overview again = first;
  // Same id with other content: the id alone makes the save fail.
  again.model_id = "other";
  EXPECT_EQ(save_output(*store_, again).error().variant, EngineError::Database);

  Overview big = first;
  big.id[15] = 2;
  // The model id alone is as long as the limit, so the JSON around it takes the text past it.
  big.model_id = std::string(store_->config.max_object_bytes, 'x');
  EXPECT_EQ(save_output(*store_, big).error().variant, EngineError::ObjectTooLarge);

  Overview later = first;
  later.id[15] = 3;
  // One byte under the minimum is refused. The probe holds `free` by reference, so the increment
  // below raises it to exactly the minimum, which is enough.
  std::uint64_t free = store_->config.minimum_free_storage_bytes - 1;
  {
    const core::platform::testing::ScopedFreeSpace probe(
        [&](const std::filesystem::path&) { return std::optional<std::uint64_t>(free); });
    EXPECT_EQ(save_output(*store_, later).error().variant, EngineError::StoragePressure);
    EXPECT_EQ(rows(), before);
    ++free;
    EXPECT_TRUE(save_output(*store_, later));
  }
  EXPECT_EQ(*write_overview_record(*load_output(*store_, later.id)), *write_overview_record(later));
}

TEST_F(OverviewStore, ChoicesAndVersionsOfAnotherNotebookDoNotOpen) {
  const Uuid book = notebook("Book");
  const Uuid other = notebook("Other");
  const Overview mine = version(book, 1, 1, "model", R"({"title":"Book"})");
  const Overview theirs = version(other, 2, 1, "model", R"({"title":"Other"})");
  // This version is stored and opens, so it is refused only for belonging to the other notebook.
  EXPECT_EQ(save_output_choice(*store_, book, theirs.id).error().variant, EngineError::AuthenticationFailed);
  Uuid gone = mine.id;
  // Changes byte 14 and not 15, the byte in which the fixture's version ids differ, so the result
  // matches neither stored version.
  gone[14] ^= 1;
  EXPECT_EQ(save_output_choice(*store_, book, gone).error().variant, EngineError::NotFound);

  // A choice row copied to another notebook does not open there; a version
  // row moved to another notebook neither.
  ASSERT_TRUE(save_output_choice(*store_, other, theirs.id));
  (void)sql::execute(store_->db, sql::Sql("INSERT INTO notebook_output_choices SELECT ?1,payload FROM notebook_output_choices "
                                    "WHERE notebook_id=?2"),
               {id_text(book), id_text(other)});
  // The copied payload was sealed under a key naming the other notebook, while the load builds its
  // key from `book`.
  EXPECT_EQ(load_output_choice(*store_, book).error().variant, EngineError::AuthenticationFailed);
  (void)sql::execute(store_->db, sql::Sql("UPDATE notebook_outputs SET notebook_id=?1 WHERE id=?2"),
               {id_text(book), id_text(theirs.id)});
  // Here the key is built from the notebook column just changed, so it no longer matches the one
  // used for sealing.
  EXPECT_EQ(load_output(*store_, theirs.id).error().variant, EngineError::AuthenticationFailed);

  // A null choice is the automatic one; a job's model version is found.
  const Uuid third = notebook("Third");
  const Overview model = version(third, 3, 1, "model", R"({"title":"Third"})");
  ASSERT_TRUE(save_output_choice(*store_, third, std::nullopt));
  EXPECT_EQ(*load_output_choice(*store_, third), std::nullopt);
  EXPECT_EQ((*selected_output(*store_, third))->id, model.id);
  EXPECT_TRUE(*has_model_output_for_job(*store_, third, model.job_id));
  // The notebook's id stands in as a job id that the stored version does not carry.
  EXPECT_FALSE(*has_model_output_for_job(*store_, third, book));
}

}  // namespace
}  // namespace zelvan::notebook_overview

namespace zelvan::notebook_overview {
namespace {

TEST_F(OverviewStore, ANotebookJobIsDoneOnceItsModelVersionIsStored) {
  const Uuid book = notebook("Book");
  // An edited version has a job id of its own, so a match on the job alone would wrongly count the
  // job as done; the first expectation covers this.
  const Overview edited = version(book, 1, 1, "user", R"({"title":"Book"})");
  generation_jobs::Job job;
  job.notebook_id = book;
  job.id = edited.job_id;
  EXPECT_FALSE(*generation_jobs::has_stored_output(*store_, job, 1));
  // Now the job id comes from a version of origin "model", which is what makes the answer true.
  job.id = version(book, 2, 2, "model", R"({"title":"Book"})").job_id;
  EXPECT_TRUE(*generation_jobs::has_stored_output(*store_, job, 1));
}

}  // namespace
}  // namespace zelvan::notebook_overview
