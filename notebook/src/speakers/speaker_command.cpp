#include "speakers/speaker_command.h"

#include <span>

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

Decoded<std::size_t> read_action(const Value& tag) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < std::size(kSpeakerActionNames); ++i) {
      if (kSpeakerActionNames[i] == tag.as_string()) return i;
    }
    return decode_failure("unknown action");
  }
  auto index = tag.to_u64();
  if (!index || *index >= std::size(kSpeakerActionNames)) return decode_failure("unknown action");
  return static_cast<std::size_t>(*index);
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
  const Value* tag = nullptr;
  std::vector<const Member*> named;
  std::vector<const Value*> positional;
  const bool by_position = command.is_array();
  if (command.is_object()) {
    for (const Member& member : command.as_object()) {
      if (member.name != "action") {
        named.push_back(&member);
        continue;
      }
      if (tag != nullptr) return decode_failure("action given twice");
      tag = &member.value;
    }
  } else if (by_position && !command.as_array().empty()) {
    tag = &command.as_array().front();
    for (std::size_t i = 1; i < command.as_array().size(); ++i) positional.push_back(&command.as_array()[i]);
  }
  if (tag == nullptr) return decode_failure("command without its action");
  ZV_TRY_ASSIGN(const std::size_t action, read_action(*tag));

  const std::span<const std::string_view> names = fields_of(action);
  Decoded<Fields> fields = decode_failure("unread");
  if (by_position) {
    // The array form carries every member of the action, no more, no fewer.
    if (positional.size() != names.size()) return decode_failure("wrong number of members");
    fields = Fields::from_elements(positional, names);
  } else {
    fields = Fields::from_members(named, names);
  }
  if (!fields) return core::fail(std::move(fields).error());
  return read_action_fields(action, *fields);
}

Decoded<std::any> read_speaker_command(const Value& command) {
  ZV_TRY_ASSIGN(SpeakerCommand typed, decode_speaker_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::speakers
