/*
 * Answers a request for notes or an overview with the view of a job: a stored one that already
 * fits, or a new one. begin_job checks the options, plan_request reads the source, shapes it for
 * the model and fingerprints it, and the stored jobs of the same owner are then searched from the
 * newest back. resume completes and returns a match unless it is finished. Otherwise the plan is
 * saved as a new job, with answers carried over when the newest stored job has a plan that this
 * one extends.
 */
#include "generation_jobs/begin_job.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_jobs/inputs.h"
#include "documents/documents.h"
#include "events_contract/events_requests.h"
#include "generation/focused_extraction/focused_extraction.h"
#include "generation/job_records/request_inputs.h"
#include "generation/note_content.h"
#include "generation/note_delta/requests.h"
#include "generation/note_text/text_requests.h"
#include "generation_inputs/document_inputs.h"
#include "generation_jobs/job_view.h"
#include "generation_jobs/plan_identity.h"
#include "generation_jobs/replanning.h"
#include "json/write.h"
#include "local_llm/prompt.h"
#include "notebook_overview/overview_input.h"
#include "notes/notes_ops.h"
#include "sql/run.h"
#include "text/digest.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;
using settings::NotesModel;

constexpr std::uint64_t kMinContextTokens = 1024;
constexpr std::uint64_t kMaxContextTokens = 2147483647;
constexpr std::size_t kMaxModelIdBytes = 4096;
constexpr std::size_t kBriefInputChars = 512;
constexpr std::uint64_t kEventsPromptTokens = 2826;

constexpr std::string_view kBriefInput =
    "This input is brief. Return compact JSON on one line. Keep the summary to at most two short sentences. Omit "
    "outline entirely. Do not repeat items within a category. Explicit tasks still belong in actions and asked "
    "questions in questions, even when summarized. List only questions explicitly asked; do not turn an unresolved "
    "statement into a new question.";

constexpr std::string_view kImagePrompt =
    "Read the attached image as a source. Summarize visible facts, preserving labels, units and values. Populate "
    "actions, decisions and questions only when the image explicitly records them. An existing artifact does not "
    "assign anyone to create it. Copy any named owner and explicit deadline for a recorded task. Use empty arrays "
    "for absent categories. Omit outline. Return the requested JSON.";

// The model a "desktop/<device>/<kind>/<reference>" id names, else the whole
// id. A paired desktop's job names its model after the desktop's account,
// device and endpoint: "desktop/<account>/<device>/<endpoint>/<offer>", whose
// GGUF offer ("gguf/...") is the reference when the shorter form names none.
std::string_view model_reference(std::string_view model_id) {
  if (!model_id.starts_with("desktop/")) return model_id;
  const std::string_view rest = model_id.substr(8);
  const std::size_t first = rest.find('/');
  // An empty first segment, as in desktop//x, names no model, so the whole id comes back.
  if (first == std::string_view::npos || first == 0) return model_id;
  const std::size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos || second == first + 1) return model_id;
  const std::string_view reference = rest.substr(second + 1);
  const std::size_t third = reference.find('/');
  // The longer form: desktop/a/b/c/gguf/x first leaves c/gguf/x, and cutting the endpoint c gives
  // gguf/x. A reference that already starts with gguf/ is kept whole, even with a second gguf/
  // inside it. The result is a view into model_id and lives no longer than its text.
  if (!reference.starts_with("gguf/") && third != std::string_view::npos && third != 0 &&
      reference.substr(third + 1).starts_with("gguf/")) {
    return reference.substr(third + 1);
  }
  return reference;
}

