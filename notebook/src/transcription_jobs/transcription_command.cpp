/*
 * Turns a parsed JSON value into one typed TranscriptionCommand. Each action has a constexpr
 * description that ties member names to struct fields and value kinds; split_variant finds the
 * action by name or position, the switch chooses the matching description, and command_from runs
 * it and wraps the struct in the variant. The order of kTranscriptionActions, the case numbers and
 * the variant's alternatives must stay in step. A failure at any step returns early, so no
 * half-filled command reaches the caller.
 */
#include "transcription_jobs/transcription_command.h"

#include "json/record.h"

namespace zelvan::transcription_jobs {

using namespace core::json;

namespace {

// Unnamed members refuse a command; the array form carries every member of
// the action, no more, no fewer.
constexpr auto kPeer = peers::kPeerScopeKind;

// The order written here is also the order of the array form. Swapping two text members would
// still compile and still accept old arrays, but with the values in each other's fields.
constexpr auto kLocalBegin =
    record_exact<LocalBegin>({}, field::required("recording_id", &LocalBegin::recording_id, kind::text),
                             field::required("model_id", &LocalBegin::model_id, kind::text),
                             field::required("language", &LocalBegin::language, kind::text),
                             field::required("use_vad", &LocalBegin::use_vad, kind::boolean),
                             field::required("now_ms", &LocalBegin::now_ms, kind::i64));
// detected_language may be absent or null in the object form; the array form still needs its slot,
// so an array that stops after segments is refused.
constexpr auto kLocalCheckpoint = record_exact<LocalCheckpoint>(
    {}, field::required("job_id", &LocalCheckpoint::job_id, kind::uuid),
    field::required("start_sample", &LocalCheckpoint::start_sample, kind::u64),
    field::required("end_sample", &LocalCheckpoint::end_sample, kind::u64),
    field::required("segments", &LocalCheckpoint::segments, kind::list(kind::reader(read_incoming_segment))),
    field::optional("detected_language", &LocalCheckpoint::detected_language, kind::text));
// model_id is optional here but required in Begin: a search may span models, while a new job has
// to name one.
constexpr auto kFind = record_exact<Find>(
    {}, field::required("recording_id", &Find::recording_id, kind::text), field::required("peer", &Find::peer, kPeer),
    field::optional("model_id", &Find::model_id, kind::text), field::required("language", &Find::language, kind::text),
    field::required("use_vad", &Find::use_vad, kind::boolean));
constexpr auto kBegin = record_exact<Begin>(
    {}, field::required("recording_id", &Begin::recording_id, kind::text), field::required("peer", &Begin::peer, kPeer),
    field::required("model_id", &Begin::model_id, kind::text),
    field::required("language", &Begin::language, kind::text),
    field::required("use_vad", &Begin::use_vad, kind::boolean),
    // Absent: false. Null is no boolean and is refused.
    field::defaulted("new_run", &Begin::new_run, kind::boolean), field::required("now_ms", &Begin::now_ms, kind::i64));
constexpr auto kPrepare = record_exact<Prepare>({}, field::required("job_id", &Prepare::job_id, kind::uuid));
constexpr auto kPart = record_exact<Part>({}, field::required("job_id", &Part::job_id, kind::uuid),
                                          field::required("offset", &Part::offset, kind::u64));
// raw must be text, so null is refused, yet an empty string decodes. That lets a closing
// checkpoint carry complete = true and no further output.
constexpr auto kCheckpoint = record_exact<Checkpoint>(
    {}, field::required("job_id", &Checkpoint::job_id, kind::uuid),
    field::required("attempt", &Checkpoint::attempt, kind::uuid),
    field::required("offset", &Checkpoint::offset, kind::u64), field::required("raw", &Checkpoint::raw, kind::text),
    field::required("complete", &Checkpoint::complete, kind::boolean));
constexpr auto kFinish = record_exact<Finish>({}, field::required("job_id", &Finish::job_id, kind::uuid),
                                              field::required("now_ms", &Finish::now_ms, kind::i64));
constexpr auto kGet = record_exact<Get>({}, field::required("job_id", &Get::job_id, kind::uuid));
constexpr auto kList = record_exact<List>({}, field::required("recording_id", &List::recording_id, kind::text));
constexpr auto kEnd = record_exact<End>({}, field::required("job_id", &End::job_id, kind::uuid));

// The struct type comes from the description, and that type alone selects the variant's
// alternative, which works because the alternatives are distinct structs.
template <class Description>
Decoded<TranscriptionCommand> command_from(const Tagged& tagged, const Description& description) {
  ZV_TRY_ASSIGN(typename Description::record_type command, description.read(tagged));
  return TranscriptionCommand(std::move(command));
}

}  // namespace

Decoded<TranscriptionCommand> read_transcription_command_value(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kTranscriptionActions, /*by_index=*/true));
  switch (tagged.variant) {
    case 0: return command_from(tagged, kLocalBegin);
    case 1: return command_from(tagged, kLocalCheckpoint);
    case 2: return command_from(tagged, kFind);
    case 3: return command_from(tagged, kBegin);
    case 4: return command_from(tagged, kPrepare);
    case 5: return command_from(tagged, kPart);
    case 6: return command_from(tagged, kCheckpoint);
    case 7: return command_from(tagged, kFinish);
    case 8: return command_from(tagged, kGet);
    case 9: return command_from(tagged, kList);
    // Position 10, end, lands here. An unknown action has already failed in split_variant, but one
    // added to kTranscriptionActions without its own case would be read as End.
    default: return command_from(tagged, kEnd);
  }
}

Decoded<std::any> read_transcription_command(const Value& command) {
  ZV_TRY_ASSIGN(TranscriptionCommand read, read_transcription_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::transcription_jobs
