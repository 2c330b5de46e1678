#include "desktop_jobs/desktop_job_command.h"

#include <span>
#include "json/tagged.h"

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
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kDesktopJobActions, /*by_index=*/true));
  ZV_TRY_ASSIGN(const Fields fields,
                tagged.fields(names_of(tagged.variant), Unknown::Ignore, core::json::Positions::Exact));
  return read_variant(tagged.variant, fields);
}

Decoded<std::any> read_desktop_job_command(const Value& command) {
  ZV_TRY_ASSIGN(DesktopJobCommand read, read_desktop_job_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::desktop_jobs
