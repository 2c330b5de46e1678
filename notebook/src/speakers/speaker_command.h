// The command of op "speakers": one of five actions, named by "action" (its
// name, or its position from 0) among the object's members, with the
// action's own members beside it; or an array of the action and all its
// members in order. Every action refuses members it does not name, a member
// given twice and a missing required member. Ids are kept as given.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/fields.h"
#include "json/value.h"
#include "transcription_jobs/incoming_segment.h"

namespace zelvan::speakers {

inline constexpr std::string_view kSpeakerActionNames[] = {"save", "list", "select", "rename", "assign"};

namespace speaker_action {

// A diarization result: turns sorted by start.
struct Save {
  std::string id;
  std::string model_id;
  std::int64_t now_ms = 0;
  std::vector<transcription_jobs::IncomingSpeakerTurn> turns;
  bool operator==(const Save&) const = default;
};
struct List {
  std::string id;
  std::optional<std::string> transcript_revision_id;
  bool operator==(const List&) const = default;
};
// No revision: pins a choice of no labels.
struct Select {
  std::string id;
  std::optional<std::string> revision_id;
  bool operator==(const Select&) const = default;
};
struct Rename {
  std::string id;
  std::string revision_id;
  std::string speaker_id;
  std::string name;
  std::int64_t now_ms = 0;
  bool operator==(const Rename&) const = default;
};
struct Assign {
  std::string id;
  std::string revision_id;
  std::string turn_id;
  std::string speaker_id;
  std::int64_t now_ms = 0;
  bool operator==(const Assign&) const = default;
};

}  // namespace speaker_action

struct SpeakerCommand {
  using Save = speaker_action::Save;
  using List = speaker_action::List;
  using Select = speaker_action::Select;
  using Rename = speaker_action::Rename;
  using Assign = speaker_action::Assign;

  // Alternatives in the order of the action names.
  std::variant<Save, List, Select, Rename, Assign> action;

  std::string_view action_name() const { return kSpeakerActionNames[action.index()]; }
};

// The strict reading of the command object (or array).
core::json::Decoded<SpeakerCommand> decode_speaker_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a SpeakerCommand.
core::json::Decoded<std::any> read_speaker_command(const core::json::Value& command);

}  // namespace zelvan::speakers
