/*
 * Keeps the automation rules and moves events from the journal into queued deliveries. Saving a
 * rule places its cursor at the newest event. Each step then takes one event past the cursor of
 * the rule that is furthest behind, queues a delivery if the event matches, and advances the
 * cursor in the same transaction. Removing a rule leaves a tombstone and its open deliveries,
 * which cleanup later cancels and clears in bounded batches. Revisions guard edits: a caller names
 * the revision it last saw and gets a conflict if the rule has moved on.
 */
#include "automations/rule_actions.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "automations/automation_store.h"
#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "sql/transaction.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;
using core::domain::parse_uuid;
using core::json::Value;

// Compared with the string's size, so it limits bytes and not characters, with any surrounding
// white space included.
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kMostSections = 10;
constexpr std::size_t kMostDocuments = 1000;
// One budget for all stages of a cleanup call together, not for each stage.
constexpr std::uint64_t kMostCleanupRows = 100;
// Revisions are kept in signed 64-bit columns.
constexpr std::uint64_t kLastRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

auto conflict() { return engine_failure(EngineError::Conflict); }

// Checks the limits before anything is written. The document ids count only when the scope is not
// all notes, and then there must be between 1 and 1000 of them. JSON may go to any kind of
// destination, Markdown only to a folder.
bool config_is_valid(const RuleConfig& config) {
  if (core::text::trim_white_space(config.name).empty() || config.name.size() > kLongestName) return false;
  if (config.sections.empty() || config.sections.size() > kMostSections) return false;
  if (!config.scope.all_notes && (config.scope.ids.empty() || config.scope.ids.size() > kMostDocuments)) return false;
  return config.format == ExportFormat::Json ||
         (config.format == ExportFormat::Markdown && config.destination_kind == DestinationKind::Folder);
}

// A load failure that passes (the notebook's storage) or that a newer
// version would not have (a record sealed by it) leaves the rule as it is;
// any other says the rule's own row cannot be trusted.
bool row_untrustworthy(const EngineError& error) {
  return error != EngineError::Database && error != EngineError::Io && error != EngineError::UnsupportedVersion;
}

// Builds a JSON object from name and value pairs. The elements of an initializer list are const,
// so each value is copied in, even one that was moved into the list.
Value answer(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [name, value] : members) out.set(name, value);
  return out;
}

// Open means any state in which the delivery may still be worked on. Delivered and cancelled are
// the two final states, and cleanup uses the same split, so a new state has to be placed in both.
EngineResult<bool> open_deliveries_of(NotebookStore& store, const std::string& rule_id) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<std::int64_t>(
                                    store.db,
                                    sql::Sql("SELECT EXISTS(SELECT 1 FROM automation_deliveries WHERE rule_id=?1 AND "
                                             "state IN ('queued','retry','sending','needs_attention'))"),
                                    {rule_id}));
  return std::get<0>(row) != 0;
}

struct PickedRule {
  std::string id;
  std::int64_t cursor = 0;
};

// The readable event after the cursor, when the row holds one.
struct JournalRow {
  std::int64_t seq = 0;
  std::string id;
  sql::Bytes payload;
};

// Turns an event that cannot be opened into an empty result rather than an error, so step_rules
// can count it and move past it instead of stopping at the same row on each call.
EngineResult<std::optional<ReadyEvent>> readable_event(NotebookStore& store, const JournalRow& row) {
  auto event = open_event(store, row.id, row.payload);
  if (!event) return std::optional<ReadyEvent>();
  // The id inside the payload must match the row, and must also be the one that its own trigger
  // and revision produce. A payload placed under another row's id is therefore treated as
  // unreadable.
  if (event->id != row.id || event->id != event_id_of(event->trigger, event->revision_id)) {
    return std::optional<ReadyEvent>();
  }
  return std::optional<ReadyEvent>(std::move(*event));
}

