// The sub-command of "generation_job": twenty actions, tagged by "action"
// (its name exactly), each with its own keys beside the tag in any order.
// A key of the action given twice, a missing required key or a value of
// the wrong form refuses the command; keys the action does not have are
// skipped whatever their value. Inside it, page manifests and the
// reconciliation records refuse unknown keys, token groups skip them.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "generation/job_records/job_records.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "json/fields.h"
#include "json/value.h"
#include "settings/notes_model.h"

namespace zelvan::generation_jobs {

namespace actions {

using reconciliation::ReconciliationPlan;
using reconciliation::ReconciliationResponse;

// The keys every begin action shares, around its target.
struct BeginOptions {
  std::string model_id;
  std::optional<std::uint64_t> chunk_bytes;
  std::optional<settings::NotesModel> notes_model;
  std::uint64_t context_tokens = 0;
  std::int64_t now_ms = 0;
};

// The switches of the recording and document begins (all false when absent).
struct TextSwitches {
  bool text_output = false;
  bool focused_text = false;
  bool events_text = false;
  bool native_eos_records = false;
};

struct Begin {
  std::string recording_id;  // as given; the handler checks it
  BeginOptions options;
  TextSwitches switches;
};
struct BeginDocument {
  Uuid document_id{};
  BeginOptions options;
  TextSwitches switches;
};
struct BeginNotebook {
  Uuid notebook_id{};
  BeginOptions options;
};
struct BeginDocumentVision {
  Uuid document_id{};
  BeginOptions options;
  TextSwitches switches;
  bool pdf_vision = false;
  bool compact_text_parts = false;
  std::map<Uuid, PdfVisionManifest> pdf_manifests;  // by attachment id
};
struct ImageStart {
  Uuid job_id{};
  std::uint64_t index = 0;
  Uuid source_id{};
};
struct ImageStep {
  Uuid ticket{};
};
struct ImageRelease {
  Uuid ticket{};
};
// A page of a listing: `before` is the "next" of the page before, none for
// the first page.
struct ListDocument {
  Uuid document_id{};
  std::optional<std::int64_t> before;
};
struct Outputs {
  Uuid document_id{};
  std::optional<std::int64_t> before;
};
struct Attempt {
  Uuid job_id{};
  std::uint64_t index = 0;
};
struct Checkpoint {
  Uuid attempt_id{};
  std::string raw;
  bool complete = false;
};
struct Finish {
  Uuid job_id{};
  bool synthesize_summary = false;
  std::optional<ReconciliationPlan> reconciliation;
  std::int64_t now_ms = 0;
};
struct List {
  std::string recording_id;
  std::optional<std::int64_t> before;
};
struct Get {
  Uuid job_id{};
};
struct Rebudget {
  Uuid job_id{};
  std::uint64_t context_tokens = 0;
  std::uint64_t chunk_bytes = 0;
  std::optional<std::string> execution_model_id;
  std::optional<std::vector<TokenGroup>> token_groups;  // an empty list is not none
  std::optional<std::uint64_t> max_input_tokens;
};
struct MergePreview {
  Uuid job_id{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct EventsLedgerState {
  Uuid job_id{};
  std::uint64_t index = 0;
};
struct ReconciliationPreview {
  Uuid job_id{};
};
struct ReconciliationStep {
  Uuid job_id{};
  std::uint64_t chunk = 0;
  std::optional<ReconciliationPlan> prior;
};
struct ReconciliationSelectStep {
  Uuid job_id{};
  std::uint64_t chunk = 0;
  std::string snapshot;
  std::optional<ReconciliationPlan> prior;
  std::vector<ReconciliationResponse> responses;
};

}  // namespace actions

// In declared order: the variant's index is the action's position.
using GenerationCommand =
    std::variant<actions::Begin, actions::BeginDocument, actions::BeginNotebook, actions::BeginDocumentVision,
                 actions::ImageStart, actions::ImageStep, actions::ImageRelease, actions::ListDocument,
                 actions::Outputs, actions::Attempt, actions::Checkpoint, actions::Finish, actions::List,
                 actions::Get, actions::Rebudget, actions::MergePreview, actions::EventsLedgerState,
                 actions::ReconciliationPreview, actions::ReconciliationStep, actions::ReconciliationSelectStep>;

inline constexpr std::string_view kGenerationActions[] = {
    "begin",        "begin_document",         "begin_notebook",      "begin_document_vision",
    "image_start",  "image_step",             "image_release",       "list_document",
    "outputs",      "attempt",                "checkpoint",          "finish",
    "list",         "get",                    "rebudget",            "merge_preview",
    "events_ledger_state", "reconciliation_preview", "reconciliation_step", "reconciliation_select_step"};

core::json::Decoded<GenerationCommand> read_generation_command_value(const core::json::Value& command);

// The family reader: the std::any holds a GenerationCommand.
core::json::Decoded<std::any> read_generation_command(const core::json::Value& command);

}  // namespace zelvan::generation_jobs
