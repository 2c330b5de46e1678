#include "transcription_jobs/incoming_segment.h"

#include "json/record.h"

namespace zelvan::transcription_jobs {

using namespace core::json;

namespace {

// Every member is required and an unnamed member refuses the record; also
// the array form.
constexpr auto kSegmentRecord = record<IncomingSegment>(
    {}, field::required("start_ms", &IncomingSegment::start_ms, kind::u64),
    field::required("end_ms", &IncomingSegment::end_ms, kind::u64),
    field::required("text", &IncomingSegment::text, kind::text));

// The array form carries all four values, null for no confidence.
constexpr auto kSpeakerTurnRecord = record<IncomingSpeakerTurn>(
    {.min_elements = 4}, field::required("start_ms", &IncomingSpeakerTurn::start_ms, kind::u64),
    field::required("end_ms", &IncomingSpeakerTurn::end_ms, kind::u64),
    field::required("speaker", &IncomingSpeakerTurn::speaker, kind::signed_int<std::int32_t>),
    field::optional("confidence", &IncomingSpeakerTurn::confidence, kind::float32));

}  // namespace

core::json::Decoded<IncomingSegment> read_incoming_segment(const Value& value) { return kSegmentRecord.read(value); }

Value incoming_segment_to_value(const IncomingSegment& segment) { return kSegmentRecord.write(segment); }

core::json::Decoded<IncomingSpeakerTurn> read_incoming_speaker_turn(const Value& value) {
  return kSpeakerTurnRecord.read(value);
}

}  // namespace zelvan::transcription_jobs