// Inserts the delivery of the rule for the event unless one exists: true
// when inserted.
EngineResult<bool> queue_delivery(NotebookStore& store, const AutomationRule& rule, const std::string& rule_id_text,
                                  const ReadyEvent& event, std::int64_t now_ms) {
  Delivery delivery;
  // The id is new on each call, so it cannot reveal a duplicate. The conflict clause on rule, rule
  // revision and event does that.
  ZV_TRY_ASSIGN(delivery.id, documents::new_uuid());
  delivery.rule_id = rule.config.id;
  delivery.rule_revision = rule.revision;
  // The delivery takes its own copy of the rule's name, destination kind, format and selection as
  // they stand at this revision.
  delivery.destination_name = rule.config.name;
  delivery.destination_kind = rule.config.destination_kind;
  delivery.format = rule.config.format;
  delivery.event = event;
  delivery.selection = selection_for(rule.config, event);
  const std::string id = format_uuid(delivery.id);
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                vault::seal_json(*store.vault, "automation-delivery:" + id, delivery_to_value(delivery)));
  ZV_TRY_ASSIGN(const std::uint64_t inserted,
                sql::execute(store.db,
                             sql::Sql("INSERT INTO automation_deliveries(id,rule_id,rule_revision,event_id,state,"
                                      "updated,payload) VALUES(?1,?2,?3,?4,'queued',?5,?6) "
                                      "ON CONFLICT(rule_id,rule_revision,event_id) DO NOTHING"),
                             {id, rule_id_text, rule.revision, event.id, now_ms, sealed}));
  // A skipped insert changes no rows, so 0 means that this revision of the rule already has a
  // delivery for the event.
  return inserted == 1;
}

}  // namespace

exports::ExportSelection selection_for(const RuleConfig& config, const ReadyEvent& event) {
  exports::ExportSelection selection;
  selection.document_id = event.document_id;
  selection.format = config.format;
  selection.sections = config.sections;
  // The map style is fixed here and does not come from the rule.
  selection.map_style = exports::MapStyle::Outline;
  selection.timestamps = config.timestamps;
  selection.speakers = config.speakers;
  selection.source_links = config.source_links;
  // Sections read from a recording carry it; the others are the document's.
  const bool from_recording = std::any_of(config.sections.begin(), config.sections.end(), [](ExportSection s) {
    return s == ExportSection::Summary || s == ExportSection::Decisions || s == ExportSection::Actions ||
           s == ExportSection::Questions || s == ExportSection::Transcript || s == ExportSection::Personal;
  });
  // With only document sections chosen, the recording id stays unset even if the event names a
  // recording. One recording section among them is enough to set it.
  if (from_recording) selection.recording_id = event.recording_id;
  return selection;
}

// Loads the rules one by one, so a bad row costs only itself: with three rows and one that fails
// to load, the answer has two rules and an unreadable count of 1. Any load error is counted this
// way, and only the id query can fail the call.
JsonResult list_rules(NotebookStore& store) {
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM automation_rules ORDER BY rowid")));
  core::json::Array rules;
  std::uint64_t unreadable = 0;
  for (const std::string& text : ids) {
    const auto id = parse_uuid(text);
    const EngineResult<AutomationRule> rule =
        id ? load_rule(store, *id) : EngineResult<AutomationRule>(engine_failure(EngineError::InvalidIdentifier));
    if (!rule) {
      ++unreadable;
      continue;
    }
    rules.push_back(rule_to_value(*rule));
  }
  return answer({{"rules", Value(std::move(rules))}, {"unreadable", Value(unreadable)}});
}

// Creates a rule at revision 1 or replaces a stored one at the next revision. Replacing needs the
// stored revision: a caller that expects 4 while 4 is stored writes 5, and any other number is a
// conflict.
JsonResult save_rule(NotebookStore& store, const action::Save& save) {
  if (!config_is_valid(save.config.config)) return engine_failure(EngineError::InvalidConfig);
  AutomationRule rule{save.config.config, 1, save.enabled};
  if (!save.config.has_id) {
    ZV_TRY_ASSIGN(rule.config.id, documents::new_uuid());
  }
  // The id of a removed rule is never used again, so a late save from a stale caller cannot bring
  // the rule back.
  ZV_TRY_ASSIGN(const auto removed, load_removed_rule(store, rule.config.id));
  if (removed) return conflict();
  auto stored = load_rule(store, rule.config.id);
  if (stored) {
    // A missing expected revision also compares as different, so a save meant to create a rule
    // cannot overwrite one that exists.
    if (save.expected_revision != stored->revision) return conflict();
  } else if (stored.error() == EngineError::NotFound) {
    // The caller expected a stored rule and there is none. Without an expected revision, a rule
    // that carries its own id is created under that id.
    if (save.expected_revision) return conflict();
  } else {
    return core::fail(std::move(stored).error());
  }
  if (save.expected_revision) {
    // Adding one to the largest value would no longer fit the signed column.
    if (*save.expected_revision >= kLastRevision) return conflict();
    rule.revision = *save.expected_revision + 1;
  }
  // Starts the rule after all events recorded so far, for an edit as well as for a new rule. It is
  // read before the transaction, so an event that arrives in between has a higher sequence and is
  // still seen.
  ZV_TRY_ASSIGN(const std::int64_t cursor, newest_event_seq(store));
  const std::string id = format_uuid(rule.config.id);
  // The new revision and the cancelling of earlier deliveries take effect together, so no
  // unfinished delivery of the old settings outlives the change. Delivered rows stay as they are,
  // and rows already cancelled keep their first reason.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(store_rule(store, rule, cursor));
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("UPDATE automation_deliveries SET state='cancelled',error='rule_changed' "
                                 "WHERE rule_id=?1 AND state NOT IN ('delivered','cancelled')"),
                        {id}));
    return {};
  }));
  return rule_to_value(rule);
}

