/*
 * Runs collect_document_content over a notebook store opened in a temporary folder and compares
 * the blocks it hands out with literal lists. The Blocks sink keeps what it is given, and shown
 * flattens a block to one line, so a failed comparison reads as text. The fixture saves the
 * notebook; each test then adds an overview, a recording or documents before it walks. The
 * expected lists fix order as well as content, and the walk sets that order: the first test names
 * its sections back to front and still gets the summary first.
 */
#include "exports/content_walk.h"

#include <gtest/gtest.h>

#include "document_generation/document_generation.h"
#include "documents/capture_sources.h"
#include "documents/documents.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "notebooks/notebook_command.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::exports {
namespace {

using core::json::Value;

// Keeps every block; fails its `fail_at`-th write when set.
class Blocks final : public ExportSink {
 public:
  EngineResult<void> write_block(ExportBlock block) override {
    // The write under way has number blocks.size() + 1, so fail_at counts from one, and the
    // refused block is not kept. With fail_at = 2 the first block is stored and the second returns
    // Io.
    if (fail_at && blocks.size() + 1 == *fail_at) return engine_failure(EngineError::Io, "full disk");
    blocks.push_back(std::move(block));
    return {};
  }
  std::uint64_t blocks_written() const override { return blocks.size(); }
  std::vector<ExportBlock> blocks;
  std::optional<std::size_t> fail_at;
};

// An optional field is printed whenever it is set, even when it is empty. A line ending in
// "source=" therefore means the walk set source_id to an empty text, while a line without that
// part means it left the field unset.
std::string shown(const ExportBlock& block) {
  std::string out = block.kind + "|" + block.text;
  if (block.owner) out += "|owner=" + *block.owner;
  if (block.source_id) out += "|source=" + *block.source_id;
  return out;
}

class NotebookWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    notebooks::NotebookFolder folder;
    folder.id = notebook_;
    folder.name = "Team";
    ASSERT_TRUE(notebooks::save_folder(*store_, folder, true, 0, *CaptureGate::begin(false)));
  }

  void save_overview() {
    notebook_overview::Overview overview;
    overview.id = core::domain::Uuid{9};
    overview.notebook_id = notebook_;
    overview.version = 1;
    overview.origin = std::string(notebook_overview::kOriginModel);
    overview.model_id = "notes";
    // The three references cover the three cases of the sources map below: ref1 has a title and a
    // document id, "missing" is not in the map, and ref2 has no title and a number where the id
    // text belongs. Expected is "Plan (d1); Note ()": the unknown reference drops out, the absent
    // title becomes "Note" and the unusable id leaves the parentheses empty.
    overview.draft.summary.push_back({"Shipped", {"ref1", "missing", "ref2"}, {}});
    // Its one reference is unknown, so its source text comes out empty yet set. The answer_source
    // entry is resolved separately and ends up inside the question's text.
    overview.draft.questions.push_back({"Who pays?", {"missing"}, {{"answer_source", Value("ref2")}}});
    // The action has a reference that resolves, yet the expected line holds no source part: in an
    // overview the action block carries only its owner.
    overview.draft.actions.push_back({"Send numbers", "Ana", std::nullopt, {"ref1"}, {}});
    note_record::OutlineTopic topic;
    topic.text = "Budget";
    topic.children.push_back({"Travel", {}, {}});
    overview.draft.outline.push_back(topic);
    overview.sources = *core::json::parse(R"({"ref1":{"title":"Plan","document_id":"d1"},"ref2":{"document_id":7}})");
    ASSERT_TRUE(notebook_overview::save_output(*store_, overview));
  }

  EngineResult<std::uint64_t> walk(Blocks& sink, bool source_links = true) {
    ExportSelection selection;
    selection.notebook_id = notebook_;
    selection.format = ExportFormat::Markdown;
    selection.sections = {ExportSection::MindMap, ExportSection::Actions, ExportSection::Questions,
                          ExportSection::Summary};
    selection.source_links = source_links;
    return collect_document_content(*store_, selection, *CaptureGate::begin(true), sink);
  }

  // Members are destroyed in reverse order, so the store goes before the folder it was opened in.
  // Keep folder_ declared first.
  test_support::TempFolder folder_{"export-walk"};
  std::unique_ptr<NotebookStore> store_;
  const Uuid notebook_ = core::domain::Uuid{5};
};

