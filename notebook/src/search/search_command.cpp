/*
 * Decodes search commands from JSON and runs them on the store's search cache. A decoded command
 * goes to run_command, which answers status, close and rebuild itself and sends the others through
 * with_cache. There the cache is opened if the store's slot is empty, lent to dispatch_action
 * under a budget and a capture gate, and put back afterwards. A cache found unreadable on the way
 * is reset and answered with a restart notice. The counts in store.db do not depend on the cache,
 * so they can be given when it is closed or just reset.
 */
#include "search/search_command.h"

#include <filesystem>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "generation_store/overview_store.h"
#include "json/record.h"
#include "json/tagged.h"
#include "processing_devices/budgets.h"
#include "search/cache.h"
#include "search/entries.h"
#include "search/index_status.h"
#include "search/lexical_query.h"
#include "search/semantic_query.h"
#include "search/semantic_work.h"
#include "sql/run.h"

namespace zelvan::search {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = search_action;

// Commands must be JSON objects, and keys they do not know are ignored, so a caller may send more
// than this code reads.
constexpr Form kLenient{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
constexpr auto kResources = kind::reader<InferenceResources>(core::processing_devices::read_inference_resources);
constexpr auto kFilter = kind::reader<query::SearchFilter>(query::read_search_filter);
constexpr auto kVector = kind::list(kind::float32);

// Stricter than the commands around it: an unknown key in a chunk makes the whole chunk fail to
// decode.
constexpr auto kChunk = core::json::record<SemanticChunk>(
    Form{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse},
    field::required("start_byte", &SemanticChunk::start_byte, kind::u64),
    field::required("end_byte", &SemanticChunk::end_byte, kind::u64),
    field::required("vector", &SemanticChunk::vector, kVector));

Decoded<SemanticChunk> read_chunk(const Value& value) { return kChunk.read(value); }

// By its name, spelled exactly, or by its number.
Decoded<SemanticFailure> read_failure(const Value& value) {
  // The bound keeps a number outside the list of names from being cast to a failure that does not
  // exist.
  if (const std::optional<std::uint64_t> number = value.to_u64()) {
    if (*number < std::size(kSemanticFailureNames)) return static_cast<SemanticFailure>(*number);
    return core::json::decode_failure("unknown failure");
  }
  if (!value.is_string()) return core::json::decode_failure("expected a failure name");
  // The position in the list becomes the enum value, so kSemanticFailureNames must stay in the
  // order of SemanticFailure.
  ZV_TRY_ASSIGN(const std::size_t position, core::json::read_enum(value, kSemanticFailureNames));
  return static_cast<SemanticFailure>(position);
}

constexpr auto kStatus = core::json::record<action::Status>(kLenient);
constexpr auto kStep =
    core::json::record<action::Step>(kLenient, field::optional("resources", &action::Step::resources, kResources));
// Only the text is required. Without resources the field stays empty, which the budget and the
// check in dispatch_action take as no device reading.
constexpr auto kQuery = core::json::record<action::Query>(
    kLenient, field::required("text", &action::Query::text, kind::text),
    field::defaulted("filter", &action::Query::filter, kFilter),
    field::defaulted("limit", &action::Query::limit, kind::u64),
    field::defaulted("offset", &action::Query::offset, kind::u64),
    field::optional("resources", &action::Query::resources, kResources));
constexpr auto kDevices = core::json::record<action::Devices>(
    kLenient, field::defaulted("filter", &action::Devices::filter, kFilter),
    field::defaulted("offset", &action::Devices::offset, kind::u64));
constexpr auto kSemanticNext = core::json::record<action::SemanticNext>(
    kLenient, field::required("model_id", &action::SemanticNext::model_id, kind::text),
    field::optional("resources", &action::SemanticNext::resources, kResources));
// Since chunks has a default and failure is optional, the decoder lets a commit bring either, both
// or neither. Judging the combination is left to semantic_commit.
constexpr auto kSemanticCommit = core::json::record<action::SemanticCommit>(
    kLenient, field::required("model_id", &action::SemanticCommit::model_id, kind::text),
    field::required("ticket", &action::SemanticCommit::ticket, kind::text),
    field::defaulted("chunks", &action::SemanticCommit::chunks, kind::list(kind::reader<SemanticChunk>(read_chunk))),
    field::optional("failure", &action::SemanticCommit::failure, kind::reader<SemanticFailure>(read_failure)),
    field::optional("resources", &action::SemanticCommit::resources, kResources));
constexpr auto kSemanticQuery = core::json::record<action::SemanticQuery>(
    kLenient, field::required("model_id", &action::SemanticQuery::model_id, kind::text),
    field::required("text", &action::SemanticQuery::text, kind::text),
    field::required("vector", &action::SemanticQuery::vector, kVector),
    field::defaulted("filter", &action::SemanticQuery::filter, kFilter),
    field::defaulted("limit", &action::SemanticQuery::limit, kind::u64),
    field::defaulted("offset", &action::SemanticQuery::offset, kind::u64),
    field::optional("snapshot", &action::SemanticQuery::snapshot, kind::text),
    field::optional("resources", &action::SemanticQuery::resources, kResources));
constexpr auto kRebuild = core::json::record<action::Rebuild>(kLenient);
constexpr auto kClose = core::json::record<action::Close>(kLenient);

// Whether capture priority is free now: the generation read before and
// after the flag agree and the flag is clear.
bool capture_free() {
  // A clear flag is not enough on its own. If the generation reads 4 before and 5 after, something
  // changed in between, and the answer is false even though the flag was read as clear.
  const std::uint64_t before = capture_priority::generation();
  const bool reserved = capture_priority::reserved();
  return !reserved && capture_priority::generation() == before;
}

// Answers in place of a query whose cache was just reset. The counts must hold a value, as they
// are dereferenced unchecked. The old offsets mean nothing in a new cache, so next_offset goes
// back to 0 and "reset" tells the caller to begin again.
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
  // Looked up before open_cache, which may create the file and so hide that there was none. A
  // failed lookup counts as no file, which costs at most a repeated scan.
  const bool existed = std::filesystem::exists(cache_path(store), error) && !error;
  auto opened = open_cache(store);
  // Other errors pass through with the file untouched, since replacing it would not cure them. The
  // second attempt is the last: if it fails too, its error is returned.
  if (!opened && (opened.error().variant == EngineError::UnsupportedVersion || is_unreadable_cache(opened.error()))) {
    ZV_TRY(reset_cache(store));
    opened = open_cache(store);
  }
  if (!opened) return core::fail(std::move(opened).error());
  // The scan's progress is kept in store.db, not in the cache. Beside a new, empty cache it would
  // claim entries as done that are not there.
  if (!existed) ZV_TRY(restart_scan(store.db));
  store.search_cache.emplace(std::move(*opened));
  return {};
}

// Runs at most one index_step per command, so a caller repeats the command to get further. Without
// an allowance it indexes nothing but still reports the status, marked as paused.
JsonResult step(NotebookStore& store, sql::Connection& cache, const core::processing_devices::SearchStepBudget& budget) {
  if (budget.allowed) ZV_TRY(entries::index_step(store, cache));
  ZV_TRY_ASSIGN(Value status, semantic::index_status(store, cache, !budget.allowed));
  status.set("cache_kib", budget.cache_kib);
  status.set("paused", !budget.allowed);
  return status;
}

std::optional<InferenceResources> resources_of(const SearchCommand& command) {
  return std::visit(
      [](const auto& a) -> std::optional<InferenceResources> {
        // Tested at compile time, because an action without this field could not compile the
        // access. Devices, for example, has none and gives no reading.
        if constexpr (requires { a.resources; }) {
          return a.resources;
        } else {
          return std::nullopt;
        }
      },
      command.action);
}

// The inner dispatch, under the command's page cache size and with
// statements interrupted once capture priority is taken.
JsonResult dispatch_action(NotebookStore& store, sql::Connection& cache, const SearchCommand& command,
                           const core::processing_devices::SearchStepBudget& budget) {
  // SQLite takes a negative cache_size as KiB and a positive one as pages: a budget of 2048
  // becomes -2048, which is 2 MiB. It is set for every command because the connection outlives the
  // command, while the budget is worked out anew.
  ZV_TRY(sql::execute_batch(cache, sql::Sql::assembled("PRAGMA cache_size=-" + std::to_string(budget.cache_kib))));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  // Tied to the generation of the gate just begun and kept until this function returns. It is
  // therefore gone before with_cache moves the connection back into the slot.
  CaptureInterrupt interrupt(cache, gate.generation());
  // Word queries and the device list run whatever the budget allows; for them it sets only the
  // page cache size.
  if (const auto* words = std::get_if<action::Query>(&command.action)) {
    return query::lexical_query(store, cache, words->text, words->filter, words->limit, words->offset);
  }
  if (const auto* devices = std::get_if<action::Devices>(&command.action)) {
    return query::list_devices(store, cache, devices->filter, devices->offset);
  }
  // Meaning work runs only on a device reading that leaves room for it.
  const bool allowed = resources_of(command).has_value() && budget.allowed;
  if (const auto* meaning = std::get_if<action::SemanticQuery>(&command.action)) {
    return semantic::semantic_query(store, cache, *meaning, allowed);
  }
  if (const auto* next = std::get_if<action::SemanticNext>(&command.action)) {
    return semantic::semantic_next(store, cache, *next);
  }
  if (const auto* commit = std::get_if<action::SemanticCommit>(&command.action)) {
    return semantic::semantic_commit(store, cache, *commit, allowed);
  }
  // Only a step is left here, because run_command has dealt with status, close and rebuild. A new
  // action without a branch above would end up here and run as a step.
  return step(store, cache, budget);
}

// The ids of the documents filed in the filter's notebook replace its list.
EngineResult<void> resolve_notebook(NotebookStore& store, query::SearchFilter& filter) {
  // The caller must have checked that notebook_id is set. A notebook without documents leaves an
  // empty list, which admits nothing, and not a missing list, which would admit everything.
  ZV_TRY_ASSIGN(const auto documents, notebook_overview::list_folder_documents(store, *filter.notebook_id));
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.push_back(core::domain::format_uuid(document.id));
  filter.document_ids = std::move(ids);
  return {};
}

JsonResult with_cache(NotebookStore& store, const SearchCommand& command) {
  // Begun before the slot is filled, so that opening or replacing the cache does not start while
  // capture has priority.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  if (!store.search_cache) ZV_TRY(fill_slot(store));
  const auto budget = core::processing_devices::search_step_budget(resources_of(command));
  // The connection is moved out for the length of the command, and the slot stays empty meanwhile.
  // The result is kept without an early return, because a failed command must put the connection
  // back too.
  sql::Connection cache = std::move(*store.search_cache);
  store.search_cache.reset();
  JsonResult result = dispatch_action(store, cache, command, budget);
  store.search_cache.emplace(std::move(cache));
  // Comes before the look at the result. If capture took priority meanwhile, that is what the
  // caller is told, and an interrupted statement cannot lead to the cache being reset.
  ZV_TRY(gate.check());
  // The caller gets an ordinary answer here instead of the error. Any other error is returned as
  // it is and leaves the cache in place.
  if (!result && is_unreadable_cache(result.error())) {
    ZV_TRY(reset_cache(store));
    ZV_TRY_ASSIGN(Value counts, status_counts(store.db));
    return recovery_answer(std::move(counts));
  }
  return result;
}

}  // namespace

