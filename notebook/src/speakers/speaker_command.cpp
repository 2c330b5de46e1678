#include "speakers/speaker_command.h"

#include <span>

#include "json/tagged.h"

namespace zelvan::speakers {
namespace {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Fields;
using core::json::Member;
using core::json::read_i64;
using core::json::read_optional;
using core::json::read_required;
using core::json::read_text;
using core::json::Value;

enum Action : std::size_t { kSave, kList, kSelect, kRename, kAssign };

// The members of each action, in the order of its array form.
std::span<const std::string_view> fields_of(std::size_t action) {
  static constexpr std::string_view kSaveFields[] = {"id", "model_id", "now_ms", "turns"};
  static constexpr std::string_view kListFields[] = {"id", "transcript_revision_id"};
  static constexpr std::string_view kSelectFields[] = {"id", "revision_id"};
  static constexpr std::string_view kRenameFields[] = {"id", "revision_id", "speaker_id", "name", "now_ms"};
  static constexpr std::string_view kAssignFields[] = {"id", "revision_id", "turn_id", "speaker_id", "now_ms"};
  switch (action) {
    case kSave: return kSaveFields;
    case kList: return kListFields;
    case kSelect: return kSelectFields;
    case kRename: return kRenameFields;
    default: return kAssignFields;
  }
}

Decoded<std::vector<transcription_jobs::IncomingSpeakerTurn>> read_turns(const Value& value) {
  return core::json::read_list<transcription_jobs::IncomingSpeakerTurn>(
      value, transcription_jobs::read_incoming_speaker_turn);
}

Decoded<SpeakerCommand> read_action_fields(std::size_t action, const Fields& f) {
  using C = SpeakerCommand;
  C out;
  switch (action) {
    case kSave: {
      C::Save a;
      ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.model_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(a.now_ms, read_required(f, 2, read_i64));
      ZV_TRY_ASSIGN(a.turns, read_required(f, 3, read_turns));
      out.action = std::move(a);
      break;
    }
    case kList:
    case kSelect: {
      ZV_TRY_ASSIGN(std::string id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(std::optional<std::string> revision, read_optional(f, 1, read_text));
      if (action == kList) out.action = C::List{std::move(id), std::move(revision)};
      if (action == kSelect) out.action = C::Select{std::move(id), std::move(revision)};
      break;
    }
    case kRename: {
      C::Rename a;
      ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.revision_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(a.speaker_id, read_required(f, 2, read_text));
      ZV_TRY_ASSIGN(a.name, read_required(f, 3, read_text));
      ZV_TRY_ASSIGN(a.now_ms, read_required(f, 4, read_i64));
      out.action = std::move(a);
      break;
    }
    case kAssign: {
      C::Assign a;
      ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
      ZV_TRY_ASSIGN(a.revision_id, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(a.turn_id, read_required(f, 2, read_text));
      ZV_TRY_ASSIGN(a.speaker_id, read_required(f, 3, read_text));
      ZV_TRY_ASSIGN(a.now_ms, read_required(f, 4, read_i64));
      out.action = std::move(a);
      break;
    }
    default:
      return decode_failure("unknown action");
  }
  return out;
}

}  // namespace

Decoded<SpeakerCommand> decode_speaker_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kSpeakerActionNames, /*by_index=*/true));
  // The array form carries every member of the action, no more, no fewer.
  ZV_TRY_ASSIGN(const Fields fields,
                tagged.fields(fields_of(tagged.variant), core::json::Unknown::Refuse, core::json::Positions::Exact));
  return read_action_fields(tagged.variant, fields);
}

Decoded<std::any> read_speaker_command(const Value& command) {
  ZV_TRY_ASSIGN(SpeakerCommand typed, decode_speaker_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::speakers
