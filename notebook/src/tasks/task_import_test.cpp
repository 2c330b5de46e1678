/*
 * Puts the actions of generated notes into the import queues and turns queue entries into tasks,
 * then compares the stored rows with what should have come of them. A document's output is marked
 * into document_task_imports and a recording's notes go into task_imports; a process_next command
 * then takes one entry and answers whether it processed one and how many tasks it added. Saving a
 * generation comes first, then queueing it, then processing. Age matters as well: an automatic
 * entry adds nothing once its document has a newer output in force.
 */
#include "tasks/task_import.h"

#include <gtest/gtest.h>

#include "automations/ready_events.h"
#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "notes/notes_ops.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "tasks/task_store.h"
#include "tasks/testing/board_fixture.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::tasks::TaskRecord;
using core::tasks::TaskStatus;
using document_generation::DocumentGeneration;

// An action item as the notes model writes it; `extra` is spliced in as
// further members.
std::string action(std::string_view task, std::string_view owner = "null", std::string_view extra = "") {
  // The task is put between quotes here but the owner goes in as raw JSON, so a caller passes null
  // or a string with its quotes. The evidence member must keep this exact spelling, since
  // generate() searches for it to swap in a segment id.
  std::string out = R"({"task":")" + std::string(task) + R"(","owner":)" + std::string(owner) +
                    R"(,"due_date":null,"evidence":[])";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}
std::string draft(const std::vector<std::string>& actions) {
  std::string list;
  for (const auto& a : actions) list += (list.empty() ? "" : ",") + a;
  return R"({"title":"Notes","actions":[)" + list + "]}";
}
constexpr std::string_view kRequirement = R"("task_requirements_contract":"notes-task-requirements-v1")";

class TaskImportTest : public test_support::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    auto document = documents::create_document(*store_, "Planning", 1, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  void TearDown() override {
    // Capture priority is set through free functions and not through the store, so it is put back
    // here; otherwise a priority raised by one test could stop the imports of the next.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // A stored generation of the document; later ones are newer.
  DocumentGeneration output(const std::vector<std::string>& actions, std::optional<Uuid> document = std::nullopt) {
    DocumentGeneration made;
    made.id = *new_record_id();
    made.document_id = document.value_or(document_);
    made.job_id = made.id;
    made.created_at_unix_ms = ++clock_;
    made.draft = *note_record::read_draft_notes(*core::json::parse(draft(actions)));
    EXPECT_TRUE(document_generation::save_generation(*store_, made));
    return made;
  }
  // Queues the output at the user's request and imports it.
  Value import(const DocumentGeneration& generation) {
    // process_next takes a single entry, so the answer speaks of this generation only if the queue
    // was empty before; callers keep to that.
    EXPECT_TRUE(mark_document_import(*store_, generation, true));
    return ok(tasks(R"({"action":"process_next"})"));
  }
  std::vector<TaskRecord> board() { return list_tasks(*store_, std::nullopt)->tasks; }
  std::uint64_t pending() { return *ok(tasks(R"({"action":"list"})")).find("pending")->to_u64(); }
  // Both queues, oldest entry first.
  std::string queue() {
    std::string out = test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id||'|'||explicit FROM document_task_imports ORDER BY rowid"),
                     sql::Sql("SELECT id||'|'||recording_id FROM task_imports ORDER BY rowid")});
    for (std::size_t at; (at = out.find("--\n")) != std::string::npos;) out.erase(at, 3);
    return out;
  }

  Uuid document_{};
  std::int64_t clock_ = 1000;
};

