/*
 * Turns the JSON of one generation_job command into a typed alternative of GenerationCommand. The
 * constexpr record descriptions map keys to struct members; the begin actions build theirs from
 * shared field templates. Reading goes in two steps: split_variant finds the action's position in
 * kGenerationActions, then the switch hands the tagged object to the description for that
 * position. The first failure on the way is returned in place of a command. Only the form is
 * judged here, so a decoded command can still name a job or document that does not exist.
 */
#include "generation_jobs/generation_command.h"

#include <utility>

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::generation_jobs {
namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Decoded;
using core::json::Value;
using core::json::inside;
using namespace actions;

// Keys an action does not have are skipped; objects only.
constexpr core::json::Form kForm{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore};

// Any other value than an object fails; a key that is not a UUID fails; a
// repeated attachment id keeps its later manifest.
Decoded<std::map<Uuid, PdfVisionManifest>> read_manifests(const Value& value) {
  // Refuses null and [] as well: a caller with no manifests leaves the key out or sends {}.
  if (!value.is_object()) return core::json::decode_failure("pdf_manifests: expected an object");
  std::map<Uuid, PdfVisionManifest> out;
  for (const core::json::Member& member : value.as_object()) {
    const auto id = core::domain::parse_uuid(member.name);
    if (!id) return core::json::decode_failure("pdf_manifests: a key is not a UUID");
    // One unreadable manifest ends the whole decode, even if a later member with the same id would
    // have replaced it.
    ZV_TRY_ASSIGN(PdfVisionManifest manifest, read_pdf_vision_manifest(member.value));
    // Assigning, where emplace would keep the first entry, is what lets the later manifest win.
    // The map is keyed by the parsed id and not by its text, so two spellings of one UUID meet in
    // a single entry.
    out.insert_or_assign(*id, std::move(manifest));
  }
  return out;
}

// Matches the text against settings::kNotesModelNames: "gguf" reads as NotesModel::Gguf, and a
// name outside that table refuses the command.
constexpr auto kNotesModel = kind::enumeration_text<settings::NotesModel>(settings::kNotesModelNames);
// Shared by finish and both reconciliation steps, so a plan is held to the same form wherever it
// enters.
constexpr auto kPlan = kind::reader(reconciliation::read_plan);

// The keys shared by the begin actions, for the record `R` whose `options`
// and `switches` hold them.
template <class R>
constexpr auto model_id_of() {
  // The path has to start at R, the record being filled, and go through its options member; that
  // is why these helpers are templates and not plain constants of BeginOptions.
  return field::required("model_id", inside(&R::options, &BeginOptions::model_id), kind::text);
}
template <class R>
constexpr auto chunk_bytes_of() {
  // An absent key and an explicit null both leave the optional empty.
  return field::optional("chunk_bytes", inside(&R::options, &BeginOptions::chunk_bytes), kind::u64);
}
template <class R>
constexpr auto notes_model_of() {
  return field::optional("notes_model", inside(&R::options, &BeginOptions::notes_model), kNotesModel);
}
template <class R>
constexpr auto context_tokens_of() {
  return field::required("context_tokens", inside(&R::options, &BeginOptions::context_tokens), kind::u64);
}
template <class R>
constexpr auto now_ms_of() {
  // The time comes from the caller and is signed: -3 is kept, while 9223372036854775808, one past
  // the largest int64, refuses the command.
  return field::required("now_ms", inside(&R::options, &BeginOptions::now_ms), kind::i64);
}
// An absent switch keeps the false of its initializer. Unlike the optional keys above, null is not
// taken as absent: "text_output":null refuses the command.
template <class R>
constexpr auto switch_of(std::string_view name, bool TextSwitches::*member) {
  return field::defaulted(name, inside(&R::switches, member), kind::boolean);
}

// Begin and BeginDocument differ only in the field naming their target, so that field is passed in
// and R is given explicitly. BeginDocumentVision lists the same switches itself, so a switch added
// here has to be added there too if it should apply to both.
template <class R>
constexpr auto text_begin(auto target) {
  return core::json::record<R>(
      kForm, target, model_id_of<R>(), chunk_bytes_of<R>(), notes_model_of<R>(),
      switch_of<R>("text_output", &TextSwitches::text_output),
      switch_of<R>("focused_text", &TextSwitches::focused_text),
      switch_of<R>("events_text", &TextSwitches::events_text),
      switch_of<R>("native_eos_records", &TextSwitches::native_eos_records), context_tokens_of<R>(),
      now_ms_of<R>());
}

// The target is plain text, so even an empty recording_id decodes; a malformed document_id, being
// a UUID field, is already refused at this stage.
constexpr auto kBegin = text_begin<Begin>(field::required("recording_id", &Begin::recording_id, kind::text));
constexpr auto kBeginDocument =
    text_begin<BeginDocument>(field::required("document_id", &BeginDocument::document_id, kind::uuid));
// BeginNotebook has no switches member, so text_begin cannot serve it. A text_output sent with
// begin_notebook is an unknown key and is skipped without an error.
constexpr auto kBeginNotebook = core::json::record<BeginNotebook>(
    kForm, field::required("notebook_id", &BeginNotebook::notebook_id, kind::uuid), model_id_of<BeginNotebook>(),
    chunk_bytes_of<BeginNotebook>(), notes_model_of<BeginNotebook>(), context_tokens_of<BeginNotebook>(),
    now_ms_of<BeginNotebook>());
using Vision = BeginDocumentVision;
// Written out in full because text_begin has no place for extra fields. Without pdf_manifests the
// map stays empty.
constexpr auto kBeginDocumentVision = core::json::record<Vision>(
    kForm, field::required("document_id", &Vision::document_id, kind::uuid), model_id_of<Vision>(),
    chunk_bytes_of<Vision>(), notes_model_of<Vision>(), switch_of<Vision>("text_output", &TextSwitches::text_output),
    switch_of<Vision>("focused_text", &TextSwitches::focused_text),
    field::defaulted("pdf_vision", &Vision::pdf_vision, kind::boolean),
    field::defaulted("compact_text_parts", &Vision::compact_text_parts, kind::boolean),
    switch_of<Vision>("events_text", &TextSwitches::events_text),
    switch_of<Vision>("native_eos_records", &TextSwitches::native_eos_records),
    field::defaulted("pdf_manifests", &Vision::pdf_manifests, kind::reader(read_manifests)),
    context_tokens_of<Vision>(), now_ms_of<Vision>());

constexpr auto kImageStart = core::json::record<ImageStart>(
    kForm, field::required("job_id", &ImageStart::job_id, kind::uuid),
    field::required("index", &ImageStart::index, kind::u64),
    field::required("source_id", &ImageStart::source_id, kind::uuid));
constexpr auto kImageStep = core::json::record<ImageStep>(kForm, field::required("ticket", &ImageStep::ticket, kind::uuid));
// Same shape as ImageStep, yet a type of its own: the type alone tells the two actions apart once
// they are in the variant.
constexpr auto kImageRelease =
    core::json::record<ImageRelease>(kForm, field::required("ticket", &ImageRelease::ticket, kind::uuid));
constexpr auto kListDocument = core::json::record<ListDocument>(
    kForm, field::required("document_id", &ListDocument::document_id, kind::uuid),
    field::optional("before", &ListDocument::before, kind::i64));
constexpr auto kOutputs = core::json::record<Outputs>(
    kForm, field::required("document_id", &Outputs::document_id, kind::uuid),
    field::optional("before", &Outputs::before, kind::i64));
using AttemptAction = actions::Attempt;
constexpr auto kAttempt =
    core::json::record<AttemptAction>(kForm, field::required("job_id", &AttemptAction::job_id, kind::uuid),
                                      field::required("index", &AttemptAction::index, kind::u64));
// complete has no default: a checkpoint that does not say whether its text is complete is refused,
// not taken as unfinished.
constexpr auto kCheckpoint = core::json::record<Checkpoint>(
    kForm, field::required("attempt_id", &Checkpoint::attempt_id, kind::uuid),
    field::required("raw", &Checkpoint::raw, kind::text),
    field::required("complete", &Checkpoint::complete, kind::boolean));
constexpr auto kFinish = core::json::record<Finish>(
    kForm, field::required("job_id", &Finish::job_id, kind::uuid),
    field::defaulted("synthesize_summary", &Finish::synthesize_summary, kind::boolean),
    field::optional("reconciliation", &Finish::reconciliation, kPlan),
    field::required("now_ms", &Finish::now_ms, kind::i64));
constexpr auto kList = core::json::record<List>(kForm, field::required("recording_id", &List::recording_id, kind::text),
                                                field::optional("before", &List::before, kind::i64));
constexpr auto kGet = core::json::record<Get>(kForm, field::required("job_id", &Get::job_id, kind::uuid));
// chunk_bytes is required here although the begin actions leave it optional, so null is refused.
// For token_groups, null gives no list while [] gives a present, empty one.
constexpr auto kRebudget = core::json::record<Rebudget>(
    kForm, field::required("job_id", &Rebudget::job_id, kind::uuid),
    field::required("context_tokens", &Rebudget::context_tokens, kind::u64),
    field::required("chunk_bytes", &Rebudget::chunk_bytes, kind::u64),
    field::optional("execution_model_id", &Rebudget::execution_model_id, kind::text),
    field::optional("token_groups", &Rebudget::token_groups, kind::list(kind::reader(read_token_group))),
    field::optional("max_input_tokens", &Rebudget::max_input_tokens, kind::u64));
// start and end are read independently; their order is not compared during decoding.
constexpr auto kMergePreview = core::json::record<MergePreview>(
    kForm, field::required("job_id", &MergePreview::job_id, kind::uuid),
    field::required("start", &MergePreview::start, kind::u64), field::required("end", &MergePreview::end, kind::u64));
constexpr auto kEventsLedgerState = core::json::record<EventsLedgerState>(
    kForm, field::required("job_id", &EventsLedgerState::job_id, kind::uuid),
    field::required("index", &EventsLedgerState::index, kind::u64));
constexpr auto kReconciliationPreview = core::json::record<ReconciliationPreview>(
    kForm, field::required("job_id", &ReconciliationPreview::job_id, kind::uuid));
constexpr auto kReconciliationStep = core::json::record<ReconciliationStep>(
    kForm, field::required("job_id", &ReconciliationStep::job_id, kind::uuid),
    field::required("chunk", &ReconciliationStep::chunk, kind::u64),
    field::optional("prior", &ReconciliationStep::prior, kPlan));
using SelectStep = ReconciliationSelectStep;
// responses must be present even when there are none: [] decodes, a missing key does not.
constexpr auto kReconciliationSelectStep = core::json::record<SelectStep>(
    kForm, field::required("job_id", &SelectStep::job_id, kind::uuid),
    field::required("chunk", &SelectStep::chunk, kind::u64),
    field::required("snapshot", &SelectStep::snapshot, kind::text),
    field::optional("prior", &SelectStep::prior, kPlan),
    field::required("responses", &SelectStep::responses, kind::list(kind::reader(reconciliation::read_response))));

// The description's record_type decides which struct is read, and the variant then selects its
// alternative by that type. This works because each action struct appears exactly once in
// GenerationCommand.
template <class Description>
Decoded<GenerationCommand> command_from(const core::json::Tagged& tagged, const Description& description) {
  ZV_TRY_ASSIGN(typename Description::record_type command, description.read(tagged));
  return GenerationCommand(std::move(command));
}

}  // namespace

