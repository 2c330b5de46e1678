#include "audio_tracks/audio_command.h"

#include <span>
#include <vector>

#include "json/tagged.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Fields;
using core::json::Member;
using core::json::read_i64;
using core::json::read_optional;
using core::json::read_required;
using core::json::read_text;
using core::json::read_u64;
using core::json::Unknown;
using core::json::Value;

constexpr std::size_t kVoiceCleanup = 13;

// The members of each action, in the order of its array form.
const std::vector<std::string_view>& fields_of(std::size_t action) {
  static const std::vector<std::string_view> kFields[] = {
      {"id", "now_ms"},                                                         // start
      {"job_id"},                                                               // step
      {"job_id"},                                                               // cancel
      {"id"},                                                                   // list
      {"id", "track_id"},                                                       // select
      {"id"},                                                                   // render
      {"id"},                                                                   // export_start
      {"id", "track_id"},                                                       // preview_start
      {"id", "model_id", "model_sha256", "outputs", "now_ms"},                  // voice_begin
      {"group_id", "track_id", "sequence", "start_sample", "pcm_base64"},       // voice_part
      {"group_id", "quality"},                                                  // voice_finish
      {"group_id"},                                                             // voice_cancel
      {"group_id"},                                                             // voice_status
      {},                                                                       // voice_cleanup
      {"job_id"},                                                               // export_step
      {"job_id"},                                                               // export_cancel
  };
  return kFields[action];
}

Decoded<std::uint8_t> read_u8(const Value& value) {
  auto number = value.to_u64();
  if (!number || *number > 0xff) return decode_failure("expected an unsigned 8-bit integer");
  return static_cast<std::uint8_t>(*number);
}

// A string, or null / absent for none.
Decoded<std::optional<std::string>> optional_text(const Fields& fields, std::size_t index) {
  return read_optional(fields, index, read_text);
}

Decoded<AudioCommand> read_action_fields(std::size_t action, const Fields& f) {
  using C = AudioCommand;
  C out;
  switch (action) {
    case 0: {
      C::Start a;
      ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.now_ms, read_required(f, 1, read_i64));
      out.action = std::move(a);
      break;
    }
    case 1:
    case 2:
    case 14:
    case 15: {
      ZV_TRY_ASSIGN(std::string job_id, read_required(f, 0, read_text));
      if (action == 1) out.action = C::Step{std::move(job_id)};
      if (action == 2) out.action = C::Cancel{std::move(job_id)};
      if (action == 14) out.action = C::ExportStep{std::move(job_id)};
      if (action == 15) out.action = C::ExportCancel{std::move(job_id)};
      break;
    }
    case 3:
    case 5:
    case 6: {
      ZV_TRY_ASSIGN(std::string id, read_required(f, 0, read_text));
      if (action == 3) out.action = C::List{std::move(id)};
      if (action == 5) out.action = C::Render{std::move(id)};
      if (action == 6) out.action = C::ExportStart{std::move(id)};
      break;
    }
    case 4:
    case 7: {
      ZV_TRY_ASSIGN(std::string id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(std::optional<std::string> track_id, optional_text(f, 1));
      if (action == 4) out.action = C::Select{std::move(id), std::move(track_id)};
      if (action == 7) out.action = C::PreviewStart{std::move(id), std::move(track_id)};
      break;
    }
    case 8: {
      C::VoiceBegin a;
      ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.model_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(a.model_sha256, read_required(f, 2, read_text));
      ZV_TRY_ASSIGN(a.outputs, read_required(f, 3, read_u8));
      ZV_TRY_ASSIGN(a.now_ms, read_required(f, 4, read_i64));
      out.action = std::move(a);
      break;
    }
    case 9: {
      C::VoicePart a;
      ZV_TRY_ASSIGN(a.group_id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.track_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(a.sequence, read_required(f, 2, read_u64));
      ZV_TRY_ASSIGN(a.start_sample, read_required(f, 3, read_u64));
      ZV_TRY_ASSIGN(const Value* pcm, f.required(4));
      if (!pcm->is_string()) return decode_failure("expected a string");
      a.pcm_base64.assign(pcm->as_string().begin(), pcm->as_string().end());
      out.action = std::move(a);
      break;
    }
    case 10: {
      C::VoiceFinish a;
      ZV_TRY_ASSIGN(a.group_id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.quality, read_optional(f, 1, read_voice_quality));
      out.action = std::move(a);
      break;
    }
    case 11:
    case 12: {
      ZV_TRY_ASSIGN(std::string group_id, read_required(f, 0, read_text));
      if (action == 11) out.action = C::VoiceCancel{std::move(group_id)};
      if (action == 12) out.action = C::VoiceStatus{std::move(group_id)};
      break;
    }
    case kVoiceCleanup:
      out.action = C::VoiceCleanup{};
      break;
    default:
      return decode_failure("unknown action");
  }
  return out;
}

}  // namespace

Decoded<AudioCommand> decode_audio_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kAudioActionNames, /*by_index=*/true));
  const std::size_t action = tagged.variant;
  // The array form carries every member of the action, no more, no fewer.
  ZV_TRY_ASSIGN(const Fields fields,
                tagged.fields(fields_of(action), action == kVoiceCleanup ? Unknown::Ignore : Unknown::Refuse,
                              core::json::Positions::Exact));
  return read_action_fields(action, fields);
}

Decoded<std::any> read_audio_command(const Value& command) {
  ZV_TRY_ASSIGN(AudioCommand typed, decode_audio_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::audio_tracks
