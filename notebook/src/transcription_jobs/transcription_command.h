// The sub-command of "transcription_job": eleven actions, tagged by
// "action" (its name, or its position 0 to 10). The object form takes the
// action's own members in any order and refuses every other member and
// every repeat; the array form holds the action and then every member's
// value in declared order, none left off (null for "none").
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "transcription_jobs/incoming_segment.h"
#include "trust/peer_scope.h"

namespace zelvan::transcription_jobs {

struct LocalBegin {
  std::string recording_id;
  std::string model_id;
  std::string language;
  bool use_vad = false;
  std::int64_t now_ms = 0;
};
struct LocalCheckpoint {
  core::domain::Uuid job_id{};
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::vector<IncomingSegment> segments;
  std::optional<std::string> detected_language;
};
struct Find {
  std::string recording_id;
  peers::PeerScope peer;
  std::optional<std::string> model_id;  // none: any model
  std::string language;
  bool use_vad = false;
};
struct Begin {
  std::string recording_id;
  peers::PeerScope peer;
  std::string model_id;
  std::string language;
  bool use_vad = false;
  bool new_run = false;
  std::int64_t now_ms = 0;
};
struct Prepare {
  core::domain::Uuid job_id{};
};
struct Part {
  core::domain::Uuid job_id{};
  std::uint64_t offset = 0;
};
struct Checkpoint {
  core::domain::Uuid job_id{};
  core::domain::Uuid attempt{};
  std::uint64_t offset = 0;
  std::string raw;
  bool complete = false;
};
struct Finish {
  core::domain::Uuid job_id{};
  std::int64_t now_ms = 0;
};
struct Get {
  core::domain::Uuid job_id{};
};
struct List {
  std::string recording_id;
};
struct End {
  core::domain::Uuid job_id{};
};

// In declared order: the variant's index is the action's position.
using TranscriptionCommand =
    std::variant<LocalBegin, LocalCheckpoint, Find, Begin, Prepare, Part, Checkpoint, Finish, Get, List, End>;

inline constexpr std::string_view kTranscriptionActions[] = {
    "local_begin", "local_checkpoint", "find", "begin", "prepare", "part",
    "checkpoint",  "finish",           "get",  "list",  "end"};

core::json::Decoded<TranscriptionCommand> read_transcription_command_value(const core::json::Value& command);

// The family reader: the std::any holds a TranscriptionCommand.
core::json::Decoded<std::any> read_transcription_command(const core::json::Value& command);

}  // namespace zelvan::transcription_jobs