// Switches a rule on or off without raising its revision, so a revision the caller already holds
// stays good for the next save or removal. Deliveries already queued are not cancelled here.
JsonResult enable_rule(NotebookStore& store, const action::Enable& enable) {
  ZV_TRY_ASSIGN(AutomationRule rule, load_rule(store, enable.id));
  if (enable.expected_revision && *enable.expected_revision != rule.revision) return conflict();
  rule.enabled = enable.enabled;
  ZV_TRY(store_rule(store, rule, std::nullopt));
  return rule_to_value(rule);
}

// Can be repeated with the same arguments. Removing a rule at revision 4 answers with revision 5,
// and a second call that again expects 4 gets the same revision, marked as already removed. A call
// that expects 5 is a conflict.
JsonResult remove_rule(NotebookStore& store, const action::Remove& remove) {
  const std::string id = format_uuid(remove.id);
  ZV_TRY_ASSIGN(const auto removed, load_removed_rule(store, remove.id));
  bool already = false;
  std::uint64_t revision = 0;
  if (removed) {
    if (remove.expected_revision != removed->previous_revision) return conflict();
    already = true;
    revision = removed->revision;
  } else {
    ZV_TRY_ASSIGN(const AutomationRule rule, load_rule(store, remove.id));
    if (remove.expected_revision != rule.revision || remove.expected_revision >= kLastRevision) return conflict();
    const RemovedRule tombstone{remove.id, remove.expected_revision, remove.expected_revision + 1, remove.now_ms};
    // Sealed before the transaction begins, which keeps the time under the write lock short.
    ZV_TRY_ASSIGN(const sql::Bytes sealed,
                  vault::seal_json(*store.vault, removed_key(remove.id), removed_rule_to_value(tombstone)));
    // The tombstone and the deletion must commit together. A rule deleted without its tombstone
    // would leave its id free for save_rule, and cleanup would not find its deliveries, since it
    // looks for them through the tombstones.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("INSERT INTO automation_removed_rules(id,revision,payload) VALUES(?1,?2,?3)"),
                          {id, tombstone.revision, sealed}));
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_rules WHERE id=?1"), {id}));
      return {};
    }));
    revision = tombstone.revision;
  }
  // Also read on a repeated call, so a caller can ask again to learn whether cleanup has closed
  // the remaining deliveries.
  ZV_TRY_ASSIGN(const bool pending, open_deliveries_of(store, id));
  return answer({{"removed", Value(true)},
                 {"id", Value(id)},
                 {"revision", Value(revision)},
                 {"already_removed", Value(already)},
                 {"cleanup_pending", Value(pending)}});
}

