// The sub-command of "desktop_job": nine actions, tagged by "action" (its
// name, or its position 0 to 8). The object form takes the action's own
// members in any order, each once, and passes over members it does not
// name; the array form holds the action and then every member's value in
// declared order. Every member is required; null is no value.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_jobs/job_request.h"
#include "trust/peer_scope.h"

namespace zelvan::desktop_jobs {

namespace actions {
// Builds the attachment input of a stored attachment (requesting device).
struct AttachmentInput {
  Uuid asset_id{};
  std::string language;
};
// Builds one "attachment_part" request of an attachment job (requesting device).
struct AttachmentPart {
  Uuid asset_id{};
  Uuid job_id{};
  std::uint64_t offset = 0;
};
struct AttachmentStep { Uuid attempt{}; };
struct AudioStep { Uuid attempt{}; };
struct AudioEnd { Uuid attempt{}; };
// One request of a peer, passed on by the user interface.
struct Incoming {
  peers::PeerScope peer;
  JobRequest command;
};
struct Start {
  peers::PeerScope peer;
  Uuid job_id{};
  std::uint32_t index = 0;
};
struct Checkpoint {
  Uuid attempt{};
  std::string raw;
  bool complete = false;
};
struct Pause {
  Uuid attempt{};
  std::string reason;
};
}  // namespace actions

// In declared order: the variant's index is the action's position.
using DesktopJobCommand =
    std::variant<actions::AttachmentInput, actions::AttachmentPart, actions::AttachmentStep, actions::AudioStep,
                 actions::AudioEnd, actions::Incoming, actions::Start, actions::Checkpoint, actions::Pause>;

inline constexpr std::string_view kDesktopJobActions[] = {
    "attachment_input", "attachment_part", "attachment_step", "audio_step", "audio_end",
    "incoming",         "start",           "checkpoint",      "pause"};

Decoded<DesktopJobCommand> read_desktop_job_command_value(const Value& command);

// The family reader: the std::any holds a DesktopJobCommand.
Decoded<std::any> read_desktop_job_command(const Value& command);

}  // namespace zelvan::desktop_jobs
