/*
 * Moves deliveries through their states. next_delivery picks one due row, checks it, stores its
 * payload if there is none yet, and leases it as "sending" under a fresh attempt id; the caller
 * reads the parts and reports through complete_delivery, where change_for turns the result into
 * the next state. A lease that runs out makes the row due again, so a caller that vanishes needs
 * no cleanup. A null answer from next_delivery means nothing was handed out, although a row may
 * have been parked, delayed or cancelled by that call.
 */
#include "automations/delivery_actions.h"

#include <limits>

#include "automations/automation_store.h"
#include "automations/deliveries.h"
#include "automations/retry_delay.h"
#include "documents/documents.h"
#include "exports/export_guard.h"
#include "sql/transaction.h"
#include "vault/sealed_json.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Adds without signed overflow, stopping at the largest int64. A negative a leaves more room: for
// -1 the second test allows b up to the maximum plus 1. The final sum is done unsigned, where -5
// plus 3 wraps round to -2.
std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (a >= 0 && b > static_cast<std::uint64_t>(kMax - a)) return kMax;
  if (a < 0 && b > static_cast<std::uint64_t>(kMax) + static_cast<std::uint64_t>(-(a + 1)) + 1) return kMax;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

// Parks a picked delivery: one statement on the named columns.
EngineResult<void> park(NotebookStore& store, const std::string& id, std::string_view state, std::string_view error) {
  // Due, attempts and stored parts stay as they are. The states given here are outside the three
  // that next_delivery selects, so a parked row no longer holds up those behind it.
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE automation_deliveries SET state=?2,error=?3 WHERE id=?1"),
                      {id, state, error}));
  return {};
}

Value null_answer() { return Value(); }

JsonResult view_of(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const LoadedDelivery loaded, load_delivery(store, id));
  return delivery_view(loaded);
}

// Must run inside the caller's transaction: parts and record are written one by one, and a gate or
// seal failure halfway has to undo them together.
EngineResult<void> store_payload(NotebookStore& store, const LoadedDelivery& delivery,
                                 const std::vector<std::uint8_t>& payload, const CaptureGate& gate) {
  const Uuid& id = delivery.record.id;
  const std::string text = format_uuid(id);
  // Rounds up: 32768 bytes make 1 part, and 32769 make 2, the second holding a single byte.
  const std::uint64_t parts = (payload.size() + kPartBytes - 1) / kPartBytes;
  for (std::uint64_t n = 0; n < parts; ++n) {
    ZV_TRY(gate.check());
    const std::size_t start = n * kPartBytes;
    const std::size_t length = std::min<std::size_t>(kPartBytes, payload.size() - start);
    ZV_TRY_ASSIGN(const sql::Bytes sealed,
                  vault::seal_payload(*store.vault, part_key(id, n), {payload.data() + start, length}));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO automation_parts(id,sequence,payload) VALUES(?1,?2,?3)"),
                        {text, n, sealed}));
  }
  // The new sizes go into the sealed copy and into the columns, because load_delivery refuses a
  // row where the two differ.
  Delivery record = delivery.record;
  record.bytes = payload.size();
  record.parts = parts;
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, delivery_key(id), delivery_to_value(record)));
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE automation_deliveries SET payload=?2,bytes=?3,parts=?4 WHERE id=?1"),
                      {text, sealed, record.bytes, record.parts}));
  return {};
}

// What a result does to a sending delivery with `attempts` attempts.
struct Change {
  std::string state;
  std::optional<std::string> error;
  std::optional<std::int64_t> status;
  std::int64_t due = 0;
  std::uint64_t attempts = 0;
};

// Works out the new row values and writes nothing. A result that does not fit the destination,
// such as Saved for a web hook or a status of 600, is an error, which leaves the delivery in
// "sending" for a proper report.
EngineResult<Change> change_for(const LoadedDelivery& delivery, const DeliveryResult& result, std::int64_t now) {
  const bool folder = delivery.record.destination_kind == DestinationKind::Folder;
  const std::uint64_t attempts = delivery.attempts;
  const auto retry = [&](std::string error, std::optional<std::int64_t> status,
                         std::optional<std::uint64_t> hint) -> Change {
    // The last attempt keeps the due a further retry would have had; only the state stops.
    return Change{attempts >= kMostAttempts ? "needs_attention" : "retry", std::move(error), status,
                  saturating_add(now, core::automations::retry_delay_ms(attempts, hint)), attempts};
  };
  if (std::holds_alternative<result::Saved>(result)) {
    if (!folder) return engine_failure(EngineError::InvalidConfig);
    return Change{"delivered", std::nullopt, std::nullopt, now, attempts};
  }
  if (const auto* http = std::get_if<result::Http>(&result)) {
    if (folder || http->status < 100 || http->status > 599) return engine_failure(EngineError::InvalidConfig);
    const std::int64_t status = http->status;
    if (status >= 200 && status <= 299) return Change{"delivered", std::nullopt, status, now, attempts};
    // These statuses are worth another try and may bring a delay hint. What is left, redirects
    // such as 301 included, goes to the user as "http_rejected".
    if (status == 408 || status == 425 || status == 429 || status >= 500) {
      return retry("http_retry", status, http->retry_after_ms);
    }
    return Change{"needs_attention", "http_rejected", status, now, attempts};
  }
  const FailureCode code = std::get<result::Failed>(result).code;
  // The names are indexed by the enum's value, so the table and FailureCode must keep the same
  // order.
  std::string word(kFailureCodeNames[static_cast<std::size_t>(code)]);
  switch (code) {
    case FailureCode::Network:
    case FailureCode::Timeout: return retry(std::move(word), std::nullopt, std::nullopt);
    // Gives back the attempt that next_delivery counted, so 1 becomes 0 and pausing does not use
    // up the ten. The zero case is kept apart because the count is unsigned.
    case FailureCode::Paused: return Change{"queued", std::move(word), std::nullopt, now, attempts == 0 ? 0 : attempts - 1};
    default: return Change{"needs_attention", std::move(word), std::nullopt, now, attempts};
  }
}

}  // namespace