TEST_F(TaskImportTest, PendingActionsReadAndWriteTheirFiveKeys) {
  // The text holds the five keys in written order, with nulls spelled out and an extra action
  // member "x". The round trip below must return these very bytes, so key order, nulls and unknown
  // action members all survive.
  const std::string text =
      R"({"recording_id":null,"generation_id":"00000000-0000-4000-8000-000000000001","transcript_revision_id":null,)"
      R"("created_at_unix_ms":-5,"actions":[{"task":"Call","owner":null,"due_date":null,"evidence":[],"x":1}]})";
  auto read = read_pending_actions(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->created_at_unix_ms, -5);
  EXPECT_EQ(pending_actions_to_text(*read), text);
  // A key it does not name reads as absent.
  EXPECT_TRUE(read_pending_actions(R"({"generation_id":"00000000-0000-4000-8000-000000000001",)"
                                   R"("created_at_unix_ms":1,"actions":[],"later":true})"));
  // Refused in turn: no actions key, a fractional time, the actions key given twice, and text
  // after the closing brace. A missing recording_id or transcript_revision_id is no error, as the
  // accepted text above shows.
  for (const std::string_view bad : {
           R"({"generation_id":"00000000-0000-4000-8000-000000000001","created_at_unix_ms":1})",
           R"({"generation_id":"00000000-0000-4000-8000-000000000001","created_at_unix_ms":1.5,"actions":[]})",
           R"({"generation_id":"00000000-0000-4000-8000-000000000001","created_at_unix_ms":1,"actions":[],)"
           R"("actions":[]})",
           R"({"generation_id":"00000000-0000-4000-8000-000000000001","created_at_unix_ms":1,"actions":[]} x)",
       }) {
    EXPECT_FALSE(read_pending_actions(bad)) << bad;
  }
}

TEST_F(TaskImportTest, MarksQueueOnlyOutputsWithActionsAndOnlyEverRaiseTheFlag) {
  const auto none = output({});
  EXPECT_TRUE(mark_document_import(*store_, none, true));
  EXPECT_EQ(queue(), "");

  const auto first = output({action("A")});
  const auto second = output({action("B")});
  // The flags go in as first 0 and second 1, then first is raised to 1 and second is marked with
  // false again. Both rows end at 1: a later automatic mark does not lower a user's request, and a
  // repeated mark neither adds a row nor moves the entry behind the other.
  ASSERT_TRUE(mark_document_import(*store_, first, false));
  ASSERT_TRUE(mark_document_import(*store_, second, true));
  ASSERT_TRUE(mark_document_import(*store_, first, true));
  ASSERT_TRUE(mark_document_import(*store_, second, false));
  EXPECT_EQ(queue(), format_uuid(first.id) + "|1\n" + format_uuid(second.id) + "|1\n");
  EXPECT_EQ(pending(), 2u);
}

TEST_F(TaskImportTest, ADocumentOutputBecomesTasksOnceWithDerivedIds) {
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":false})");
  // Four actions make two tasks. Case, the double space and the blanks around the owner are
  // ignored in comparison, so the first two are the same task; the action of blanks is dropped;
  // "Book room" is the second task.
  const auto generation = output({action("Draft  the Budget", R"(" Ann ")"), action("draft the budget", R"("ann")"),
                                  action("   "), action("Book room")});
  EXPECT_EQ(text_of(import(generation)), R"({"processed":true,"added":2})");
  EXPECT_EQ(pending(), 0u);
  auto made = board();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].title, "Draft  the Budget");
  EXPECT_EQ(made[0].position, 1024);
  EXPECT_EQ(made[1].position, 2048);
  EXPECT_EQ(made[0].status, TaskStatus::Todo);
  EXPECT_EQ(made[0].created_at_unix_ms, generation.created_at_unix_ms);
  ASSERT_TRUE(made[0].document_source);
  EXPECT_EQ(made[0].document_source->generation_id, generation.id);
  EXPECT_EQ(made[0].document_source->original_owner, " Ann ");
  // The id is derived from a JSON array of a label, the document id, the folded title and the
  // folded owner, here "draft the budget" and "ann". The same action thus gets the same id in a
  // later import, and a change to the label, the folding or the order of the parts would cut
  // existing tasks off from their actions.
  EXPECT_EQ(made[0].id, *core::domain::derive_content_id(*core::json::parse(
                            R"(["document-action-v1",")" + format_uuid(document_) + R"(","draft the budget","ann"])")));

  // The same text from a later output of the same document is the same task;
  // another document's is its own.
  EXPECT_EQ(text_of(import(output({action("Book room")}))), R"({"processed":true,"added":0})");
  auto other = documents::create_document(*store_, "Other", 1, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(text_of(import(output({action("Book room")}, other->id))), R"({"processed":true,"added":1})");
  made = board();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_NE(made[1].id, made[2].id);
}

