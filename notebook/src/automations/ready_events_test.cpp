/*
 * Checks which ready events reach the journal, for recordings and for document outputs, against a
 * real notebook store in a temporary folder. Each test drives the store through its ordinary save
 * calls or the queue functions, then compares the whole journal, in sequence order, with the
 * expected ids. An id is the trigger name, a colon and the id of the transcript revision or
 * generation, so the comparison shows order and duplicates as well as presence. The last test
 * covers the journal's schema when a notebook is opened again.
 */
#include "automations/ready_events.h"

#include <gtest/gtest.h>

#include "document_generation/document_generation.h"
#include "document_generation/output_choice.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "notes/notes_ops.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;

// Starts each test with one ready recording of 60 seconds, saved without asking for events, so the
// journal is empty at the start.
class ReadyEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_NE(store_, nullptr);
    auto note = capture_sources::create_note(*store_, "Team sync", 1000, std::nullopt);
    ASSERT_TRUE(note);
    note->capture.state = note_record::ManifestState::Ready;
    note_record::SegmentCommit audio;
    audio.duration_ns = 60'000'000'000;
    note->capture.committed_segments.push_back(audio);
    ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
    id_ = format_uuid(note->capture.recording_id);
  }
  std::string journal() {
    // The dump ends its result with a "--" line, so an empty journal reads as "--\n" rather than
    // as an empty string.
    return test_support::dump_rows(store_->db, {sql::Sql("SELECT id FROM automation_events ORDER BY seq")});
  }
  void transcript(const std::string& text) {
    // Each call stores one segment from 0 to 1000 as a new transcript revision and, as the first
    // test shows, records its event when the recording belongs to a document.
    ASSERT_TRUE(notes::set_transcript(*store_, id_, notes::TranscriptInput{{{0, 1000, text}}, "asr", 5, false, {}}));
  }
  note_record::NotebookNote note() { return *recordings::get_note(*store_, id_); }
  // A stored output of `document`, complete unless its chunk counts say otherwise.
  document_generation::DocumentGeneration output(const Uuid& document, bool actions, std::uint64_t completed = 1,
                                                 std::uint64_t total = 1, bool user = false) {
    document_generation::DocumentGeneration made;
    made.id = *documents::new_uuid();
    made.document_id = document;
    made.job_id = made.id;
    // The clock moves on with each call, so a later output is newer than the ones before it and no
    // two share a creation time.
    made.created_at_unix_ms = ++clock_;
    made.completed_chunks = completed;
    made.total_chunks = total;
    made.draft = *note_record::read_draft_notes(*core::json::parse(
        actions ? R"({"title":"N","actions":[{"task":"Call","owner":null,"due_date":null,"evidence":[]}]})"
                : R"({"title":"N"})"));
    if (user) made.extra["origin"] = core::json::Value("user");
    // EXPECT is used because ASSERT macros return without a value and so don't compile in a
    // function that returns one.
    EXPECT_TRUE(document_generation::save_generation(*store_, made));
    return made;
  }

  test_support::TempFolder folder_{"ready-events"};
  // Declared after the folder, so it is destroyed first and the notebook is closed before its
  // directory goes away.
  std::unique_ptr<NotebookStore> store_;
  std::string id_;
  std::int64_t clock_ = 100;
};

