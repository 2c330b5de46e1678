#include "note_record/note_record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::note_record {
namespace {

using core::json::DecodeError;
using core::json::Fields;
using core::json::Member;
using core::json::Object;
using core::json::Shapes;
using core::json::Unknown;
using Names = std::span<const std::string_view>;

// ---- Reading helpers --------------------------------------------------------

// Names the member that failed; the detail stays inside the engine.
template <class T>
Decoded<T> in_member(const Fields& fields, std::size_t index, Decoded<T> read) {
  if (read) return read;
  return core::json::decode_failure(std::string(fields.name(index)) + ": " + read.error().detail);
}

// A required member: absent or null refuses the record.
template <class F>
auto need(const Fields& fields, std::size_t index, F&& reader) {
  return in_member(fields, index, core::json::read_required(fields, index, reader));
}

// An optional member: absent or null is none.
template <class F>
auto maybe(const Fields& fields, std::size_t index, F&& reader) {
  return in_member(fields, index, core::json::read_optional(fields, index, reader));
}

// A member with a default: absent takes it; null is a value of the wrong kind.
template <class T, class F>
Decoded<T> or_default(const Fields& fields, std::size_t index, F&& reader, T fallback) {
  const Value* value = fields.at(index);
  if (value == nullptr) return fallback;
  return in_member(fields, index, Decoded<T>(reader(*value)));
}

template <class T, class F>
auto list_of(F reader) {
  return [reader](const Value& value) { return core::json::read_list<T>(value, reader); };
}

// The members that `names` does not name, each key once (the later wins),
// with repeats inside their values resolved the same way.
Object kept_members(const Value& object, Names names) {
  Object kept = core::json::undeclared_members(object, names);
  for (Member& member : kept) member.value = core::json::last_member_wins(member.value);
  return kept;
}

// ---- Writing helpers --------------------------------------------------------

Value id_value(const Uuid& id) { return Value(core::domain::format_uuid(id)); }

Value id_or_null(const std::optional<Uuid>& id) { return id ? id_value(*id) : Value(nullptr); }

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

Value texts_value(const std::vector<std::string>& texts) {
  Value out = Value::array();
  out.as_array().reserve(texts.size());
  for (const std::string& text : texts) out.push(Value(text));
  return out;
}

template <class T, class F>
Value list_value(const std::vector<T>& items, F&& to_value) {
  Value out = Value::array();
  out.as_array().reserve(items.size());
  for (const T& item : items) out.push(to_value(item));
  return out;
}

void add(Object& out, std::string_view name, Value value) {
  out.push_back(Member{std::string(name), std::move(value)});
}

// ---- Member tables ----------------------------------------------------------

constexpr std::string_view kNoteNames[] = {
    "schema_version", "capture_source", "capture_group_id", "capture_journal", "version",
    "title",          "created_at_unix_ms", "capture",      "processing",      "last_error_code",
    "transcripts",    "generations",    "edits"};
constexpr std::string_view kManifestNames[] = {"schema_version", "recording_id", "state",
                                               "committed_segments", "gaps"};
constexpr std::string_view kSegmentCommitNames[] = {"segment_id", "track_id", "sequence_number",
                                                    "monotonic_start_ns", "duration_ns"};
constexpr std::string_view kGapNames[] = {"schema_version",     "recording_id", "track_id",
                                          "monotonic_start_ns", "duration_ns",  "reason"};
constexpr std::string_view kBundleNames[] = {"revision", "segments", "model_id",
                                             "detected_language"};
constexpr std::string_view kRevisionNames[] = {"schema_version",     "id",    "recording_id",
                                               "parent_revision_id", "created_at_unix_ms",
                                               "source"};
constexpr std::string_view kSegmentNames[] = {
    "schema_version", "id", "transcript_revision_id", "start_ms", "end_ms", "text",
    "speaker_cluster_id", "timing_confidence", "provisional"};
constexpr std::string_view kGenerationNames[] = {
    "id",    "transcript_revision_id", "created_at_unix_ms", "model_id",
    "draft", "checkpoint_job",         "completed_chunks",   "total_chunks"};
constexpr std::string_view kDraftNames[] = {"title",     "summary", "decisions",   "actions",
                                            "questions", "outline", "unstructured"};
constexpr std::string_view kCitedNames[] = {"text", "evidence"};
constexpr std::string_view kActionNames[] = {"task", "owner", "due_date", "evidence"};
constexpr std::string_view kTopicNames[] = {"text", "children", "evidence"};
constexpr std::string_view kEditNames[] = {
    "schema_version",     "id",    "recording_id", "parent_revision_id",
    "based_on_generated_revision_id", "created_at_unix_ms", "title", "body_markdown"};

// Records that keep unknown members are read from objects only.
Decoded<Fields> keeping_fields(const Value& value, Names names) {
  return Fields::read(value, names, Shapes::ObjectOnly, Unknown::Ignore);
}

// Records that drop unknown members also take the array form.
Decoded<Fields> dropping_fields(const Value& value, Names names) {
  return Fields::read(value, names, Shapes::ObjectOrArray, Unknown::Ignore);
}

Object kept_of(const Value& value, Names names) {
  return value.is_object() ? kept_members(value, names) : Object{};
}

}  // namespace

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

