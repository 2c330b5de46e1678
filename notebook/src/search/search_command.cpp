#include "search/search_command.h"

#include <filesystem>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "json/record.h"
#include "json/tagged.h"
#include "processing_devices/budgets.h"
#include "search/cache.h"
#include "search/change_tracking.h"
#include "search/entries.h"
#include "search/index_status.h"
#include "sql/run.h"

namespace zelvan::search {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::json::read_variant;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = search_action;

constexpr Form kLenient{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
constexpr auto kResources = kind::reader<InferenceResources>(core::processing_devices::read_inference_resources);

constexpr auto kStatus = core::json::record<action::Status>(kLenient);
constexpr auto kStep =
    core::json::record<action::Step>(kLenient, field::optional("resources", &action::Step::resources, kResources));
constexpr auto kQuery = core::json::record<action::Query>(
    kLenient, field::required("text", &action::Query::text, kind::text),
    field::optional("filter", &action::Query::filter, kind::any),
    field::defaulted("limit", &action::Query::limit, kind::u64),
    field::defaulted("offset", &action::Query::offset, kind::u64),
    field::optional("resources", &action::Query::resources, kResources));
constexpr auto kDevices = core::json::record<action::Devices>(
    kLenient, field::optional("filter", &action::Devices::filter, kind::any),
    field::defaulted("offset", &action::Devices::offset, kind::u64));
constexpr auto kSemanticNext = core::json::record<action::SemanticNext>(
    kLenient, field::required("model_id", &action::SemanticNext::model_id, kind::text),
    field::optional("resources", &action::SemanticNext::resources, kResources));
constexpr auto kSemanticCommit = core::json::record<action::SemanticCommit>(
    kLenient, field::required("model_id", &action::SemanticCommit::model_id, kind::text),
    field::required("ticket", &action::SemanticCommit::ticket, kind::text),
    field::optional("chunks", &action::SemanticCommit::chunks, kind::any),
    field::optional("failure", &action::SemanticCommit::failure, kind::any),
    field::optional("resources", &action::SemanticCommit::resources, kResources));
constexpr auto kSemanticQuery = core::json::record<action::SemanticQuery>(
    kLenient, field::required("model_id", &action::SemanticQuery::model_id, kind::text),
    field::required("text", &action::SemanticQuery::text, kind::text),
    field::required("vector", &action::SemanticQuery::vector, kind::any),
    field::optional("filter", &action::SemanticQuery::filter, kind::any),
    field::defaulted("limit", &action::SemanticQuery::limit, kind::u64),
    field::defaulted("offset", &action::SemanticQuery::offset, kind::u64),
    field::optional("snapshot", &action::SemanticQuery::snapshot, kind::text),
    field::optional("resources", &action::SemanticQuery::resources, kResources));
constexpr auto kRebuild = core::json::record<action::Rebuild>(kLenient);
constexpr auto kClose = core::json::record<action::Close>(kLenient);

// Whether capture priority is free now: the generation read before and
// after the flag agree and the flag is clear.
bool capture_free() {
  const std::uint64_t before = capture_priority::generation();
  const bool reserved = capture_priority::reserved();
  return !reserved && capture_priority::generation() == before;
}

Value recovery_answer(JsonResult counts) {
  Value answer = Value::object();
  answer.set("building", true);
  answer.set("hits", Value::array());
  answer.set("next_offset", 0);
  answer.set("reset", true);
  answer.set("status", std::move(*counts));
  return answer;
}

// Opens the cache into the slot: a foreign or unreadable file is replaced
// once; a cache made from nothing restarts the scan.
EngineResult<void> fill_slot(NotebookStore& store) {
  std::error_code error;
  const bool existed = std::filesystem::exists(cache_path(store), error) && !error;
  auto opened = open_cache(store);
  if (!opened && (opened.error().variant == EngineError::UnsupportedVersion || is_unreadable_cache(opened.error()))) {
    ZV_TRY(reset_cache(store));
    opened = open_cache(store);
  }
  if (!opened) return core::fail(std::move(opened).error());
  if (!existed) ZV_TRY(restart_scan(store.db));
  store.search_cache.emplace(std::move(*opened));
  return {};
}

JsonResult step(NotebookStore& store, sql::Connection& cache, const core::processing_devices::SearchStepBudget& budget) {
  if (budget.allowed) ZV_TRY(entries::index_step(store, cache));
  ZV_TRY_ASSIGN(Value status, semantic::index_status(store, cache, !budget.allowed));
  status.set("cache_kib", budget.cache_kib);
  status.set("paused", !budget.allowed);
  return status;
}

// The inner dispatch: "step" is the one action that reaches the cache in
// this build.
JsonResult dispatch_action(NotebookStore& store, sql::Connection& cache,
                           const core::processing_devices::SearchStepBudget& budget) {
  ZV_TRY(sql::execute_batch(cache, sql::Sql::assembled("PRAGMA cache_size=-" + std::to_string(budget.cache_kib))));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  CaptureInterrupt interrupt(cache, gate.generation());
  return step(store, cache, budget);
}

std::optional<InferenceResources> resources_of(const SearchCommand& command) {
  return std::visit(
      [](const auto& a) -> std::optional<InferenceResources> {
        if constexpr (requires { a.resources; }) {
          return a.resources;
        } else {
          return std::nullopt;
        }
      },
      command.action);
}

JsonResult with_cache(NotebookStore& store, const SearchCommand& command) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  if (!store.search_cache) ZV_TRY(fill_slot(store));
  const auto budget = core::processing_devices::search_step_budget(resources_of(command));
  sql::Connection cache = std::move(*store.search_cache);
  store.search_cache.reset();
  JsonResult result = dispatch_action(store, cache, budget);
  store.search_cache.emplace(std::move(cache));
  ZV_TRY(gate.check());
  if (!result && is_unreadable_cache(result.error())) {
    ZV_TRY(reset_cache(store));
    ZV_TRY_ASSIGN(Value counts, status_counts(store.db));
    return recovery_answer(std::move(counts));
  }
  return result;
}

}  // namespace

