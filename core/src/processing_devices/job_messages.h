// The messages of processing jobs a paired desktop runs for the user's
// other devices: the requests a device sends (`JobRequest`, with the three
// inputs that start a work item) and the replies the desktop answers with
// (`JobReply`, with its model offers). The engine and the connectivity
// library read and write them through this one description.
//
// Two forms of reading: the engine's own commands also take the array form
// of a record (its values in declared order) and an action given by its
// position; messages between devices and the connectivity library's host
// commands take objects with names only. Both refuse an undeclared member,
// a repeated one and a missing required one; the values' limits are the
// engine's to check, never the readers'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::processing_devices {

using domain::Uuid;

enum class MessageForm : std::uint8_t {
  Engine,  // objects or arrays; a tag by name or position
  Named,   // objects only; a tag by name only
};

// Note generation from prepared text.
struct NoteInput {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::string model_id;
  std::string system_prompt;
  std::vector<std::string> segments;
  std::uint32_t context_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  bool operator==(const NoteInput&) const = default;
};

// Transcription of a WAV file.
struct AudioInput {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::string model_id;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string language;
  bool use_vad = false;
  bool operator==(const AudioInput&) const = default;
};

// Text extraction from an attachment, a PDF document or an image.
struct AttachmentInput {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::string model_id;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool pdf = false;
  std::string language;
  bool operator==(const AttachmentInput&) const = default;
};

// Every member required, an unnamed one refused; the engine's form also
// takes the array of the seven.
json::Decoded<NoteInput> read_note_input(const json::Value& value, MessageForm form = MessageForm::Engine);
json::Decoded<AudioInput> read_audio_input(const json::Value& value, MessageForm form = MessageForm::Engine);
json::Decoded<AttachmentInput> read_attachment_input(const json::Value& value,
                                                     MessageForm form = MessageForm::Engine);
// Members in declared order.
json::Value note_input_to_value(const NoteInput& input);
json::Value audio_input_to_value(const AudioInput& input);
json::Value attachment_input_to_value(const AttachmentInput& input);

namespace job_request {
struct Capabilities {};
struct Submit {
  NoteInput input;
};
struct SubmitAudio {
  AudioInput input;
};
struct SubmitAttachment {
  AttachmentInput input;
};
// One part of the job's uploaded data, still in base64.
struct AttachmentPart {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::string data_base64;
};
struct AudioPart {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::string data_base64;
};
struct Read {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::optional<Uuid> attempt;  // absent and null alike
};
struct Cancel {
  Uuid job_id{};
  std::uint32_t index = 0;
};
struct Release {
  Uuid job_id{};
  std::uint32_t index = 0;
};
}  // namespace job_request

// In declared order: the variant's index is the action's position.
using JobRequest =
    std::variant<job_request::Capabilities, job_request::Submit, job_request::SubmitAudio,
                 job_request::SubmitAttachment, job_request::AttachmentPart, job_request::AudioPart,
                 job_request::Read, job_request::Cancel, job_request::Release>;
inline constexpr std::string_view kJobRequestActions[] = {
    "capabilities", "submit", "submit_audio", "submit_attachment", "attachment_part",
    "audio_part",   "read",   "cancel",       "release"};

// "action" anywhere, once; the action's members, each once and no other
// ("capabilities" passes over whatever else it carries). The engine's form
// also takes the array of the action and its values in order ("read" may
// leave off "attempt").
json::Decoded<JobRequest> read_job_request(const json::Value& value, MessageForm form = MessageForm::Engine);
// "action", then the action's members in declared order; "attempt" of
// "read" always, null when none.
json::Value job_request_to_value(const JobRequest& request);

// One model a desktop offers for processing jobs.
struct ModelOffer {
  std::string id;
  std::string kind;
  std::uint32_t context_tokens = 0;
  std::uint64_t chunk_bytes = 0;
  bool supports_vad = false;
  bool operator==(const ModelOffer&) const = default;
};

// Every member always, in declared order; a list in its own order.
json::Value model_offer_to_value(const ModelOffer& offer);
json::Value model_offers_to_value(std::span<const ModelOffer> offers);
// An object with "id", "kind", "context_tokens" and "chunk_bytes", each
// once, and "supports_vad" (absent reads as false, null is refused); no
// other member.
json::Decoded<ModelOffer> read_model_offer(const json::Value& value);

enum class JobState : std::uint8_t { Uploading, Queued, Running, Paused, Complete };
inline constexpr std::string_view kJobStateNames[] = {"uploading", "queued", "running", "paused", "complete"};

namespace job_reply {
struct Upload {
  Uuid job_id{};
  std::uint32_t index = 0;
  std::uint64_t next = 0;
};
struct Capabilities {
  std::vector<ModelOffer> models;
  bool busy = false;
};
struct Snapshot {
  Uuid job_id{};
  std::uint32_t index = 0;
  JobState state = JobState::Uploading;
  std::optional<Uuid> attempt;
  std::string raw;
  std::uint64_t offset = 0;
  std::uint64_t next = 0;
  bool more = false;
  std::optional<std::string> reason;
};
struct Ack {};
struct Rejected {
  std::string code;
};
}  // namespace job_reply

using JobReply = std::variant<job_reply::Upload, job_reply::Capabilities, job_reply::Snapshot, job_reply::Ack,
                              job_reply::Rejected>;
inline constexpr std::string_view kJobReplyResults[] = {"upload", "capabilities", "snapshot", "ack", "rejected"};

// An object, "result" anywhere, once, by name; the result's members, each
// once and no other ("ack" passes over whatever else it carries); "attempt"
// and "reason" absent or null are none.
json::Decoded<JobReply> read_job_reply(const json::Value& value);
// "result", then the result's members in declared order; "attempt" and
// "reason" always, null when none; "supports_vad" of every offer always.
json::Value job_reply_to_value(const JobReply& reply);

}  // namespace core::processing_devices
