// The records of a capture journal: the cursor of an open capture, its open
// pause, and the timeline events (a committed segment or a gap).
//
// Readers take members in any order, pass over members they do not name,
// refuse a named member given twice or of the wrong kind, and also take the
// array form of a record's values in declared order. Writers give compact
// JSON with the members in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::capture_journal {

using core::json::Decoded;
using core::json::Value;
using note_record::Uuid;

// Seven days, the longest pause, in nanoseconds.
inline constexpr std::uint64_t kMaxPauseNs = 604'800'000'000'000;

// An open pause: how much of it is already on the timeline as gaps.
struct PausedCapture {
  Uuid id{};
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t observed_ns = 0;
  bool operator==(const PausedCapture&) const = default;
};

// The pause settled last and its whole length.
struct ResumedPause {
  Uuid id{};
  std::uint64_t duration_ns = 0;
  bool operator==(const ResumedPause&) const = default;
};

// The cursor of an open capture journal.
struct CaptureCursor {
  Uuid recording_id{};
  std::uint64_t next_sequence = 0;  // the number of parts stored
  std::uint64_t next_event = 0;     // the number of events stored
  std::uint64_t end_ns = 0;         // end of the last event, 0 before the first
  std::optional<PausedCapture> pause;
  std::optional<ResumedPause> resumed;

  bool paused() const { return pause.has_value(); }
  bool operator==(const CaptureCursor&) const = default;
};

// One event of the timeline.
using TimelineEvent = std::variant<note_record::SegmentCommit, note_record::RecordingGap>;

Decoded<PausedCapture> read_paused_capture(const Value& value);
Value paused_capture_to_value(const PausedCapture& pause);

// "paused" and "resumed" given as null read as absent; neither is written
// when absent.
Decoded<CaptureCursor> read_cursor(const Value& value);
Value cursor_to_value(const CaptureCursor& cursor);

// {"kind": "segment" | "gap", "value": ...}, the two members in either order.
Decoded<TimelineEvent> read_event(const Value& value);
Value event_to_value(const TimelineEvent& event);

// Stored text to record: exactly one JSON value, white space after it at
// most. The text is not wiped here; the caller owns it.
Decoded<CaptureCursor> decode_cursor(std::string_view text);
Decoded<TimelineEvent> decode_event(std::string_view text);
// Compact JSON text; these records hold integers and texts only, so writing
// cannot fail.
std::string encode_cursor(const CaptureCursor& cursor);
std::string encode_event(const TimelineEvent& event);

}  // namespace zelvan::capture_journal