TEST_F(NotebookWalkTest, WritesTheOverviewWithItsSourcesAndAnswerNotes) {
  // Before an overview is saved the walk answers NotFound, not an empty success.
  Blocks none;
  auto missing = walk(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);

  save_overview();
  Blocks sink;
  ASSERT_TRUE(walk(sink));
  std::vector<std::string> lines;
  for (const ExportBlock& block : sink.blocks) lines.push_back(shown(block));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "summary|Shipped|source=Plan (d1); Note ()",
                       "question|Who pays? \u2014 Answered in Note|source=",
                       "action|Send numbers|owner=Ana",
                       "map_node|Budget",
                       "map_node|Travel",
                   }));
  Blocks plain;
  // With source links off, source_id has to be unset on every block, not merely empty.
  ASSERT_TRUE(walk(plain, false));
  for (const ExportBlock& block : plain.blocks) EXPECT_FALSE(block.source_id) << block.kind;

  // A writer's failure ends the walk with that failure, one block accepted.
  Blocks failing;
  failing.fail_at = 2;
  auto failed = walk(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::Io);
  EXPECT_EQ(failing.blocks.size(), 1u);
}

// The notes of one recording: its last generation only, after its title and
// its latest user note; once the document has notes in force, those instead.
TEST_F(NotebookWalkTest, DocumentNotesInForceReplaceEachRecordingsOwn) {
  auto note = capture_sources::create_note(*store_, "Standup", 1000, std::nullopt);
  ASSERT_TRUE(note);
  note->capture.state = note_record::ManifestState::Ready;
  // The ids come from the first letters, 'o' and 'n', so the two generations differ. The newer one
  // is pushed last, and only its summary and action may appear.
  for (const char* summary : {"old summary", "new summary"}) {
    note_record::Generation generation;
    generation.id = core::domain::Uuid{static_cast<std::uint8_t>(summary[0])};
    generation.draft.summary.push_back({summary, {}, {}});
    generation.draft.actions.push_back({std::string("act on ") + summary, std::nullopt, "Friday", {}, {}});
    note->generations.push_back(generation);
  }
  for (const char* body : {"first note", "latest note"}) {
    note_record::UserNoteRevision edit;
    edit.id = core::domain::Uuid{static_cast<std::uint8_t>(body[0])};
    edit.recording_id = note->capture.recording_id;
    edit.body_markdown = body;
    note->edits.push_back(edit);
  }
  ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  const std::string recording = core::domain::format_uuid(note->capture.recording_id);
  // The test creates only a recording note. The document that holds it is looked up here, because
  // the walk selects by document.
  const auto document = sql::query_texts(store_->db, "SELECT document_id FROM document_recordings WHERE recording_id=?1",
                                         {recording});
  ASSERT_TRUE(document && document->size() == 1);
  ExportSelection selection;
  selection.document_id = *core::domain::parse_uuid(document->front());
  selection.format = ExportFormat::Json;
  selection.sections = {ExportSection::Actions, ExportSection::Personal, ExportSection::Summary};
  // selection is captured by reference, so each call sees the changes made to it further down. The
  // check inside is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  const auto lines = [&] {
    Blocks sink;
    EXPECT_TRUE(collect_document_content(*store_, selection, *CaptureGate::begin(true), sink));
    std::vector<std::string> out;
    for (const ExportBlock& block : sink.blocks) out.push_back(block.kind + "|" + block.text);
    return out;
  };
  EXPECT_EQ(lines(), (std::vector<std::string>{"recording|Standup", "personal|latest note", "summary|new summary",
                                               "action|act on new summary"}));

  document_generation::DocumentGeneration in_force;
  in_force.id = core::domain::Uuid{42};
  in_force.document_id = selection.document_id;
  in_force.job_id = core::domain::Uuid{43};
  in_force.created_at_unix_ms = 5000;
  in_force.model_id = "notes";
  in_force.draft.summary.push_back({"document summary", {}, {}});
  // Decisions are not among the selected sections, so this text must not show up although it
  // belongs to the notes in force.
  in_force.draft.decisions.push_back({"not selected", {}, {}});
  ASSERT_TRUE(document_generation::save_generation(*store_, in_force));
  // The document's summary now comes first. The recording keeps its title and user note but loses
  // its own summary and action, which leaves three lines where there were four.
  EXPECT_EQ(lines(), (std::vector<std::string>{"summary|document summary", "recording|Standup", "personal|latest note"}));
  // Naming the recording sets the document's notes aside.
  selection.recording_id = note->capture.recording_id;
  // Four is the count of the first walk: title, user note, summary and action of the recording.
  EXPECT_EQ(lines().size(), 4u);
}