TEST_F(TaskImportTest, MatchingKeepsWhatTheUserDid) {
  const auto first = output({action("Call supplier"), action("Send deck", R"("Bo")"), action("Plan offsite")});
  import(first);
  auto made = board();
  ASSERT_EQ(made.size(), 3u);
  // The user archives one task and makes one of their own with the same text
  // as a new action.
  TaskRecord archived = made[0];
  archived.archived = true;
  ASSERT_TRUE(save_tasks(*store_, std::span(&archived, 1), std::nullopt, *CaptureGate::begin(false)));
  ASSERT_TRUE(tasks(R"({"action":"create","title":"Order cake","document_id":")" + format_uuid(document_) +
                    R"(","now_ms":5})"));

  // "NULL" as an owner is no owner; Bo's task matches whatever the case.
  const auto second = output({action("call supplier", R"("NULL")"), action("SEND DECK", R"("bo")"),
                              action("Order cake")});
  // One is added, for "Order cake": the other two find their earlier tasks, the archived one
  // included, so an archived task is not made again.
  EXPECT_EQ(text_of(import(second)), R"({"processed":true,"added":1})");
  made = board();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [](const TaskRecord& t) { return t.archived; }));
  EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const TaskRecord& t) { return t.title == "Order cake"; }), 2);
}

TEST_F(TaskImportTest, ATaskRequirementAnswerRewordsOnlyWhatTheUserLeftAlone) {
  // Each occurrence value marks one action, items 0 and 1 of d1. The answer below repeats it and
  // gives the earlier wording as task_requirement_draft, which lets a reworded action find its
  // task although its new text would derive another id.
  const std::string o1 = R"("extraction_occurrence":["d1","actions",0])";
  const std::string o2 = R"("extraction_occurrence":["d1","actions",1])";
  import(output({action("Draft budget", "null", o1), action("Hire", "null", o2)}));
  auto made = board();
  ASSERT_EQ(made.size(), 2u);
  made[1].title = "Hire two engineers";  // edited by the user
  ASSERT_TRUE(save_tasks(*store_, std::span(&made[1], 1), std::nullopt, *CaptureGate::begin(false)));

  const auto answer = output({
      action("Draft the Q3 budget", "null", o1 + "," + std::string(kRequirement) + R"(,"task_requirement_draft":"Draft budget")"),
      action("Hire a designer", "null", o2 + "," + std::string(kRequirement) + R"(,"task_requirement_draft":"Hire")"),
  });
  EXPECT_EQ(text_of(import(answer)), R"({"processed":true,"added":0})");
  made = board();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].title, "Draft the Q3 budget");
  EXPECT_EQ(made[0].document_source->original_title, "Draft the Q3 budget");
  EXPECT_EQ(made[0].document_source->generation_id, answer.id);
  EXPECT_EQ(made[0].updated_at_unix_ms, answer.created_at_unix_ms);
  // The user's title stays while original_title still follows the answer, so the source shows the
  // latest generated wording beside the user's own.
  EXPECT_EQ(made[1].title, "Hire two engineers");
  EXPECT_EQ(made[1].document_source->original_title, "Hire a designer");
}

// A task whose source was reworded still holds the id derived from its first
// text: that text coming back must not replace the user's task.
TEST_F(TaskImportTest, AnOldTextNeverOverwritesTheTaskItFirstMade) {
  const std::string o1 = R"("extraction_occurrence":"O1")";
  import(output({action("Draft budget", "null", o1)}));
  import(output({action("Draft the Q3 budget", "null",
                        o1 + "," + std::string(kRequirement) + R"(,"task_requirement_draft":"Draft budget")")}));
  // The task now reads differently but keeps the id derived from "draft budget", the one that the
  // last import will arrive at again.
  TaskRecord task = board().at(0);
  ASSERT_EQ(task.title, "Draft the Q3 budget");
  task.status = TaskStatus::Done;
  task.title = "Q3 budget (mine)";
  task.position = 77;
  ASSERT_TRUE(save_tasks(*store_, std::span(&task, 1), std::nullopt, *CaptureGate::begin(false)));

  EXPECT_EQ(text_of(import(output({action("Draft budget", "null", R"("extraction_occurrence":"O2")")}))),
            R"({"processed":true,"added":0})");
  const auto after = board();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], task);
}

TEST_F(TaskImportTest, AnAutomaticEntryNoLongerInForceIsDropped) {
  const auto old_output = output({action("Old work")});
  ASSERT_TRUE(mark_document_import(*store_, old_output, false));
  // Saved but not marked: its mere presence as the newer output puts the queued one out of force.
  output({action("New work")});
  // Dropping an entry also counts as processed, with 0 added, so a caller that loops until
  // "processed" is false goes on to the next entry.
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":0})");
  EXPECT_EQ(queue(), "");
  EXPECT_TRUE(board().empty());

  // Pinning an output queues it on its own, the user's revisions not at all.
  ASSERT_TRUE(automations::queue_output_in_force(*store_, document_));
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":1})");
}

