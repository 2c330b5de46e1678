/*
 * Converts notebook notes and their parts between C++ structs and JSON. Each struct has one
 * constant table of its fields, and the public read and write functions are thin calls into these
 * tables. Larger tables nest smaller ones through the same public functions, plus a reader that
 * works straight from text, so a part is treated alike whether it stands alone or inside a note.
 * decode_note tries the direct text reader first and falls back to a parsed tree. wipe_note_texts
 * walks a note by hand to overwrite its texts, and decode_note uses it on an abandoned attempt.
 */
#include "note_record/note_record.h"

#include <type_traits>
#include <utility>

#include "json/parse.h"
#include "json/record.h"
#include "json/text_cursor.h"
#include "json/write.h"
#include "text/secure.h"

namespace zelvan::note_record {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Write;

// Plain records pass over members they do not name and also take the array
// form; generated notes keep the members they do not name and are read
// from objects only.
constexpr core::json::Form kPlain{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};
// The unknown setting is the same as in kPlain. What preserves unnamed members is the field::kept
// entry that closes each table of this form, so a new table of this kind needs one too.
constexpr core::json::Form kKeeping{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

constexpr auto kSchemaVersionKind = kind::unsigned_int<std::uint16_t>;

// A nested record read straight from its text (see json/record.h).
template <const auto& kRecord>
bool read_record_text(core::json::TextCursor& c, typename std::remove_cvref_t<decltype(kRecord)>::record_type& out) {
  // The table is a template argument rather than a parameter, so that each instance has the plain
  // two-argument signature handed to kind::custom. This works because the tables are constants at
  // namespace scope.
  return kRecord.read_text(c, out);
}

// Tables for inner records come first, because an outer table names them as template arguments. In
// the array form there are no member names to go by, so the order of fields carries meaning and
// should not be changed lightly.
constexpr auto kSegmentCommitRecord = core::json::record<SegmentCommit>(
    kPlain,
    field::required("segment_id", &SegmentCommit::segment_id, kind::uuid),
    field::required("track_id", &SegmentCommit::track_id, kind::uuid),
    field::required("sequence_number", &SegmentCommit::sequence_number, kind::u64),
    field::required("monotonic_start_ns", &SegmentCommit::monotonic_start_ns, kind::u64),
    field::required("duration_ns", &SegmentCommit::duration_ns, kind::u64));

constexpr auto kGapRecord = core::json::record<RecordingGap>(
    kPlain,
    field::required("schema_version", &RecordingGap::schema_version, kSchemaVersionKind),
    field::required("recording_id", &RecordingGap::recording_id, kind::uuid),
    field::required("track_id", &RecordingGap::track_id, kind::uuid),
    field::required("monotonic_start_ns", &RecordingGap::monotonic_start_ns, kind::u64),
    field::required("duration_ns", &RecordingGap::duration_ns, kind::u64),
    field::required("reason", &RecordingGap::reason, kind::enumeration<GapReason>(kGapReasonNames)));

// Both lists are required, so a manifest without segments or gaps must still carry the empty
// lists; a missing member is not taken to mean "none".
constexpr auto kManifestRecord = core::json::record<RecordingManifest>(
    kPlain,
    field::required("schema_version", &RecordingManifest::schema_version, kSchemaVersionKind),
    field::required("recording_id", &RecordingManifest::recording_id, kind::uuid),
    field::required("state", &RecordingManifest::state, kind::enumeration<ManifestState>(kManifestStateNames)),
    field::required("committed_segments", &RecordingManifest::committed_segments,
                    kind::list(kind::custom(read_segment_commit, segment_commit_to_value, read_record_text<kSegmentCommitRecord>))),
    field::required("gaps", &RecordingManifest::gaps,
                    kind::list(kind::custom(read_recording_gap, recording_gap_to_value, read_record_text<kGapRecord>))));

// The parent id is checked for its form alone. Whether a revision with that id exists is not
// looked at while reading.
constexpr auto kRevisionRecord = core::json::record<TranscriptRevision>(
    kPlain,
    field::required("schema_version", &TranscriptRevision::schema_version, kSchemaVersionKind),
    field::required("id", &TranscriptRevision::id, kind::uuid),
    field::required("recording_id", &TranscriptRevision::recording_id, kind::uuid),
    field::optional("parent_revision_id", &TranscriptRevision::parent_revision_id, kind::uuid),
    field::required("created_at_unix_ms", &TranscriptRevision::created_at_unix_ms, kind::i64),
    field::required("source", &TranscriptRevision::source,
                    kind::enumeration<RevisionSource>(kRevisionSourceNames)));

// start_ms and end_ms are read independently, so a segment whose end lies before its start is
// still decoded; code that subtracts the two unsigned values has to allow for that.
constexpr auto kSegmentRecord = core::json::record<TranscriptSegment>(
    kPlain,
    field::required("schema_version", &TranscriptSegment::schema_version, kSchemaVersionKind),
    field::required("id", &TranscriptSegment::id, kind::uuid),
    field::required("transcript_revision_id", &TranscriptSegment::transcript_revision_id, kind::uuid),
    field::required("start_ms", &TranscriptSegment::start_ms, kind::u64),
    field::required("end_ms", &TranscriptSegment::end_ms, kind::u64),
    field::required("text", &TranscriptSegment::text, kind::text),
    field::optional("speaker_cluster_id", &TranscriptSegment::speaker_cluster_id, kind::text),
    // Written as null when not finite.
    field::optional("timing_confidence", &TranscriptSegment::timing_confidence, kind::float32),
    field::required("provisional", &TranscriptSegment::provisional, kind::boolean));

// detected_language is left out of the written object when it has no value, a choice that the
// optional fields of the revision and segment tables do not make.
constexpr auto kBundleRecord = core::json::record<TranscriptBundle>(
    kPlain,
    field::required("revision", &TranscriptBundle::revision,
                    kind::custom(read_transcript_revision, transcript_revision_to_value, read_record_text<kRevisionRecord>)),
    field::required("segments", &TranscriptBundle::segments,
                    kind::list(kind::custom(read_transcript_segment, transcript_segment_to_value, read_record_text<kSegmentRecord>))),
    field::required("model_id", &TranscriptBundle::model_id, kind::text),
    field::optional("detected_language", &TranscriptBundle::detected_language, kind::text,
                    Write::OmitWhenNone));

// A cited text without "evidence" is accepted and keeps the default. A member the table does not
// name goes to other_members and is written back: {"text":"A","x":1} keeps its "x".
constexpr auto kCitedRecord = core::json::record<CitedText>(
    kKeeping,
    field::required("text", &CitedText::text, kind::text),
    field::defaulted("evidence", &CitedText::evidence, kind::texts),
    field::kept(&CitedText::other_members, core::json::kept_object_collapsed));

// Shared by the summary, decisions, questions and unstructured lists of a draft and by the
// children of a topic, so a change here alters all five.
constexpr auto kCitedKind = kind::list(kind::custom(read_cited_text, cited_text_to_value, read_record_text<kCitedRecord>));

// due_date is plain text at this level. The schema for answers asks for a date, but a draft
// holding "soon" still reads, so users of the field cannot count on a calendar date.
constexpr auto kActionRecord = core::json::record<DraftAction>(
    kKeeping,
    field::required("task", &DraftAction::task, kind::text),
    field::optional("owner", &DraftAction::owner, kind::text),
    field::optional("due_date", &DraftAction::due_date, kind::text),
    field::defaulted("evidence", &DraftAction::evidence, kind::texts),
    field::kept(&DraftAction::other_members, core::json::kept_object_collapsed));

constexpr auto kTopicRecord = core::json::record<OutlineTopic>(
    kKeeping,
    field::required("text", &OutlineTopic::text, kind::text),
    field::defaulted("children", &OutlineTopic::children, kCitedKind),
    field::defaulted("evidence", &OutlineTopic::evidence, kind::texts),
    field::kept(&OutlineTopic::other_members, core::json::kept_object_collapsed));

// {"title":"T"} is a complete draft, with the other named fields at their defaults. When written,
// outline and unstructured disappear while at their default, whereas summary, decisions, actions
// and questions are written regardless.
constexpr auto kDraftRecord = core::json::record<DraftNotes>(
    kKeeping,
    field::required("title", &DraftNotes::title, kind::text),
    field::defaulted("summary", &DraftNotes::summary, kCitedKind),
    field::defaulted("decisions", &DraftNotes::decisions, kCitedKind),
    field::defaulted("actions", &DraftNotes::actions,
                     kind::list(kind::custom(read_draft_action, draft_action_to_value, read_record_text<kActionRecord>))),
    field::defaulted("questions", &DraftNotes::questions, kCitedKind),
    field::defaulted("outline", &DraftNotes::outline,
                     kind::list(kind::custom(read_outline_topic, outline_topic_to_value, read_record_text<kTopicRecord>)), core::json::omit_default),
    field::defaulted("unstructured", &DraftNotes::unstructured, kCitedKind, core::json::omit_default),
    field::kept(&DraftNotes::other_members, core::json::kept_object_collapsed));

// The checkpoint job and the two chunk counts are separate optional fields. Nothing here ties them
// together, so a reader of a Generation must be ready to find one without the others, or a
// completed count above the total.
constexpr auto kGenerationRecord = core::json::record<Generation>(
    kKeeping,
    field::required("id", &Generation::id, kind::uuid),
    field::required("transcript_revision_id", &Generation::transcript_revision_id, kind::uuid),
    field::required("created_at_unix_ms", &Generation::created_at_unix_ms, kind::i64),
    field::required("model_id", &Generation::model_id, kind::text),
    field::required("draft", &Generation::draft, kind::custom(read_draft_notes, draft_notes_to_value, read_record_text<kDraftRecord>)),
    field::optional("checkpoint_job", &Generation::checkpoint_job, kind::uuid, Write::OmitWhenNone),
    field::optional("completed_chunks", &Generation::completed_chunks, kind::u64, Write::OmitWhenNone),
    field::optional("total_chunks", &Generation::total_chunks, kind::u64, Write::OmitWhenNone),
    field::kept(&Generation::other_members, core::json::kept_object_collapsed));

// This table has the plain form and no field::kept entry, so members it does not name are lost
// when an edit is read and written again, in contrast to generations.
constexpr auto kEditRecord = core::json::record<UserNoteRevision>(
    kPlain,
    field::required("schema_version", &UserNoteRevision::schema_version, kSchemaVersionKind),
    field::required("id", &UserNoteRevision::id, kind::uuid),
    field::required("recording_id", &UserNoteRevision::recording_id, kind::uuid),
    field::optional("parent_revision_id", &UserNoteRevision::parent_revision_id, kind::uuid),
    field::optional("based_on_generated_revision_id", &UserNoteRevision::based_on_generated_revision_id,
                    kind::uuid),
    field::required("created_at_unix_ms", &UserNoteRevision::created_at_unix_ms, kind::i64),
    field::optional("title", &UserNoteRevision::title, kind::text),
    field::required("body_markdown", &UserNoteRevision::body_markdown, kind::text));

// Fields are read in this order, so the first missing required member
// reported is the first in it.
constexpr auto kNoteRecord = core::json::record<NotebookNote>(
    kPlain,
    field::required("schema_version", &NotebookNote::schema_version, kSchemaVersionKind),
    field::defaulted("capture_source", &NotebookNote::capture_source,
                     kind::enumeration<CaptureSource>(kCaptureSourceNames)),
    field::optional("capture_group_id", &NotebookNote::capture_group_id, kind::uuid, Write::OmitWhenNone),
    field::defaulted("capture_journal", &NotebookNote::capture_journal, kind::boolean),
    field::required("version", &NotebookNote::version, kind::u64),
    field::required("title", &NotebookNote::title, kind::text),
    field::required("created_at_unix_ms", &NotebookNote::created_at_unix_ms, kind::i64),
    field::required("capture", &NotebookNote::capture, kind::custom(read_manifest, manifest_to_value, read_record_text<kManifestRecord>)),
    field::required("processing", &NotebookNote::processing,
                    kind::enumeration<ProcessingState>(kProcessingStateNames)),
    field::optional("last_error_code", &NotebookNote::last_error_code, kind::text),
    field::required("transcripts", &NotebookNote::transcripts,
                    kind::list(kind::custom(read_transcript_bundle, transcript_bundle_to_value, read_record_text<kBundleRecord>))),
    field::required("generations", &NotebookNote::generations,
                    kind::list(kind::custom(read_generation, generation_to_value, read_record_text<kGenerationRecord>))),
    field::required("edits", &NotebookNote::edits,
                    kind::list(kind::custom(read_user_note_revision, user_note_revision_to_value, read_record_text<kEditRecord>))));

// The generated-notes records name the record a non-object was read as.
template <class R>
Decoded<typename R::record_type> read_named(const R& record, std::string_view name, const Value& value) {
  // The kind of value is tested before the table sees it so that the message carries the record's
  // name: a number read as CitedText fails with "expected struct CitedText". The direct text
  // readers do not pass through here.
  if (!value.is_object()) return core::json::decode_failure("expected struct " + std::string(name));
  return record.read(value);
}

}  // namespace

// The numeric value of the enumerator is the index into the name list, here and in the other
// name_of overloads. The lists must therefore follow the order of the enumerators, and the
// argument must be a declared one.
std::string_view name_of(ExportSection value) {
  return kExportSectionNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(ItemKind value) { return kItemKindNames[static_cast<std::size_t>(value)]; }

Decoded<ExportSection> read_export_section(const Value& value) {
  // The word itself, or an object whose only member is the word with null.
  const std::string* word = value.is_string() ? &value.as_string() : nullptr;
  if (value.is_object() && value.as_object().size() == 1 && value.as_object().front().value.is_null()) {
    word = &value.as_object().front().name;
  }
  if (word != nullptr) {
    // The reverse of name_of: the position of the matching name becomes the enumerator, so a match
    // at index 2 gives the section whose value is 2. The comparison is exact, including letter
    // case.
    for (std::size_t i = 0; i < std::size(kExportSectionNames); ++i) {
      if (kExportSectionNames[i] == *word) return static_cast<ExportSection>(i);
    }
  }
  // Reached both by an unmatched word, which is quoted, and by a value of the wrong shape. An
  // object with two members, or with one that is not null, leaves word unset and is reported as
  // "(not a word)".
  std::string detail = "unknown section ";
  detail += word != nullptr ? "\"" + *word + "\"" : std::string("(not a word)");
  detail += ", expected one of";
  for (std::string_view name : kExportSectionNames) {
    detail += ' ';
    detail += name;
  }
  return core::json::decode_failure(std::move(detail));
}

// Writes the bare word, so a section that was read from the object form comes back out in the
// shorter one.
Value export_section_to_value(ExportSection section) { return Value(name_of(section)); }

std::string_view name_of(CaptureSource value) {
  return kCaptureSourceNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(ProcessingState value) {
  return kProcessingStateNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(RevisionSource value) {
  return kRevisionSourceNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(ManifestState value) {
  return kManifestStateNames[static_cast<std::size_t>(value)];
}
std::string_view name_of(GapReason value) {
  return kGapReasonNames[static_cast<std::size_t>(value)];
}

// ---- Reading and writing, each from its record's description ----------------

Decoded<SegmentCommit> read_segment_commit(const Value& value) { return kSegmentCommitRecord.read(value); }
Value segment_commit_to_value(const SegmentCommit& segment) { return kSegmentCommitRecord.write(segment); }
Decoded<RecordingGap> read_recording_gap(const Value& value) { return kGapRecord.read(value); }
Value recording_gap_to_value(const RecordingGap& gap) { return kGapRecord.write(gap); }
Decoded<RecordingManifest> read_manifest(const Value& value) { return kManifestRecord.read(value); }
Value manifest_to_value(const RecordingManifest& manifest) { return kManifestRecord.write(manifest); }

// Members come out in the order of the tables, so moving a field in a table changes the encoded
// text.
std::string encode_manifest(const RecordingManifest& manifest) {
  // A manifest holds only integers and texts, so writing cannot fail.
  return core::json::write(manifest_to_value(manifest), core::json::MemberOrder::Declared)
      .value_or(std::string());
}

// The bundle table was given this function and the writer below it, so a revision inside a bundle
// follows the same rules as one read alone.
Decoded<TranscriptRevision> read_transcript_revision(const Value& value) { return kRevisionRecord.read(value); }
Value transcript_revision_to_value(const TranscriptRevision& revision) { return kRevisionRecord.write(revision); }
Decoded<TranscriptSegment> read_transcript_segment(const Value& value) { return kSegmentRecord.read(value); }
Value transcript_segment_to_value(const TranscriptSegment& segment) { return kSegmentRecord.write(segment); }
Decoded<TranscriptBundle> read_transcript_bundle(const Value& value) { return kBundleRecord.read(value); }
Value transcript_bundle_to_value(const TranscriptBundle& bundle) { return kBundleRecord.write(bundle); }

// The records for generated notes are read through read_named for its message; writing has no such
// case and uses the table directly.
Decoded<CitedText> read_cited_text(const Value& value) { return read_named(kCitedRecord, "CitedText", value); }
Value cited_text_to_value(const CitedText& cited) { return kCitedRecord.write(cited); }
Decoded<DraftAction> read_draft_action(const Value& value) { return read_named(kActionRecord, "DraftAction", value); }
Value draft_action_to_value(const DraftAction& action) { return kActionRecord.write(action); }
Decoded<OutlineTopic> read_outline_topic(const Value& value) { return read_named(kTopicRecord, "OutlineTopic", value); }
Value outline_topic_to_value(const OutlineTopic& topic) { return kTopicRecord.write(topic); }
Decoded<DraftNotes> read_draft_notes(const Value& value) { return read_named(kDraftRecord, "DraftNotes", value); }
Value draft_notes_to_value(const DraftNotes& draft) { return kDraftRecord.write(draft); }
Decoded<DraftNotes> parse_draft_notes(std::string_view text) {
  // A syntax error and a wrong shape both reach the caller as a decode failure, with the parser's
  // detail carried over. The nesting limit is a different constant from the one decode_note uses.
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  if (!parsed) return core::json::decode_failure(std::move(parsed).error().detail);
  return read_draft_notes(*parsed);
}

// Views the bytes as characters without copying them. An empty span becomes an empty text, which
// goes to the parser like other input.
Decoded<DraftNotes> parse_draft_notes(std::span<const std::uint8_t> bytes) {
  return parse_draft_notes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string encode_draft_notes(const DraftNotes& draft) {
  // Every value a draft holds was read from JSON or is a text, so writing
  // cannot meet a number that is not finite.
  return core::json::write(draft_notes_to_value(draft), core::json::MemberOrder::Declared).value_or("");
}

// The sort acts on the freshly built tree, so the draft itself keeps the order of its members and
// encode_draft_notes is not affected.
Value draft_notes_sorted_value(const DraftNotes& draft) {
  Value value = draft_notes_to_value(draft);
  core::json::sort_members(value);
  return value;
}

// Calls the table without read_named, so a generation that is not an object fails with the table's
// own message. The draft inside it still goes through read_draft_notes and gets the named one.
Decoded<Generation> read_generation(const Value& value) { return kGenerationRecord.read(value); }
Value generation_to_value(const Generation& generation) { return kGenerationRecord.write(generation); }

Decoded<UserNoteRevision> read_user_note_revision(const Value& value) { return kEditRecord.read(value); }
Value user_note_revision_to_value(const UserNoteRevision& revision) { return kEditRecord.write(revision); }
Decoded<NotebookNote> read_note(const Value& value) { return kNoteRecord.read(value); }
Value note_to_value(const NotebookNote& note) { return kNoteRecord.write(note); }

Decoded<NotebookNote> decode_note(std::string_view text) {
  {
    // Straight from the text where it can; the tree has the last word.
    NotebookNote note{};
    core::json::TextCursor cursor(text);
    // Reading one record is not enough: text left over after it also rejects the quick attempt,
    // and the full parser then decides what to make of the whole input.
    if (kNoteRecord.read_text(cursor, note) && cursor.at_end()) return note;
    // An attempt that stopped halfway may already have filled titles or transcript texts. They are
    // overwritten here because the note is destroyed at the end of this block.
    wipe_note_texts(note);
  }
  // Starts again from the beginning of the text, so the error a caller sees comes from the tree
  // path and the reason for the quick refusal is dropped. Rejected input costs two passes.
  auto parsed = core::json::parse(text, core::json::kRecordDepth);
  if (!parsed) return core::json::decode_failure(std::move(parsed).error().detail);
  return read_note(*parsed);
}

// A failed write reaches the caller as nothing, whereas encode_manifest and encode_draft_notes
// fold it into an empty text. Callers have to test the result before storing it.
std::optional<std::string> encode_note(const NotebookNote& note) {
  return core::json::write(note_to_value(note), core::json::MemberOrder::Declared);
}

namespace {

// The qualified name is needed: a bare wipe(text) would pick this same function and recurse
// without end.
void wipe(std::string& text) { core::text::wipe(text); }
// The optional still holds a value afterwards, so has_value does not show that a wipe took place.
void wipe(std::optional<std::string>& text) {
  if (text) wipe(*text);
}
void wipe(std::vector<std::string>& texts) {
  for (std::string& text : texts) wipe(text);
}
// Names are wiped along with values because these members came from the input and were not named
// by a table, so their names are content too.
void wipe(core::json::Object& members) {
  for (core::json::Member& member : members) {
    core::text::wipe(member.name);
    core::json::wipe_strings(member.value);
  }
}
// Covers the three fields of the CitedText table. A text field added there has to be added here as
// well.
void wipe(CitedText& item) {
  wipe(item.text);
  wipe(item.evidence);
  wipe(item.other_members);
}
void wipe(std::vector<CitedText>& items) {
  for (CitedText& item : items) wipe(item);
}

}  // namespace

// Overwrites texts and leaves ids, times, counts and the lengths of the lists as they are. The
// walk is written by hand and not derived from the tables, so a new text field that is missing
// here would stay in memory after the wipe. The capture manifest is passed over because its table
// has no text fields.
void wipe_note_texts(NotebookNote& note) {
  wipe(note.title);
  wipe(note.last_error_code);
  for (TranscriptBundle& bundle : note.transcripts) {
    for (TranscriptSegment& segment : bundle.segments) {
      wipe(segment.text);
      wipe(segment.speaker_cluster_id);
    }
    wipe(bundle.model_id);
    wipe(bundle.detected_language);
  }
  for (Generation& generation : note.generations) {
    wipe(generation.model_id);
    // Each level of a generation keeps its own unnamed members, which is why other_members is
    // wiped here, on the draft, and on every action, topic and cited text.
    wipe(generation.other_members);
    // A reference, since wiping a copy would leave the texts of the note untouched.
    DraftNotes& draft = generation.draft;
    wipe(draft.title);
    wipe(draft.summary);
    wipe(draft.decisions);
    wipe(draft.questions);
    wipe(draft.unstructured);
    // Actions and topics have no wipe overload of their own, so their fields are listed in these
    // loops and must be kept in step with kActionRecord and kTopicRecord.
    for (DraftAction& action : draft.actions) {
      wipe(action.task);
      wipe(action.owner);
      wipe(action.due_date);
      wipe(action.evidence);
      wipe(action.other_members);
    }
    for (OutlineTopic& topic : draft.outline) {
      wipe(topic.text);
      // Goes through the overload for cited lists, which also reaches the evidence and the unnamed
      // members of each child.
      wipe(topic.children);
      wipe(topic.evidence);
      wipe(topic.other_members);
    }
    wipe(draft.other_members);
  }
  // An edit may have no title, which the optional overload skips. Its table keeps no unnamed
  // members, so these two fields are the full set of texts.
  for (UserNoteRevision& edit : note.edits) {
    wipe(edit.title);
    wipe(edit.body_markdown);
  }
}

}  // namespace zelvan::note_record
