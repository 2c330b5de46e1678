#include "transcription_jobs/transcription_command.h"

#include <span>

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

Decoded<std::size_t> read_action(const Value& tag) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < std::size(kTranscriptionActions); ++i) {
      if (kTranscriptionActions[i] == tag.as_string()) return i;
    }
    return decode_failure("unknown action");
  }
  auto position = tag.to_u64();
  if (position && *position < std::size(kTranscriptionActions)) return static_cast<std::size_t>(*position);
  return decode_failure("unknown action");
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
  if (command.is_object()) {
    const Value* tag = nullptr;
    std::vector<const Member*> members;
    for (const Member& member : command.as_object()) {
      if (member.name == "action") {
        if (tag != nullptr) return decode_failure("repeated action");
        tag = &member.value;
      } else {
        members.push_back(&member);
      }
    }
    if (tag == nullptr) return decode_failure("missing action");
    ZV_TRY_ASSIGN(const std::size_t action, read_action(*tag));
    ZV_TRY_ASSIGN(const Fields fields, Fields::from_members(members, names_of(action), Unknown::Refuse));
    return read_variant(action, fields);
  }
  if (command.is_array()) {
    const Array& elements = command.as_array();
    if (elements.empty()) return decode_failure("missing action");
    ZV_TRY_ASSIGN(const std::size_t action, read_action(elements.front()));
    const auto names = names_of(action);
    if (elements.size() != names.size() + 1) return decode_failure("wrong number of values");
    std::vector<const Value*> values;
    for (std::size_t i = 1; i < elements.size(); ++i) values.push_back(&elements[i]);
    ZV_TRY_ASSIGN(const Fields fields, Fields::from_elements(values, names));
    return read_variant(action, fields);
  }
  return decode_failure("expected an object or an array");
}

Decoded<std::any> read_transcription_command(const Value& command) {
  ZV_TRY_ASSIGN(TranscriptionCommand read, read_transcription_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::transcription_jobs