Decoded<SearchCommand> decode_search_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged, core::json::split_variant(command, "action", kSearchActionNames,
                                                                           /*by_index=*/false, Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0: return read_variant<SearchCommand>(kStatus, tagged);
    case 1: return read_variant<SearchCommand>(kStep, tagged);
    case 2: return read_variant<SearchCommand>(kQuery, tagged);
    case 3: return read_variant<SearchCommand>(kDevices, tagged);
    case 4: return read_variant<SearchCommand>(kSemanticNext, tagged);
    case 5: return read_variant<SearchCommand>(kSemanticCommit, tagged);
    case 6: return read_variant<SearchCommand>(kSemanticQuery, tagged);
    case 7: return read_variant<SearchCommand>(kRebuild, tagged);
    case 8: return read_variant<SearchCommand>(kClose, tagged);
    default: return core::json::decode_failure("unknown action");
  }
}

Decoded<std::any> read_search_command(const Value& command) {
  ZV_TRY_ASSIGN(SearchCommand typed, decode_search_command(command));
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const SearchCommand& command) {
  if (std::holds_alternative<action::Status>(command.action)) {
    if (!store.search_cache || !capture_free()) return status_counts(store.db);
    return semantic::index_status(store, *store.search_cache, /*paused=*/false);
  }
  if (std::holds_alternative<action::Close>(command.action)) {
    store.search_cache.reset();
    Value closed = Value::object();
    closed.set("closed", true);
    return closed;
  }
  if (std::holds_alternative<action::Rebuild>(command.action)) {
    ZV_TRY(CaptureGate::begin(/*deferrable=*/true));
    ZV_TRY(reset_cache(store));
    return status_counts(store.db);
  }
  if (!std::holds_alternative<action::Step>(command.action)) {
    // Finding by words and by meaning is not part of this build: refused
    // before anything is opened.
    return engine_failure(EngineError::UnsupportedVersion, std::string(command.action_name()));
  }
  return with_cache(store, command);
}

}  // namespace zelvan::search