TEST_F(TaskImportTest, ImportOutputQueuesTheNamedOrTheOutputInForce) {
  const std::string doc = format_uuid(document_);
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"import_output","document_id":")" + doc + R"("})"))),
            R"({"queued":false})");
  // The named output is the older of the two, so the row below proves that the name decides and
  // not the age. The entry is also flagged 1, as a request of the user.
  const auto named = output({action("One")});
  output({action("Two")});
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"import_output","document_id":")" + doc + R"(","generation_id":")" +
                             format_uuid(named.id) + R"("})"))),
            R"({"queued":true})");
  EXPECT_EQ(queue(), format_uuid(named.id) + "|1\n");
  auto other = documents::create_document(*store_, "Other", 1, std::nullopt);
  EXPECT_EQ(error_of(tasks(R"({"action":"import_output","document_id":")" + format_uuid(other->id) +
                           R"(","generation_id":")" + format_uuid(named.id) + R"("})")),
            EngineError::NotFound);
}

TEST_F(TaskImportTest, FailuresWriteNothingAndLeaveTheEntry) {
  // A task of the document that does not open stops every import into it.
  const auto generation = output({action("A"), action("B")});
  import(output({action("Seed")}));
  // Replaces the payload of the seed task, the sole row of the table, with a byte that does not
  // open. The import has to read the document's tasks to match against them, so it fails and the
  // rows stay as they were.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET payload=x'00'")));
  ASSERT_TRUE(mark_document_import(*store_, generation, true));
  const std::string before = rows() + queue();
  EXPECT_EQ(error_of(tasks(R"({"action":"process_next"})")), EngineError::AuthenticationFailed);
  EXPECT_EQ(rows() + queue(), before);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM tasks")));

  // Capture priority at any gate check of the import, and an action too long
  // to store, leave the queue as it was.
  for (std::uint64_t check = 1; check <= 4; ++check) {
    // Priority is raised at the first, second, third and fourth gate check in turn. All four
    // passes use the one queued entry, so a pass that removed it would make the next one fail.
    capture_priority::testing::flip_at_check(check, true);
    const auto result = tasks(R"({"action":"process_next"})");
    capture_priority::testing::clear();
    capture_priority::set(false);
    ASSERT_FALSE(result) << check;
    EXPECT_EQ(result.error().variant, EngineError::CapturePriority);
    EXPECT_EQ(queue(), format_uuid(generation.id) + "|1\n");
    EXPECT_TRUE(board().empty());
  }
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_task_imports")));
  // The first action is fit to store and the second is one byte over the title limit. The empty
  // board below shows that an output is imported whole or not at all.
  const auto too_long = output({action("Fine"), action(std::string(core::tasks::kMaxTitleBytes + 1, 'x'))});
  ASSERT_TRUE(mark_document_import(*store_, too_long, true));
  EXPECT_EQ(error_of(tasks(R"({"action":"process_next"})")), EngineError::InvalidConfig);
  EXPECT_EQ(queue(), format_uuid(too_long.id) + "|1\n");
  EXPECT_TRUE(board().empty());

  // An entry whose id is not a UUID stays at the head.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_task_imports")));
  // This row names no stored output, so it goes in with foreign keys off. The bad id is reported
  // and not skipped, which means it holds up the entries behind it until it is removed.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO document_task_imports VALUES('nope',1)")));
  EXPECT_EQ(error_of(tasks(R"({"action":"process_next"})")), EngineError::InvalidIdentifier);
  EXPECT_EQ(queue(), "nope|1\n");
}

// ---- Notes of a recording ------------------------------------------------------

