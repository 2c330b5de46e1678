/*
 * Translates job requests, their inputs, model offers and job replies between JSON values and C++
 * types. Constexpr record descriptions name the fields of each message once and serve both reading
 * and writing. Requests carry their kind in "action" and replies in "result"; the position of that
 * word in its list selects the description, and the same position is the index of the variant
 * alternative. The message form decides how tolerant the reading of requests and inputs is, and
 * has no part in writing.
 */
#include "processing_devices/job_messages.h"

#include "json/record.h"
#include "json/tagged.h"

namespace core::processing_devices {

using namespace core::json;
using namespace job_request;

namespace {

// The engine form takes a record as an object or as a bare array; the named form takes objects
// only.
constexpr Shapes shapes_of(MessageForm form) {
  return form == MessageForm::Engine ? Shapes::ObjectOrArray : Shapes::ObjectOnly;
}

// The shape is a template argument so that one field list yields both the tolerant and the strict
// description, and the two cannot drift apart. An array has no names to go by, so the order of the
// fields is part of the format.
template <Shapes kShapes>
constexpr auto note_input_record() {
  return record<NoteInput>({.shapes = kShapes}, field::required("job_id", &NoteInput::job_id, kind::uuid),
                           field::required("index", &NoteInput::index, kind::u32),
                           field::required("model_id", &NoteInput::model_id, kind::text),
                           field::required("system_prompt", &NoteInput::system_prompt, kind::text),
                           field::required("segments", &NoteInput::segments, kind::texts),
                           field::required("context_tokens", &NoteInput::context_tokens, kind::u32),
                           field::required("max_output_tokens", &NoteInput::max_output_tokens, kind::u32));
}

template <Shapes kShapes>
constexpr auto audio_input_record() {
  return record<AudioInput>({.shapes = kShapes}, field::required("job_id", &AudioInput::job_id, kind::uuid),
                            field::required("index", &AudioInput::index, kind::u32),
                            field::required("model_id", &AudioInput::model_id, kind::text),
                            field::required("bytes", &AudioInput::bytes, kind::u64),
                            field::required("sha256", &AudioInput::sha256, kind::text),
                            field::required("language", &AudioInput::language, kind::text),
                            field::required("use_vad", &AudioInput::use_vad, kind::boolean));
}

template <Shapes kShapes>
constexpr auto attachment_input_record() {
  return record<AttachmentInput>(
      {.shapes = kShapes}, field::required("job_id", &AttachmentInput::job_id, kind::uuid),
      field::required("index", &AttachmentInput::index, kind::u32),
      field::required("model_id", &AttachmentInput::model_id, kind::text),
      field::required("bytes", &AttachmentInput::bytes, kind::u64),
      field::required("sha256", &AttachmentInput::sha256, kind::text),
      field::required("pdf", &AttachmentInput::pdf, kind::boolean),
      field::required("language", &AttachmentInput::language, kind::text));
}

// Each input has two descriptions, one per form. The unsuffixed one also does the writing for both
// forms.
constexpr auto kNoteInput = note_input_record<Shapes::ObjectOrArray>();
constexpr auto kNoteInputNamed = note_input_record<Shapes::ObjectOnly>();
constexpr auto kAudioInput = audio_input_record<Shapes::ObjectOrArray>();
constexpr auto kAudioInputNamed = audio_input_record<Shapes::ObjectOnly>();
constexpr auto kAttachmentInput = attachment_input_record<Shapes::ObjectOrArray>();
constexpr auto kAttachmentInputNamed = attachment_input_record<Shapes::ObjectOnly>();

// kind::custom is given a reader that takes just the value, so each of these has the form already
// bound into it. The public readers further down take the form as an argument instead.
Decoded<NoteInput> read_note_engine(const Value& v) { return kNoteInput.read(v); }
Decoded<NoteInput> read_note_named(const Value& v) { return kNoteInputNamed.read(v); }
Decoded<AudioInput> read_audio_engine(const Value& v) { return kAudioInput.read(v); }
Decoded<AudioInput> read_audio_named(const Value& v) { return kAudioInputNamed.read(v); }
Decoded<AttachmentInput> read_attachment_engine(const Value& v) { return kAttachmentInput.read(v); }
Decoded<AttachmentInput> read_attachment_named(const Value& v) { return kAttachmentInputNamed.read(v); }

// Unnamed members refuse a request; the array form carries every member of
// the action, no more, no fewer ("attempt" of "read" may be left off).
template <class P>
constexpr auto part_record() {
  // Works for any type with these four members, which keeps audio and attachment parts identical
  // on the wire. The data stays base64 text here; decoding it is left to the caller.
  return record_exact<P>(
      {}, field::required("job_id", &P::job_id, kind::uuid), field::required("index", &P::index, kind::u32),
      field::required("offset", &P::offset, kind::u64), field::required("data_base64", &P::data_base64, kind::text));
}

template <class J>
constexpr auto job_record() {
  return record_exact<J>({}, field::required("job_id", &J::job_id, kind::uuid),
                         field::required("index", &J::index, kind::u32));
}

// The submits of one form: their inputs are read in that form too.
template <MessageForm kForm>
struct Submits {
  // The reader is chosen by form, so a named request cannot smuggle in an array as its nested
  // input. The writer is the same for both forms.
  static constexpr auto kSubmit = record_exact<Submit>(
      {}, field::required("input", &Submit::input,
                          kind::custom(kForm == MessageForm::Engine ? read_note_engine : read_note_named,
                                       note_input_to_value)));
  static constexpr auto kSubmitAudio = record_exact<SubmitAudio>(
      {}, field::required("input", &SubmitAudio::input,
                          kind::custom(kForm == MessageForm::Engine ? read_audio_engine : read_audio_named,
                                       audio_input_to_value)));
  static constexpr auto kSubmitAttachment = record_exact<SubmitAttachment>(
      {}, field::required("input", &SubmitAttachment::input,
                          kind::custom(kForm == MessageForm::Engine ? read_attachment_engine : read_attachment_named,
                                       attachment_input_to_value)));
};

// Members beside the action are passed over.
constexpr auto kCapabilities = record<job_request::Capabilities>({.unknown = Unknown::Ignore});
constexpr auto kAttachmentPart = part_record<AttachmentPart>();
constexpr auto kAudioPart = part_record<AudioPart>();
// The minimum of 3 covers the required fields, so an array may end after "offset". "attempt" has
// to stay last for that to work, and a new required field has to raise the number.
constexpr auto kRead = record<Read>(
    {.min_elements = 3}, field::required("job_id", &Read::job_id, kind::uuid),
    field::required("index", &Read::index, kind::u32), field::required("offset", &Read::offset, kind::u64),
    field::optional("attempt", &Read::attempt, kind::uuid));
constexpr auto kCancel = job_record<Cancel>();
constexpr auto kRelease = job_record<Release>();

// Calls `with` on the description of the action at `index`.
template <MessageForm kForm, class With>
decltype(auto) with_request(std::size_t index, With&& with) {
  using S = Submits<kForm>;
  // The case numbers must follow the order of kJobRequestActions and of the alternatives in
  // JobRequest, since the index comes from the first when reading and from the second when
  // writing. A new action needs its own case, because the default takes every index from 8 up as a
  // release. All calls of `with` must return the same type.
  switch (index) {
    case 0: return with(kCapabilities);
    case 1: return with(S::kSubmit);
    case 2: return with(S::kSubmitAudio);
    case 3: return with(S::kSubmitAttachment);
    case 4: return with(kAttachmentPart);
    case 5: return with(kAudioPart);
    case 6: return with(kRead);
    case 7: return with(kCancel);
    default: return with(kRelease);
  }
}

template <MessageForm kForm>
Decoded<JobRequest> read_request(const Value& value) {
  // Only the engine form may give the action as its position in the list instead of its name.
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "action", kJobRequestActions,
                                                   /*by_index=*/kForm == MessageForm::Engine, shapes_of(kForm)));
  // The return type is spelled out so that every branch of the switch yields the same type,
  // although each description reads a different struct.
  return with_request<kForm>(tagged.variant, [&](const auto& description) -> Decoded<JobRequest> {
    ZV_TRY_ASSIGN(auto request, description.read(tagged));
    return JobRequest(std::move(request));
  });
}

