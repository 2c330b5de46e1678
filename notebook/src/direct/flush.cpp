/*
 * Turns queued local changes into signed revisions in the log, at most one per call. flush_step
 * walks direct_dirty by rowid from a stored cursor, compares each record's current content with
 * its selected revision, and appends a new revision when they differ or the row is forced. When
 * the walk reaches the end it starts over and lets scan_step queue a batch of rows that the
 * triggers may not have seen. The capture gate is checked along the way, so the work gives way to
 * a recording.
 */
#include "direct/flush.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "direct/signature.h"
#include "identity/device_identity.h"
#include "json/parse.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::direct {
namespace {

constexpr std::size_t kScanBatch = 64;
// Bounds the queue rows one call looks at, so a long run of rows that need no revision cannot keep
// a call busy without end.
constexpr std::size_t kRowsPerStep = 64;

struct DirtyRow {
  // The place in the queue that the walk's cursor is set to.
  std::int64_t rowid = 0;
  std::string kind;
  std::string key;
  bool force = false;
};

EngineResult<void> clear_dirty(NotebookStore& store, std::string_view kind, std::string_view key) {
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_dirty WHERE kind=?1 AND key=?2"), {kind, key}));
  return {};
}

// The parents of a new revision on the heads: the heads that hold the
// selected content, and the selected revision itself.
EngineResult<std::vector<std::string>> heads_with_content(NotebookStore& store, const DirtyRow& dirty,
                                                          const std::string& selected_id,
                                                          const std::string& selected_hash) {
  // Heads with other content are not named as parents. With heads a and b holding the selected
  // content and c holding something else, a selected b gives the parents a and b.
  ZV_TRY_ASSIGN(std::vector<std::string> parents,
                sql::query_texts(store.db,
                                 sql::Sql("SELECT h.id FROM direct_heads h JOIN direct_log l ON l.id=h.id WHERE "
                                          "h.kind=?1 AND h.key=?2 AND l.content_hash=?3 ORDER BY h.id"),
                                 {dirty.kind, dirty.key, selected_hash}));
  // The selected revision need not be among the heads any more. It is added in that case, and
  // sorting restores the ascending order the query gave.
  if (std::find(parents.begin(), parents.end(), selected_id) == parents.end()) {
    parents.push_back(selected_id);
    std::sort(parents.begin(), parents.end());
  }
  return parents;
}

// Signs `revision` as this device, `row` being the compact JSON of its row.
EngineResult<std::string> sign_with_row(NotebookStore& store, RecordRevision& revision, std::string_view row) {
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  // Set before the body is written, because the signature is made over that body.
  revision.author = identity.endpoint_id();
  WipedText body;
  ZV_TRY_ASSIGN(body.text, write_revision(revision, row));
  ZV_TRY_ASSIGN(const Signature signature,
                sign_record(identity, {reinterpret_cast<const std::uint8_t*>(body.text.data()), body.text.size()},
                            kRecordContext));
  return write_signed(body.text, signature);
}

}  // namespace

// For callers that hold just the revision. flush_step already has the row text for its hash and
// goes to sign_with_row directly.
EngineResult<std::string> sign_revision(NotebookStore& store, RecordRevision& revision) {
  WipedText row;
  ZV_TRY_ASSIGN(row.text, row_text(revision.row));
  return sign_with_row(store, revision, row.text);
}

// Handles one batch of the first kind that is not complete and returns true, or returns false when
// no kind has anything left. A table of 130 rows takes four calls: 64, 64 and 2 rows, then an
// empty batch that marks it complete.
EngineResult<bool> scan_step(NotebookStore& store) {
  for (const rows::SyncedKind& kind : rows::synced_kinds()) {
    ZV_TRY_ASSIGN(const auto scan, sql::optional(sql::query_row<std::int64_t, bool>(
                                       store.db, sql::Sql("SELECT last_row,complete FROM direct_scan WHERE kind=?1"),
                                       {kind.table.name})));
    // No scan row: the table does not exist in this notebook.
    if (!scan || std::get<1>(*scan)) continue;
    // The empty prefix gives the same key text as the triggers produce, so a record found by both
    // meets the same primary key and is queued once.
    const std::string text = "SELECT rowid," + rows::key_expression(kind, "") + " FROM " +
                             std::string(kind.table.name) + " WHERE rowid>?1 ORDER BY rowid LIMIT " +
                             std::to_string(kScanBatch);
    ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, sql::Sql::assembled(text)));
    ZV_TRY(sql::bind_parameters(statement, {std::get<0>(*scan)}));
    std::vector<std::pair<std::int64_t, std::string>> found;
    while (true) {
      ZV_TRY_ASSIGN(const bool more, sql::step(statement));
      if (!more) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
      ZV_TRY_ASSIGN(std::string key, row.text(1));
      found.emplace_back(rowid, std::move(key));
    }
    // The queued keys and the new position commit together. If the position were saved without
    // them, a failure would leave those rows out for good.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      for (const auto& [rowid, key] : found) {
        // OR IGNORE leaves a row that is already queued untouched, including a force flag set by a
        // touch.
        ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO direct_dirty(kind,key) VALUES(?1,?2)"),
                            {kind.table.name, key}));
      }
      if (found.empty()) {
        ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_scan SET complete=1 WHERE kind=?1"), {kind.table.name}));
      } else {
        ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_scan SET last_row=?2 WHERE kind=?1"),
                            {kind.table.name, found.back().first}));
      }
      return {};
    }));
    return true;
  }
  return false;
}

