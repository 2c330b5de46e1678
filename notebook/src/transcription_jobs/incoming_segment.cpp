#include "transcription_jobs/incoming_segment.h"

namespace zelvan::transcription_jobs {

core::json::Decoded<IncomingSegment> read_incoming_segment(const core::json::Value& value) {
  static constexpr std::string_view kNames[] = {"start_ms", "end_ms", "text"};
  ZV_TRY_ASSIGN(const core::json::Fields fields, core::json::Fields::read(value, kNames));
  IncomingSegment out;
  ZV_TRY_ASSIGN(out.start_ms, core::json::read_required(fields, 0, core::json::read_u64));
  ZV_TRY_ASSIGN(out.end_ms, core::json::read_required(fields, 1, core::json::read_u64));
  ZV_TRY_ASSIGN(out.text, core::json::read_required(fields, 2, core::json::read_text));
  return out;
}

}  // namespace zelvan::transcription_jobs
