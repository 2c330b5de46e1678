/*
 * Wraps each place in the engine's "sources" reply in an AttributedSource that keeps its JSON as
 * it came and reads fields from it when asked. SourceAttribution::fromJson is strict about the
 * outer shape and throws FormatError when the reply, its list or an item has the wrong kind. The
 * readers of a single item don't fail on a missing or mistyped member: they give an absent value,
 * false or a general sentence.
 */
#include "records/source_attribution.h"

#include "engine/engine_record.h"
#include "engine/format_error.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

struct ReasonText {
  const char* reason;
  const char* explanation;
};

constexpr ReasonText kReasonTexts[] = {
    {"source_has_no_audio", "Text or attachment source \u00b7 no audio"},
    {"source_changed", "The original text has changed; its saved version is unavailable."},
    {"transcript_revision_unavailable", "The linked transcript version is unavailable."},
    {"transcript_segment_unavailable", "The linked transcript segment is unavailable."},
    {"recording_unavailable", "The linked recording is unavailable on this device."},
    {"audio_unavailable", "Transcript available; source audio is unavailable on this device."},
    {"source_range_mismatch", "The saved audio range is unavailable."},
    {"invalid_audio_range", "The saved audio range is unavailable."},
};

}  // namespace

Value AttributedSource::source() const { return optionalRecordObject(record_, "source").value_or(Value::object()); }
std::optional<QString> AttributedSource::topicText() const { return optionalRecordText(record_, "topic_text"); }

bool AttributedSource::related() const {
  const Value* attribution = recordMember(record_, "attribution");
  return attribution && attribution->is_string() && attribution->as_string() == "matched";
}

// Both flags and the range decide, while "reason" plays no part: an item can have a reason
// sentence and still be playable. A range of 1000 to 5000 passes; 5000 to 5000 and 6000 to 5000
// don't.
bool AttributedSource::playable() const {
  if (!recordFlag(record_, "available") || !recordFlag(record_, "playable")) return false;
  // source() returns a new value, so it is kept in a local: the pointers found below point into
  // it.
  const Value range = source();
  const Value* recording = range.find("recording_id");
  const Value* start = range.find("start_ms");
  const Value* end = range.find("end_ms");
  if (!recording || !recording->is_string() || !start || !end) return false;
  // A float such as 1000.0 isn't an integer here and counts as a missing bound, which makes the
  // item unplayable.
  const auto startMs = start->is_integer() ? start->to_i64() : std::nullopt;
  const auto endMs = end->is_integer() ? end->to_i64() : std::nullopt;
  return startMs && endMs && *startMs < *endMs;
}

QString AttributedSource::explanation() const {
  // A known reason wins over "available"; an unknown code falls through to the two general
  // sentences.
  if (const auto reason = optionalRecordText(record_, "reason")) {
    for (const ReasonText& known : kReasonTexts) {
      if (*reason == QLatin1String(known.reason)) return QString::fromUtf8(known.explanation);
    }
  }
  return recordFlag(record_, "available") ? QStringLiteral("Source available")
                                       : QStringLiteral("The saved source is unavailable.");
}

SourceAttribution SourceAttribution::fromJson(const Value& reply) {
  if (!reply.is_object()) throw FormatError("the mind map answered sources that are not a map");
  SourceAttribution result;
  const Value* items = reply.find("items");
  // Missing or null "items" mean an empty list, not a malformed reply.
  if (items && !items->is_null()) {
    if (!items->is_array()) throw FormatError("the mind map answered sources whose items are not a list");
    for (const Value& item : items->as_array()) {
      if (!item.is_object()) throw FormatError("the mind map answered a source that is not a map");
      result.items.emplace_back(item);
    }
  }
  if (const auto attribution = optionalRecordObject(reply, "attribution")) result.status = optionalRecordText(*attribution, "status");
  result.scope = optionalRecordText(reply, "scope");
  return result;
}

}  // namespace zelvan::ui
