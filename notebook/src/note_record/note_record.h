// The note record: one recording with its manifest, transcripts, generated
// notes and the user's edits, stored as compact JSON with its members in
// declared order.
//
// Readers take members in any order (each named member at most once) and,
// for the plain records, also the array form of their values. Generated
// notes results keep the members they do not name and write them back after
// their own, sorted by key. Identifiers are held as UUIDs, so they are always
// written lower-case and hyphenated whatever form they were read in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace zelvan::note_record {

using core::domain::Uuid;
using core::json::Decoded;
using core::json::Value;

// Every record this system creates carries schema version 1.
inline constexpr std::uint16_t kSchemaVersion = 1;

// The input that a recording captured.
enum class CaptureSource : std::uint8_t { Microphone, SystemAudio };
inline constexpr std::string_view kCaptureSourceNames[] = {"microphone", "system_audio"};

// What processing a note is in.
enum class ProcessingState : std::uint8_t { Idle, Transcribing, Generating, Failed };
inline constexpr std::string_view kProcessingStateNames[] = {"idle", "transcribing", "generating",
                                                             "failed"};

// Where a transcript revision came from.
enum class RevisionSource : std::uint8_t { Model, UserEdit, Imported };
inline constexpr std::string_view kRevisionSourceNames[] = {"model", "user_edit", "imported"};

// Where the capture of a recording stands.
enum class ManifestState : std::uint8_t { Idle, Recording, Paused, Finalizing, Ready, Failed };
inline constexpr std::string_view kManifestStateNames[] = {"idle",       "recording", "paused",
                                                           "finalizing", "ready",     "failed"};

// Why a stretch of a recording holds no audio.
enum class GapReason : std::uint8_t {
  UserPause,
  OsInterruption,
  RouteChange,
  StoragePressure,
  DeviceUnavailable,
  Unknown,
};
inline constexpr std::string_view kGapReasonNames[] = {
    "user_pause", "os_interruption", "route_change", "storage_pressure", "device_unavailable",
    "unknown"};

// The parts of a note that an export selection or an automation rule names.
enum class ExportSection : std::uint8_t {
  Text,
  Summary,
  Decisions,
  Actions,
  Questions,
  Transcript,
  Personal,
  Tasks,
  AttachmentList,
  MindMap,
};
inline constexpr std::string_view kExportSectionNames[] = {
    "text",       "summary",  "decisions", "actions",         "questions",
    "transcript", "personal", "tasks",     "attachment_list", "mind_map"};

// The kind of one note item as the reconciliation across chunks records it.
enum class ItemKind : std::uint8_t { Action, Decision, Question };
inline constexpr std::string_view kItemKindNames[] = {"action", "decision", "question"};

std::string_view name_of(CaptureSource value);
std::string_view name_of(ProcessingState value);
std::string_view name_of(RevisionSource value);
std::string_view name_of(ManifestState value);
std::string_view name_of(GapReason value);
std::string_view name_of(ExportSection value);
std::string_view name_of(ItemKind value);

// A section word, matched exactly, given as a string or as the only key of
// an object whose value is null ({"summary": null}); a failure names the
// word and lists the ten.
Decoded<ExportSection> read_export_section(const Value& value);
Value export_section_to_value(ExportSection section);

// ---- Recording manifest -------------------------------------------------

// One audio segment committed to the store.
struct SegmentCommit {
  Uuid segment_id{};
  Uuid track_id{};
  std::uint64_t sequence_number = 0;
  std::uint64_t monotonic_start_ns = 0;
  std::uint64_t duration_ns = 0;
  bool operator==(const SegmentCommit&) const = default;
};

// A stretch of one track that holds no audio.
struct RecordingGap {
  std::uint16_t schema_version = kSchemaVersion;
  Uuid recording_id{};
  Uuid track_id{};
  std::uint64_t monotonic_start_ns = 0;
  std::uint64_t duration_ns = 0;
  GapReason reason = GapReason::Unknown;
  bool operator==(const RecordingGap&) const = default;
};

struct RecordingManifest {
  std::uint16_t schema_version = kSchemaVersion;
  Uuid recording_id{};  // also the identifier of the note that holds it
  ManifestState state = ManifestState::Idle;
  std::vector<SegmentCommit> committed_segments;
  std::vector<RecordingGap> gaps;
  bool operator==(const RecordingManifest&) const = default;
};

// ---- Transcripts ----------------------------------------------------------

struct TranscriptRevision {
  std::uint16_t schema_version = kSchemaVersion;
  Uuid id{};
  Uuid recording_id{};
  std::optional<Uuid> parent_revision_id;
  std::int64_t created_at_unix_ms = 0;
  RevisionSource source = RevisionSource::Model;
  bool operator==(const TranscriptRevision&) const = default;
};