JsonResult next_delivery(NotebookStore& store, const action::Next& next) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  // "sending" is included because a due time in the past then means an expired lease. The join
  // passes over rows whose rule is disabled or at another revision without changing them; rows
  // with equal due go in insertion order.
  ZV_TRY_ASSIGN(const auto picked,
                sql::optional(sql::query_row<std::string>(
                    store.db,
                    sql::Sql("SELECT d.id FROM automation_deliveries d JOIN automation_rules r ON r.id=d.rule_id "
                             "WHERE d.state IN ('queued','retry','sending') AND d.due<=?1 AND r.enabled=1 AND "
                             "r.revision=d.rule_revision ORDER BY d.due,d.rowid LIMIT 1"),
                    {next.now_ms})));
  if (!picked) return null_answer();
  const std::string id_text = std::get<0>(*picked);
  const auto id = core::domain::parse_uuid(id_text);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "delivery id");

  auto loaded = load_delivery(store, *id);
  if (!loaded) {
    ZV_TRY(park(store, id_text, "needs_attention", "corrupt_delivery"));
    return null_answer();
  }
  if (!check_rule(store, *loaded)) {
    ZV_TRY(park(store, id_text, "needs_attention", "rule_unavailable"));
    return null_answer();
  }
  // Reached when the tenth lease ran out with no result; a tenth attempt that does report a
  // retryable failure is stopped by change_for.
  if (loaded->attempts >= kMostAttempts) {
    ZV_TRY(park(store, id_text, "needs_attention", "retry_exhausted"));
    return null_answer();
  }
  auto current = source_is_current(store, loaded->record.event, gate);
  if (!current) {
    // Capture priority goes back to the caller with the row untouched, so the same delivery is
    // picked again later.
    if (current.error() == EngineError::CapturePriority) return core::fail(std::move(current).error());
    if (current.error() == EngineError::NotFound) {
      // Waiting costs no attempt: looked at when now is 20, the row comes back at 15020 with its
      // count unchanged.
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("UPDATE automation_deliveries SET state='retry',due=?2,error='waiting_source' "
                                   "WHERE id=?1"),
                          {id_text, saturating_add(next.now_ms, kSourceWaitMs)}));
      return null_answer();
    }
    ZV_TRY(park(store, id_text, "needs_attention", "source_unreadable"));
    return null_answer();
  }
  if (!*current) {
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      ZV_TRY(park(store, id_text, "cancelled", "source_changed"));
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_parts WHERE id=?1"), {id_text}));
      return {};
    }));
    return null_answer();
  }
  std::optional<std::vector<std::uint8_t>> payload;
  // Zero bytes marks a payload not stored yet. Later attempts skip this and send the same parts,
  // even if a new rendering would differ. Rendering happens before the transaction, so the write
  // lock is not held meanwhile.
  if (loaded->record.bytes == 0) {
    auto rendered = render_payload(store, *loaded, gate);
    if (!rendered) {
      if (rendered.error() == EngineError::CapturePriority) return core::fail(std::move(rendered).error());
      const bool too_large = rendered.error() == EngineError::ObjectTooLarge;
      ZV_TRY(park(store, id_text, "needs_attention", too_large ? "payload_too_large" : "payload_unavailable"));
      return null_answer();
    }
    payload = std::move(*rendered);
  }
  // A new id for each handout makes a report or part request from an earlier attempt fail with
  // Conflict.
  ZV_TRY_ASSIGN(const Uuid attempt, documents::new_uuid());
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    if (payload) ZV_TRY(store_payload(store, *loaded, *payload, gate));
    ZV_TRY(gate.check());
    // The attempt is counted at handout, so one that never reports still uses it up. A handout at
    // 1000 sets due to 61000. The last HTTP status is left in place, while the error is cleared.
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("UPDATE automation_deliveries SET state='sending',attempts=attempts+1,due=?2,"
                                 "attempt_id=?3,updated=?4,error=NULL WHERE id=?1"),
                        {id_text, saturating_add(next.now_ms, kLeaseMs), format_uuid(attempt), next.now_ms}));
    return {};
  }));
  return view_of(store, *id);
}