// ---- Recording manifest -------------------------------------------------------

Decoded<SegmentCommit> read_segment_commit(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kSegmentCommitNames));
  SegmentCommit out;
  ZV_TRY_ASSIGN(out.segment_id, need(f, 0, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.track_id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.sequence_number, need(f, 2, core::json::read_u64));
  ZV_TRY_ASSIGN(out.monotonic_start_ns, need(f, 3, core::json::read_u64));
  ZV_TRY_ASSIGN(out.duration_ns, need(f, 4, core::json::read_u64));
  return out;
}

Value segment_commit_to_value(const SegmentCommit& segment) {
  Object o;
  add(o, "segment_id", id_value(segment.segment_id));
  add(o, "track_id", id_value(segment.track_id));
  add(o, "sequence_number", Value(segment.sequence_number));
  add(o, "monotonic_start_ns", Value(segment.monotonic_start_ns));
  add(o, "duration_ns", Value(segment.duration_ns));
  return Value(std::move(o));
}

Decoded<RecordingGap> read_recording_gap(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kGapNames));
  RecordingGap out;
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.recording_id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.track_id, need(f, 2, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.monotonic_start_ns, need(f, 3, core::json::read_u64));
  ZV_TRY_ASSIGN(out.duration_ns, need(f, 4, core::json::read_u64));
  ZV_TRY_ASSIGN(out.reason, need(f, 5, core::json::enum_reader<GapReason>(kGapReasonNames)));
  return out;
}

Value recording_gap_to_value(const RecordingGap& gap) {
  Object o;
  add(o, "schema_version", Value(gap.schema_version));
  add(o, "recording_id", id_value(gap.recording_id));
  add(o, "track_id", id_value(gap.track_id));
  add(o, "monotonic_start_ns", Value(gap.monotonic_start_ns));
  add(o, "duration_ns", Value(gap.duration_ns));
  add(o, "reason", Value(name_of(gap.reason)));
  return Value(std::move(o));
}

Decoded<RecordingManifest> read_manifest(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kManifestNames));
  RecordingManifest out;
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.recording_id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.state, need(f, 2, core::json::enum_reader<ManifestState>(kManifestStateNames)));
  ZV_TRY_ASSIGN(out.committed_segments,
                need(f, 3, list_of<SegmentCommit>(read_segment_commit)));
  ZV_TRY_ASSIGN(out.gaps, need(f, 4, list_of<RecordingGap>(read_recording_gap)));
  return out;
}

Value manifest_to_value(const RecordingManifest& manifest) {
  Object o;
  add(o, "schema_version", Value(manifest.schema_version));
  add(o, "recording_id", id_value(manifest.recording_id));
  add(o, "state", Value(name_of(manifest.state)));
  add(o, "committed_segments", list_value(manifest.committed_segments, segment_commit_to_value));
  add(o, "gaps", list_value(manifest.gaps, recording_gap_to_value));
  return Value(std::move(o));
}

std::string encode_manifest(const RecordingManifest& manifest) {
  // A manifest holds only integers and texts, so writing cannot fail.
  return core::json::write(manifest_to_value(manifest), core::json::MemberOrder::Declared)
      .value_or(std::string());
}

// ---- Transcripts ----------------------------------------------------------------

Decoded<TranscriptRevision> read_transcript_revision(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kRevisionNames));
  TranscriptRevision out;
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.recording_id, need(f, 2, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.parent_revision_id, maybe(f, 3, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, need(f, 4, core::json::read_i64));
  ZV_TRY_ASSIGN(out.source, need(f, 5, core::json::enum_reader<RevisionSource>(kRevisionSourceNames)));
  return out;
}