// The cursor's moves and the rows cleared commit as they are made, so a row
// that cannot be flushed never holds the walk; the append of a revision
// commits in a transaction of its own and is undone alone when it fails.
EngineResult<FlushStep> flush_step(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto walk, sql::query_row<std::int64_t>(
                                     store.db, sql::Sql("SELECT cursor FROM direct_walk WHERE name='flush'"), {}));
  std::int64_t cursor = std::get<0>(walk);
  for (std::size_t examined = 0;; ++examined) {
    // The cursor is already stored, so the next call goes on with the row after the last one
    // examined.
    if (examined >= kRowsPerStep) return FlushStep{std::nullopt, true};
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto next,
                  sql::optional(sql::query_row<std::int64_t, std::string, std::string, bool>(
                      store.db,
                      sql::Sql("SELECT rowid,kind,key,force FROM direct_dirty WHERE rowid>?1 ORDER BY rowid LIMIT 1"),
                      {cursor})));
    if (!next) {
      // Back to 0, so rows that were passed over come up again on the next pass. The result asks
      // for another step only if the scan found work to do.
      ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_walk SET cursor=0 WHERE name='flush'")));
      ZV_TRY_ASSIGN(const bool scanned, scan_step(store));
      return FlushStep{std::nullopt, scanned};
    }
    const DirtyRow dirty{std::get<0>(*next), std::get<1>(*next), std::get<2>(*next), std::get<3>(*next)};
    cursor = dirty.rowid;
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_walk SET cursor=?1 WHERE name='flush'"), {cursor}));

    const rows::SyncedKind* kind = rows::kind_by_table(dirty.kind);
    if (kind == nullptr) return engine_failure(EngineError::InvalidConfig, "kind not synced");
    auto key = core::json::parse(dirty.key);
    if (!key || !key->is_array()) return engine_failure(EngineError::Json, "key text");
    const core::json::Array& key_values = key->as_array();

    ZV_TRY_ASSIGN(const bool publish, rows::may_publish(*kind, store, key_values));
    if (!publish) continue;  // looked at again on the next pass of the walk

    RecordRevision revision;
    // Declared after the revision and therefore destroyed before it, on each way out of this round
    // of the loop.
    const PayloadWiper wiper{revision};
    revision.kind = dirty.kind;
    revision.key = key_values;
    // A record deleted since it was queued yields no row, and the revision then stands for the
    // deletion.
    ZV_TRY_ASSIGN(revision.row, rows::read_row(store, *kind, key_values));
    ZV_TRY_ASSIGN(const auto selected,
                  sql::optional(sql::query_row<std::string, std::string>(
                      store.db,
                      sql::Sql("SELECT s.id,l.content_hash FROM direct_selected s JOIN direct_log l ON l.id=s.id "
                               "WHERE s.kind=?1 AND s.key=?2"),
                      {dirty.kind, dirty.key})));
    // The row's text is written once: it is hashed here and signed below.
    WipedText row;
    ZV_TRY_ASSIGN(row.text, row_text(revision.row));
    const std::string hash = sha256_hex(row.text);
    // Without a selected revision there is nothing to compare with. A record that came and went
    // before it was logged needs no deletion and just leaves the queue; an existing one gets a
    // first revision without parents.
    if (!selected) {
      if (!revision.row) {
        ZV_TRY(clear_dirty(store, dirty.kind, dirty.key));
        continue;
      }
    } else {
      const auto& [selected_id, selected_hash] = *selected;
      // Equal hashes mean that the content is back to, or still at, what the log holds, as after
      // an edit that was undone. A forced row goes on and gets a revision with the same content.
      if (hash == selected_hash && !dirty.force) {
        ZV_TRY(clear_dirty(store, dirty.kind, dirty.key));
        continue;
      }
      ZV_TRY_ASSIGN(revision.parents, heads_with_content(store, dirty, selected_id, selected_hash));
    }
    WipedText stored;
    ZV_TRY_ASSIGN(stored.text, sign_with_row(store, revision, row.text));

    RevisionInfo entry;
    // Append, selection and removal from the queue succeed or fail together. If capture takes
    // priority by the last check, all three are undone; the row stays queued, and as the cursor
    // has moved past it, its turn comes on the next pass.
    ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
      ZV_TRY_ASSIGN(entry, append_revision(store, revision,
                                           {reinterpret_cast<const std::uint8_t*>(stored.text.data()),
                                            stored.text.size()},
                                           hash));
      ZV_TRY(select_revision(store, dirty.kind, dirty.key, entry.id));
      ZV_TRY(clear_dirty(store, dirty.kind, dirty.key));
      return gate.check();
    }));
    return FlushStep{std::move(entry), true};
  }
}

}  // namespace zelvan::direct