class NoteImportTest : public TaskImportTest {
 protected:
  // A settled recording with a two-segment transcript; its id.
  std::string recording() {
    // A new note has an open capture journal, which pauses imports; the note is therefore given
    // the Ready state and a committed segment and saved before a test queues anything.
    auto note = capture_sources::create_note(*store_, "Sync", 1000, std::nullopt);
    EXPECT_TRUE(note);
    note->capture.state = note_record::ManifestState::Ready;
    note_record::SegmentCommit audio;
    audio.duration_ns = 10'000'000'000;
    note->capture.committed_segments.push_back(audio);
    EXPECT_TRUE(recordings::save_note(*store_, *note, false, false));
    const std::string id = format_uuid(note->capture.recording_id);
    EXPECT_TRUE(notes::set_transcript(*store_, id, notes::TranscriptInput{{{0, 1000, "a"}, {1000, 2000, "b"}}, "asr", 5, false, std::nullopt}));
    return id;
  }
  note_record::NotebookNote note(const std::string& id) { return *recordings::get_note(*store_, id); }
  // Saves generated notes whose actions cite the first segment.
  JsonResult generate(const std::string& id, std::vector<std::string> actions) {
    const auto stored = note(id);
    const std::string cited = R"("evidence":[")" + format_uuid(stored.transcripts.back().segments[0].id) + R"("])";
    // 13 is the length of "evidence":[] with its quotes. An action without that text would make
    // find return npos and replace throw std::out_of_range.
    for (std::string& a : actions) a.replace(a.find(R"("evidence":[])"), 13, cited);
    return notes::save_generated(*store_, id, format_uuid(stored.transcripts.back().revision.id), {draft(actions)}, "m",
                                 ++clock_);
  }
};

TEST_F(NoteImportTest, GeneratedNotesQueueTheirActionsAndProcessNextImportsThem) {
  const std::string id = recording();
  ASSERT_TRUE(generate(id, {}));
  EXPECT_EQ(pending(), 0u);
  ASSERT_TRUE(generate(id, {action("Call Ann"), action("Book room")}));
  const auto generation = note(id).generations.back();
  EXPECT_EQ(queue(), format_uuid(generation.id) + "|" + id + "\n");

  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":2})");
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":false})");
  const auto made = board();
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[0].source);
  EXPECT_EQ(format_uuid(made[0].source->recording_id), id);
  EXPECT_EQ(made[0].source->generation_id, generation.id);
  EXPECT_EQ(made[0].source->transcript_revision_id, generation.transcript_revision_id);
  EXPECT_EQ(made[0].source->original_title, "Call Ann");
  EXPECT_EQ(made[0].document_id, documents::document_for_recording(*store_, id).value());

  // Queuing the same output again imports nothing new.
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"import_actions","document_id":")" +
                             format_uuid(*made[0].document_id) + R"("})"))),
            R"({"queued":true})");
  // The entry is queued again although its tasks exist; the repeat is caught on import, where both
  // actions match and 0 are added.
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":0})");
  EXPECT_EQ(board().size(), 2u);
}

TEST_F(NoteImportTest, AStaleRowIsDroppedAndAForeignOneRefused) {
  const std::string id = recording();
  ASSERT_TRUE(generate(id, {action("First")}));
  ASSERT_TRUE(generate(id, {action("Second")}));
  EXPECT_EQ(pending(), 2u);
  // The oldest entry comes first: "First" was replaced by newer notes, so its entry is dropped
  // with 0 added and "Second" follows in the next call.
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":0})");
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":true,"added":1})");
  EXPECT_EQ(board().at(0).title, "Second");

  // A row moved under another recording does not open, and stays.
  ASSERT_TRUE(generate(id, {action("Third")}));
  const std::string other = recording();
  // The row for "Third" is the last one left and now names the wrong recording. Its content is
  // bound to the recording it was queued for, so the change is found when it is opened.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE task_imports SET recording_id=?1"), {other}));
  const std::string before = queue();
  EXPECT_EQ(error_of(tasks(R"({"action":"process_next"})")), EngineError::AuthenticationFailed);
  EXPECT_EQ(queue(), before);
  ASSERT_TRUE(recordings::delete_note(*store_, other));
  EXPECT_EQ(queue(), "");
}

TEST_F(NoteImportTest, NothingMovesWhileARecordingIsCaptured) {
  const std::string id = recording();
  ASSERT_TRUE(generate(id, {action("Call Ann")}));
  ASSERT_TRUE(capture_sources::create_note(*store_, "Live", 2000, std::nullopt));  // its journal is open
  const std::string before = queue();
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"process_next"})"))), R"({"processed":false,"paused":true})");
  // The document has nothing to do with the live recording, yet the request is paused too: one
  // open journal holds back the whole notebook.
  EXPECT_EQ(text_of(ok(tasks(R"({"action":"import_actions","document_id":")" + format_uuid(document_) + R"("})"))),
            R"({"queued":false,"paused":true})");
  EXPECT_EQ(queue(), before);
}

}  // namespace
}  // namespace zelvan::tasks