EngineResult<void> check_options(const BeginTarget& target, const actions::BeginOptions& options,
                                 const actions::TextSwitches& s) {
  const auto refuse = [] { return engine_failure(EngineError::InvalidConfig); };
  // Both modes need a text-output request with native_eos_records, and since events also refuses
  // focused_text, shape_request runs at most one of them.
  if (s.focused_text && (!s.text_output || !s.native_eos_records)) return refuse();
  if (s.events_text && (!s.text_output || !s.native_eos_records || s.focused_text)) return refuse();
  // Text output is for Gemma on recordings and documents. A desktop/ id is refused, as
  // shape_request gives such requests no text contract.
  if (s.text_output && (target.family == Family::Notebook || options.notes_model != NotesModel::Gemma ||
                        options.model_id.starts_with("desktop/"))) {
    return refuse();
  }
  const std::string_view reference = model_reference(options.model_id);
  // Either sign of a GGUF model, the chosen notes model or the reference's prefix, brings on the
  // check, so choosing another notes model does not let a malformed gguf/ name through.
  if ((options.notes_model == NotesModel::Gguf || reference.starts_with("gguf/")) &&
      !desktop_jobs::is_gguf_model_ref(reference)) {
    return refuse();
  }
  if (options.context_tokens < kMinContextTokens || options.context_tokens > kMaxContextTokens ||
      options.model_id.size() > kMaxModelIdBytes) {
    return refuse();
  }
  return {};
}

// The part size of an events plan: small enough that a part, the ledger so
// far and the events prompt fit the context together.
std::uint64_t events_chunk_cap(std::uint64_t context_tokens) {
  const std::uint64_t room = context_tokens > kEventsPromptTokens ? context_tokens - kEventsPromptTokens : 0;
  // Multiplies first, as 20 / 13 alone would be 1. A context of 4096 leaves 1270 tokens of room,
  // and 25400 / 13 gives 1953; a context of 2048 leaves 0 and gets the floor of 96.
  return std::max<std::uint64_t>(96, room * 20 / 13);
}

