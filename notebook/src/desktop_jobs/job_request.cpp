#include "desktop_jobs/job_request.h"

#include <span>

#include "json/tagged.h"

namespace zelvan::desktop_jobs {

using namespace core::json;
using core::domain::format_uuid;
using namespace job_request;

namespace {

constexpr std::string_view kInput[] = {"input"};
constexpr std::string_view kPart[] = {"job_id", "index", "offset", "data_base64"};
constexpr std::string_view kRead[] = {"job_id", "index", "offset", "attempt"};
constexpr std::string_view kJob[] = {"job_id", "index"};

std::span<const std::string_view> names_of(std::size_t action) {
  switch (action) {
    case 0: return {};
    case 1:
    case 2:
    case 3: return kInput;
    case 4:
    case 5: return kPart;
    case 6: return kRead;
    default: return kJob;
  }
}

template <class P>
Decoded<JobRequest> read_part(const Fields& f) {
  P part;
  ZV_TRY_ASSIGN(part.job_id, read_required(f, 0, read_uuid));
  ZV_TRY_ASSIGN(part.index, read_required(f, 1, read_u32));
  ZV_TRY_ASSIGN(part.offset, read_required(f, 2, read_u64));
  ZV_TRY_ASSIGN(part.data_base64, read_required(f, 3, read_text));
  return JobRequest(std::move(part));
}

template <class J>
Decoded<JobRequest> read_job(const Fields& f) {
  J job;
  ZV_TRY_ASSIGN(job.job_id, read_required(f, 0, read_uuid));
  ZV_TRY_ASSIGN(job.index, read_required(f, 1, read_u32));
  return JobRequest(job);
}

Decoded<JobRequest> read_kind(std::size_t action, const Fields& f) {
  switch (action) {
    case 1: {
      ZV_TRY_ASSIGN(NoteInput input, read_required(f, 0, read_note_input));
      return JobRequest(Submit{std::move(input)});
    }
    case 2: {
      ZV_TRY_ASSIGN(AudioInput input, read_required(f, 0, transcription_jobs::read_audio_input));
      return JobRequest(SubmitAudio{std::move(input)});
    }
    case 3: {
      ZV_TRY_ASSIGN(AttachmentInput input, read_required(f, 0, read_attachment_input));
      return JobRequest(SubmitAttachment{std::move(input)});
    }
    case 4: return read_part<AttachmentPart>(f);
    case 5: return read_part<AudioPart>(f);
    case 6: {
      Read read;
      ZV_TRY_ASSIGN(read.job_id, read_required(f, 0, read_uuid));
      ZV_TRY_ASSIGN(read.index, read_required(f, 1, read_u32));
      ZV_TRY_ASSIGN(read.offset, read_required(f, 2, read_u64));
      ZV_TRY_ASSIGN(read.attempt, read_optional(f, 3, read_uuid));
      return JobRequest(read);
    }
    case 7: return read_job<Cancel>(f);
    default: return read_job<Release>(f);
  }
}

}  // namespace

Decoded<JobRequest> read_job_request(const Value& value) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(value, "action", kJobRequestActions, /*by_index=*/true));
  const std::size_t action = tagged.variant;
  const auto names = names_of(action);
  // Only "attempt" of "read" may be left off the array form.
  const std::size_t given = tagged.positional.size();
  if (tagged.by_position && !(given == names.size() || (action == 6 && given == names.size() - 1))) {
    return decode_failure("wrong number of values");
  }
  if (action == 0) return JobRequest(Capabilities{});
  ZV_TRY_ASSIGN(const Fields fields, tagged.fields(names, Unknown::Refuse));
  return read_kind(action, fields);
}

Value job_request_to_value(const JobRequest& request) {
  Object o;
  o.push_back({"action", Value(kJobRequestActions[request.index()])});
  std::visit(
      [&o](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Submit>) {
          o.push_back({"input", note_input_to_value(r.input)});
        } else if constexpr (std::is_same_v<T, SubmitAudio>) {
          o.push_back({"input", transcription_jobs::audio_input_to_value(r.input)});
        } else if constexpr (std::is_same_v<T, SubmitAttachment>) {
          o.push_back({"input", attachment_input_to_value(r.input)});
        } else if constexpr (std::is_same_v<T, AttachmentPart> || std::is_same_v<T, AudioPart>) {
          o.push_back({"job_id", Value(format_uuid(r.job_id))});
          o.push_back({"index", Value(r.index)});
          o.push_back({"offset", Value(r.offset)});
          o.push_back({"data_base64", Value(r.data_base64)});
        } else if constexpr (std::is_same_v<T, Read>) {
          o.push_back({"job_id", Value(format_uuid(r.job_id))});
          o.push_back({"index", Value(r.index)});
          o.push_back({"offset", Value(r.offset)});
          o.push_back({"attempt", r.attempt ? Value(format_uuid(*r.attempt)) : Value()});
        } else if constexpr (std::is_same_v<T, Cancel> || std::is_same_v<T, Release>) {
          o.push_back({"job_id", Value(format_uuid(r.job_id))});
          o.push_back({"index", Value(r.index)});
        }
      },
      request);
  return Value(std::move(o));
}

}  // namespace zelvan::desktop_jobs