// Handles at most one event for one rule, which keeps each call short. The caller repeats it until
// processed comes back false.
JsonResult step_rules(NotebookStore& store, const action::Step& step) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  // The lowest cursor goes first, and the older row wins a tie. With cursors 3 and 7 and a newest
  // event of 9, the rule at 3 is served until it catches up. Disabled rules and rules at the
  // newest event are left out.
  ZV_TRY_ASSIGN(const auto picked,
                (sql::optional(sql::query_row<std::string, std::int64_t>(
                    store.db,
                    sql::Sql("SELECT id,cursor FROM automation_rules WHERE enabled=1 AND "
                             "cursor<(SELECT COALESCE(max(seq),0) FROM automation_events) "
                             "ORDER BY cursor,rowid LIMIT 1"),
                    {}))));
  if (!picked) return answer({{"processed", Value(false)}});
  const std::string rule_id = std::get<0>(*picked);
  const std::int64_t cursor = std::get<1>(*picked);

  const auto id = parse_uuid(rule_id);
  EngineResult<AutomationRule> rule =
      id ? load_rule(store, *id) : EngineResult<AutomationRule>(engine_failure(EngineError::InvalidIdentifier));
  if (!rule) {
    // A passing failure leaves a healthy rule as it is; only a row that
    // cannot be trusted is switched off.
    if (!row_untrustworthy(rule.error())) return core::fail(std::move(rule).error());
    // Written straight to the row, because a rule that does not load cannot be stored again
    // through store_rule. Left enabled, it would keep its low cursor, be picked on each call and
    // hold up the other rules.
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE automation_rules SET enabled=0 WHERE id=?1"), {rule_id}));
    return answer({{"processed", Value(true)}, {"unreadable", Value(std::uint64_t{1})}});
  }

  // Takes the next higher sequence rather than cursor plus one, so gaps in the numbering do no
  // harm. The query above already found a later event, so a missing row here is an error.
  ZV_TRY_ASSIGN(const auto found, (sql::query_row<std::int64_t, std::string, sql::Bytes>(
                                      store.db,
                                      sql::Sql("SELECT seq,id,payload FROM automation_events WHERE seq>?1 "
                                               "ORDER BY seq LIMIT 1"),
                                      {cursor})));
  const JournalRow row{std::get<0>(found), std::get<1>(found), std::get<2>(found)};
  ZV_TRY_ASSIGN(const std::optional<ReadyEvent> event, readable_event(store, row));

  bool queued = false;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    if (event && event->trigger == rule->config.trigger && core::scope_allows(rule->config.scope, event->document_id)) {
      ZV_TRY_ASSIGN(queued, queue_delivery(store, *rule, rule_id, *event, step.now_ms));
    }
    // Checked after the insert, so if capture has begun the failure undoes the delivery too and a
    // later call takes the same event again.
    ZV_TRY(gate.check());
    // Moves on even when the event did not match or could not be read. Sharing the transaction
    // with the insert means an event is neither passed over without its delivery nor left to be
    // handled twice.
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE automation_rules SET cursor=?1 WHERE id=?2"), {row.seq, rule_id}));
    return {};
  }));
  return answer({{"processed", Value(true)},
                 {"queued", Value(queued)},
                 {"unreadable", Value(std::uint64_t{event ? 0u : 1u})}});
}

