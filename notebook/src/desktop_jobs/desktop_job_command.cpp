#include "desktop_jobs/desktop_job_command.h"

#include <span>

namespace zelvan::desktop_jobs {

using namespace core::json;

namespace {

constexpr std::string_view kAttachmentInput[] = {"asset_id", "language"};
constexpr std::string_view kAttachmentPart[] = {"asset_id", "job_id", "offset"};
constexpr std::string_view kAttempt[] = {"attempt"};
constexpr std::string_view kIncoming[] = {"peer", "command"};
constexpr std::string_view kStart[] = {"peer", "job_id", "index"};
constexpr std::string_view kCheckpoint[] = {"attempt", "raw", "complete"};
constexpr std::string_view kPause[] = {"attempt", "reason"};

std::span<const std::string_view> names_of(std::size_t action) {
  switch (action) {
    case 0: return kAttachmentInput;
    case 1: return kAttachmentPart;
    case 5: return kIncoming;
    case 6: return kStart;
    case 7: return kCheckpoint;
    case 8: return kPause;
    default: return kAttempt;  // attachment_step, audio_step, audio_end
  }
}

Decoded<std::size_t> read_action(const Value& tag) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < std::size(kDesktopJobActions); ++i) {
      if (kDesktopJobActions[i] == tag.as_string()) return i;
    }
    return decode_failure("unknown action");
  }
  const auto position = tag.is_integer() ? tag.to_u64() : std::nullopt;
  if (position && *position < std::size(kDesktopJobActions)) return static_cast<std::size_t>(*position);
  return decode_failure("unknown action");
}

Decoded<DesktopJobCommand> read_variant(std::size_t action, const Fields& f) {
  switch (action) {
    case 0: {
      actions::AttachmentInput c;
      ZV_TRY_ASSIGN(c.asset_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.language, read_required(f, 1, read_text));
      return DesktopJobCommand(std::move(c));
    }
    case 1: {
      actions::AttachmentPart c;
      ZV_TRY_ASSIGN(c.asset_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 1, read_uuid));
      ZV_TRY_ASSIGN(c.offset, read_required(f, 2, read_u64));
      return DesktopJobCommand(c);
    }
    case 2: {
      ZV_TRY_ASSIGN(const Uuid attempt, read_required(f, 0, read_uuid));
      return DesktopJobCommand(actions::AttachmentStep{attempt});
    }
    case 3: {
      ZV_TRY_ASSIGN(const Uuid attempt, read_required(f, 0, read_uuid));
      return DesktopJobCommand(actions::AudioStep{attempt});
    }
    case 4: {
      ZV_TRY_ASSIGN(const Uuid attempt, read_required(f, 0, read_uuid));
      return DesktopJobCommand(actions::AudioEnd{attempt});
    }
    case 5: {
      ZV_TRY_ASSIGN(peers::PeerScope peer, read_required(f, 0, peers::read_peer_scope));
      ZV_TRY_ASSIGN(JobRequest request, read_required(f, 1, read_job_request));
      return DesktopJobCommand(actions::Incoming{std::move(peer), std::move(request)});
    }
    case 6: {
      actions::Start c;
      ZV_TRY_ASSIGN(c.peer, read_required(f, 0, peers::read_peer_scope));
      ZV_TRY_ASSIGN(c.job_id, read_required(f, 1, read_uuid));
      ZV_TRY_ASSIGN(c.index, read_required(f, 2, read_u32));
      return DesktopJobCommand(std::move(c));
    }
    case 7: {
      actions::Checkpoint c;
      ZV_TRY_ASSIGN(c.attempt, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.raw, read_required(f, 1, read_text));
      ZV_TRY_ASSIGN(c.complete, read_required(f, 2, read_bool));
      return DesktopJobCommand(std::move(c));
    }
    default: {
      actions::Pause c;
      ZV_TRY_ASSIGN(c.attempt, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(c.reason, read_required(f, 1, read_text));
      return DesktopJobCommand(std::move(c));
    }
  }
}

}  // namespace

Decoded<DesktopJobCommand> read_desktop_job_command_value(const Value& command) {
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
    ZV_TRY_ASSIGN(const Fields fields, Fields::from_members(members, names_of(action), Unknown::Ignore));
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

Decoded<std::any> read_desktop_job_command(const Value& command) {
  ZV_TRY_ASSIGN(DesktopJobCommand read, read_desktop_job_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::desktop_jobs
