// Test support: a notebook holding one document whose blocks a test adds
// one by one (text, recordings with transcripts and speaker labels,
// attachments with their chunks and extracted text), written straight
// through the modules' own record writers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_text.h"
#include "base/engine_error.h"
#include "documents/testing/attachment_rows.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "speakers/speakers.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "vault/vault.h"

namespace zelvan::test_support {

using core::domain::format_uuid;

// "ok", or the error code of a failed result.
template <class T>
std::string code_of(const EngineResult<T>& result) {
  return result ? "ok" : std::string(error_code(result.error()));
}

// Gives a test an open notebook holding one empty document. The helpers that add blocks share one
// position counter, so the order of calls is the order of the blocks. A recording takes several
// steps: add_recording stores the note, label_speakers may add speakers to it, and add_audio puts
// a block into the document that points to it.
class DocumentFixture : public ::testing::Test {
 protected:
  using Value = core::json::Value;
  using Uuid = core::domain::Uuid;

  void SetUp() override {
    ASSERT_TRUE(store_);
    auto document = documents::create_document(*store_, "Page", 100, std::nullopt);
    ASSERT_TRUE(document);
    document_ = document->id;
  }
  // Starts over with a new notebook made with `config`.
  void fresh_notebook(const NotebookConfig& config) {
    // The store is closed before its folder is deleted under it. Blocks, attachments and ids made
    // earlier belong to the old notebook, and positions start again with the new document.
    store_.reset();
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    store_ = open_notebook(folder_.path(), 7, config);
    position_ = 0;
    SetUp();
  }
  void TearDown() override {
    // This state lives outside the fixture, so it is put back here, or it would carry over into
    // the next test of the same process.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  documents::NoteBlock add_block(std::string kind, Value data, bool removed = false) {
    documents::NoteBlock block;
    block.removed = removed;
    block.id = new_test_uuid();
    block.document_id = document_;
    block.position = next_position();
    block.kind = std::move(kind);
    block.data = std::move(data);
    // Sealed once the block is complete: payload and row are both made from these fields, so a
    // later change to the block would reach neither.
    auto sealed = documents::seal_note_block(*store_, block);
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns a block.
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(documents::insert_note_block_row(store_->db, block, *sealed));
    return block;
  }
  documents::NoteBlock add_text(std::string text) {
    Value data = Value::object();
    data.set("text", std::move(text));
    return add_block("text", std::move(data));
  }

  // A finished attachment of the document, chunked as given, shown by a new
  // block at the end.
  StoredAttachment add_attachment(std::span<const std::uint8_t> bytes, std::size_t chunk_bytes, std::string name,
                                  std::string media_type,
                                  documents::AttachmentKind kind = documents::AttachmentKind::File) {
    StoredAttachment stored = finished_attachment(bytes, chunk_bytes, std::move(name), std::move(media_type), kind);
    return store_document_attachment(std::move(stored));
  }
  // Document ids and position are overwritten, whatever the caller had set. The argument is taken
  // by value, so a test should go on with the returned attachment, which holds the stored values.
  StoredAttachment store_document_attachment(StoredAttachment stored) {
    stored.record.document_id = document_;
    stored.block.document_id = document_;
    stored.block.position = next_position();
    store_attachment(*store_, stored);
    return stored;
  }
  static std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

  // Extracted text of an attachment: `texts` are its stored pages from 1.
  void add_extraction(const documents::Attachment& attachment, const std::vector<std::string>& texts,
                      std::uint32_t total_pages, bool complete, bool limited = false, std::string sha256 = {}) {
    // texts and total_pages are independent, so a partial extraction can be stored: two texts with
    // 5 total pages and complete false leave pages 3 to 5 without text.
    attachment_extraction::AttachmentText text;
    text.asset_id = attachment.id;
    text.document_id = attachment.document_id;
    text.block_id = attachment.block_id;
    text.sha256 = sha256.empty() ? std::string(64, '0') : std::move(sha256);
    text.language = "en";
    text.total_pages = total_pages;
    // Pages count from 1 while the vector counts from 0, in the page id as well as in the page
    // number: texts[0] is page 1.
    for (std::uint32_t i = 0; i < texts.size(); ++i) {
      text.pages.push_back({attachment_extraction::page_id(attachment.id, i + 1), i + 1, texts[i], "tesseract"});
    }
    text.complete = complete;
    text.limited = limited;
    auto gate = CaptureGate::begin(false);
    // A failed ASSERT leaves just this helper; the calling test is marked failed but runs on
    // unless it checks HasFatalFailure.
    ASSERT_TRUE(attachment_extraction::store_attachment_text(*store_, text, *gate));
  }