// Counts the bytes that do not continue a UTF-8 sequence, so a letter stored as two bytes is one
// character.
std::uint64_t characters(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool text_is(const Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// Brevity is judged part by part: two parts of 400 characters pass, one of 513 does not. Parts
// without segments are skipped, so a request without text passes too. The two contracts tested at
// the end, and events requests, are not brief at any length. chunks must be an array, which
// plan_request has checked.
bool is_brief(const Value& request) {
  for (const Value& part : request.find("chunks")->as_array()) {
    const Value* segments = part.is_object() ? part.find("segments") : nullptr;
    if (segments == nullptr || !segments->is_array()) continue;
    std::uint64_t total = 0;
    for (const Value& segment : segments->as_array()) {
      const Value* text = segment.is_object() ? segment.find("text") : nullptr;
      if (text != nullptr && text->is_string()) total += characters(text->as_string());
    }
    if (total > kBriefInputChars) return false;
  }
  const Value* contract = request.find("output_contract");
  const Value* events = request.find("events_text");
  return !text_is(contract, "notes-delta-v8") && !text_is(contract, "notes-text-v1") &&
         !(events != nullptr && events->is_bool() && events->as_bool());
}

constexpr std::string_view kOwnerNote =
    "The native schema requires owner. Name the explicitly responsible person even if their name occurs in task. "
    "Use null for an unstated owner or one marked owner_from_source.";

bool has_items(const Value& part, std::string_view key) {
  const Value* list = part.is_object() ? part.find(key) : nullptr;
  return list != nullptr && list->is_array() && !list->as_array().empty();
}

// The native shaping of a page-image document for a model that reads
// images; with compact text parts the text parts become excerpt notes
// whose actions must name their owner.
EngineResult<void> shape_vision(Value& request, bool compact_text_parts) {
  const Value* chunks = request.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  // True when compact text is wanted and at least one part has text. Image parts then get a
  // contract of their own, as the request's becomes that of the text parts.
  const bool visual = compact_text_parts && std::any_of(chunks->as_array().begin(), chunks->as_array().end(),
                                                        [](const Value& part) { return has_items(part, "segments"); });
  ZV_TRY_ASSIGN(const Value contract, notes::notes_contract());
  // In the mixed case the notes schema goes under its own name, because output_schema is the one
  // the text parts use and is amended below.
  request.set(visual ? "visual_output_schema" : "output_schema", *contract.find("schema"));
  // Looked up again: setting a member can move the object's storage, and the pointer found above
  // would then dangle.
  for (Value& part : request.find("chunks")->as_array()) {
    if (!has_items(part, "images")) continue;
    if (visual) part.set("output_contract", "notes-content-v1");
    part.set("system_prompt", kImagePrompt);
  }
  if (!visual) return {};
  ZV_TRY(note_delta::build_excerpts_request(request));
  Value* action = request.find("output_schema");
  for (std::string_view key : {"$defs", "Action"}) {
    action = action != nullptr && action->is_object() ? action->find(key) : nullptr;
  }
  if (action == nullptr || !action->is_object()) return engine_failure(EngineError::InvalidConfig);
  // Replaces the whole list, so an action has to carry an owner; the prompt set next tells the
  // model to use null for an unstated one.
  action->set("required", Value(core::json::Array{Value("task"), Value("owner")}));
  request.set("system_prompt", std::string(note_delta::kDeltaPrompt) + "\n" + std::string(kOwnerNote));
  return {};
}

// The request shaped for the model's contract: excerpt notes, plain-text
// records or their passages, then focused or events parts.
EngineResult<void> shape_request(Value& request, const BeginTarget& target, const actions::BeginOptions& options,
                                 const actions::TextSwitches& switches) {
  const bool desktop = options.model_id.starts_with("desktop/");
  // Desktop models get the source request as it was built, and so does a vision request whose
  // model id is not gemma/. Text output takes this path even for vision, since its contract is
  // applied on top of the excerpts request.
  if ((!target.vision || switches.text_output) && !desktop) {
    ZV_TRY(note_delta::build_excerpts_request(request));
    if (switches.text_output) {
      note_text::apply_text_contract(request);
      if (switches.native_eos_records) ZV_TRY(note_text::build_passages_request(request));
    }
  } else if (target.vision && options.model_id.starts_with("gemma/")) {
    ZV_TRY(shape_vision(request, target.compact_text_parts));
  }
  if (switches.focused_text) ZV_TRY(focused_extraction::focus_plan(request, note_delta::prepare_contract_input));
  if (switches.events_text) {
    ZV_TRY(events_contract::convert_to_events_requests(request, note_delta::prepare_contract_input));
  }
  return {};
}

EngineResult<Value> source_request(NotebookStore& store, const BeginTarget& target, std::uint64_t chunk_bytes,
                                   bool gemma) {
  switch (target.family) {
    case Family::Recording:
      return notes::prepare_notes(store, target.recording_id, chunk_bytes);
    case Family::Document:
      if (!target.vision) return generation_inputs::build_inputs(store, *target.document_id, chunk_bytes);
      return generation_inputs::build_vision_inputs(store, *target.document_id, chunk_bytes,
                                                    {target.pdf_vision, gemma, target.pdf_manifests});
    case Family::Notebook:
      return notebook_overview::build_overview_input(store, *target.notebook_id, chunk_bytes);
  }
  return engine_failure(EngineError::InvalidConfig, "unknown job family");
}

EngineResult<std::string> request_fingerprint(const actions::BeginOptions& options, const Value& request) {
  // Sorted members make equal requests give equal text. The context size is part of the digest, so
  // the same request at 4096 and at 8192 tokens differs here, while plan_fingerprint is not given
  // that size.
  const auto text = core::json::write(Value(core::json::Array{Value(options.model_id), Value(options.context_tokens),
                                                              request}),
                                      core::json::MemberOrder::Sorted);
  if (!text) return engine_failure(EngineError::Json, "request does not write as JSON");
  return core::text::sha256_hex(*text);
}

// Fingerprints of the request as it would have been prepared under an
// older passage contract, by (input contract, task-requirements flag).
using Alternatives = std::map<std::pair<std::string, bool>, std::string>;

// The two kinds of fingerprint belong to different stages: source_fingerprint and
// source_alternatives are taken before the output budgets and late prompt additions, fingerprint
// and alternative_fingerprints from the finished request. The flag alternatives is false for an
// events request, and both maps then stay empty.
struct Planned {
  Value request;
  std::string fingerprint;
  std::string source_fingerprint;
  std::uint64_t chunk_bytes = 0;
  bool alternatives = false;
  Alternatives source_alternatives;
  Alternatives alternative_fingerprints;
};

// Tries four contracts with the flag off and on, so it finds up to eight digests; a pair that the
// request cannot be turned into is left out. The digest function is passed in, so the same walk
// serves both stages of plan_request.
template <typename Fingerprint>
EngineResult<Alternatives> alternatives(const Value& request, Fingerprint fingerprint) {
  Alternatives found;
  for (std::string_view contract : {"notes-text-excerpts-v3", "notes-text-passages-v4", "notes-text-passages-v5",
                                    "notes-text-passages-v6"}) {
    for (const bool flag : {false, true}) {
      const std::optional<Value> alternative = note_text::retarget_passages_request(request, contract, flag);
      if (!alternative) continue;
      ZV_TRY_ASSIGN(std::string digest, fingerprint(*alternative));
      found.emplace(std::pair(std::string(contract), flag), std::move(digest));
    }
  }
  return found;
}

EngineResult<Planned> plan_request(NotebookStore& store, const BeginTarget& target,
                                   const actions::BeginOptions& options, const actions::TextSwitches& switches,
                                   const CaptureGate& gate) {
  Planned planned;
  planned.chunk_bytes = options.chunk_bytes.value_or(store.config.note_chunk_bytes);
  // Events can lower the part size but not raise it: with 6000 asked and a 4096-token context,
  // parts are cut at 1953.
  if (switches.events_text) planned.chunk_bytes = std::min(planned.chunk_bytes, events_chunk_cap(options.context_tokens));
  const bool gemma = options.model_id.starts_with("gemma/");
  ZV_TRY_ASSIGN(planned.request, source_request(store, target, planned.chunk_bytes, gemma));
  Value& request = planned.request;
  if (!request.is_object()) return engine_failure(EngineError::InvalidConfig);
  if (target.family != Family::Notebook &&
      (options.notes_model == NotesModel::Qwen || options.notes_model == NotesModel::Gguf || target.vision)) {
    request.set("system_prompt", notes::notes_instructions());
  }
  // A notebook overview's parts carry their own output contract and prompt.
  const bool overview = target.family == Family::Notebook;
  if (!overview) ZV_TRY(shape_request(request, target, options, switches));
  // Has to come before the budgets and the brief instruction, so that a stored job with another
  // context size can still match by its source.
  ZV_TRY_ASSIGN(planned.source_fingerprint, plan_fingerprint(options.model_id, request, gate));
  const Value* events = request.find("events_text");
  planned.alternatives = events == nullptr || !events->is_bool() || !events->as_bool();
  if (planned.alternatives) {
    ZV_TRY_ASSIGN(planned.source_alternatives, alternatives(request, [&](const Value& alternative) {
                    return plan_fingerprint(options.model_id, alternative, gate);
                  }));
  }
  Value* chunks = request.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  for (Value& part : chunks->as_array()) ZV_TRY(set_max_output_tokens(part, options.context_tokens));
  if (!overview && !target.vision && is_brief(request)) {
    Value* prompt = request.find("system_prompt");
    if (prompt == nullptr || !prompt->is_string()) return engine_failure(EngineError::InvalidConfig);
    prompt->as_string().append("\n").append(kBriefInput);
  }
  const Value* prompt = request.find("system_prompt");
  if (prompt == nullptr || !prompt->is_string()) return engine_failure(EngineError::InvalidConfig);
  // Derived from the final system_prompt, so it must follow the brief instruction or would lack
  // it.
  request.set("local_system_prompt", local_llm::json_output_instruction(prompt->as_string()));
  request = sorted_members(request);
  ZV_TRY_ASSIGN(planned.fingerprint, request_fingerprint(options, request));
  if (planned.alternatives) {
    ZV_TRY_ASSIGN(planned.alternative_fingerprints, alternatives(request, [&](const Value& alternative) {
                    return request_fingerprint(options, alternative);
                  }));
  }
  return planned;
}

// A part whose complete flag is missing or not a boolean counts as unfinished; an empty list
// counts as complete.
bool all_complete(const Value& view) {
  const Value& parts = *view.find("prepared")->find("chunks");
  return std::all_of(parts.as_array().begin(), parts.as_array().end(), [](const Value& part) {
    const Value* complete = part.is_object() ? part.find("complete") : nullptr;
    return complete != nullptr && complete->is_bool() && complete->as_bool();
  });
}

// Whether the newest stored job of a document may lend its answers to a
// new plan that only adds sources to its own.
bool lends_answers(const Job& stored, const BeginTarget& target, const actions::BeginOptions& options,
                   const Value& request) {
  // A context size missing from the stored job compares unequal, so such a job does not lend.
  // Equal sizes matter because the parts' output budgets are set from the context.
  return target.family == Family::Document && options.model_id.starts_with("gemma/") &&
         stored.document_id == target.document_id && stored.model_id == options.model_id &&
         (!stored.execution_model_id || *stored.execution_model_id == options.model_id) &&
         stored.context_tokens == options.context_tokens && plan_extends(stored.prepared, request);
}

// Looks up the stored job's own contract and flag, so a job planned under a contract outside the
// four finds nothing. The pointer leads into the map and is valid only while the map stands.
const std::string* alternative(const Alternatives& alternatives, const Job& stored) {
  const Value* contract = stored.prepared.is_object() ? stored.prepared.find("input_contract") : nullptr;
  const Value* flag = stored.prepared.is_object() ? stored.prepared.find("task_requirements_enabled") : nullptr;
  const auto found = alternatives.find(std::pair(contract != nullptr && contract->is_string() ? contract->as_string() : "",
                                                 flag != nullptr && flag->is_bool() && flag->as_bool()));
  return found != alternatives.end() ? &found->second : nullptr;
}

// A stored job planned under an older passage contract that the new plan
// would have become under that contract.
bool equivalent(const Planned& planned, const Job& stored) {
  // One matching digest is enough: the first compares finished requests, context size included,
  // the second the plans before budgeting.
  const std::string* fingerprint = alternative(planned.alternative_fingerprints, stored);
  const std::string* source = alternative(planned.source_alternatives, stored);
  return (fingerprint != nullptr && *fingerprint == stored.fingerprint) ||
         (source != nullptr && stored.source_fingerprint == *source);
}

// The view of a matching stored job, its missing budgets filled in once;
// none when it is finished and a new job is to be made.
EngineResult<std::optional<Value>> resume(NotebookStore& store, Job job, const Planned& planned,
                                          const actions::BeginOptions& options) {
  // Fills gaps and leaves stored values alone, so a job made with another context size keeps its
  // own even when the options ask for a different one.
  if (!job.context_tokens || !job.chunk_bytes || !job.source_fingerprint) {
    if (!job.context_tokens) job.context_tokens = options.context_tokens;
    if (!job.chunk_bytes) job.chunk_bytes = planned.chunk_bytes;
    if (!job.source_fingerprint) {
      // A job planned under an older contract gets the digest of the plan under that contract, not
      // the new plan's, so that the stored value describes the request it holds.
      if (!equivalent(planned, job)) {
        job.source_fingerprint = planned.source_fingerprint;
      } else if (const std::string* source = alternative(planned.source_alternatives, job)) {
        job.source_fingerprint = *source;
      }
    }
    ZV_TRY(update_job(store, job));
  }
  ZV_TRY_ASSIGN(Value view, job_view(store, job));
  const bool complete = all_complete(view);
  ZV_TRY_ASSIGN(const bool has_output, has_stored_output(store, job, part_count(job.prepared)));
  // Both are needed to make way for a new job. Complete parts without a stored output give the
  // view back as it is.
  if (has_output && complete) return std::optional<Value>();
  // An unfinished job without a token plan is budgeted now, from the sizes held in the job rather
  // than those in the options.
  if (!complete && job.prepared.find("token_plan") == nullptr) {
    ZV_TRY_ASSIGN(view, rebudget(store, job.id, Budgets{*job.context_tokens, *job.chunk_bytes, {}, {}, {}}));
  }
  return std::optional<Value>(std::move(view));
}

}  // namespace

JsonResult begin_job(NotebookStore& store, const BeginTarget& target, const actions::BeginOptions& options,
                     const actions::TextSwitches& switches) {
  ZV_TRY(check_options(target, options, switches));
  Job fresh;
  if (target.family == Family::Recording) {
    const auto recording = core::domain::parse_uuid(target.recording_id);
    if (!recording) return engine_failure(EngineError::InvalidIdentifier);
    // The owner query below compares text, so the id is put into the one spelling that format_uuid
    // gives before it is searched or saved.
    fresh.recording_id = format_uuid(*recording);
  }
  BeginTarget canonical = target;
  canonical.recording_id = fresh.recording_id;
  // Taken before planning and handed on to the end, with a check at each stored job visited; a
  // failed check ends the call before a new job is saved.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(Planned planned, plan_request(store, canonical, options, switches, gate));
  fresh.document_id = target.family == Family::Document ? target.document_id : std::nullopt;
  fresh.notebook_id = target.family == Family::Notebook ? target.notebook_id : std::nullopt;
  const FamilyTables& tables = tables_of(target.family);
  const std::string owner = job_owner_id(fresh);
  const std::string query = "SELECT id FROM " + std::string(tables.jobs) + " WHERE " +
                            std::string(tables.owner_column) + "=?1 ORDER BY rowid DESC";
  ZV_TRY_ASSIGN(const std::vector<std::string> rows,
                sql::query_texts(store.db, sql::Sql::assembled(query), {owner}));
  std::optional<Job> lender;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(rows[row]);
    if (!id) return engine_failure(EngineError::InvalidIdentifier);
    auto stored = load_job(store, *id);
    if (!stored) continue;
    // Three ways to match: the same finished request, the same plan under an older contract, or
    // the same source plan, which accepts another context size.
    if (stored->fingerprint == planned.fingerprint || equivalent(planned, *stored) ||
        stored->source_fingerprint == planned.source_fingerprint) {
      ZV_TRY_ASSIGN(std::optional<Value> view, resume(store, std::move(*stored), planned, options));
      if (view) return std::move(*view);
      // The match was finished and a new run is due, so a lender picked at row 0 is dropped and
      // none of its answers enter the new job. Older matches are not looked at.
      lender.reset();
      break;
    }
    // Row 0 alone may lend: if the newest job does not load or does not fit, no older one takes
    // its place. The move above cannot reach this line, as that branch returns or breaks.
    if (row == 0 && lends_answers(*stored, target, options, planned.request)) lender = std::move(*stored);
  }

  ZV_TRY_ASSIGN(fresh.id, documents::new_uuid());
  fresh.model_id = options.model_id;
  fresh.fingerprint = std::move(planned.fingerprint);
  fresh.source_fingerprint = std::move(planned.source_fingerprint);
  fresh.prepared = std::move(planned.request);
  fresh.created_at = options.now_ms;
  fresh.context_tokens = options.context_tokens;
  fresh.chunk_bytes = planned.chunk_bytes;
  std::vector<Attempt> carried;
  if (lender) {
    // Called once fresh holds its id and plan, since the old answers are carried over to that job.
    ZV_TRY_ASSIGN(carried, carry_over_attempts(store, *lender, fresh, gate));
  }
  return save_job(store, fresh, carried, gate);
}

}  // namespace zelvan::generation_jobs