// Runs four stages in one transaction: cancel open deliveries of removed rules, delete parts,
// delete finished deliveries, and retire events. Each stage takes what the earlier ones left of
// the limit, and a failure or the start of capture undoes them all.
JsonResult cleanup(NotebookStore& store, const action::Cleanup& cleanup) {
  if (cleanup.limit < 1 || cleanup.limit > kMostCleanupRows) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  std::int64_t budget = static_cast<std::int64_t>(cleanup.limit);
  std::uint64_t cancelled = 0, parts_removed = 0, deliveries_removed = 0, compacted = 0;
  bool more = false;

  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    {
      ZV_TRY_ASSIGN(const auto rows,
                    (query_rows<std::string, std::string>(
                        store.db,
                        sql::Sql("SELECT d.id,d.rule_id FROM automation_removed_rules r JOIN automation_deliveries d "
                                 "ON d.rule_id=r.id WHERE d.state IN ('queued','retry','sending','needs_attention') "
                                 "LIMIT ?1"),
                        {budget})));
      for (const auto& [delivery, rule_text] : rows) {
        ZV_TRY(gate.check());
        const auto rule_id = parse_uuid(rule_text);
        if (!rule_id) return engine_failure(EngineError::InvalidIdentifier, "rule id of a delivery");
        // The tombstone supplies the removal time, which becomes the delivery's update time. The
        // age limit then counts from the removal and not from whenever cleanup happened to run.
        ZV_TRY_ASSIGN(const auto removed, load_removed_rule(store, *rule_id));
        if (!removed) return engine_failure(EngineError::AuthenticationFailed, "removed rule vanished");
        ZV_TRY(sql::execute(store.db,
                            sql::Sql("UPDATE automation_deliveries SET state='cancelled',error='rule_removed',due=0,"
                                     "updated=?2 WHERE id=?1"),
                            {delivery, removed->removed_at_ms}));
        ++cancelled;
        --budget;
      }
    }
    if (budget > 0) {
      // Parts of a cancelled delivery go at once, including one cancelled a moment ago in the
      // stage above. Parts of a delivered one wait until it is older than the given time or its
      // rule has been removed.
      ZV_TRY_ASSIGN(const auto rows,
                    (query_rows<std::string, std::int64_t>(
                        store.db,
                        sql::Sql("SELECT p.id,p.sequence FROM automation_parts p JOIN automation_deliveries d "
                                 "ON d.id=p.id WHERE d.state IN ('delivered','cancelled') AND (d.state='cancelled' "
                                 "OR d.updated<?1 OR EXISTS(SELECT 1 FROM automation_removed_rules r WHERE "
                                 "r.id=d.rule_id)) LIMIT ?2"),
                        {cleanup.before_ms, budget})));
      for (const auto& [delivery, sequence] : rows) {
        // Rows are deleted one at a time so that capture is noticed between them.
        ZV_TRY(gate.check());
        ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_parts WHERE id=?1 AND sequence=?2"),
                            {delivery, sequence}));
        ++parts_removed;
        --budget;
      }
    }
    if (budget > 0) {
      // A delivery goes only after its last part, so no part is left without its row. With a limit
      // of 100 and 150 parts, the first call removes 100 parts, and the second removes 50 and
      // then, if old enough, the delivery.
      ZV_TRY_ASSIGN(const std::vector<std::string> rows,
                    sql::query_texts(store.db,
                                     sql::Sql("SELECT d.id FROM automation_deliveries d WHERE d.state IN "
                                              "('delivered','cancelled') AND d.updated<?1 AND NOT EXISTS(SELECT 1 "
                                              "FROM automation_parts p WHERE p.id=d.id) ORDER BY d.updated,d.id "
                                              "LIMIT ?2"),
                                     {cleanup.before_ms, budget}));
      for (const std::string& delivery : rows) {
        ZV_TRY(gate.check());
        ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM automation_deliveries WHERE id=?1"), {delivery}));
        ++deliveries_removed;
        --budget;
      }
    }
    // No rule still needs an event at or below the lowest cursor. Disabled rules count too, as
    // they may be switched on again: cursors 4 and 9 give a floor of 4. Without rules the floor is
    // the newest event, because a new rule starts there.
    ZV_TRY_ASSIGN(const auto floor_row,
                  sql::query_row<std::int64_t>(store.db,
                                               sql::Sql("SELECT COALESCE((SELECT min(cursor) FROM automation_rules),"
                                                        "(SELECT COALESCE(max(seq),0) FROM automation_events))"),
                                               {}));
    const std::int64_t floor = std::get<0>(floor_row);
    if (budget > 0) {
      ZV_TRY_ASSIGN(const auto rows,
                    (query_rows<std::int64_t, std::string>(
                        store.db,
                        sql::Sql("SELECT seq,id FROM automation_events WHERE retired=0 AND seq<=?1 ORDER BY seq "
                                 "LIMIT ?2"),
                        {floor, budget})));
      for (const auto& [seq, id] : rows) {
        ZV_TRY(gate.check());
        // Replaces the event's content with a small marker but keeps the row. Its id stays in the
        // journal, and the highest sequence, from which new cursors are taken, does not fall.
        const Value retired = answer({{"id", Value(id)}, {"retired", Value(true)}});
        ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, event_key(id), retired));
        ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE automation_events SET retired=1,payload=?1 WHERE seq=?2"),
                            {sealed, seq}));
        ++compacted;
      }
    }
    ZV_TRY(gate.check());
    // Repeats the conditions of the four stages with the same time and floor. A change to one of
    // their queries must be made here as well, or the caller would stop too early or keep calling
    // with nothing left to do.
    ZV_TRY_ASSIGN(const auto left,
                  sql::query_row<std::int64_t>(
                      store.db,
                      sql::Sql("SELECT EXISTS(SELECT 1 FROM automation_removed_rules r JOIN automation_deliveries d "
                               "ON d.rule_id=r.id WHERE d.state IN ('queued','retry','sending','needs_attention')) "
                               "OR EXISTS(SELECT 1 FROM automation_parts p JOIN automation_deliveries d ON d.id=p.id "
                               "WHERE d.state IN ('delivered','cancelled') AND (d.state='cancelled' OR d.updated<?1 "
                               "OR EXISTS(SELECT 1 FROM automation_removed_rules r WHERE r.id=d.rule_id))) "
                               "OR EXISTS(SELECT 1 FROM automation_deliveries d WHERE d.state IN "
                               "('delivered','cancelled') AND d.updated<?1 AND NOT EXISTS(SELECT 1 FROM "
                               "automation_parts p WHERE p.id=d.id)) "
                               "OR EXISTS(SELECT 1 FROM automation_events WHERE retired=0 AND seq<=?2)"),
                      {cleanup.before_ms, floor}));
    more = std::get<0>(left) != 0;
    return {};
  }));
  // Reached only after the commit, so the counts never include work that was undone.
  return answer({{"deliveries_cancelled", Value(cancelled)},
                 {"parts_removed", Value(parts_removed)},
                 {"deliveries_removed", Value(deliveries_removed)},
                 {"events_compacted", Value(compacted)},
                 {"more", Value(more)}});
}

}  // namespace zelvan::automations