  struct Segment {
    std::uint64_t start_ms, end_ms;
    std::string text;
  };
  // A note whose transcript revisions hold the given segments, in order;
  // answers the segment ids of each revision.
  std::vector<std::vector<Uuid>> add_recording(const Uuid& id, note_record::ManifestState state,
                                               const std::vector<std::pair<note_record::RevisionSource,
                                                                           std::vector<Segment>>>& revisions) {
    note_record::NotebookNote note;
    note.title = "meeting";
    note.capture.recording_id = id;
    note.capture.state = state;
    std::vector<std::vector<Uuid>> ids;
    for (const auto& [source, segments] : revisions) {
      note_record::TranscriptBundle bundle;
      bundle.revision.id = new_test_uuid();
      bundle.revision.recording_id = id;
      bundle.revision.source = source;
      bundle.model_id = "speech";
      // Opened before the segments are read, so a revision without segments still has its entry,
      // and result[r][s] is segment s of revision r.
      ids.emplace_back();
      for (const Segment& s : segments) {
        note_record::TranscriptSegment segment;
        segment.id = new_test_uuid();
        segment.transcript_revision_id = bundle.revision.id;
        segment.start_ms = s.start_ms;
        segment.end_ms = s.end_ms;
        segment.text = s.text;
        bundle.segments.push_back(segment);
        ids.back().push_back(segment.id);
      }
      note.transcripts.push_back(std::move(bundle));
    }
    const std::string text = *note_record::encode_note(note);
    // The seal's label and the row's key are made from the same id. The bytes are a view into
    // text, which has to outlive the call.
    auto sealed = vault::seal_payload(*store_->vault, "note:" + format_uuid(id),
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES(?1,1,?2)"), {format_uuid(id), *sealed}));
    return ids;
  }
  documents::NoteBlock add_audio(const Uuid& recording) {
    Value data = Value::object();
    data.set("recording_id", format_uuid(recording));
    return add_block("audio", std::move(data));
  }
  // Chooses speaker labels for a recording: turns (speaker, start, end).
  void label_speakers(const Uuid& recording, const std::map<std::string, std::string>& names,
                      const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& turns) {
    speakers::SpeakerRevision revision;
    revision.id = format_uuid(new_test_uuid());
    revision.recording_id = format_uuid(recording);
    revision.source = "model";
    revision.model_id = "voices";
    revision.speakers = names;
    for (const auto& [speaker, start, end] : turns) {
      speakers::SpeakerTurn turn;
      turn.id = format_uuid(new_test_uuid());
      turn.speaker_id = speaker;
      turn.start_ms = start;
      turn.end_ms = end;
      revision.turns.push_back(turn);
    }
    ASSERT_TRUE(speakers::save_revision(*store_, revision, true, false));
  }

  // Taken before and after a call, equal dumps show that these four tables kept their rows with
  // the selected versions and payloads. Writes to other tables do not show. Ordering by id keeps
  // the text stable.
  std::string stored_rows() {
    return dump_rows(store_->db, {sql::Sql("SELECT id||version FROM documents ORDER BY id"),
                                  sql::Sql("SELECT id||version FROM note_blocks ORDER BY id"),
                                  sql::Sql("SELECT id||hex(payload) FROM attachments ORDER BY id"),
                                  sql::Sql("SELECT id||version FROM notes ORDER BY id")});
  }

  // Adds before returning, so the positions are 1024, 2048, 3072 and so on.
  std::int64_t next_position() { return position_ += 1024; }

  // Declaration order matters: store_ opens the notebook in folder_, so the folder must be built
  // first, and at the end the store is destroyed before it.
  TempFolder folder_{"generation-inputs"};
  std::unique_ptr<NotebookStore> store_ = open_notebook(folder_.path());
  Uuid document_{};
  std::int64_t position_ = 0;
};

}  // namespace zelvan::test_support
