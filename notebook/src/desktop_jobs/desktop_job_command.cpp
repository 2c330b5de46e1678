/*
 * Turns the JSON form of a desktop job command into a typed `DesktopJobCommand`. `split_variant`
 * finds the action's index in `kDesktopJobActions`, the switch picks the constant description for
 * that index, and `command_from` reads the members through it and wraps the record. A value that
 * does not fit its description comes back as a decode error, so no half-read command reaches a
 * handler.
 */
#include "desktop_jobs/desktop_job_command.h"

#include "json/record.h"

namespace zelvan::desktop_jobs {

using namespace core::json;

namespace {

// Unnamed members are passed over; the array form carries every member of
// the action, no more, no fewer.
constexpr Form kForm{.unknown = Unknown::Ignore};

constexpr auto kPeer = peers::kPeerScopeKind;

namespace a = actions;
// The id is parsed here, but the language is taken as plain text; `attachment_input` decides
// whether it is acceptable.
constexpr auto kAttachmentInput =
    record_exact<a::AttachmentInput>(kForm, field::required("asset_id", &a::AttachmentInput::asset_id, kind::uuid),
                                     field::required("language", &a::AttachmentInput::language, kind::text));
// Any 64-bit offset is read; its range and its alignment to a part are checked in
// `attachment_part`.
constexpr auto kAttachmentPart =
    record_exact<a::AttachmentPart>(kForm, field::required("asset_id", &a::AttachmentPart::asset_id, kind::uuid),
                                    field::required("job_id", &a::AttachmentPart::job_id, kind::uuid),
                                    field::required("offset", &a::AttachmentPart::offset, kind::u64));
constexpr auto kAttachmentStep =
    record_exact<a::AttachmentStep>(kForm, field::required("attempt", &a::AttachmentStep::attempt, kind::uuid));
constexpr auto kAudioStep =
    record_exact<a::AudioStep>(kForm, field::required("attempt", &a::AudioStep::attempt, kind::uuid));
constexpr auto kAudioEnd =
    record_exact<a::AudioEnd>(kForm, field::required("attempt", &a::AudioEnd::attempt, kind::uuid));
// The inner request is decoded by its own reader as part of this record, so a malformed one fails
// the whole command.
constexpr auto kIncoming =
    record_exact<a::Incoming>(kForm, field::required("peer", &a::Incoming::peer, kPeer),
                              field::required("command", &a::Incoming::command, kind::reader(read_job_request)));
constexpr auto kStart = record_exact<a::Start>(kForm, field::required("peer", &a::Start::peer, kPeer),
                                               field::required("job_id", &a::Start::job_id, kind::uuid),
                                               field::required("index", &a::Start::index, kind::u32));
constexpr auto kCheckpoint =
    record_exact<a::Checkpoint>(kForm, field::required("attempt", &a::Checkpoint::attempt, kind::uuid),
                                field::required("raw", &a::Checkpoint::raw, kind::text),
                                field::required("complete", &a::Checkpoint::complete, kind::boolean));
constexpr auto kPause = record_exact<a::Pause>(kForm, field::required("attempt", &a::Pause::attempt, kind::uuid),
                                               field::required("reason", &a::Pause::reason, kind::text));

// The record type comes from the description, so one template serves all the actions.
template <class Description>
Decoded<DesktopJobCommand> command_from(const Tagged& tagged, const Description& description) {
  ZV_TRY_ASSIGN(typename Description::record_type command, description.read(tagged));
  return DesktopJobCommand(std::move(command));
}

}  // namespace

Decoded<DesktopJobCommand> read_desktop_job_command_value(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kDesktopJobActions, /*by_index=*/true));
  // The case numbers are positions in `kDesktopJobActions`; reordering that list without these
  // cases would read one action's members as another's.
  switch (tagged.variant) {
    case 0: return command_from(tagged, kAttachmentInput);
    case 1: return command_from(tagged, kAttachmentPart);
    case 2: return command_from(tagged, kAttachmentStep);
    case 3: return command_from(tagged, kAudioStep);
    case 4: return command_from(tagged, kAudioEnd);
    case 5: return command_from(tagged, kIncoming);
    case 6: return command_from(tagged, kStart);
    case 7: return command_from(tagged, kCheckpoint);
    // Takes every index from 8 on, so an action appended to the list needs a case of its own
    // above.
    default: return command_from(tagged, kPause);
  }
}

// The `std::any` holds a `DesktopJobCommand`, and a cast has to name exactly that type, not the
// type of a single action.
Decoded<std::any> read_desktop_job_command(const Value& command) {
  ZV_TRY_ASSIGN(DesktopJobCommand read, read_desktop_job_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::desktop_jobs
