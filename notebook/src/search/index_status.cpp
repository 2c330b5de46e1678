/*
 * Builds the status JSON from the basic counts of the notebook database and the semantic totals
 * and row states of the cache. Counting states aggregates over semantic_entries, so that result
 * stays in the store under the revision stamp and is counted again only after the stamp moves. The
 * eligible and oversized totals are read from metadata on each call.
 */
#include "search/index_status.h"

#include "change_tracking/change_tracking.h"
#include "sql/run.h"

namespace zelvan::semantic {

EngineResult<std::string> revision_stamp(sql::Connection& cache) {
  // Both values come from one statement, so they belong to the same view of the cache. The join
  // gives no row if either name is absent, so a half-filled stamp cannot result.
  ZV_TRY_ASSIGN(auto revision,
                sql::query_row<std::string>(cache,
                                            "SELECT e.value || ':' || r.value FROM metadata e, metadata r WHERE "
                                            "e.name='semantic_epoch' AND r.name='semantic_revision'",
                                            {}));
  return std::get<0>(std::move(revision));
}

KeptProgress& kept_progress(NotebookStore& store, const std::string& stamp) {
  if (!store.kept_progress) store.kept_progress = std::make_shared<KeptProgress>();
  // Resetting the whole object drops the state counts and settled_through together, since both
  // hold only for the old stamp.
  if (store.kept_progress->stamp != stamp) {
    *store.kept_progress = KeptProgress{};
    store.kept_progress->stamp = stamp;
  }
  return *store.kept_progress;
}

JsonResult index_status(NotebookStore& store, sql::Connection& cache, bool paused) {
  ZV_TRY_ASSIGN(core::json::Value status, search::status_counts(store.db));
  ZV_TRY_ASSIGN(std::string revision, revision_stamp(cache));
  ZV_TRY_ASSIGN(const auto eligible, sql::query_row<std::uint64_t>(
                                         cache, "SELECT CAST(value AS INTEGER) FROM metadata WHERE name='semantic_eligible'", {}));
  ZV_TRY_ASSIGN(const auto oversized,
                sql::query_row<std::uint64_t>(
                    cache, "SELECT CAST(value AS INTEGER) FROM metadata WHERE name='semantic_oversized'", {}));
  KeptProgress& kept = kept_progress(store, revision);
  if (!kept.states) {
    // sum() over no rows is NULL, so COALESCE turns a model without entries into zeros.
    ZV_TRY_ASSIGN(const auto states, (sql::query_row<std::uint64_t, std::uint64_t, std::uint64_t>(
                                         cache,
                                         "SELECT COALESCE(sum(state='ready'),0),COALESCE(sum(state='inference_failed'),"
                                         "0),COALESCE(sum(state='unsupported'),0) FROM semantic_entries WHERE model=?1",
                                         {kModelId})));
    kept.states = {std::get<0>(states), std::get<1>(states), std::get<2>(states)};
  }
  const auto [ready, failed, unsupported] = *kept.states;
  const std::uint64_t done = ready + failed + unsupported;
  const std::uint64_t all = std::get<0>(eligible);
  // The counts are unsigned: with 10 eligible and 12 done, a plain subtraction would wrap to a
  // huge number, so the result is 0.
  const std::uint64_t pending = all >= done ? all - done : 0;
  const bool basic_building = status.find("building")->as_bool();
  // A count that does not convert to an unsigned number is taken as 1, which keeps "complete"
  // false.
  const bool basic_unreadable = status.find("unreadable")->to_u64().value_or(1) != 0;

  core::json::Value semantic = core::json::Value::object();
  // With 10 eligible, 8 ready, 1 failed and 1 unsupported, nothing is pending, so the semantic
  // part is not building, yet the index is not complete either.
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
  status.set("index_revision", std::move(revision));
  status.set("semantic", std::move(semantic));
  return status;
}

}  // namespace zelvan::semantic
