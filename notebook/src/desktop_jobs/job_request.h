// The requests a device sends a paired desktop about a processing job,
// tagged by "action" (its name, or its position 0 to 8), and the replies the
// desktop answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_jobs/inputs.h"

namespace zelvan::desktop_jobs {

namespace job_request {
struct Capabilities {};
struct Submit { NoteInput input; };
struct SubmitAudio { AudioInput input; };
struct SubmitAttachment { AttachmentInput input; };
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

// Object form: "action" anywhere, once; the kind's members, each once and
// no other ("capabilities" drops whatever else it carries). Array form: the
// action, then the kind's values in order ("read" may leave off "attempt").
Decoded<JobRequest> read_job_request(const Value& value);

// The request as the engine writes it: "action" and the kind's members;
// "attempt" of "read" always present, null when none.
Value job_request_to_value(const JobRequest& request);

// One model a desktop offers for processing jobs, as its replies list them.
struct ModelOffer {
  std::string id;
  std::string kind;
  std::uint32_t context_tokens = 0;
  std::uint64_t chunk_bytes = 0;
  bool supports_vad = false;
};

// Every member always, in declared order; a list in its own order.
Value model_offer_to_value(const ModelOffer& offer);
Value model_offers_to_value(std::span<const ModelOffer> offers);

}  // namespace zelvan::desktop_jobs