Decoded<GenerationCommand> read_generation_command_value(const Value& command) {
  // With by_index false a number never selects an action: 13 is refused although "get" stands at
  // position 13.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kGenerationActions, /*by_index=*/false,
                                          core::json::Shapes::ObjectOnly));
  // The case numbers are positions in kGenerationActions. Reordering that array without these
  // cases would read one action's keys with another's description.
  switch (tagged.variant) {
    case 0: return command_from(tagged, kBegin);
    case 1: return command_from(tagged, kBeginDocument);
    case 2: return command_from(tagged, kBeginNotebook);
    case 3: return command_from(tagged, kBeginDocumentVision);
    case 4: return command_from(tagged, kImageStart);
    case 5: return command_from(tagged, kImageStep);
    case 6: return command_from(tagged, kImageRelease);
    case 7: return command_from(tagged, kListDocument);
    case 8: return command_from(tagged, kOutputs);
    case 9: return command_from(tagged, kAttempt);
    case 10: return command_from(tagged, kCheckpoint);
    case 11: return command_from(tagged, kFinish);
    case 12: return command_from(tagged, kList);
    case 13: return command_from(tagged, kGet);
    case 14: return command_from(tagged, kRebudget);
    case 15: return command_from(tagged, kMergePreview);
    case 16: return command_from(tagged, kEventsLedgerState);
    case 17: return command_from(tagged, kReconciliationPreview);
    case 18: return command_from(tagged, kReconciliationStep);
    // Stands for position 19, the last name in the array. An action appended there needs its own
    // case, or its keys would be read as a reconciliation_select_step.
    default: return command_from(tagged, kReconciliationSelectStep);
  }
}

// The any holds GenerationCommand itself and not the single action struct, so std::any_cast has to
// name the variant type.
Decoded<std::any> read_generation_command(const Value& command) {
  ZV_TRY_ASSIGN(GenerationCommand read, read_generation_command_value(command));
  return std::any(std::move(read));
}

}  // namespace zelvan::generation_jobs