Decoded<SearchCommand> decode_search_command(const Value& command) {
  // An action is chosen by its name only, whereas read_failure also accepts a number.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged, core::json::split_variant(command, "action", kSearchActionNames,
                                                                           /*by_index=*/false, Shapes::ObjectOnly));
  return core::json::read_chosen<SearchCommand>(
      tagged, kStatus, kStep, kQuery, kDevices, kSemanticNext, kSemanticCommit, kSemanticQuery, kRebuild, kClose);
}

Decoded<std::any> read_search_command(const Value& command) {
  ZV_TRY_ASSIGN(SearchCommand typed, decode_search_command(command));
  // The any holds a SearchCommand by value, so whoever unpacks it must ask for exactly that type.
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const SearchCommand& command) {
  if (std::holds_alternative<action::Status>(command.action)) {
    // Asking for the status does not open the cache. With the slot empty or capture active, the
    // counts from store.db have to do.
    if (!store.search_cache || !capture_free()) return status_counts(store.db);
    return semantic::index_status(store, *store.search_cache, /*paused=*/false);
  }
  if (std::holds_alternative<action::Close>(command.action)) {
    close_cache(store);
    Value closed = Value::object();
    closed.set("closed", true);
    return closed;
  }
  if (std::holds_alternative<action::Rebuild>(command.action)) {
    // The gate only decides whether the rebuild may begin; it is not kept or checked again. No
    // index_step runs here, so the entries return through later step commands.
    ZV_TRY(CaptureGate::begin(/*deferrable=*/true));
    ZV_TRY(reset_cache(store));
    return status_counts(store.db);
  }
  // "query", "devices" and "semantic_query" search the documents filed in
  // the notebook their filter names, whatever list it carried.
  const bool names_notebook = std::visit(
      [](const auto& a) {
        if constexpr (requires { a.filter; }) {
          return a.filter.notebook_id.has_value();
        } else {
          return false;
        }
      },
      command.action);
  if (names_notebook) {
    // The command is const, so the notebook's documents go into a copy. This happens before
    // with_cache, so a failed lookup returns without having touched the cache.
    SearchCommand resolved = command;
    ZV_TRY(std::visit(
        [&](auto& a) -> EngineResult<void> {
          if constexpr (requires { a.filter; }) {
            return resolve_notebook(store, a.filter);
          } else {
            return {};
          }
        },
        resolved.action));
    return with_cache(store, resolved);
  }
  return with_cache(store, command);
}

}  // namespace zelvan::search