Value transcript_revision_to_value(const TranscriptRevision& revision) {
  Object o;
  add(o, "schema_version", Value(revision.schema_version));
  add(o, "id", id_value(revision.id));
  add(o, "recording_id", id_value(revision.recording_id));
  add(o, "parent_revision_id", id_or_null(revision.parent_revision_id));
  add(o, "created_at_unix_ms", Value(revision.created_at_unix_ms));
  add(o, "source", Value(name_of(revision.source)));
  return Value(std::move(o));
}

Decoded<TranscriptSegment> read_transcript_segment(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kSegmentNames));
  TranscriptSegment out;
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.transcript_revision_id, need(f, 2, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.start_ms, need(f, 3, core::json::read_u64));
  ZV_TRY_ASSIGN(out.end_ms, need(f, 4, core::json::read_u64));
  ZV_TRY_ASSIGN(out.text, need(f, 5, core::json::read_text));
  ZV_TRY_ASSIGN(out.speaker_cluster_id, maybe(f, 6, core::json::read_text));
  ZV_TRY_ASSIGN(out.timing_confidence, maybe(f, 7, core::json::read_float32));
  ZV_TRY_ASSIGN(out.provisional, need(f, 8, core::json::read_bool));
  return out;
}

Value transcript_segment_to_value(const TranscriptSegment& segment) {
  Object o;
  add(o, "schema_version", Value(segment.schema_version));
  add(o, "id", id_value(segment.id));
  add(o, "transcript_revision_id", id_value(segment.transcript_revision_id));
  add(o, "start_ms", Value(segment.start_ms));
  add(o, "end_ms", Value(segment.end_ms));
  add(o, "text", Value(segment.text));
  add(o, "speaker_cluster_id", text_or_null(segment.speaker_cluster_id));
  const bool finite = segment.timing_confidence && std::isfinite(*segment.timing_confidence);
  add(o, "timing_confidence",
      finite ? Value::float32(*segment.timing_confidence) : Value(nullptr));
  add(o, "provisional", Value(segment.provisional));
  return Value(std::move(o));
}

Decoded<TranscriptBundle> read_transcript_bundle(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kBundleNames));
  TranscriptBundle out;
  ZV_TRY_ASSIGN(out.revision, need(f, 0, read_transcript_revision));
  ZV_TRY_ASSIGN(out.segments, need(f, 1, list_of<TranscriptSegment>(read_transcript_segment)));
  ZV_TRY_ASSIGN(out.model_id, need(f, 2, core::json::read_text));
  ZV_TRY_ASSIGN(out.detected_language, maybe(f, 3, core::json::read_text));
  return out;
}

Value transcript_bundle_to_value(const TranscriptBundle& bundle) {
  Object o;
  add(o, "revision", transcript_revision_to_value(bundle.revision));
  add(o, "segments", list_value(bundle.segments, transcript_segment_to_value));
  add(o, "model_id", Value(bundle.model_id));
  if (bundle.detected_language) add(o, "detected_language", Value(*bundle.detected_language));
  return Value(std::move(o));
}

// ---- Generated notes ----------------------------------------------------------

