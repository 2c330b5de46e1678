/*
 * Builds the JSON text in one string, segment by segment in the order given; an empty span yields
 * {"segments":[]}.
 */
#include "diarization/segments_text.h"

#include "jobs/result_text.h"

namespace rudozazirer::diarization {

std::string segments_text(std::span<const ResultSegment> segments) {
  constexpr int kDigits = 6;  // printf's default precision
  std::string out = "{\"segments\":[";
  for (const ResultSegment& segment : segments) {
    // A comma goes before every segment but the first, which is known by its address because a
    // span is contiguous.
    if (&segment != segments.data()) out += ',';
    out += "{\"start\":";
    append_number(out, segment.start, kDigits);
    out += ",\"end\":";
    append_number(out, segment.end, kDigits);
    out += ",\"speaker\":";
    out += std::to_string(segment.speaker);
    out += ",\"confidence\":";
    if (segment.confidence) {
      append_number(out, *segment.confidence, kDigits);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace rudozazirer::diarization
