/*
 * Runs both builders against a real store that the fixture fills with blocks, recordings,
 * attachments and extractions. The recording tests check labels, source descriptors and the errors
 * that end a call. The block test sends many kinds of block through one request and compares the
 * items and omissions. The last test covers documents that leave nothing to send.
 */
#include "generation_inputs/document_inputs.h"

#include <gtest/gtest.h>

#include "base/engine_error.h"
#include "generation_inputs/testing/document_fixture.h"
#include "generation_inputs/testing/png_header.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "recordings/notes.h"

namespace zelvan::generation_inputs {
namespace {

using test_support::code_of;
using core::domain::format_uuid;
using core::json::Value;
using note_record::ManifestState;
using note_record::RevisionSource;
using core::json::testing::written_sorted;

// The helpers flatten a request for comparison. They dereference each find() without a null test,
// so assert that the build succeeded before calling them.
class DocumentInputsTest : public test_support::DocumentFixture {
 protected:
  // Every segment text of every chunk, in order.
  static std::vector<std::string> segment_texts(const Value& request) {
    // Keeps the order of chunks and segments but drops the chunk borders.
    std::vector<std::string> out;
    for (const Value& chunk : request.find("chunks")->as_array()) {
      for (const Value& segment : chunk.find("segments")->as_array()) out.push_back(segment.find("text")->as_string());
    }
    return out;
  }
  // The text of each item id, its segments joined over all chunks.
  static std::map<std::string, std::string> item_texts(const Value& request) {
    // An item too long for one chunk comes back as several segments with the same id; joining them
    // restores it. The map sorts by id, so item order is not checked through this helper.
    std::map<std::string, std::string> out;
    for (const Value& chunk : request.find("chunks")->as_array()) {
      for (const Value& segment : chunk.find("segments")->as_array()) {
        out[segment.find("id")->as_string()] += segment.find("text")->as_string();
      }
    }
    return out;
  }
  // The omissions as "kind:reason" words.
  static std::vector<std::string> omissions(const Value& request) {
    std::vector<std::string> out;
    for (const Value& omission : request.find("omissions")->as_array()) {
      out.push_back(omission.find("kind")->as_string() + ":" + omission.find("reason")->as_string());
    }
    return out;
  }
};

// The edited revision is expected to win although a model revision was added after it.
TEST_F(DocumentInputsTest, RecordingGivesOneLabelledItemPerSegmentOfTheEditedRevision) {
  const Uuid recording = test_support::new_test_uuid();
  const auto ids = add_recording(recording, ManifestState::Ready,
                                 {{RevisionSource::Model, {{0, 1000, "old"}}},
                                  {RevisionSource::UserEdit, {{0, 1000, "Hello there."}, {1000, 2000, "  "},
                                                              {2000, 3000, "Fine."}, {3000, 4000, "Bye."}}},
                                  {RevisionSource::Model, {{0, 4000, "later model text"}}}});
  // Two turns of one speaker over the first segment give the label once;
  // a speaker without a label gives none.
  label_speakers(recording, {{"a", "Speaker 1"}, {"b", "Speaker 2"}},
                 {{"a", 0, 400}, {"a", 500, 900}, {"b", 800, 1200}, {"c", 2000, 3000}, {"b", 3500, 3600}});
  // Speaker "c" has turns but no label entry, so the segment it covers should come out as bare
  // text.
  const documents::NoteBlock block = add_audio(recording);

  auto request = build_inputs(*store_, document_, std::nullopt);
  ASSERT_TRUE(request) << code_of(request);
  // Four edited segments give three texts, as the blank one at 1000-2000 ms is dropped. The turn
  // at 3500-3600 ms lies inside the last segment and labels it Speaker 2.
  EXPECT_EQ(segment_texts(*request),
            (std::vector<std::string>{"Speaker 1 / Speaker 2: Hello there.", "Fine.", "Speaker 2: Bye."}));
  EXPECT_TRUE(request->find("omissions")->as_array().empty());
  EXPECT_EQ(request->find("document_id")->as_string(), format_uuid(document_));
  EXPECT_FALSE(request->find("system_prompt")->as_string().empty());
  EXPECT_FALSE(request->find("local_system_prompt")->as_string().empty());

  const Value& sources = *request->find("sources");
  // One source for each text above; the blank segment must not leave one behind.
  EXPECT_EQ(sources.as_object().size(), 3u);
  // ids is indexed by revision, then segment: [1][0] is "Hello there." in the edited revision.
  const Value& first = *sources.find(format_uuid(ids[1][0]));
  Value expected = Value::object();
  expected.set("block_id", format_uuid(block.id));
  expected.set("block_version", std::uint64_t{1});
  expected.set("document_id", format_uuid(document_));
  expected.set("end_ms", std::uint64_t{1000});
  expected.set("kind", "audio");
  expected.set("recording_id", format_uuid(recording));
  expected.set("segment_id", format_uuid(ids[1][0]));
  expected.set("start_ms", std::uint64_t{0});
  // The revision id is read back from the store; transcripts[1] is the same edited revision as
  // ids[1].
  const auto revision = recordings::load_note(*store_, format_uuid(recording))->transcripts[1].revision.id;
  expected.set("transcript_revision_id", format_uuid(revision));
  // Compares the whole descriptor in sorted form, so an extra or missing field fails while the
  // order of set() calls does not matter.
  EXPECT_EQ(written_sorted(first), written_sorted(expected));
}

TEST_F(DocumentInputsTest, RecordingFailuresEndTheCallAndStoreNothing) {
  struct Case {
    const char* name;
    ManifestState state;
    bool with_transcript;
    std::optional<std::uint64_t> chunk_bytes;
    std::string code;
  };
  // The busy cases have a transcript, which shows that the conflict does not depend on a missing
  // one. "no transcript" first becomes an omission and then fails because no chunk is left. The
  // last size has to stay above the store's max_object_bytes for its case to mean anything.
  const Case cases[] = {
      {"still capturing", ManifestState::Recording, true, std::nullopt, "conflict"},
      {"paused", ManifestState::Paused, true, std::nullopt, "conflict"},
      {"no transcript", ManifestState::Ready, false, std::nullopt, "invalid_evidence"},
      {"chunk size 0", ManifestState::Ready, true, 0, "invalid_config"},
      {"chunk size past the object limit", ManifestState::Ready, true, 16777217, "invalid_config"},
  };
  for (const Case& c : cases) {
    // GoogleTest has already run SetUp for this test, so the store is torn down first and made
    // anew. Without this, blocks of earlier cases would stay in the document and decide later
    // results.
    TearDown();
    SetUp();
    const Uuid recording = test_support::new_test_uuid();
    std::vector<std::pair<RevisionSource, std::vector<Segment>>> revisions;
    if (c.with_transcript) revisions.push_back({RevisionSource::Model, {{0, 10, "words"}}});
    add_recording(recording, c.state, revisions);
    add_audio(recording);
    // Taken after the fixture has written its rows, so any difference below comes from
    // build_inputs.
    const std::string before = stored_rows();
    auto request = build_inputs(*store_, document_, c.chunk_bytes);
    EXPECT_EQ(code_of(request), c.code) << c.name;
    EXPECT_EQ(stored_rows(), before) << c.name;
  }
  // A block naming no recording that exists is an omission, not a failure.
  TearDown();
  SetUp();
  add_audio(test_support::new_test_uuid());
  // An omission alone would end as invalid_evidence; this text lets the request succeed so that
  // its omissions can be read.
  add_text("kept");
  auto request = build_inputs(*store_, document_, std::nullopt);
  ASSERT_TRUE(request) << code_of(request);
  EXPECT_EQ(omissions(*request), std::vector<std::string>{"audio:recording_unavailable"});
}

TEST_F(DocumentInputsTest, TextBlocksAndFilesInBlockOrder) {
  const auto agenda = add_text("Agenda");
  add_text("   ");  // blank: neither item nor omission
  // Text that is not a string is passed over like blank text, so it is missing from the expected
  // omissions too.
  add_block("text", *core::json::parse(R"({"text":12})"));
  add_block("table", Value::object());
  // Seventeen bytes in pieces of 4 make five chunks, the last of one byte. The upper-case ending
  // is enough for a text file despite the general media type.
  const auto notes_file = add_attachment(bytes_of("line one\nline two"), 4, "notes.TXT", "application/octet-stream");
  // Exactly at the limit, four chunks of 262144 bytes. The byte pushed afterwards makes the next
  // file one too long.
  std::vector<std::uint8_t> limit(kMaxTextFileBytes, 'a');
  const auto at_limit = add_attachment(limit, 262144, "limit.md", "text/markdown");
  limit.push_back('b');
  add_attachment(limit, 262144, "past.csv", "text/csv");
  // The explicit length 3 keeps the NUL and the "b"; a plain C string would end after "a".
  add_attachment(bytes_of(std::string("a\0b", 3)), 16, "nul.txt", "text/plain");
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  add_attachment(bytes_of("caf\xc3"), 16, "bad.txt", "text/plain");
  add_attachment(bytes_of("%PDF-1.7"), 16, "report.pdf", "application/pdf");
  add_attachment(test_support::png_header_file(2, 2), 64, "photo.png", "image/png", documents::AttachmentKind::Image);
  const auto scanned = add_attachment(bytes_of("%PDF-1.7"), 16, "scan.pdf", "application/pdf");
  // Three of ten pages are stored and the extraction is unfinished, so this file gives two items
  // and an omission as well.
  add_extraction(scanned.record, {"page one", " ", "page three"}, 10, false);
  const auto blank = add_attachment(bytes_of("%PDF-1.7"), 16, "blank.pdf", "application/pdf");
  // Finished but blank on both pages, which is no_text_detected and not a missing extraction.
  add_extraction(blank.record, {" ", ""}, 2, true);
  const auto limited = add_attachment(bytes_of("%PDF-1.7"), 16, "long.pdf", "application/pdf");
  add_extraction(limited.record, {"first"}, 300, false, true);

  // The chunk size is below the length of limit.md, so that file has to be split and rejoined by
  // item_texts.
  auto request = build_inputs(*store_, document_, 400'000);
  ASSERT_TRUE(request) << code_of(request);
  const auto page = [&](const test_support::StoredAttachment& a, std::uint32_t n) {
    return format_uuid(attachment_extraction::page_id(a.record.id, n));
  };
  EXPECT_EQ(item_texts(*request), (std::map<std::string, std::string>{
                                      {format_uuid(agenda.id), "Agenda"},
                                      {format_uuid(notes_file.block.id), "line one\nline two"},
                                      {format_uuid(at_limit.block.id), std::string(kMaxTextFileBytes, 'a')},
                                      {page(scanned, 1), "page one"},
                                      {page(scanned, 3), "page three"},
                                      {page(limited, 1), "first"}}));
  // Omissions follow block order, and the two skipped text blocks do not appear.
  EXPECT_EQ(omissions(*request),
            (std::vector<std::string>{"table:unsupported_block", "file:text_file_too_large",
                                      "file:text_encoding_unsupported", "file:text_encoding_unsupported",
                                      "file:file_requires_extraction", "image:image_requires_extraction",
                                      "file:extraction_incomplete", "file:no_text_detected",
                                      "file:extraction_limited"}));
  // Index 6 is scan.pdf. Its blank second page still counts as completed.
  const Value& incomplete = request->find("omissions")->as_array()[6];
  EXPECT_EQ(incomplete.find("completed_pages")->to_u64(), 3u);
  EXPECT_EQ(incomplete.find("total_pages")->to_u64(), 10u);

  const Value& file_source = *request->find("sources")->find(format_uuid(notes_file.block.id));
  EXPECT_EQ(file_source.find("asset_id")->as_string(), format_uuid(notes_file.record.id));
  const Value& page_source =
      *request->find("sources")->find(format_uuid(attachment_extraction::page_id(scanned.record.id, 3)));
  EXPECT_EQ(page_source.find("page")->to_u64(), 3u);
  EXPECT_EQ(page_source.find("extraction_method")->as_string(), "tesseract");
}

TEST_F(DocumentInputsTest, DocumentWithoutUsableTextIsInvalidEvidence) {
  add_text(" \n ");
  add_block("table", Value::object());
  // Removed, yet holding usable text: the call would succeed if removed blocks were read.
  add_block("text", *core::json::parse(R"({"text":"gone"})"), true);
  EXPECT_EQ(code_of(build_inputs(*store_, document_, std::nullopt)), "invalid_evidence");
  // Vision takes another path to the same error, since segmentation is skipped when there are no
  // text items.
  EXPECT_EQ(code_of(build_vision_inputs(*store_, document_, std::nullopt, {})), "invalid_evidence");
}

}  // namespace
}  // namespace zelvan::generation_inputs
