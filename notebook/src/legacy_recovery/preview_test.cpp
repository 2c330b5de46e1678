/*
 * Checks the preview's order, its limits, the archive summary and the translation of evidence ids.
 * The preview tests build notes in memory, run them through note_preview_fields or push, and
 * compare the entries as plain label and text pairs. The remap test sets up small id maps and a
 * real capture gate. It closes that gate through the capture_priority switch, which has to be set
 * back before the test ends.
 */
#include "legacy_recovery/preview.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"

namespace zelvan::legacy_recovery {
namespace {

using core::json::Value;
using note_record::NotebookNote;

// Gives a repeatable id for each n. Bytes 6 and 8 are set to the version 4 and variant bits, so
// uuid_of(1) reads 01010101-0101-4001-8001-010101010101.
note_record::Uuid uuid_of(std::uint8_t n) {
  note_record::Uuid id{};
  id.fill(n);
  id[6] = 0x40;
  id[8] = 0x80;
  return id;
}

// Fills in only the source and the segment texts, which are all the preview reads; the other
// fields keep their defaults.
note_record::TranscriptBundle transcript(note_record::RevisionSource source, std::vector<std::string> texts) {
  note_record::TranscriptBundle bundle;
  bundle.revision.source = source;
  for (std::string& text : texts) {
    note_record::TranscriptSegment segment;
    segment.text = std::move(text);
    bundle.segments.push_back(std::move(segment));
  }
  return bundle;
}

// A vector of pairs keeps both the order and repeated labels such as "Outline", which a map would
// lose.
std::vector<std::pair<std::string, std::string>> entries_of(const Preview& preview) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& entry : preview.entries)
    out.emplace_back(entry.find("label")->as_string(), entry.find("text")->as_string());
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(LegacyPreview, VisitsTheNoteInLabelOrder) {
  NotebookNote note;
  note.title = "Weekly";
  // Two edits, and two generations below: only the last of each may show, so "older notes" and
  // "stale" must be missing from the result.
  note.edits.resize(2);
  note.edits[0].body_markdown = "older notes";
  note.edits[1].body_markdown = "my notes";
  note.generations.resize(2);
  note.generations[0].draft.summary = {{"stale", {}, {}}};
  auto& draft = note.generations[1].draft;
  // The second summary item is empty and must give no entry.
  draft.summary = {{"sum", {}, {}}, {"", {}, {}}};
  draft.decisions = {{"dec", {}, {}}};
  draft.actions = {{"act", std::nullopt, std::nullopt, {}, {}}};
  draft.questions = {{"q", {}, {}}};
  draft.outline = {{"topic", {{"child", {}, {}}}, {}, {}}};
  draft.unstructured = {{"free", {}, {}}};
  using RS = note_record::RevisionSource;
  // The edited transcript stands between two others, so neither taking the first nor taking the
  // last would pass.
  note.transcripts = {transcript(RS::Model, {"m1"}), transcript(RS::UserEdit, {"edited"}),
                      transcript(RS::Model, {"m2"})};
  const Preview preview = note_preview_fields(note, kPreviewBudgetBytes);
  EXPECT_FALSE(preview.truncated);
  EXPECT_EQ(entries_of(preview), (Entries{{"Title", "Weekly"},
                                          {"Your notes", "my notes"},
                                          {"Summary", "sum"},
                                          {"Decision", "dec"},
                                          {"Action", "act"},
                                          {"Question", "q"},
                                          {"Outline", "topic"},
                                          {"Outline", "child"},
                                          {"Generated draft", "free"},
                                          {"Transcript", "edited"}}));

  // With no user edit among them the last transcript is shown, whatever its source.
  note.transcripts = {transcript(RS::Model, {"m1"}), transcript(RS::Imported, {"imported"})};
  EXPECT_EQ(entries_of(note_preview_fields(note, kPreviewBudgetBytes)).back(), (std::pair<std::string, std::string>{"Transcript", "imported"}));
}

TEST(LegacyPreview, StaysWithinItsBudget) {
  NotebookNote empty;
  // Each text is empty, so nothing is added, and leaving out empty texts does not count as
  // truncation.
  const Preview none = note_preview_fields(empty, kPreviewBudgetBytes);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.truncated);

  NotebookNote many;
  // Each entry costs 11 bytes, 10 for "Transcript" and 1 for "s". A hundred of them take 1100
  // bytes, so the entry limit stops the list here and not the byte budget.
  many.transcripts = {transcript(note_record::RevisionSource::Model, std::vector<std::string>(150, "s"))};
  const Preview hundred = note_preview_fields(many, kPreviewBudgetBytes);
  EXPECT_EQ(hundred.entries.size(), 100u);
  EXPECT_TRUE(hundred.truncated);