// Fields of a tagged message, written after its tag.
void append_fields(Object& out, Value fields) {
  // The fields arrive by value, so their members can be moved out, and they keep their order
  // behind the tag. No field described here is called "action" or "result", so the tag is not
  // repeated.
  for (Member& member : fields.as_object()) out.push_back(std::move(member));
}

// "supports_vad" is the one member an offer may leave out when it is read.
constexpr auto kModelOffer = record<ModelOffer>(
    {.shapes = Shapes::ObjectOnly}, field::required("id", &ModelOffer::id, kind::text),
    field::required("kind", &ModelOffer::kind, kind::text),
    field::required("context_tokens", &ModelOffer::context_tokens, kind::u32),
    field::required("chunk_bytes", &ModelOffer::chunk_bytes, kind::u64),
    field::defaulted("supports_vad", &ModelOffer::supports_vad, kind::boolean));
// Lets a list of offers inside a reply go through the same reader and writer as a single offer.
constexpr auto kModelOfferKind = kind::custom<ModelOffer>(read_model_offer, model_offer_to_value);

using namespace job_reply;
constexpr auto kUpload = record<Upload>({}, field::required("job_id", &Upload::job_id, kind::uuid),
                                        field::required("index", &Upload::index, kind::u32),
                                        field::required("next", &Upload::next, kind::u64));
// Both job_request and job_reply have a Capabilities, and both namespaces are open at this point,
// so the name has to be qualified.
constexpr auto kReplyCapabilities = record<job_reply::Capabilities>(
    {}, field::required("models", &job_reply::Capabilities::models, kind::list(kModelOfferKind)),
    field::required("busy", &job_reply::Capabilities::busy, kind::boolean));