TEST_F(ReadyEvents, ARecordingRaisesItsTranscriptSummaryAndActionItemsOnce) {
  const auto link = sql::query_row<std::string>(
      store_->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"), {id_});
  ASSERT_TRUE(link);
  const std::string document = std::get<0>(*link);
  // Unlinks the recording from its document for a while, keeping the document id so that the link
  // can be put back below.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_recordings WHERE recording_id=?1"), {id_}));
  transcript("Hello");
  EXPECT_EQ(journal(), "--\n") << "a recording in no document raises nothing";
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_recordings VALUES(?1,?2)"), {id_, document}));
  // Only this second revision appears in the journal. Linking the recording again does not bring
  // back an event for the first one.
  transcript("Hello again");
  const std::string revision = format_uuid(note().transcripts.back().revision.id);
  EXPECT_EQ(journal(), "transcript_ready:" + revision + "\n--\n");

  // Both action items cite this stored segment as evidence. Two items still give a single action
  // items event, since the event stands for the generation and not for an item.
  const std::string segment = format_uuid(note().transcripts.back().segments[0].id);
  const std::string cited = R"({"task":"T","owner":null,"due_date":null,"evidence":[")" + segment + R"("]})";
  ASSERT_TRUE(notes::save_generated(*store_, id_, revision,
                                    {R"({"title":"S","actions":[)" + cited + "," +
                                     R"({"task":"U","owner":null,"due_date":null,"evidence":[")" + segment + R"("]}]})"},
                                    "m", 9));
  const std::string generation = format_uuid(note().generations.back().id);
  EXPECT_EQ(journal(), "transcript_ready:" + revision + "\nsummary_ready:" + generation +
                           "\naction_items_ready:" + generation + "\n--\n");
  // The same content saved again adds nothing.
  auto again = note();
  // The last argument asks for events, and the next call queues them directly. Both routes meet
  // ids that are already in the journal and must leave it as it was.
  ASSERT_TRUE(recordings::save_note(*store_, again, false, true));
  ASSERT_TRUE(queue_note_events(*store_, again.capture.recording_id));
  EXPECT_EQ(journal(), "transcript_ready:" + revision + "\nsummary_ready:" + generation +
                           "\naction_items_ready:" + generation + "\n--\n");

  // An unfinished newest generation raises nothing of its own.
  auto partial = note();
  partial.generations.back().id = *documents::new_uuid();
  partial.generations.back().completed_chunks = 1;
  partial.generations.back().total_chunks = 2;
  ASSERT_TRUE(recording_events(*store_, partial));
  // With 1 of 2 chunks in, only the transcript event remains. The changed copy is never saved, so
  // the stored generation stays complete.
  EXPECT_EQ(recording_events(*store_, partial)->size(), 1u);

  // A note still being processed fails a save that asks for events.
  auto busy = note();
  busy.processing = note_record::ProcessingState::Transcribing;
  EXPECT_EQ(recordings::save_note(*store_, busy, false, true).error(), EngineError::Conflict);
  // A note id that matches nothing counts as success, unlike the busy note above.
  EXPECT_TRUE(queue_note_events(*store_, *documents::new_uuid()));
}

TEST_F(ReadyEvents, ADocumentOutputRaisesEventsOnlyWhenCompleteAndInForce) {
  const Uuid document = documents::create_document(*store_, "Doc", 1, std::nullopt)->id;
  // With 3 of 5 chunks complete, this is the only output the document has, and it still raises
  // nothing.
  const auto partial = output(document, true, 3, 5);
  ASSERT_TRUE(queue_document_output_event(*store_, partial.id));
  EXPECT_EQ(journal(), "--\n");

  const auto complete = output(document, true);
  // Goes through the document rather than a generation id, and so has to pick the complete output
  // by itself.
  ASSERT_TRUE(queue_output_in_force(*store_, document));
  const std::string id = format_uuid(complete.id);
  EXPECT_EQ(journal(), "summary_ready:" + id + "\naction_items_ready:" + id + "\n--\n");

  // Without a pin the user's revision is not in force; pinned, it is.
  const auto mine = output(document, false, 1, 1, /*user=*/true);
  ASSERT_TRUE(queue_document_output_event(*store_, mine.id));
  EXPECT_EQ(journal(), "summary_ready:" + id + "\naction_items_ready:" + id + "\n--\n");
  ASSERT_TRUE(output_edits::save_output_choice(*store_, document, mine.id));
  ASSERT_TRUE(queue_document_output_event(*store_, complete.id));
  // Only a summary event follows, because this output has no action items. The call before it adds
  // nothing for the output that the pin replaced.
  ASSERT_TRUE(queue_document_output_event(*store_, mine.id));
  EXPECT_EQ(journal(), "summary_ready:" + id + "\naction_items_ready:" + id + "\nsummary_ready:" +
                           format_uuid(mine.id) + "\n--\n");
}

TEST_F(ReadyEvents, AnOlderJournalGetsItsRetiredColumnAtOpen) {
  // SQLite refuses to drop a column that an index still uses, so the index goes first.
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("DROP INDEX automation_event_retirement; "
                                                      "ALTER TABLE automation_events DROP COLUMN retired;")));
  // Closes the notebook before it is opened again. With the assignment alone, the new store would
  // open while the old one still held the database.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  ASSERT_NE(store_, nullptr);
  const auto index = sql::query_row<std::int64_t>(
      store_->db,
      sql::Sql("SELECT count(*) FROM pragma_index_list('automation_events') WHERE name='automation_event_retirement'"),
      {});
  ASSERT_TRUE(index);
  EXPECT_EQ(std::get<0>(*index), 1);
  // The query fails if the column is absent, so its success is enough and no rows are needed.
  EXPECT_TRUE(sql::query_texts(store_->db, sql::Sql("SELECT retired FROM automation_events")));
}

}  // namespace
}  // namespace zelvan::automations
