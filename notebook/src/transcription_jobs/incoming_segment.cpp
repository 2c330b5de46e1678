#include "transcription_jobs/incoming_segment.h"

namespace zelvan::transcription_jobs {

using namespace core::json;

core::json::Decoded<IncomingSegment> read_incoming_segment(const Value& value) {
  static constexpr std::string_view kNames[] = {"start_ms", "end_ms", "text"};
  ZV_TRY_ASSIGN(const Fields fields, Fields::read(value, kNames));
  IncomingSegment out;
  ZV_TRY_ASSIGN(out.start_ms, read_required(fields, 0, read_u64));
  ZV_TRY_ASSIGN(out.end_ms, read_required(fields, 1, read_u64));
  ZV_TRY_ASSIGN(out.text, read_required(fields, 2, read_text));
  return out;
}

core::json::Decoded<std::vector<IncomingSegment>> read_incoming_segments(const Value& value) {
  return read_list<IncomingSegment>(value, read_incoming_segment);
}

Value incoming_segment_to_value(const IncomingSegment& segment) {
  Object o;
  o.push_back({"start_ms", Value(segment.start_ms)});
  o.push_back({"end_ms", Value(segment.end_ms)});
  o.push_back({"text", Value(segment.text)});
  return Value(std::move(o));
}

core::json::Decoded<IncomingSpeakerTurn> read_incoming_speaker_turn(const Value& value) {
  static constexpr std::string_view kNames[] = {"start_ms", "end_ms", "speaker", "confidence"};
  // The array form carries all four values, null for no confidence.
  if (value.is_array() && value.as_array().size() != 4) return decode_failure("expected four values");
  ZV_TRY_ASSIGN(const Fields fields, Fields::read(value, kNames));
  IncomingSpeakerTurn out;
  ZV_TRY_ASSIGN(out.start_ms, read_required(fields, 0, read_u64));
  ZV_TRY_ASSIGN(out.end_ms, read_required(fields, 1, read_u64));
  ZV_TRY_ASSIGN(out.speaker, read_required(fields, 2, read_signed<std::int32_t>));
  ZV_TRY_ASSIGN(out.confidence, read_optional(fields, 3, core::json::read_float32));
  return out;
}

}  // namespace zelvan::transcription_jobs
