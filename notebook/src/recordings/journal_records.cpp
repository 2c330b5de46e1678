/*
 * Converts the records of a capture journal between typed values, JSON values and compact text.
 * The pause and the cursor are each described by one table that serves both reading and writing,
 * while events and settled pauses have a hand-written pair of functions. Decoding parses the text,
 * hands the value to a reader and then wipes the parsed strings; encoding builds a value and
 * writes it out. Bad input comes back as a decode failure, and no state is kept between calls.
 */
#include "recordings/journal_records.h"

#include <utility>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace zelvan::capture_journal {
namespace {

using core::json::decode_failure;
using core::json::Fields;
using core::json::Member;
using core::json::Unknown;

// The position matters: read_event asks for member 0 and member 1, and the array form gives its
// values in this order.
constexpr std::string_view kEventNames[] = {"kind", "value"};
// read_enum answers with the index in this list, and read_event takes 0 as a segment, so the order
// must not change.
constexpr std::string_view kKinds[] = {"segment", "gap"};

Decoded<Fields> fields_of(const Value& value, std::span<const std::string_view> names) {
  return Fields::read(value, names, core::json::Shapes::ObjectOrArray, Unknown::Ignore);
}

// [pause id, length]: the array form only, exactly two values.
Decoded<ResumedPause> read_resumed(const Value& value) {
  // The size is checked before either element is read. An object with named members is refused,
  // unlike the other records here.
  if (!value.is_array() || value.as_array().size() != 2) return decode_failure("resumed is [id, length]");
  ResumedPause out;
  ZV_TRY_ASSIGN(out.id, core::json::read_uuid(value.as_array()[0]));
  ZV_TRY_ASSIGN(out.duration_ns, core::json::read_u64(value.as_array()[1]));
  return out;
}

Value resumed_to_value(const ResumedPause& resumed) {
  Value out = Value::array();
  out.push(core::domain::format_uuid(resumed.id));
  out.push(resumed.duration_ns);
  return out;
}

namespace field = core::json::field;
namespace kind = core::json::kind;
constexpr core::json::Form kForm{.shapes = core::json::Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// The declared order is also the order of the written members and of the array form. observed_ns
// may be missing or null and then reads as 0, but it is written even when it is 0: ["<id>",1]
// reads as a pause started at 1 with 0 observed.
constexpr auto kPauseRecord = core::json::record<PausedCapture>(
    kForm,
    field::required("id", &PausedCapture::id, kind::uuid),
    field::required("started_at_unix_ms", &PausedCapture::started_at_unix_ms, kind::u64),
    field::defaulted_or_null("observed_ns", &PausedCapture::observed_ns, kind::u64));

// "paused" and "resumed" given as null read as absent; neither is written when absent.
constexpr auto kCursorRecord = core::json::record<CaptureCursor>(
    kForm,
    field::required("recording_id", &CaptureCursor::recording_id, kind::uuid),
    field::required("next_sequence", &CaptureCursor::next_sequence, kind::u64),
    field::required("next_event", &CaptureCursor::next_event, kind::u64),
    field::required("end_ns", &CaptureCursor::end_ns, kind::u64),
    field::optional("paused", &CaptureCursor::pause, kind::custom(read_paused_capture, paused_capture_to_value),
                    core::json::Write::OmitWhenNone),
    field::optional("resumed", &CaptureCursor::resumed, kind::custom(read_resumed, resumed_to_value),
                    core::json::Write::OmitWhenNone));

template <class T>
Decoded<T> parse_with(std::string_view text, Decoded<T> (*reader)(const Value&)) {
  // The depth limit bounds how far hostile or broken text can nest before a reader sees it.
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure("not JSON");
  auto out = reader(*value);
  // Wiping has to follow the reader, which still needs the strings. The result is not looked at
  // first, so a refused record is wiped as well.
  core::json::wipe_strings(*value);
  return out;
}

}  // namespace

Decoded<PausedCapture> read_paused_capture(const Value& value) { return kPauseRecord.read(value); }
Value paused_capture_to_value(const PausedCapture& pause) { return kPauseRecord.write(pause); }

Decoded<CaptureCursor> read_cursor(const Value& value) { return kCursorRecord.read(value); }
Value cursor_to_value(const CaptureCursor& cursor) { return kCursorRecord.write(cursor); }

Decoded<TimelineEvent> read_event(const Value& value) {
  // Unlisted members are passed over; "kind" and "value" each once.
  ZV_TRY_ASSIGN(const Fields f, fields_of(value, kEventNames));
  ZV_TRY_ASSIGN(const std::size_t kind,
                core::json::read_required(f, 0, [](const Value& v) { return core::json::read_enum(v, kKinds); }));
  // `content` points into `value`, so it may be used only while the caller's value lives. By now
  // the kind has been accepted; an unknown kind fails before the content is looked at.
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
  // The variant has two alternatives, so whatever is not a segment must be a gap; a third one
  // would make std::get throw below.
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
  // A failed write would show up as empty text, not as an error to the caller.
  return core::json::write(cursor_to_value(cursor)).value_or(std::string());
}

std::string encode_event(const TimelineEvent& event) {
  return core::json::write(event_to_value(event)).value_or(std::string());
}

}  // namespace zelvan::capture_journal
