#include "transcription_jobs/transcription_command.h"

#include <span>
#include "json/tagged.h"

namespace zelvan::transcription_jobs {

using namespace core::json;

namespace {

constexpr std::string_view kLocalBegin[] = {"recording_id", "model_id", "language", "use_vad", "now_ms"};
constexpr std::string_view kLocalCheckpoint[] = {"job_id", "start_sample", "end_sample", "segments",
                                                 "detected_language"};
constexpr std::string_view kFind[] = {"recording_id", "peer", "model_id", "language", "use_vad"};
constexpr std::string_view kBegin[] = {"recording_id", "peer",    "model_id", "language",
                                       "use_vad",      "new_run", "now_ms"};
constexpr std::string_view kJobId[] = {"job_id"};
constexpr std::string_view kPart[] = {"job_id", "offset"};
constexpr std::string_view kCheckpoint[] = {"job_id", "attempt", "offset", "raw", "complete"};
constexpr std::string_view kFinish[] = {"job_id", "now_ms"};
constexpr std::string_view kList[] = {"recording_id"};

std::span<const std::string_view> names_of(std::size_t action) {
  switch (action) {
    case 0: return kLocalBegin;
    case 1: return kLocalCheckpoint;
    case 2: return kFind;
    case 3: return kBegin;
    case 5: return kPart;
    case 6: return kCheckpoint;
    case 7: return kFinish;
    case 9: return kList;
    default: return kJobId;  // prepare, get, end
  }
}

Decoded<TranscriptionCommand> read_variant(std::size_t action, const Fields& f) {
  switch (action) {
    case 0: {
      LocalBegin c;
      ZV_TRY_ASSIGN(c.recording_id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(c.model_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(c.language, read_required(f, 2, read_text));
      ZV_TRY_ASSIGN(c.use_vad, read_required(f, 3, read_bool));
      ZV_TRY_ASSIGN(c.now_ms, read_required(f, 4, read_i64));
      return TranscriptionCommand(std::move(c));
    }
    case 1: {
      LocalCheckpoint c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.start_sample, read_required(f, 1, read_u64));
      ZV_TRY_ASSIGN(c.end_sample, read_required(f, 2, read_u64));
      ZV_TRY_ASSIGN(c.segments, read_required(f, 3, read_incoming_segments));
      ZV_TRY_ASSIGN(c.detected_language, read_optional(f, 4, read_text));
      return TranscriptionCommand(std::move(c));
    }
    case 2: {
      Find c;
      ZV_TRY_ASSIGN(c.recording_id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(c.peer, read_required(f, 1, peers::read_peer_scope));
      ZV_TRY_ASSIGN(c.model_id, read_optional(f, 2, read_text));
      ZV_TRY_ASSIGN(c.language, read_required(f, 3, read_text));
      ZV_TRY_ASSIGN(c.use_vad, read_required(f, 4, read_bool));
      return TranscriptionCommand(std::move(c));
    }
    case 3: {
      Begin c;
      ZV_TRY_ASSIGN(c.recording_id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(c.peer, read_required(f, 1, peers::read_peer_scope));
      ZV_TRY_ASSIGN(c.model_id, read_required(f, 2, read_text));
      ZV_TRY_ASSIGN(c.language, read_required(f, 3, read_text));
      ZV_TRY_ASSIGN(c.use_vad, read_required(f, 4, read_bool));
      // Absent: false. Null is no boolean and is refused.
      ZV_TRY_ASSIGN(c.new_run, read_defaulted(f, 5, false, read_bool));
      ZV_TRY_ASSIGN(c.now_ms, read_required(f, 6, read_i64));
      return TranscriptionCommand(std::move(c));
    }
    case 4: {
      Prepare c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      return TranscriptionCommand(c);
    }
    case 5: {
      Part c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.offset, read_required(f, 1, read_u64));
      return TranscriptionCommand(c);
    }
    case 6: {
      Checkpoint c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.attempt, read_required(f, 1, read_uuid));
      ZV_TRY_ASSIGN(c.offset, read_required(f, 2, read_u64));
      ZV_TRY_ASSIGN(c.raw, read_required(f, 3, read_text));
      ZV_TRY_ASSIGN(c.complete, read_required(f, 4, read_bool));
      return TranscriptionCommand(std::move(c));
    }
    case 7: {
      Finish c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.now_ms, read_required(f, 1, read_i64));
      return TranscriptionCommand(c);
    }
    case 8: {
      Get c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      return TranscriptionCommand(c);
    }
    case 9: {
      List c;
      ZV_TRY_ASSIGN(c.recording_id, read_required(f, 0, read_text));
      return TranscriptionCommand(std::move(c));
    }
    default: {
      End c;
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 0, read_uuid));
      return TranscriptionCommand(c);
    }
  }
}

}  // namespace

Decoded<TranscriptionCommand> read_transcription_command_value(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kTranscriptionActions, /*by_index=*/true));
  ZV_TRY_ASSIGN(const Fields fields,
                tagged.fields(names_of(tagged.variant), Unknown::Refuse, core::json::Positions::Exact));
  return read_variant(tagged.variant, fields);
}

Decoded<std::any> read_transcription_command(const Value& command) {
  ZV_TRY_ASSIGN(TranscriptionCommand read, read_transcription_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::transcription_jobs