// The state travels as a word from kJobStateNames. "attempt" and "reason" are the two members that
// may be missing.
constexpr auto kSnapshot = record<Snapshot>(
    {}, field::required("job_id", &Snapshot::job_id, kind::uuid),
    field::required("index", &Snapshot::index, kind::u32),
    field::required("state", &Snapshot::state, kind::enumeration_text<JobState>(kJobStateNames)),
    field::optional("attempt", &Snapshot::attempt, kind::uuid), field::required("raw", &Snapshot::raw, kind::text),
    field::required("offset", &Snapshot::offset, kind::u64), field::required("next", &Snapshot::next, kind::u64),
    field::required("more", &Snapshot::more, kind::boolean),
    field::optional("reason", &Snapshot::reason, kind::text));
// An acknowledgement has no fields of its own, and other members next to its tag are ignored.
constexpr auto kAck = record<Ack>({.unknown = Unknown::Ignore});
constexpr auto kRejected = record<Rejected>({}, field::required("code", &Rejected::code, kind::text));

template <class With>
decltype(auto) with_reply(std::size_t index, With&& with) {
  // The same agreement as for requests: cases follow the order of kJobReplyResults and of the
  // alternatives in JobReply, and the default stands for a rejection.
  switch (index) {
    case 0: return with(kUpload);
    case 1: return with(kReplyCapabilities);
    case 2: return with(kSnapshot);
    case 3: return with(kAck);
    default: return with(kRejected);
  }
}

}  // namespace

Decoded<NoteInput> read_note_input(const Value& value, MessageForm form) {
  return form == MessageForm::Engine ? kNoteInput.read(value) : kNoteInputNamed.read(value);
}
Decoded<AudioInput> read_audio_input(const Value& value, MessageForm form) {
  return form == MessageForm::Engine ? kAudioInput.read(value) : kAudioInputNamed.read(value);
}
Decoded<AttachmentInput> read_attachment_input(const Value& value, MessageForm form) {
  return form == MessageForm::Engine ? kAttachmentInput.read(value) : kAttachmentInputNamed.read(value);
}
Value note_input_to_value(const NoteInput& input) { return kNoteInput.write(input); }
Value audio_input_to_value(const AudioInput& input) { return kAudioInput.write(input); }
Value attachment_input_to_value(const AttachmentInput& input) { return kAttachmentInput.write(input); }

// Turns the runtime form into a template argument, so that the tag, the outer record and the
// nested input are all read under the same rules.
Decoded<JobRequest> read_job_request(const Value& value, MessageForm form) {
  return form == MessageForm::Engine ? read_request<MessageForm::Engine>(value)
                                     : read_request<MessageForm::Named>(value);
}

// The variant's index supplies both the tag word and the description. An index of 6, for example,
// writes the action at position 6 and then the fields of kRead.
Value job_request_to_value(const JobRequest& request) {
  Object o;
  o.push_back({"action", Value(kJobRequestActions[request.index()])});
  // Fixing the engine form loses nothing: the submit descriptions of the two forms differ only in
  // their readers.
  with_request<MessageForm::Engine>(request.index(), [&](const auto& description) {
    using R = typename std::decay_t<decltype(description)>::record_type;
    // The alternative is fetched by type after the description was picked by index. If the two
    // orders ever disagreed, std::get would throw std::bad_variant_access instead of writing the
    // wrong fields.
    append_fields(o, description.write(std::get<R>(request)));
  });
  return Value(std::move(o));
}

Value model_offer_to_value(const ModelOffer& offer) { return kModelOffer.write(offer); }

// Keeps the order of the offers; an empty span gives an empty array.
Value model_offers_to_value(std::span<const ModelOffer> offers) {
  Array out;
  out.reserve(offers.size());
  for (const ModelOffer& offer : offers) out.push_back(model_offer_to_value(offer));
  return Value(std::move(out));
}

Decoded<ModelOffer> read_model_offer(const Value& value) { return kModelOffer.read(value); }

Decoded<JobReply> read_job_reply(const Value& value) {
  // Replies have a single form: always an object, with the result given by name and not by
  // position.
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(value, "result", kJobReplyResults, /*by_index=*/false, Shapes::ObjectOnly));
  return with_reply(tagged.variant, [&](const auto& description) -> Decoded<JobReply> {
    ZV_TRY_ASSIGN(auto reply, description.read(tagged));
    return JobReply(std::move(reply));
  });
}

// Mirrors the writing of requests: the tag goes in first, then the fields of the alternative held.
Value job_reply_to_value(const JobReply& reply) {
  Object o;
  o.push_back({"result", Value(kJobReplyResults[reply.index()])});
  with_reply(reply.index(), [&](const auto& description) {
    using R = typename std::decay_t<decltype(description)>::record_type;
    append_fields(o, description.write(std::get<R>(reply)));
  });
  return Value(std::move(o));
}

}  // namespace core::processing_devices
