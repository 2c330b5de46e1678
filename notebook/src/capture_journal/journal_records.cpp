/*
 * Converts the journal's cursor and timeline events between their typed form and JSON text.
 * Decoding parses the text, hands the value to a reader that picks fields by their index in a name
 * table, and wipes the parsed strings; encoding builds a value and writes it out. Readers and
 * writers must agree on names, order and which members may be absent.
 */
#include "capture_journal/journal_records.h"

#include <utility>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::capture_journal {
namespace {

using core::json::decode_failure;
using core::json::Fields;
using core::json::Member;
using core::json::Unknown;

constexpr std::string_view kPauseNames[] = {"id", "started_at_unix_ms", "observed_ns"};
// The readers address fields by their index here, and records in array form follow the same order.
// Reordering a table would make them read the wrong member.
constexpr std::string_view kCursorNames[] = {"recording_id", "next_sequence", "next_event",
                                             "end_ns",       "paused",        "resumed"};
constexpr std::string_view kEventNames[] = {"kind", "value"};
// The order matters: read_event takes index 0 for a segment and the other for a gap.
constexpr std::string_view kKinds[] = {"segment", "gap"};

Decoded<Fields> fields_of(const Value& value, std::span<const std::string_view> names) {
  return Fields::read(value, names, core::json::Shapes::ObjectOrArray, Unknown::Ignore);
}

// [pause id, length]: the array form only, exactly two values.
Decoded<ResumedPause> read_resumed(const Value& value) {
  // The length is checked before either element is touched.
  if (!value.is_array() || value.as_array().size() != 2) return decode_failure("resumed is [id, length]");
  ResumedPause out;
  ZV_TRY_ASSIGN(out.id, core::json::read_uuid(value.as_array()[0]));
  ZV_TRY_ASSIGN(out.duration_ns, core::json::read_u64(value.as_array()[1]));
  return out;
}

// The parsed value dies on return, so a reader must answer data that owns its content.
template <class T>
Decoded<T> parse_with(std::string_view text, Decoded<T> (*reader)(const Value&)) {
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure("not JSON");
  auto out = reader(*value);
  // Runs whether or not the reader succeeded, since its result is handed on unchecked.
  core::json::wipe_strings(*value);
  return out;
}

}  // namespace

Decoded<PausedCapture> read_paused_capture(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, fields_of(value, kPauseNames));
  PausedCapture out;
  ZV_TRY_ASSIGN(out.id, core::json::read_required(f, 0, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.started_at_unix_ms, core::json::read_required(f, 1, core::json::read_u64));
  ZV_TRY_ASSIGN(const auto observed, core::json::read_optional(f, 2, core::json::read_u64));
  // A record without this member reads as 0, and writing it again adds the member.
  out.observed_ns = observed.value_or(0);
  return out;
}

Value paused_capture_to_value(const PausedCapture& pause) {
  Value out = Value::object();
  out.set("id", core::domain::format_uuid(pause.id));
  out.set("started_at_unix_ms", pause.started_at_unix_ms);
  out.set("observed_ns", pause.observed_ns);
  return out;
}

Decoded<CaptureCursor> read_cursor(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, fields_of(value, kCursorNames));
  CaptureCursor out;
  ZV_TRY_ASSIGN(out.recording_id, core::json::read_required(f, 0, core::json::read_uuid));
  ZV_TRY_ASSIGN(out.next_sequence, core::json::read_required(f, 1, core::json::read_u64));
  ZV_TRY_ASSIGN(out.next_event, core::json::read_required(f, 2, core::json::read_u64));
  ZV_TRY_ASSIGN(out.end_ns, core::json::read_required(f, 3, core::json::read_u64));
  // These two may be missing, matching the writer, which leaves them out when unset; the four
  // counters and ids above are required.
  ZV_TRY_ASSIGN(out.pause, core::json::read_optional(f, 4, read_paused_capture));
  ZV_TRY_ASSIGN(out.resumed, core::json::read_optional(f, 5, read_resumed));
  return out;
}

Value cursor_to_value(const CaptureCursor& cursor) {
  Value out = Value::object();
  out.set("recording_id", core::domain::format_uuid(cursor.recording_id));
  out.set("next_sequence", cursor.next_sequence);
  out.set("next_event", cursor.next_event);
  out.set("end_ns", cursor.end_ns);
  // Left out when there is no pause, because the journal code takes the member's mere presence as
  // a paused capture.
  if (cursor.pause) out.set("paused", paused_capture_to_value(*cursor.pause));
  if (cursor.resumed) {
    // Id first, then length, as read_resumed takes them by position: a pause of 3 s becomes [id,
    // 3000000000].
    Value resumed = Value::array();
    resumed.push(core::domain::format_uuid(cursor.resumed->id));
    resumed.push(cursor.resumed->duration_ns);
    out.set("resumed", std::move(resumed));
  }
  return out;
}

Decoded<TimelineEvent> read_event(const Value& value) {
  // Unlisted members are passed over; "kind" and "value" each once.
  ZV_TRY_ASSIGN(const Fields f, fields_of(value, kEventNames));
  // The kind is read first because it decides which reader the content goes to.
  ZV_TRY_ASSIGN(const std::size_t kind,
                core::json::read_required(f, 0, [](const Value& v) { return core::json::read_enum(v, kKinds); }));
  ZV_TRY_ASSIGN(const Value* content, f.required(1));
  if (kind == 0) {
    ZV_TRY_ASSIGN(note_record::SegmentCommit segment, note_record::read_segment_commit(*content));
    return TimelineEvent(segment);
  }
  ZV_TRY_ASSIGN(note_record::RecordingGap gap, note_record::read_recording_gap(*content));
  return TimelineEvent(gap);
}

Value event_to_value(const TimelineEvent& event) {
  Value out = Value::object();
  // The else branch relies on the variant having just two alternatives; with a third, std::get
  // would throw.
  if (const auto* segment = std::get_if<note_record::SegmentCommit>(&event)) {
    out.set("kind", "segment");
    out.set("value", note_record::segment_commit_to_value(*segment));
  } else {
    out.set("kind", "gap");
    out.set("value", note_record::recording_gap_to_value(std::get<note_record::RecordingGap>(event)));
  }
  return out;
}

Decoded<CaptureCursor> decode_cursor(std::string_view text) { return parse_with(text, &read_cursor); }
Decoded<TimelineEvent> decode_event(std::string_view text) { return parse_with(text, &read_event); }

std::string encode_cursor(const CaptureCursor& cursor) {
  // A value that cannot be written comes back as an empty string, not as an error. A written
  // cursor is an object and so has at least its two braces, which lets a caller tell them apart.
  return core::json::write(cursor_to_value(cursor)).value_or(std::string());
}

std::string encode_event(const TimelineEvent& event) {
  return core::json::write(event_to_value(event)).value_or(std::string());
}

}  // namespace zelvan::capture_journal
