#include "direct/projection.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "direct/direct_store.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "direct/settle.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::direct {
namespace {

enum class Outcome { Skip, More };

struct Queued {
  std::string id;
  std::int64_t sequence = 0;
};

EngineResult<bool> exists(NotebookStore& store, sql::Sql query, sql::Params params) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<bool>(store.db, query, params));
  return std::get<0>(row);
}

EngineResult<void> set_cursor(NotebookStore& store, std::int64_t cursor) {
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_walk SET cursor=?1 WHERE name='project'"), {cursor}));
  return {};
}

// A write that waits for something not yet here: a row it names that has
// not arrived (not_found) or a constraint of the database.
bool waits_for_dependency(const EngineError& error) {
  return error.variant == EngineError::NotFound ||
         (error.variant == EngineError::Database && (error.sqlite_code & 0xff) == SQLITE_CONSTRAINT);
}

// Writes the revision's row (or its deletion) under the import flag and
// selects it, in one transaction.
EngineResult<Outcome> write(NotebookStore& store, const CaptureGate& gate, const rows::SyncedKind& kind,
                            const RecordRevision& revision, const std::string& key, const std::string& id) {
  bool waits = false;
  const auto done = sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_control SET importing=1 WHERE id=1")));
    auto written = rows::write_row(store, kind, revision.key, revision.row);
    if (!written) {
      waits = waits_for_dependency(written.error());
      return core::fail(std::move(written).error());
    }
    ZV_TRY(select_revision(store, revision.kind, key, id));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_pending WHERE id=?1"), {id}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_control SET importing=0 WHERE id=1")));
    ZV_TRY(set_cursor(store, 0));  // entries skipped because of this one are examined again
    return gate.check();
  });
  if (!done && waits) return Outcome::Skip;
  ZV_TRY(done);
  return Outcome::More;
}

EngineResult<Outcome> examine(NotebookStore& store, const CaptureGate& gate, const std::string& id,
                              const VerifiedRecord* verified) {
  ZV_TRY_ASSIGN(LoadedRecord loaded, load_record(store, id, verified));
  loaded.bytes = {};  // only the decoded revision is used; the allocator wipes
  const RecordRevision& revision = loaded.revision;
  const rows::SyncedKind* kind = rows::kind_by_table(revision.kind);
  if (kind == nullptr || revision.format != kRevisionFormat) return Outcome::Skip;
  ZV_TRY_ASSIGN(const std::string key, write_free(core::json::Value(revision.key)));

  // A local change becomes a revision first; that revision then competes as a head.
  ZV_TRY_ASSIGN(const bool dirty, is_dirty(store, revision.kind, key));
  if (dirty) return Outcome::Skip;
  ZV_TRY_ASSIGN(const auto contents,
                sql::query_row<std::int64_t>(store.db,
                                             sql::Sql("SELECT count(DISTINCT l.content_hash) FROM direct_heads h JOIN "
                                                      "direct_log l ON l.id=h.id WHERE h.kind=?1 AND h.key=?2"),
                                             {revision.kind, key}));
  ZV_TRY_ASSIGN(const bool head, exists(store, sql::Sql("SELECT EXISTS(SELECT 1 FROM direct_heads WHERE id=?1)"), {id}));
  if (!head) {  // a revision descending from it is already logged
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_pending WHERE id=?1"), {id}));
    return Outcome::Skip;
  }
  ZV_TRY_ASSIGN(const bool selected, exists(store, sql::Sql("SELECT EXISTS(SELECT 1 FROM direct_selected WHERE "
                                                            "kind=?1 AND key=?2)"),
                                            {revision.kind, key}));
  if (selected && std::get<0>(contents) >= 2) {
    // A fork: settled here when a rule allows, otherwise it waits for the user.
    ZV_TRY_ASSIGN(const bool preferred, prefer_edited_document(store, revision.kind, revision.key));
    if (preferred) return Outcome::More;
    ZV_TRY_ASSIGN(const bool merged, merge_document_heads(store, revision.kind, revision.key));
    return merged ? Outcome::More : Outcome::Skip;
  }
  if (!selected) {
    ZV_TRY_ASSIGN(auto local, rows::read_row(store, *kind, revision.key));
    if (local) {
      // A local row the log has never recorded: its flush makes a competing revision.
      if (local->payload) core::text::wipe(*local->payload);
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO direct_dirty(kind,key) VALUES(?1,?2)"),
                          {revision.kind, key}));
      return Outcome::Skip;
    }
  }
  if (!revision.row) {
    ZV_TRY_ASSIGN(const bool contested, rows::scope_may_survive(store, *kind, revision.key));
    if (contested) {
      // Kept under a re-created note or document; otherwise the deletion
      // waits until the scope's fate is decided.
      ZV_TRY_ASSIGN(const bool kept, keep_row_under_root(store, *kind, revision.key));
      if (!kept) return Outcome::Skip;
      ZV_TRY(set_cursor(store, 0));
      return Outcome::More;
    }
  }
  return write(store, gate, *kind, revision, key, id);
}

}  // namespace

EngineResult<bool> project_step(NotebookStore& store) { return project_step(store, nullptr); }

EngineResult<bool> project_step(NotebookStore& store, const VerifiedRecord* verified) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto walk, sql::query_row<std::int64_t>(
                                     store.db, sql::Sql("SELECT cursor FROM direct_walk WHERE name='project'"), {}));
  std::vector<Queued> batch;
  {
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT p.id,l.sequence FROM direct_pending p JOIN direct_log l ON "
                                                  "l.id=p.id WHERE l.sequence>?1 ORDER BY l.sequence LIMIT 64")));
    ZV_TRY(sql::bind_parameters(statement, {std::get<0>(walk)}));
    while (true) {
      ZV_TRY_ASSIGN(const bool more, sql::step(statement));
      if (!more) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(std::string id, row.text(0));
      ZV_TRY_ASSIGN(const std::int64_t sequence, row.integer(1));
      batch.push_back(Queued{std::move(id), sequence});
    }
  }
  for (const Queued& queued : batch) {
    ZV_TRY(gate.check());
    ZV_TRY(set_cursor(store, queued.sequence));
    ZV_TRY_ASSIGN(const Outcome outcome, examine(store, gate, queued.id, verified));
    if (outcome == Outcome::More) return true;
  }
  if (batch.size() < kProjectBatch) {
    ZV_TRY(set_cursor(store, 0));
    return false;
  }
  return true;
}

}  // namespace zelvan::direct