JsonResult read_part(NotebookStore& store, const action::Part& part) {
  return read_part(store, part.id, part.attempt_id, part.sequence, part.now_ms);
}

JsonResult complete_delivery(NotebookStore& store, const action::Complete& complete) {
  ZV_TRY_ASSIGN(const LoadedDelivery loaded, load_delivery(store, complete.id));
  // The lease time is not tested, so a late report still counts as long as no newer attempt has
  // been handed out. Once the delivery has left "sending", a repeated report gets the current view
  // and changes nothing.
  if (loaded.attempt_id != format_uuid(complete.attempt_id)) return engine_failure(EngineError::Conflict);
  if (loaded.state != "sending") return delivery_view(loaded);
  ZV_TRY_ASSIGN(const Change change, change_for(loaded, complete.result, complete.now_ms));
  const std::string id = format_uuid(complete.id);
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("UPDATE automation_deliveries SET state=?2,status=?3,error=?4,due=?5,updated=?6,"
                                 "attempts=?7 WHERE id=?1"),
                        {id, change.state, change.status ? sql::Param(*change.status) : sql::Param(std::nullopt),
                         change.error, change.due, complete.now_ms, change.attempts}));
    // Parts are dropped on success alone; in "retry" or "needs_attention" they are still needed
    // for a later attempt.
    if (change.state == "delivered") {
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_parts WHERE id=?1"), {id}));
    }
    return {};
  }));
  return view_of(store, complete.id);
}

JsonResult retry_delivery(NotebookStore& store, const action::Retry& retry) {
  ZV_TRY_ASSIGN(const LoadedDelivery loaded, load_delivery(store, retry.id));
  ZV_TRY_ASSIGN(const AutomationRule rule, load_rule(store, loaded.record.rule_id));
  if (!rule.enabled || rule.revision != loaded.record.rule_revision ||
      !core::scope_allows(rule.config.scope, loaded.record.event.document_id)) {
    return engine_failure(EngineError::AuthenticationFailed, "the rule no longer takes the delivery");
  }
  // That leaves "queued", "retry" and "needs_attention". The count restarts at 0 for ten fresh
  // attempts, and a payload already stored is sent again as it is.
  if (loaded.state == "sending" || loaded.state == "delivered" || loaded.state == "cancelled") {
    return engine_failure(EngineError::Conflict);
  }
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("UPDATE automation_deliveries SET state='queued',attempts=0,due=?2,error=NULL "
                               "WHERE id=?1"),
                      {format_uuid(retry.id), retry.now_ms}));
  Value out = Value::object();
  out.set("queued", Value(true));
  return out;
}

JsonResult cancel_delivery(NotebookStore& store, const action::Cancel& cancel) {
  ZV_TRY_ASSIGN(const LoadedDelivery loaded, load_delivery(store, cancel.id));
  const std::string id = format_uuid(cancel.id);
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // A delivered row keeps its state and loses just its leftover parts. The state is tested again
    // in the SQL because the copy was loaded before the transaction began. Cancelling during an
    // attempt makes its next part request fail with Conflict.
    if (loaded.state != "delivered") {
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("UPDATE automation_deliveries SET state='cancelled',error=NULL WHERE id=?1 AND "
                                   "state<>'delivered'"),
                          {id}));
    }
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_parts WHERE id=?1"), {id}));
    return {};
  }));
  Value out = Value::object();
  out.set("cancelled", Value(true));
  return out;
}

JsonResult delivery_history(NotebookStore& store, const action::History& history) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  const std::int64_t before = history.before.value_or(std::numeric_limits<std::int64_t>::max());
  // Paging by rowid keeps pages steady while new deliveries arrive. The extra parentheses stop the
  // comma between the template arguments from splitting the macro's arguments.
  ZV_TRY_ASSIGN(const auto rows, (query_rows<std::int64_t, std::string>(
                                     store.db,
                                     sql::Sql("SELECT rowid,id FROM automation_deliveries WHERE rowid<?1 "
                                              "ORDER BY rowid DESC LIMIT ?2"),
                                     {before, static_cast<std::int64_t>(kHistoryPage)})));
  core::json::Array views;
  std::uint64_t unreadable = 0;
  for (const auto& [rowid, text] : rows) {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(text);
    auto loaded = id ? load_delivery(store, *id) : EngineResult<LoadedDelivery>(engine_failure(EngineError::InvalidIdentifier));
    // A bad row is counted and passed over, so it cannot block the rest of the history.
    if (!loaded) {
      ++unreadable;
      continue;
    }
    views.push_back(delivery_view(*loaded));
  }
  Value out = Value::object();
  out.set("deliveries", Value(std::move(views)));
  out.set("unreadable", Value(unreadable));
  // The cursor comes from the rows, not the views, so unreadable ones move it on too. With exactly
  // 100 rows the second page still gives a cursor, and the third is empty with a null one.
  out.set("next", rows.size() == kHistoryPage ? Value(std::get<0>(rows.back())) : Value());
  return out;
}

}  // namespace zelvan::automations