Decoded<CitedText> read_cited_text(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, keeping_fields(value, kCitedNames));
  CitedText out;
  ZV_TRY_ASSIGN(out.text, need(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(out.evidence, or_default(f, 1, core::json::read_texts, std::vector<std::string>{}));
  out.other_members = kept_of(value, kCitedNames);
  return out;
}

Value cited_text_to_value(const CitedText& cited) {
  Object o;
  add(o, "text", Value(cited.text));
  add(o, "evidence", texts_value(cited.evidence));
  core::json::append_undeclared(o, cited.other_members, kCitedNames);
  return Value(std::move(o));
}

Decoded<DraftAction> read_draft_action(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, keeping_fields(value, kActionNames));
  DraftAction out;
  ZV_TRY_ASSIGN(out.task, need(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(out.owner, maybe(f, 1, core::json::read_text));
  ZV_TRY_ASSIGN(out.due_date, maybe(f, 2, core::json::read_text));
  ZV_TRY_ASSIGN(out.evidence, or_default(f, 3, core::json::read_texts, std::vector<std::string>{}));
  out.other_members = kept_of(value, kActionNames);
  return out;
}

Value draft_action_to_value(const DraftAction& action) {
  Object o;
  add(o, "task", Value(action.task));
  add(o, "owner", text_or_null(action.owner));
  add(o, "due_date", text_or_null(action.due_date));
  add(o, "evidence", texts_value(action.evidence));
  core::json::append_undeclared(o, action.other_members, kActionNames);
  return Value(std::move(o));
}

Decoded<OutlineTopic> read_outline_topic(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, keeping_fields(value, kTopicNames));
  OutlineTopic out;
  ZV_TRY_ASSIGN(out.text, need(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(out.children,
                or_default(f, 1, list_of<CitedText>(read_cited_text), std::vector<CitedText>{}));
  ZV_TRY_ASSIGN(out.evidence, or_default(f, 2, core::json::read_texts, std::vector<std::string>{}));
  out.other_members = kept_of(value, kTopicNames);
  return out;
}

Value outline_topic_to_value(const OutlineTopic& topic) {
  Object o;
  add(o, "text", Value(topic.text));
  add(o, "children", list_value(topic.children, cited_text_to_value));
  add(o, "evidence", texts_value(topic.evidence));
  core::json::append_undeclared(o, topic.other_members, kTopicNames);
  return Value(std::move(o));
}

Decoded<DraftNotes> read_draft_notes(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, keeping_fields(value, kDraftNames));
  const auto cited_list = list_of<CitedText>(read_cited_text);
  const std::vector<CitedText> none;
  DraftNotes out;
  ZV_TRY_ASSIGN(out.title, need(f, 0, core::json::read_text));
  ZV_TRY_ASSIGN(out.summary, or_default(f, 1, cited_list, none));
  ZV_TRY_ASSIGN(out.decisions, or_default(f, 2, cited_list, none));
  ZV_TRY_ASSIGN(out.actions, or_default(f, 3, list_of<DraftAction>(read_draft_action),
                                        std::vector<DraftAction>{}));
  ZV_TRY_ASSIGN(out.questions, or_default(f, 4, cited_list, none));
  ZV_TRY_ASSIGN(out.outline, or_default(f, 5, list_of<OutlineTopic>(read_outline_topic),
                                        std::vector<OutlineTopic>{}));
  ZV_TRY_ASSIGN(out.unstructured, or_default(f, 6, cited_list, none));
  out.other_members = kept_of(value, kDraftNames);
  return out;
}

Value draft_notes_to_value(const DraftNotes& draft) {
  Object o;
  add(o, "title", Value(draft.title));
  add(o, "summary", list_value(draft.summary, cited_text_to_value));
  add(o, "decisions", list_value(draft.decisions, cited_text_to_value));
  add(o, "actions", list_value(draft.actions, draft_action_to_value));
  add(o, "questions", list_value(draft.questions, cited_text_to_value));
  if (!draft.outline.empty()) add(o, "outline", list_value(draft.outline, outline_topic_to_value));
  if (!draft.unstructured.empty()) {
    add(o, "unstructured", list_value(draft.unstructured, cited_text_to_value));
  }
  core::json::append_undeclared(o, draft.other_members, kDraftNames);
  return Value(std::move(o));
}

Decoded<Generation> read_generation(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, keeping_fields(value, kGenerationNames));
  Generation out;
  ZV_TRY_ASSIGN(out.id, need(f, 0, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.transcript_revision_id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, need(f, 2, core::json::read_i64));
  ZV_TRY_ASSIGN(out.model_id, need(f, 3, core::json::read_text));
  ZV_TRY_ASSIGN(out.draft, need(f, 4, read_draft_notes));
  ZV_TRY_ASSIGN(out.checkpoint_job, maybe(f, 5, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.completed_chunks, maybe(f, 6, core::json::read_u64));
  ZV_TRY_ASSIGN(out.total_chunks, maybe(f, 7, core::json::read_u64));
  out.other_members = kept_of(value, kGenerationNames);
  return out;
}

Value generation_to_value(const Generation& generation) {
  Object o;
  add(o, "id", id_value(generation.id));
  add(o, "transcript_revision_id", id_value(generation.transcript_revision_id));
  add(o, "created_at_unix_ms", Value(generation.created_at_unix_ms));
  add(o, "model_id", Value(generation.model_id));
  add(o, "draft", draft_notes_to_value(generation.draft));
  if (generation.checkpoint_job) add(o, "checkpoint_job", id_value(*generation.checkpoint_job));
  if (generation.completed_chunks) {
    add(o, "completed_chunks", Value(*generation.completed_chunks));
  }
  if (generation.total_chunks) add(o, "total_chunks", Value(*generation.total_chunks));
  core::json::append_undeclared(o, generation.other_members, kGenerationNames);
  return Value(std::move(o));
}

// ---- User edits and the note --------------------------------------------------

Decoded<UserNoteRevision> read_user_note_revision(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kEditNames));
  UserNoteRevision out;
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.id, need(f, 1, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.recording_id, need(f, 2, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.parent_revision_id, maybe(f, 3, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.based_on_generated_revision_id, maybe(f, 4, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, need(f, 5, core::json::read_i64));
  ZV_TRY_ASSIGN(out.title, maybe(f, 6, core::json::read_text));
  ZV_TRY_ASSIGN(out.body_markdown, need(f, 7, core::json::read_text));
  return out;
}

Value user_note_revision_to_value(const UserNoteRevision& revision) {
  Object o;
  add(o, "schema_version", Value(revision.schema_version));
  add(o, "id", id_value(revision.id));
  add(o, "recording_id", id_value(revision.recording_id));
  add(o, "parent_revision_id", id_or_null(revision.parent_revision_id));
  add(o, "based_on_generated_revision_id", id_or_null(revision.based_on_generated_revision_id));
  add(o, "created_at_unix_ms", Value(revision.created_at_unix_ms));
  add(o, "title", text_or_null(revision.title));
  add(o, "body_markdown", Value(revision.body_markdown));
  return Value(std::move(o));
}

Decoded<NotebookNote> read_note(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, dropping_fields(value, kNoteNames));
  NotebookNote out;
  // Members are read in table order, so the first missing required member
  // reported is the first in that order.
  ZV_TRY_ASSIGN(out.schema_version, need(f, 0, core::json::read_unsigned<std::uint16_t>));
  ZV_TRY_ASSIGN(out.capture_source,
                or_default(f, 1, core::json::enum_reader<CaptureSource>(kCaptureSourceNames),
                           CaptureSource::Microphone));
  ZV_TRY_ASSIGN(out.capture_group_id, maybe(f, 2, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.capture_journal, or_default(f, 3, core::json::read_bool, false));
  ZV_TRY_ASSIGN(out.version, need(f, 4, core::json::read_u64));
  ZV_TRY_ASSIGN(out.title, need(f, 5, core::json::read_text));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, need(f, 6, core::json::read_i64));
  ZV_TRY_ASSIGN(out.capture, need(f, 7, read_manifest));
  ZV_TRY_ASSIGN(out.processing,
                need(f, 8, core::json::enum_reader<ProcessingState>(kProcessingStateNames)));
  ZV_TRY_ASSIGN(out.last_error_code, maybe(f, 9, core::json::read_text));
  ZV_TRY_ASSIGN(out.transcripts,
                need(f, 10, list_of<TranscriptBundle>(read_transcript_bundle)));
  ZV_TRY_ASSIGN(out.generations, need(f, 11, list_of<Generation>(read_generation)));
  ZV_TRY_ASSIGN(out.edits, need(f, 12, list_of<UserNoteRevision>(read_user_note_revision)));
  return out;
}

Value note_to_value(const NotebookNote& note) {
  Object o;
  add(o, "schema_version", Value(note.schema_version));
  add(o, "capture_source", Value(name_of(note.capture_source)));
  if (note.capture_group_id) add(o, "capture_group_id", id_value(*note.capture_group_id));
  add(o, "capture_journal", Value(note.capture_journal));
  add(o, "version", Value(note.version));
  add(o, "title", Value(note.title));
  add(o, "created_at_unix_ms", Value(note.created_at_unix_ms));
  add(o, "capture", manifest_to_value(note.capture));
  add(o, "processing", Value(name_of(note.processing)));
  add(o, "last_error_code", text_or_null(note.last_error_code));
  add(o, "transcripts", list_value(note.transcripts, transcript_bundle_to_value));
  add(o, "generations", list_value(note.generations, generation_to_value));
  add(o, "edits", list_value(note.edits, user_note_revision_to_value));
  return Value(std::move(o));
}

Decoded<NotebookNote> decode_note(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kRecordDepth);
  if (!parsed) return core::json::decode_failure(std::move(parsed).error().detail);
  return read_note(*parsed);
}

std::optional<std::string> encode_note(const NotebookNote& note) {
  return core::json::write(note_to_value(note), core::json::MemberOrder::Declared);
}

}  // namespace zelvan::note_record
