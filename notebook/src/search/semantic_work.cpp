/*
 * Hands out index entries one at a time for embedding and stores the vectors that come back.
 * semantic_next picks an entry without a result and ties it to a ticket holding the entry's
 * fingerprint and the current epoch. semantic_commit looks the ticket up, checks that entry,
 * source and epoch still match, then writes the result and removes the ticket in one transaction.
 * Both functions share the progress kept on the store, which holds only for one revision stamp of
 * the cache.
 */
#include "search/semantic_work.h"

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "domain/ids.h"
#include "processing_devices/budgets.h"
#include "search/cache.h"
#include "search/embedding.h"
#include "search/entries.h"
#include "search/index_status.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/unicode.h"

namespace zelvan::semantic {
namespace {

using core::json::Value;

EngineResult<std::string> current_epoch(sql::Connection& cache) {
  ZV_TRY_ASSIGN(const auto epoch,
                sql::query_row<std::string>(cache, "SELECT value FROM metadata WHERE name='semantic_epoch'", {}));
  return std::get<0>(epoch);
}

// The status is read when the reply is built, so callers finish their writes and counter updates
// first.
JsonResult answer(NotebookStore& store, sql::Connection& cache, std::string_view key, Value value, bool paused) {
  ZV_TRY_ASSIGN(Value status, index_status(store, cache, paused));
  Value out = Value::object();
  out.set(key, std::move(value));
  out.set("status", std::move(status));
  return out;
}

EngineResult<bool> is_stale_source(NotebookStore& store, sql::Connection& cache, const EntryRow& entry) {
  return entries::is_pending(store.db, cache, entry.source_kind, entry.source_id, entry.document_id);
}

// UTF-8 continuation bytes have 10 as their top bits. In "é", bytes C3 A9, offset 0 passes and
// offset 1 does not. An offset at or past the end passes without reading the body, which lets the
// last chunk end at body.size().
bool on_character_boundary(std::string_view body, std::uint64_t offset) {
  return offset >= body.size() || (static_cast<unsigned char>(body[offset]) & 0xC0) != 0x80;
}

// Chunks that cover the body from its first byte to its last without a
// gap, each starting and ending on a character, each a valid embedding.
bool covers(std::string_view body, const std::vector<search::SemanticChunk>& chunks) {
  if (chunks.empty() || chunks.front().start_byte != 0 || chunks.back().end_byte != body.size()) return false;
  const search::SemanticChunk* previous = nullptr;
  for (const search::SemanticChunk& chunk : chunks) {
    // The range has to be checked before the boundaries, because on_character_boundary accepts
    // offsets beyond the body.
    if (chunk.start_byte >= chunk.end_byte || chunk.end_byte > body.size()) return false;
    if (!on_character_boundary(body, chunk.start_byte) || !on_character_boundary(body, chunk.end_byte)) return false;
    // Overlap is allowed, but both start and end must advance. After a chunk 0-10, 10-20 and 8-20
    // pass, 11-20 leaves a gap, and 5-10 fails because it reaches no further.
    if (previous && (chunk.start_byte <= previous->start_byte || chunk.start_byte > previous->end_byte ||
                     chunk.end_byte <= previous->end_byte)) {
      return false;
    }
    if (!is_valid_embedding(chunk.vector)) return false;
    previous = &chunk;
  }
  return true;
}

}  // namespace

JsonResult semantic_next(NotebookStore& store, sql::Connection& cache,
                         const search::search_action::SemanticNext& next) {
  if (next.model_id != kModelId) return engine_failure(EngineError::InvalidConfig);
  // Absent resources count as a reason to defer, and testing them first keeps the dereference
  // valid. A deferred call returns before index_step, so it does no indexing either.
  if (!next.resources ||
      core::processing_devices::decide_inference_budget(*next.resources, kEmbeddingModelBytes,
                                                        core::processing_devices::InferenceModelKind::SearchEmbedding,
                                                        /*running=*/false)
          .defer_reason) {
    return answer(store, cache, "item", Value(nullptr), /*paused=*/true);
  }
  ZV_TRY(entries::index_step(store, cache));

  // The window starts past the entries already known to be settled, so
  // that a call does not walk again over every entry embedded before.
  ZV_TRY_ASSIGN(const std::string stamp, revision_stamp(cache));
  const std::int64_t settled = kept_progress(store, stamp).settled_through;
  // The rows are read into memory and the statement is closed by the inner scope before the loop
  // further down writes tickets on the same connection.
  std::vector<EntryRow> window;
  {
    // The cast to BLOB makes length count bytes rather than characters. Empty and oversized bodies
    // are never handed out. A semantic_entries row in any state excludes its entry, so a recorded
    // failure is not offered again while that row exists.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(cache,
                               "SELECT e.rowid,e.source_kind,e.source_id,e.document_id,e.kind,e.anchor,e.start_ms,"
                               "e.end_ms,e.body FROM entries e WHERE e.rowid>?3 AND length(CAST(e.body AS BLOB)) "
                               "BETWEEN 1 AND ?1 AND NOT EXISTS(SELECT 1 FROM semantic_entries s WHERE "
                               "s.entry_id=e.rowid AND s.model=?2) ORDER BY e.rowid LIMIT 64"));
    ZV_TRY(sql::bind_parameters(statement, {search::kLargestEmbeddedBody, kModelId, settled}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      ZV_TRY_ASSIGN(EntryRow row, row_to_json(sql::Row(statement.handle())));
      window.push_back(std::move(row));
    }
  }
  if (!window.empty()) {
    // The query passed over everything below the first row found, so that part is settled. With a
    // first rowid of 42 the mark becomes 41, and 42 is looked at again next time, even if the loop
    // below skips it as stale.
    kept_progress(store, stamp).settled_through = window.front().rowid - 1;
  } else {
    // Nothing is left to embed, so the mark moves to the highest rowid, or to 0 for an empty
    // table, where max gives NULL.
    ZV_TRY_ASSIGN(const auto last, sql::query_row<std::int64_t>(cache, "SELECT COALESCE(max(rowid),0) FROM entries", {}));
    kept_progress(store, stamp).settled_through = std::get<0>(last);
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  for (const EntryRow& entry : window) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const bool stale, is_stale_source(store, cache, entry));
    // A stale entry gets no ticket, since semantic_commit applies the same test and would refuse
    // the result.
    if (stale) continue;
    ZV_TRY_ASSIGN(const std::string epoch, current_epoch(cache));
    const std::optional<std::string> fresh = core::new_id();
    if (!fresh) return engine_failure(EngineError::RandomUnavailable);
    // An older ticket of the entry wins, so a repeated call hands out the same one.
    ZV_TRY(sql::execute(cache, "INSERT OR IGNORE INTO semantic_tickets VALUES(?1,?2,?3,?4,?5)",
                        {*fresh, entry.rowid, kModelId, entry.fingerprint, epoch}));
    // The insert may have been ignored, so the ticket in force is read back instead of returning
    // the fresh id.
    ZV_TRY_ASSIGN(const auto ticket, sql::query_row<std::string>(
                                         cache, "SELECT ticket FROM semantic_tickets WHERE entry_id=?1 AND model=?2",
                                         {entry.rowid, kModelId}));
    Value item = Value::object();
    item.set("ticket", std::get<0>(ticket));
    item.set("text", entry.body);
    return answer(store, cache, "item", std::move(item), /*paused=*/false);
  }
  // Reached when the window is empty or holds only stale entries. The unpaused status tells this
  // null item from that of a deferred call.
  return answer(store, cache, "item", Value(nullptr), /*paused=*/false);
}