struct TranscriptSegment {
  std::uint16_t schema_version = kSchemaVersion;
  Uuid id{};
  Uuid transcript_revision_id{};
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker_cluster_id;
  std::optional<float> timing_confidence;  // written as null when not finite
  bool provisional = false;
  bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptBundle {
  TranscriptRevision revision;
  std::vector<TranscriptSegment> segments;
  std::string model_id;
  std::optional<std::string> detected_language;
  bool operator==(const TranscriptBundle&) const = default;
};

// ---- Generated notes --------------------------------------------------------
//
// `other_members` holds the members a record does not name, each key once
// (the later of repeated keys wins). They are written after the named
// members in ascending byte order of their keys; one that shares a key with
// a named member is not written.

struct CitedText {
  std::string text;
  std::vector<std::string> evidence;
  core::json::Object other_members;
  bool operator==(const CitedText&) const = default;
};

struct DraftAction {
  std::string task;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  std::vector<std::string> evidence;
  core::json::Object other_members;
  bool operator==(const DraftAction&) const = default;
};

struct OutlineTopic {
  std::string text;
  std::vector<CitedText> children;
  std::vector<std::string> evidence;
  core::json::Object other_members;
  bool operator==(const OutlineTopic&) const = default;
};

struct DraftNotes {
  std::string title;
  std::vector<CitedText> summary;
  std::vector<CitedText> decisions;
  std::vector<DraftAction> actions;
  std::vector<CitedText> questions;
  std::vector<OutlineTopic> outline;       // left out when empty
  std::vector<CitedText> unstructured;     // left out when empty
  core::json::Object other_members;
  bool operator==(const DraftNotes&) const = default;
};

struct Generation {
  Uuid id{};
  Uuid transcript_revision_id{};
  std::int64_t created_at_unix_ms = 0;
  std::string model_id;
  DraftNotes draft;
  std::optional<Uuid> checkpoint_job;
  std::optional<std::uint64_t> completed_chunks;
  std::optional<std::uint64_t> total_chunks;
  core::json::Object other_members;
  bool operator==(const Generation&) const = default;
};

// ---- User edits and the note ------------------------------------------------

struct UserNoteRevision {
  std::uint16_t schema_version = kSchemaVersion;
  Uuid id{};
  Uuid recording_id{};
  std::optional<Uuid> parent_revision_id;
  std::optional<Uuid> based_on_generated_revision_id;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::string> title;
  std::string body_markdown;
  bool operator==(const UserNoteRevision&) const = default;
};

// The note has no identifier of its own: it is `capture.recording_id`.
struct NotebookNote {
  std::uint16_t schema_version = kSchemaVersion;
  CaptureSource capture_source = CaptureSource::Microphone;
  std::optional<Uuid> capture_group_id;
  bool capture_journal = false;
  std::uint64_t version = 1;
  std::string title;
  std::int64_t created_at_unix_ms = 0;
  RecordingManifest capture;
  ProcessingState processing = ProcessingState::Idle;
  std::optional<std::string> last_error_code;
  std::vector<TranscriptBundle> transcripts;
  std::vector<Generation> generations;
  std::vector<UserNoteRevision> edits;
  bool operator==(const NotebookNote&) const = default;
};

// ---- Reading and writing ----------------------------------------------------

// One note from stored JSON text: exactly one value (128 levels at most),
// optionally followed by white space.
Decoded<NotebookNote> decode_note(std::string_view text);
// Compact JSON in declared member order. Nothing only when a kept member
// holds a number that is not finite (never so for a record that was read).
std::optional<std::string> encode_note(const NotebookNote& note);
// The same members and values as `encode_note`, for a command answer.
Value note_to_value(const NotebookNote& note);

// Overwrites every text the note holds (its title, transcripts, generated
// notes, edits and their kept members) with zeros and empties it, for a
// decoded note kept in memory beyond one call.
void wipe_note_texts(NotebookNote& note);

// A manifest alone as compact JSON in declared order: equal manifests give
// byte-equal text, so its digest fingerprints the recording.
std::string encode_manifest(const RecordingManifest& manifest);

// Generated notes on their own: one JSON object (127 nested levels at most,
// the record's own included), optionally surrounded by white space. The byte
// form is the same reading over stored bytes; its strings must be UTF-8.
Decoded<DraftNotes> parse_draft_notes(std::string_view text);
Decoded<DraftNotes> parse_draft_notes(std::span<const std::uint8_t> bytes);
// Compact JSON with the fields in declared order and the kept members after
// them, sorted by key.
std::string encode_draft_notes(const DraftNotes& draft);
// The notes as a JSON value whose objects hold their keys in byte order at
// every depth, the form handed to other records and answers.
Value draft_notes_sorted_value(const DraftNotes& draft);

// The readers and writers of every record, the same wherever it is carried.
// A generated-notes reader fails on anything but an object, naming the
// record it expected ("struct DraftNotes", "struct CitedText", ...).
Decoded<NotebookNote> read_note(const Value& value);
Decoded<RecordingManifest> read_manifest(const Value& value);
Value manifest_to_value(const RecordingManifest& manifest);
Decoded<SegmentCommit> read_segment_commit(const Value& value);
Value segment_commit_to_value(const SegmentCommit& segment);
Decoded<RecordingGap> read_recording_gap(const Value& value);
Value recording_gap_to_value(const RecordingGap& gap);
Decoded<TranscriptBundle> read_transcript_bundle(const Value& value);
Value transcript_bundle_to_value(const TranscriptBundle& bundle);
Decoded<TranscriptRevision> read_transcript_revision(const Value& value);
Value transcript_revision_to_value(const TranscriptRevision& revision);
Decoded<TranscriptSegment> read_transcript_segment(const Value& value);
Value transcript_segment_to_value(const TranscriptSegment& segment);
Decoded<Generation> read_generation(const Value& value);
Value generation_to_value(const Generation& generation);
Decoded<DraftNotes> read_draft_notes(const Value& value);
Value draft_notes_to_value(const DraftNotes& draft);
Decoded<CitedText> read_cited_text(const Value& value);
Value cited_text_to_value(const CitedText& cited);
Decoded<DraftAction> read_draft_action(const Value& value);
Value draft_action_to_value(const DraftAction& action);
Decoded<OutlineTopic> read_outline_topic(const Value& value);
Value outline_topic_to_value(const OutlineTopic& topic);
Decoded<UserNoteRevision> read_user_note_revision(const Value& value);
Value user_note_revision_to_value(const UserNoteRevision& revision);

}  // namespace zelvan::note_record

namespace zelvan {
// The command layer names the processing state without the module prefix.
using note_record::kProcessingStateNames;
using note_record::ProcessingState;
}  // namespace zelvan
