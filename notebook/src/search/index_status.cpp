#include "search/index_status.h"

#include "search/change_tracking.h"
#include "sql/run.h"

namespace zelvan::semantic {

JsonResult index_status(NotebookStore& store, sql::Connection& cache, bool paused) {
  ZV_TRY_ASSIGN(core::json::Value status, search::status_counts(store.db));
  ZV_TRY_ASSIGN(const auto revision,
                sql::query_row<std::string>(cache,
                                            "SELECT e.value || ':' || r.value FROM metadata e, metadata r WHERE "
                                            "e.name='semantic_epoch' AND r.name='semantic_revision'",
                                            {}));
  ZV_TRY_ASSIGN(const auto eligible, sql::query_row<std::uint64_t>(
                                         cache, "SELECT CAST(value AS INTEGER) FROM metadata WHERE name='semantic_eligible'", {}));
  ZV_TRY_ASSIGN(const auto oversized,
                sql::query_row<std::uint64_t>(
                    cache, "SELECT CAST(value AS INTEGER) FROM metadata WHERE name='semantic_oversized'", {}));
  using Counts = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  ZV_TRY_ASSIGN(const Counts states,
                (sql::query_row<std::uint64_t, std::uint64_t, std::uint64_t>(
                    cache,
                    "SELECT COALESCE(sum(state='ready'),0),COALESCE(sum(state='inference_failed'),0),"
                    "COALESCE(sum(state='unsupported'),0) FROM semantic_entries WHERE model=?1",
                    {kModelId})));
  const auto [ready, failed, unsupported] = states;
  const std::uint64_t done = ready + failed + unsupported;
  const std::uint64_t all = std::get<0>(eligible);
  const std::uint64_t pending = all >= done ? all - done : 0;
  const bool basic_building = status.find("building")->as_bool();
  const bool basic_unreadable = status.find("unreadable")->to_u64().value_or(1) != 0;

  core::json::Value semantic = core::json::Value::object();
  semantic.set("building", done < all || basic_building);
  semantic.set("complete", std::get<0>(oversized) == 0 && failed == 0 && unsupported == 0 && pending == 0 &&
                               !basic_building && !basic_unreadable);
  semantic.set("eligible_entries", all);
  semantic.set("failed_entries", failed);
  semantic.set("model_id", kModelId);
  semantic.set("oversized_entries", std::get<0>(oversized));
  semantic.set("paused", paused);
  semantic.set("pending_entries", pending);
  semantic.set("ready_entries", ready);
  semantic.set("unsupported_entries", unsupported);
  status.set("index_revision", std::get<0>(revision));
  status.set("semantic", std::move(semantic));
  return status;
}

}  // namespace zelvan::semantic