// With appendices, the documents filed in the notebook follow the overview,
// oldest first, each under its title; a document's attachments are listed
// only when that section is chosen.
TEST_F(NotebookWalkTest, AppendsEachFiledDocumentWithItsAttachments) {
  save_overview();
  // The later document is created first, so creation order and the given times disagree. The
  // expected order follows the times, 1000 before 2000.
  auto later = documents::create_document(*store_, "Later", 2000, notebook_);
  auto earlier = documents::create_document(*store_, "Earlier", 1000, notebook_);
  ASSERT_TRUE(later && earlier);
  // Its time, 500, is the oldest of the three, but it is filed in no notebook and so must stay out
  // of the list.
  ASSERT_TRUE(documents::create_document(*store_, "Elsewhere", 500, std::nullopt));
  ASSERT_TRUE(documents::add_text_block(*store_, earlier->id, "first words", 1100));
  auto attachment = documents::begin_attachment(*store_, earlier->id, "plan.pdf", "application/pdf",
                                                documents::AttachmentKind::File, 3);
  ASSERT_TRUE(attachment);
  // The three bytes match the length declared in begin_attachment and arrive as a single chunk
  // with sequence 0. The same 3 comes back below as the size on the attachment's block.
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(documents::append_attachment_chunk(*store_, attachment->id, 0, bytes));
  ASSERT_TRUE(documents::finish_attachment(*store_, attachment->id, 1200));
  ASSERT_TRUE(documents::add_text_block(*store_, later->id, "later words", 2100));

  ExportSelection selection;
  selection.notebook_id = notebook_;
  selection.format = ExportFormat::Markdown;
  selection.source_links = false;
  selection.note_appendices = true;
  selection.sections = {ExportSection::Summary, ExportSection::Text, ExportSection::AttachmentList};
  const auto walk_blocks = [&] {
    Blocks sink;
    EXPECT_TRUE(collect_document_content(*store_, selection, *CaptureGate::begin(true), sink));
    return sink.blocks;
  };
  const std::vector<ExportBlock> blocks = walk_blocks();
  std::vector<std::string> lines;
  for (const ExportBlock& block : blocks) lines.push_back(shown(block));
  // A document's title arrives as a block of kind "text", just like its words, so only its
  // position tells it apart.
  EXPECT_EQ(lines, (std::vector<std::string>{"summary|Shipped", "text|Earlier", "text|first words",
                                             "attachment|plan.pdf", "text|Later", "text|later words"}));
  // Stops the test before blocks[3] is read if the list is shorter. Index 3 is the attachment,
  // after the summary, the title and the first words.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[3].media_type, "application/pdf");
  EXPECT_EQ(blocks[3].bytes, 3u);

  // Without AttachmentList only the attachment's line goes; the titles and text blocks around it
  // keep their order.
  selection.sections = {ExportSection::Summary, ExportSection::Text};
  lines.clear();
  for (const ExportBlock& block : walk_blocks()) lines.push_back(shown(block));
  EXPECT_EQ(lines, (std::vector<std::string>{"summary|Shipped", "text|Earlier", "text|first words", "text|Later",
                                             "text|later words"}));
}

}  // namespace
}  // namespace zelvan::exports
