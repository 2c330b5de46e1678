// The passages a task came from: the task's source resolved as a topic of
// its document's map would be, with the chunk digests of the generated item
// it was imported from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio_tracks/testing/recording_fixture.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "generation/note_content.h"
#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "tasks/task_store.h"

namespace zelvan::test_support {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using core::json::Value;
using core::tasks::TaskRecord;

// Fixed ids let the tests write out expected answers in full and tie the transcript, the notes and
// the task source to each other.
constexpr std::string_view kRevision = "6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kSegment = "6a1f2b3c-4d5e-4f60-8a7b-000000000001";
constexpr std::string_view kGeneration = "6a1f2b3c-4d5e-4f60-8a7b-0000000000ff";
constexpr std::string_view kOutput = "6a1f2b3c-4d5e-4f60-8a7b-0000000000ee";

// SetUp leaves two values the tests build on: recording_, whose note has a transcript and a
// generation, and document_, the document that recording was filed in. add puts its tasks into
// that document.
class TaskSources : public RecordingFixture {
 protected:
  // A recording with one transcript passage and notes citing it, filed in a
  // document of its own.
  void SetUp() override {
    RecordingFixture::SetUp();
    recording_ = add_recording({{0, pcm_pattern(32000, 1)}});
    auto note = recordings::load_note(*store_, recording_).value();
    note_record::TranscriptBundle bundle;
    bundle.revision.id = *parse_uuid(kRevision);
    // Taken from the loaded note, so the transcript belongs to the recording just added.
    bundle.revision.recording_id = note.capture.recording_id;
    note_record::TranscriptSegment segment;
    segment.id = *parse_uuid(kSegment);
    segment.transcript_revision_id = bundle.revision.id;
    segment.start_ms = 0;
    segment.end_ms = 400;
    segment.text = "Ana sends it.";
    bundle.segments.push_back(segment);
    note.transcripts.push_back(bundle);
    note_record::Generation generation;
    generation.id = *parse_uuid(kGeneration);
    generation.transcript_revision_id = bundle.revision.id;
    generation.draft.title = "Sync";
    // The action cites the segment by its id text, the same id that an imported task's source
    // carries.
    generation.draft.actions = {{"Ana sends it", std::nullopt, std::nullopt, {std::string(kSegment)}, {}}};
    note.generations.push_back(generation);
    // The payload is sealed under "note:" plus the recording id. That text is bound to the sealed
    // bytes, so it has to match what the reader of this row uses, or the note will not open.
    auto sealed = vault::seal_payload(*store_->vault, "note:" + recording_, bytes_view(*note_record::encode_note(note)));
    // Replaces the payload in place, since add_recording made a note without this transcript and
    // generation.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {recording_, *sealed}));
    reopen();  // files the recording in a document of its own
    // Has to come after reopen, which creates the link row this reads.
    auto row = sql::query_row<std::string>(
        store_->db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"), {recording_});
    ASSERT_TRUE(row);
    document_ = *parse_uuid(std::get<0>(*row));
  }

  std::string add(TaskRecord task) {
    task.id = *tasks::new_record_id();
    task.document_id = document_;
    // The same position for each task does no harm here, as the tests look tasks up by id and not
    // by order.
    task.position = 1024;
    EXPECT_TRUE(tasks::save_tasks(*store_, std::span(&task, 1), std::nullopt, *CaptureGate::begin(false)));
    return format_uuid(task.id);
  }
  // Goes through the command decoder and dispatcher, and hands back the result unopened so that
  // tests can also check the error.
  JsonResult sources(const std::string& id) {
    auto command = decode_command(R"({"op":"tasks","command":{"action":"sources","id":")" + id + R"("}})");
    EXPECT_TRUE(command);
    return dispatch_command(*store_, std::move(*command));
  }
  std::string answer(const std::string& id) {
    const JsonResult found = sources(id);
    // A failure prints its detail and yields an empty string, so the caller's comparison fails
    // instead of the error being dereferenced as a value.
    EXPECT_TRUE(found) << (found ? "" : found.error().detail);
    return found ? *core::json::write(*found) : "";
  }
  static Value parsed(std::string_view text) { return core::json::parse(text).value(); }
  // The digest is taken over the parsed JSON value, not over the raw characters passed in.
  static std::string digest(std::string_view chunk) { return notes::json_sha256_hex(parsed(chunk)).value(); }
  // Builds the extra members that carry digests: an array, here with a single entry, under the
  // name shared by generated items and task sources.
  static core::json::Object hashes(std::string_view hash) {
    return {{"source_chunk_hashes", Value(core::json::Array{Value(std::string(hash))})}};
  }

  std::string recording_;
  core::domain::Uuid document_{};
};

TEST_F(TaskSources, AnImportedTaskAnswersThePassagesItsSourceNames) {
  TaskRecord task;
  task.title = "Ana sends it";
  task.source = core::tasks::TaskSource{*parse_uuid(recording_), *parse_uuid(kGeneration), *parse_uuid(kRevision),
                                        {std::string(kSegment)}, "Ana sends it", std::nullopt, {}};
  const std::string id = add(task);
  // Compared as whole text, so member names, their order and the null reason are all fixed, not
  // just the passage.
  EXPECT_EQ(answer(id), R"({"attribution":{"status":"explicit"},"document_id":")" + format_uuid(document_) +
                            R"(","items":[{"attribution":"explicit","available":true,"playable":true,"reason":null,)"
                            R"("recording_title":"recording","source":{"kind":"audio","recording_id":")" +
                            recording_ + R"(","transcript_revision_id":")" + std::string(kRevision) +
                            R"(","segment_id":")" + std::string(kSegment) +
                            R"(","start_ms":0,"end_ms":400},"text":"Ana sends it."}]})");

  // Once the recording is gone the passage is still named, as unavailable.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_recordings WHERE recording_id=?1"), {recording_}));
  const Value gone = parsed(answer(id));
  // Deleting the link row alone is enough to make the recording unavailable; the note with its
  // transcript is still stored. The size is asserted first because the next line indexes the
  // array.
  ASSERT_EQ(gone.find("items")->as_array().size(), 1u);
  EXPECT_EQ(*core::json::write(*gone.find("items")->as_array()[0].find("reason")), R"("recording_unavailable")");
}

