/*
 * Reads job requests from JSON and writes them back, and writes the model offers. Each action has
 * a constant record description that serves both directions. Reading splits off the action, picks
 * the description by the action's index and decodes the members into the matching type; writing
 * picks it by the variant's index. The action names, the alternatives of JobRequest and the cases
 * of with_description must therefore keep one order.
 */
#include "desktop_jobs/job_request.h"

#include "json/record.h"

namespace zelvan::desktop_jobs {

using namespace core::json;
using namespace job_request;

namespace {

// Unnamed members refuse a request; the array form carries every member of
// the action, no more, no fewer ("attempt" of "read" may be left off).
template <class P>
constexpr auto part_record() {
  return record_exact<P>(
      {}, field::required("job_id", &P::job_id, kind::uuid), field::required("index", &P::index, kind::u32),
      field::required("offset", &P::offset, kind::u64), field::required("data_base64", &P::data_base64, kind::text));
}

template <class J>
constexpr auto job_record() {
  return record_exact<J>({}, field::required("job_id", &J::job_id, kind::uuid),
                         field::required("index", &J::index, kind::u32));
}

// Members beside the action are passed over.
constexpr auto kCapabilities = record<Capabilities>({.unknown = Unknown::Ignore});
// The input member is handed to the same pair of functions that stored note inputs use, so both
// share one form.
constexpr auto kSubmit = record_exact<Submit>(
    {}, field::required("input", &Submit::input, kind::custom(read_note_input, note_input_to_value)));
constexpr auto kSubmitAudio = record_exact<SubmitAudio>(
    {}, field::required("input", &SubmitAudio::input,
                        kind::custom(transcription_jobs::read_audio_input, transcription_jobs::audio_input_to_value)));
constexpr auto kSubmitAttachment = record_exact<SubmitAttachment>(
    {},
    field::required("input", &SubmitAttachment::input, kind::custom(read_attachment_input, attachment_input_to_value)));
// AttachmentPart and AudioPart have the same members but stay distinct types, since the type alone
// tells the two actions apart once decoded.
constexpr auto kAttachmentPart = part_record<AttachmentPart>();
constexpr auto kAudioPart = part_record<AudioPart>();
// Three elements suffice because "attempt" comes last: leaving it off moves none of the others.
constexpr auto kRead = record<Read>(
    {.min_elements = 3}, field::required("job_id", &Read::job_id, kind::uuid),
    field::required("index", &Read::index, kind::u32), field::required("offset", &Read::offset, kind::u64),
    field::optional("attempt", &Read::attempt, kind::uuid));
constexpr auto kCancel = job_record<Cancel>();
constexpr auto kRelease = job_record<Release>();

// Calls `with` on the description of the action at `index`.
template <class With>
decltype(auto) with_description(std::size_t index, With&& with) {
  // All cases must return the same type, because the return type is deduced. A callback whose
  // result would differ by description has to name a common one, as read_job_request does with
  // Decoded<JobRequest>. Index 8 and anything above it reach the default.
  switch (index) {
    case 0: return with(kCapabilities);
    case 1: return with(kSubmit);
    case 2: return with(kSubmitAudio);
    case 3: return with(kSubmitAttachment);
    case 4: return with(kAttachmentPart);
    case 5: return with(kAudioPart);
    case 6: return with(kRead);
    case 7: return with(kCancel);
    default: return with(kRelease);
  }
}

}  // namespace

Decoded<JobRequest> read_job_request(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "action", kJobRequestActions, /*by_index=*/true));
  return with_description(tagged.variant, [&](const auto& description) -> Decoded<JobRequest> {
    ZV_TRY_ASSIGN(auto request, description.read(tagged));
    // The type of the record selects the alternative, so a decoded Cancel becomes the Cancel
    // alternative without the index being used again.
    return JobRequest(std::move(request));
  });
}

Value job_request_to_value(const JobRequest& request) {
  Object o;
  o.push_back({"action", Value(kJobRequestActions[request.index()])});
  with_description(request.index(), [&](const auto& description) {
    using R = typename std::decay_t<decltype(description)>::record_type;
    // std::get throws if the description chosen by index is for another type than the one held,
    // which is how a mismatch in order would show here.
    Value fields = description.write(std::get<R>(request));
    // The members follow "action" in one flat object, not in a nested one: a Cancel gives
    // "action", "job_id", "index". They can be moved because the temporary object is dropped
    // afterwards.
    for (Member& member : fields.as_object()) o.push_back(std::move(member));
  });
  return Value(std::move(o));
}

namespace {
constexpr auto kModelOffer = record<ModelOffer>(
    {}, field::required("id", &ModelOffer::id, kind::text), field::required("kind", &ModelOffer::kind, kind::text),
    field::required("context_tokens", &ModelOffer::context_tokens, kind::u32),
    field::required("chunk_bytes", &ModelOffer::chunk_bytes, kind::u64),
    field::required("supports_vad", &ModelOffer::supports_vad, kind::boolean));
}  // namespace

Value model_offer_to_value(const ModelOffer& offer) { return kModelOffer.write(offer); }

// Keeps the order of the offers; an empty span gives an empty array.
Value model_offers_to_value(std::span<const ModelOffer> offers) {
  Array out;
  out.reserve(offers.size());
  for (const ModelOffer& offer : offers) out.push_back(model_offer_to_value(offer));
  return Value(std::move(out));
}

}  // namespace zelvan::desktop_jobs