// Malformed input is an error, while a disallowed, unknown or outdated commit is a normal reply
// with accepted set to false.
JsonResult semantic_commit(NotebookStore& store, sql::Connection& cache,
                           const search::search_action::SemanticCommit& commit, bool allowed) {
  if (commit.model_id != kModelId || commit.chunks.size() > kMostChunks || !core::domain::parse_uuid(commit.ticket)) {
    return engine_failure(EngineError::InvalidConfig);
  }
  // The ticket stays in place, so the same result can be sent again once commits are allowed.
  if (!allowed) return answer(store, cache, "accepted", false, /*paused=*/true);

  ZV_TRY_ASSIGN(const auto ticket,
                sql::optional(sql::query_row<std::int64_t, std::string, std::string>(
                    cache, "SELECT entry_id,fingerprint,epoch FROM semantic_tickets WHERE ticket=?1 AND model=?2",
                    {commit.ticket, kModelId})));
  // A repeated commit ends here, because the first accepted one deleted its ticket.
  if (!ticket) return answer(store, cache, "accepted", false, /*paused=*/false);
  // Named copies: a lambda below captures them.
  const std::int64_t entry_id = std::get<0>(*ticket);
  const std::string& fingerprint = std::get<1>(*ticket);
  const std::string& ticket_epoch = std::get<2>(*ticket);

  std::optional<EntryRow> entry;
  {
    // Selects the same columns in the same order as semantic_next, so that the fingerprints of the
    // two rows can be compared.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(cache,
                               "SELECT rowid,source_kind,source_id,document_id,kind,anchor,start_ms,end_ms,body FROM "
                               "entries WHERE rowid=?1"));
    ZV_TRY(sql::bind_parameters(statement, {entry_id}));
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (has_row) {
      ZV_TRY_ASSIGN(EntryRow row, row_to_json(sql::Row(statement.handle())));
      entry = std::move(row);
    }
  }
  ZV_TRY_ASSIGN(const std::string epoch, current_epoch(cache));
  bool stale = !entry || entry->fingerprint != fingerprint || ticket_epoch != epoch;
  if (!stale) {
    ZV_TRY_ASSIGN(stale, is_stale_source(store, cache, *entry));
  }
  if (stale) {
    // Removing the outdated ticket lets semantic_next issue a new one; left in place, it would
    // keep winning over the fresh insert.
    ZV_TRY(sql::execute(cache, "DELETE FROM semantic_tickets WHERE ticket=?1", {commit.ticket}));
    return answer(store, cache, "accepted", false, /*paused=*/false);
  }

  std::string_view state = "ready";
  // A failure is stored as a state without vectors. Both rejections below happen before any write,
  // so the ticket survives them.
  if (commit.failure) {
    if (!commit.chunks.empty()) return engine_failure(EngineError::InvalidConfig, "chunks with a failure");
    state = search::kSemanticFailureNames[static_cast<std::size_t>(*commit.failure)];
  } else if (!covers(entry->body, commit.chunks)) {
    return engine_failure(EngineError::InvalidConfig, "chunks do not cover the text");
  }

  ZV_TRY_ASSIGN(const std::string before, revision_stamp(cache));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  // The entry row, its vectors and the ticket's removal belong together. The last gate check sits
  // inside the lambda so that its error reaches in_transaction before the commit.
  ZV_TRY(sql::in_transaction(cache, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(cache, "INSERT INTO semantic_entries VALUES(?1,?2,?3,?4)",
                        {entry_id, kModelId, fingerprint, state}));
    for (std::size_t ordinal = 0; ordinal < commit.chunks.size(); ++ordinal) {
      ZV_TRY(gate.check());
      const search::SemanticChunk& chunk = commit.chunks[ordinal];
      ZV_TRY(sql::execute(cache, "INSERT INTO semantic_vectors VALUES(?1,?2,?3,?4,?5,?6)",
                          {entry_id, kModelId, ordinal, chunk.start_byte, chunk.end_byte, vector_blob(chunk.vector)}));
    }
    ZV_TRY(sql::execute(cache, "DELETE FROM semantic_tickets WHERE ticket=?1", {commit.ticket}));
    return gate.check();
  }));
  // What was kept at the stamp before holds after it with this one entry more.
  if (store.kept_progress && store.kept_progress->stamp == before) {
    ZV_TRY_ASSIGN(std::string after, revision_stamp(cache));
    KeptProgress& kept = *store.kept_progress;
    kept.stamp = std::move(after);
    // Slot 0 counts ready entries and failures follow, so a failure with value 2 goes to slot 3.
    // The settled mark needs no change, as a new result never unsettles an earlier entry.
    if (kept.states) ++(*kept.states)[commit.failure ? 1 + static_cast<std::size_t>(*commit.failure) : 0];
  }
  return answer(store, cache, "accepted", true, /*paused=*/false);
}

}  // namespace zelvan::semantic