TEST_F(TaskSources, ATaskMadeByHandHasNoPassages) {
  TaskRecord task;
  task.title = "Book the room";
  const std::string id = add(task);
  // A task without a source is not an error: it answers with an empty list and the status
  // "unmatched".
  EXPECT_EQ(answer(id), R"({"attribution":{"status":"unmatched"},"document_id":")" + format_uuid(document_) +
                            R"(","items":[]})");
  // Its document gone: not found, as for a task of no document.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  // With foreign keys on, SQLite would refuse this while the task still refers to the document.
  // The task row itself stays, so it is the missing document that gives NotFound.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM documents")));
  EXPECT_EQ(sources(id).error().variant, EngineError::NotFound);
  // An id that belongs to no task gives the same error.
  EXPECT_EQ(sources("7d444840-9dc0-41d1-b245-5ffdce74fad2").error().variant, EngineError::NotFound);
}

// A task imported from a document's output, whose stored source may lack the
// chunk digests: they come from the one generated item the task was made
// of, and decide which passages may answer.
TEST_F(TaskSources, TheDigestsOfTheItemATaskCameFromDecideItsPassages) {
  // The block is shared by all cases. The reference below holds its version as well as its id, so
  // changing the block between cases would make the reference stale.
  auto block = documents::add_text_block(*store_, document_, "Ana sends the figures.", 5);
  ASSERT_TRUE(block);
  const Value reference(core::json::Object{{"block_id", Value(format_uuid(block->id))},
                                           {"block_version", Value(block->version)}});
  // The digest of the input as a chunk: the name "in-1" with the block's exact text. A change to
  // either gives a different digest and the "matched" cases fail.
  const std::string fed = digest(R"({"segments":[{"id":"in-1","text":"Ana sends the figures."}]})");
  // Has the length of a SHA-256 digest in hex but differs from the real one, so it names a chunk
  // that is not the passage.
  const std::string other(64, '0');
  const note_record::DraftAction item{"Ana sends the figures", std::nullopt, std::nullopt, {"in-1"}, {}};
  const auto with_hashes = [&](std::string_view hash) {
    note_record::DraftAction found = item;
    found.other_members = hashes(hash);
    return found;
  };
  // Both of these carry the right digest but differ from the task, one in its evidence ids and one
  // in its owner. If either were wrongly taken for the task's item, its case would come out as
  // "matched".
  note_record::DraftAction elsewhere = with_hashes(fed);
  elsewhere.evidence = {"in-2"};
  note_record::DraftAction owned = with_hashes(fed);
  owned.owner = "Bo";

  struct Case {
    std::string_view name;
    std::vector<note_record::DraftAction> actions;
    core::json::Object stored;  // the task source's own members
    std::string_view status;
  };
  // Without a digest the passage is accepted on its input name alone, so "matched" also results
  // when the item has none or when two items fit and neither is taken. In the two-item case both
  // digests are wrong, so using either would give "unmatched". Digests stored with the task win
  // over the item's. With no output there is nothing to lead from "in-1" to the block.
  const std::vector<Case> cases = {
      {"the item's digest names the passage", {with_hashes(fed)}, {}, "matched"},
      {"the item's digest names another chunk", {with_hashes(other)}, {}, "unmatched"},
      {"other owner or ids do not count", {elsewhere, owned, with_hashes(other)}, {}, "unmatched"},
      {"the item has no digest", {item}, {}, "matched"},
      {"two items fit: none is taken", {with_hashes(other), with_hashes(other)}, {}, "matched"},
      {"the task's own digests stay", {with_hashes(fed)}, hashes(other), "unmatched"},
      {"no output any more", {}, {}, "unmatched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The cases reuse one output id, so what the previous case saved must be gone first, above all
    // for the case that expects no output.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM document_generations")));
    if (!c.actions.empty()) {
      document_generation::DocumentGeneration output;
      output.id = *parse_uuid(kOutput);
      output.document_id = document_;
      output.job_id = *parse_uuid(kGeneration);
      output.model_id = "m";
      output.draft.title = "Notes";
      output.draft.actions = c.actions;
      // This map leads from the input name the item cites to the block that was read.
      output.sources = Value(core::json::Object{{"in-1", reference}});
      ASSERT_TRUE(document_generation::save_generation(*store_, output));
    }
    TaskRecord task;
    task.title = "Ana sends the figures";
    // Evidence, title and owner here are the ones of the plain item above; they decide which
    // generated action counts as the task's own.
    core::tasks::TaskOutputSource source{*parse_uuid(kOutput), {"in-1"}, "Ana sends the figures", std::nullopt, {}};
    source.extra["source_scope"] = Value("input_chunk");
    // Added last, so a case can give the task its own digests before the source is stored.
    for (const auto& [name, value] : c.stored) source.extra[name] = value;
    task.document_source = std::move(source);
    const Value found = parsed(answer(add(task)));
    EXPECT_EQ(found.find("attribution")->find("status")->as_string(), c.status);
    const auto& items = found.find("items")->as_array();
    if (c.status == "matched") {
      // Stops this test before the indexing below if the passage is missing.
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].find("text")->as_string(), "Ana sends the figures.");
      EXPECT_EQ(*core::json::write(*items[0].find("source")), *core::json::write(reference));
    } else {
      EXPECT_TRUE(items.empty());
    }
  }
}

}  // namespace
}  // namespace zelvan::test_support