  NotebookNote long_edit;
  long_edit.title = "Title";
  long_edit.edits.resize(1);
  // The title costs 5 + 5 and the label "Your notes" 10, which leaves 24576 - 20 = 24556 bytes.
  // The two-byte character starts at offset 24555, so the cut falls back by one byte.
  long_edit.edits[0].body_markdown = std::string(24555, 'a') + "\xC3\xA9" + std::string(5443, 'b');
  const Preview cut = note_preview_fields(long_edit, kPreviewBudgetBytes);
  ASSERT_EQ(cut.entries.size(), 2u);
  EXPECT_EQ(cut.entries[1].find("text")->as_string().size(), 24555u);  // 24556 would split the é
  EXPECT_TRUE(cut.truncated);

  // A label that no longer fits is skipped; a shorter one after it still is
  // given what is left; a first character too long for it leaves the text empty.
  Preview tight;
  tight.remaining = 12;
  tight.push("Your notes", "x");  // 10 + 1
  tight.push("Summary", "y");     // 1 left: skipped
  tight.push("", "\xC3\xA9");     // an empty label, 1 byte left: empty text
  EXPECT_EQ(entries_of(tight), (Entries{{"Your notes", "x"}, {"", ""}}));
  EXPECT_TRUE(tight.truncated);
  Preview exact;
  // "Title" would use up all 5 bytes and leave none for its text, so it is skipped at no cost.
  // "Tit" then takes 3, and 2 are left for "ab".
  exact.remaining = 5;
  exact.push("Title", "x");
  exact.push("Tit", "abc");
  EXPECT_EQ(entries_of(exact), (Entries{{"Tit", "ab"}}));
}

TEST(LegacyPreview, SummaryOfAnEntry) {
  Archive archive{sync::SyncHead{"6a1f2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b", 1, std::nullopt, {}, false}, "T", 7,
                  ArchiveStatus::Kept, uuid_of(3)};
  // The id passed in and the id in the head differ, so the result shows that "id" comes from the
  // first and "original_id" from the second.
  const Value summary = archive_summary("abc", archive);
  EXPECT_EQ(summary, Value(core::json::Object{{"copy_id", Value(core::domain::format_uuid(uuid_of(3)))},
                                              {"created_at_unix_ms", Value(std::int64_t{7})},
                                              {"id", Value("abc")},
                                              {"original_id", Value(archive.head.id)},
                                              {"status", Value("kept")},
                                              {"title", Value("T")}}));
}

TEST(LegacyRemap, EvidenceMustNameASegmentOfTheExpectedRevision) {
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  const IdMap ids = {{uuid_of(1), uuid_of(11)}, {uuid_of(2), uuid_of(12)}};
  // Both segments have a new id, but only the first belongs to revision uuid_of(9). Refusing the
  // second therefore rests on its owner and not on a missing map entry.
  const IdMap owners = {{uuid_of(1), uuid_of(9)}, {uuid_of(2), uuid_of(8)}};
  const RemapContext context{*gate, owners, uuid_of(9), ids};

  std::vector<std::string> upper = {core::domain::format_uuid(uuid_of(1))};
  for (char& c : upper[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(remap_evidence_ids(context, upper));
  EXPECT_EQ(upper[0], core::domain::format_uuid(uuid_of(11)));

  const std::vector<std::string> refused[] = {
      {core::domain::format_uuid(uuid_of(2))},  // a segment of another revision
      {core::domain::format_uuid(uuid_of(5))},  // no known segment
      {"not an id"},
      {"01010101010140018101010101010101"},  // not the hyphenated form
  };
  // Each list is copied because the function rewrites the strings it is given.
  for (auto evidence : refused) {
    auto remapped = remap_evidence_ids(context, evidence);
    ASSERT_FALSE(remapped) << evidence[0];
    EXPECT_EQ(remapped.error().variant, EngineError::InvalidEvidence) << evidence[0];
  }
  EXPECT_EQ(remap_id(*gate, ids, uuid_of(5)).error().variant, EngineError::InvalidEvidence);

  capture_priority::set(true);
  // Even an empty list is refused, because the gate is asked before the loop.
  std::vector<std::string> nothing;
  EXPECT_EQ(remap_evidence_ids(context, nothing).error().variant, EngineError::CapturePriority);
  // The map holds this id, so the error can only come from the gate.
  EXPECT_EQ(remap_id(*gate, ids, uuid_of(1)).error().variant, EngineError::CapturePriority);
  // The switch is not part of this test's gate object, so it is put back for whatever runs next.
  capture_priority::set(false);
}

}  // namespace
}  // namespace zelvan::legacy_recovery
