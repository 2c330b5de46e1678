/*
 * Carries out the legacy recovery commands on the notebook store. Inspecting a head tells which
 * objects are still needed, retaining copies them from staging into the archive as a pending
 * entry, and listing and getting show what is there. An entry leaves the pending list when it is
 * kept as a copy or dismissed. The handlers share one gate per command and check it between steps
 * and before a transaction ends.
 */
#include "legacy_recovery/legacy_command.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "capture_gate/capture_gate.h"
#include "legacy_recovery/archive.h"
#include "legacy_recovery/copy_restore.h"
#include "legacy_recovery/head_hash.h"
#include "legacy_recovery/preview.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sync/inventory.h"
#include "sync/staging.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace zelvan::legacy_recovery {
namespace {

using core::json::Value;

// An absent entry comes back from load_archive as an empty value, not an error. It becomes
// NotFound here, for commands that need the entry to exist.
EngineResult<Archive> load_existing(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(auto archive, load_archive(store, id));
  if (!archive) return engine_failure(EngineError::NotFound, "no archive entry");
  return std::move(*archive);
}

// The head's digests in visiting order: the note, then each audio chunk.
std::vector<std::string_view> digests_of(const sync::SyncHead& head) {
  // The views point into the head, which must outlive them. The note digest is read unchecked, so
  // object_hash must have accepted the head first, as both callers see to.
  std::vector<std::string_view> digests;
  digests.reserve(head.audio.size() + 1);
  digests.push_back(*head.note_hash);
  for (const std::string& digest : head.audio) digests.push_back(digest);
  return digests;
}

EngineResult<bool> object_archived(NotebookStore& store, std::string_view hash) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<bool>(
                                    store.db,
                                    sql::Sql("SELECT EXISTS(SELECT 1 FROM legacy_recovery_objects WHERE hash=?1)"),
                                    {hash}));
  return std::get<0>(row);
}

// Whether one object of a head still has to come from the server. An
// archived object whose staged copy is gone or damaged is staged again.
EngineResult<bool> object_missing(NotebookStore& store, std::string_view hash, const CaptureGate& gate) {
  auto found = find_object(store, hash, /*allow_staged=*/true);
  if (!found) {
    // Only these two errors mean a bad copy of the object. Any other goes back to the caller,
    // since taking it for an absence would ask for a download that cannot help.
    const auto variant = found.error().variant;
    if (variant != EngineError::AuthenticationFailed && variant != EngineError::ObjectTooLarge)
      return core::fail(std::move(found).error());
    ZV_TRY_ASSIGN(const bool archived, object_archived(store, hash));
    // A damaged archived object is refused; a damaged staged copy is fetched again.
    if (archived) return engine_failure(EngineError::AuthenticationFailed, "archived object damaged");
    return true;
  }
  if (!*found) return true;
  if ((*found)->staged) return false;
  // Reached when the object was found in the archive. An error from this lookup counts like an
  // absent file, and both lead to staging the archived bytes again.
  auto staged = sync::find_staged_object(store, hash);
  if (staged && *staged) return false;
  ZV_TRY(gate.check());
  ZV_TRY(sync::stage_object(store, hash, core::text::encode_base64((*found)->bytes)));
  return false;
}

JsonResult inspect_head(NotebookStore& store, const sync::SyncHead& head, const CaptureGate& gate) {
  // Also validates the head, which must happen before digests_of reads it.
  ZV_TRY_ASSIGN(const std::string id, object_hash(head));
  ZV_TRY_ASSIGN(const auto archive, load_archive(store, id));
  Value out = Value::object();
  out.set("id", Value(id));
  Value missing = Value::array();
  // An archived head needs nothing more, so its missing list is empty and the status is that of
  // the entry.
  if (archive) {
    out.set("missing", std::move(missing));
    out.set("status", Value(status_text(archive->status)));
    return out;
  }
  std::set<std::string_view> visited;
  for (const std::string_view hash : digests_of(head)) {
    ZV_TRY(gate.check());
    // A digest may occur more than once in a head. With note N and audio A, B, A the objects
    // looked up are N, A, B, and each can be listed as missing once.
    if (!visited.insert(hash).second) continue;
    ZV_TRY_ASSIGN(const bool absent, object_missing(store, hash, gate));
    if (absent) missing.push(Value(std::string(hash)));
  }
  out.set("missing", std::move(missing));
  out.set("status", Value("needed"));
  return out;
}

Value retain_answer(const std::string& id, ArchiveStatus status, bool already) {
  Value out = Value::object();
  out.set("already_retained", Value(already));
  out.set("id", Value(id));
  out.set("status", Value(status_text(status)));
  return out;
}

JsonResult retain(NotebookStore& store, const sync::SyncHead& head, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const std::string id, object_hash(head));
  ZV_TRY_ASSIGN(const auto existing, load_archive(store, id));
  // Retaining again changes nothing and reports the present status, so a kept or dismissed entry
  // does not become pending again.
  if (existing) return retain_answer(id, existing->status, true);
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(const auto count,
                sql::query_row<std::int64_t>(store.db, sql::Sql("SELECT count(*) FROM legacy_recovery_archive"), {}));
  // Refuses at the limit and not just above it, because this call would add one more entry.
  if (std::get<0>(count) >= kMaxArchiveEntries) return engine_failure(EngineError::ObjectTooLarge, "archive full");

  // Besides supplying title and date, this proves that the note can be read before anything is
  // archived. Staged objects are allowed, since that is where a new head's objects wait.
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, read_legacy_note(store, head, /*allow_staged=*/true));
  Archive archive;
  archive.head = head;
  archive.title = note.title.substr(0, core::text::utf8_cut(note.title, kMaxTitleBytes));
  archive.created_at_unix_ms = note.created_at_unix_ms;
  ZV_TRY_ASSIGN(const auto sealed, seal_archive(store, id, archive));
  using Totals = std::tuple<std::uint64_t, std::uint64_t>;
  // sum() over an empty table is NULL in SQL, hence the coalesce to 0. The totals are read once
  // and then advanced by hand for each row inserted.
  ZV_TRY_ASSIGN(const Totals totals,
                (sql::query_row<std::uint64_t, std::uint64_t>(
                    store.db, sql::Sql("SELECT coalesce(sum(length(payload)),0),count(*) FROM legacy_recovery_objects"),
                    {})));
  std::uint64_t stored_bytes = std::get<0>(totals);
  std::uint64_t stored_objects = std::get<1>(totals);

  const auto digests = digests_of(head);
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    std::uint64_t head_bytes = 0;
    for (std::size_t position = 0; position < digests.size(); ++position) {
      ZV_TRY(gate.check());
      ZV_TRY(store::require_free_space(store));
      // read_object hands back only bytes that hash to the digest asked for.
      ZV_TRY_ASSIGN(const auto bytes, read_object(store, digests[position], /*allow_staged=*/true));
      // Counts every position, repeats included, while stored_bytes below grows only with new
      // rows. A 10-byte note with the same 100-byte chunk twice makes 210 head bytes but adds 110
      // stored bytes.
      head_bytes += bytes.size();
      if (head_bytes > kMaxHeadBytes) return engine_failure(EngineError::ObjectTooLarge, "head too large");
      // Position 0 is the note, so audio chunk i stands at position i + 1. The opened audio is not
      // kept; the call is there to refuse a chunk that does not open.
      if (position > 0) {
        ZV_TRY(open_legacy_chunk(store, head, note.capture.committed_segments, position - 1, bytes));
      }
      ZV_TRY_ASSIGN(const std::uint64_t inserted,
                    sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO legacy_recovery_objects VALUES (?1,?2)"),
                                 {digests[position], bytes}));
      // Zero rows means the object was already archived, by another head or earlier in this one,
      // and must not count against the limits again.
      if (inserted == 0) continue;
      stored_bytes += bytes.size();
      // Tested after the insert, so the limits themselves are still allowed. Going over returns an
      // error, which fails the transaction.
      if (stored_bytes > kMaxStoredBytes || ++stored_objects > kMaxStoredObjects)
        return engine_failure(EngineError::ObjectTooLarge, "archive objects full");
    }
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO legacy_recovery_archive(id,pending,payload) VALUES (?1,1,?2)"),
                        {id, sealed}));
    return gate.check();
  }));

  // The archive holds them now; a file left behind is only space.
  for (const std::string_view hash : digests) {
    // The entry is already committed, so a closed gate only ends the tidying and does not turn the
    // result into a failure.
    if (!gate.check()) break;
    std::error_code ignored;
    if (const auto path = sync::staging_path(store, hash)) std::filesystem::remove(*path, ignored);
  }
  return retain_answer(id, ArchiveStatus::Pending, false);
}

// Pages through pending entries by sequence number. `after` is exclusive, and a null `next` marks
// the last page.
JsonResult list(NotebookStore& store, std::optional<std::int64_t> after, const CaptureGate& gate) {
  if (after && *after < 0) return engine_failure(EngineError::InvalidConfig, "negative cursor");
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    // Reads rows beyond the page size to learn whether another page follows. The enclosing block
    // ends the statement before the entries are loaded.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT sequence,id FROM legacy_recovery_archive "
                                                  "WHERE pending=1 AND sequence>?1 ORDER BY sequence LIMIT 21")));
    ZV_TRY(sql::bind_parameters(statement, {after.value_or(0)}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::int64_t sequence, row.integer(0));
      ZV_TRY_ASSIGN(std::string id, row.text(1));
      rows.emplace_back(sequence, std::move(id));
    }
  }
  Value next(nullptr);
  if (rows.size() > kListPage) {
    // The cursor is the last row that stays, taken before the resize. If that row has sequence 40,
    // the next call selects from above 40. It comes from the rows, not the items, so skipped
    // entries cannot stall the paging, and a page may hold few items and still have a next one.
    next = Value(rows[kListPage - 1].first);
    rows.resize(kListPage);
  }
  Value items = Value::array();
  for (const auto& row : rows) {
    ZV_TRY(gate.check());
    // An entry that does not open, read or pass its checks stays out of the
    // page rather than hiding every entry after it; "get" still reports it.
    auto archive = load_archive(store, row.second);
    if (!archive) {
      // Errors that concern the notebook as a whole end the listing; the others cost only their
      // own entry.
      if (recordings::concerns_the_notebook(archive.error())) return core::fail(std::move(archive).error());
      continue;
    }
    // An entry that is no longer there when loaded is left out without an error.
    if (*archive) items.push(archive_summary(row.second, **archive));
  }
  Value out = Value::object();
  out.set("items", std::move(items));
  out.set("next", std::move(next));
  return out;
}

JsonResult get(NotebookStore& store, std::string_view id, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const Archive archive, load_existing(store, id));
  ZV_TRY_ASSIGN(const note_record::NotebookNote legacy, read_legacy_note(store, archive.head, /*allow_staged=*/false));
  std::optional<note_record::NotebookNote> local;
  if (auto loaded = recordings::get_note(store, archive.head.id)) {
    local = std::move(*loaded);
  } else if (loaded.error().variant != EngineError::NotFound) {
    // Only NotFound means that there is no local note, which leaves `local` empty and its preview
    // without fields. Other errors must not pass for a missing note.
    return core::fail(std::move(loaded).error());
  }
  ZV_TRY_ASSIGN(const sync::SyncState state, sync::load_state(store, archive.head.id));
  // Each side gets the full budget, so a long legacy note does not shorten the local preview. The
  // answer is marked truncated when either was cut.
  Preview fields = note_preview_fields(legacy, kPreviewBudgetBytes);
  Preview local_fields = local ? note_preview_fields(*local, kPreviewBudgetBytes) : Preview{};
  ZV_TRY(gate.check());
  Value out = archive_summary(id, archive);
  out.set("fields", Value(std::move(fields.entries)));
  out.set("local_deleted", Value(state.deleted));
  out.set("local_exists", Value(local.has_value()));
  out.set("local_fields", Value(std::move(local_fields.entries)));
  out.set("truncated", Value(fields.truncated || local_fields.truncated));
  return out;
}

JsonResult dismiss(NotebookStore& store, std::string_view id, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(Archive archive, load_existing(store, id));
  // A kept entry names its copy and cannot be dismissed. One already dismissed passes and gives
  // the same answer again.
  if (archive.status == ArchiveStatus::Kept) return engine_failure(EngineError::Conflict, "entry kept");
  archive.status = ArchiveStatus::Dismissed;
  ZV_TRY_ASSIGN(const auto sealed, seal_archive(store, id, archive));
  ZV_TRY(gate.check());
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The status lives in the sealed payload and pending in a plain column that the listing can
    // filter on. Both are written in one statement so that they agree. The archived objects stay.
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE legacy_recovery_archive SET pending=0,payload=?2 WHERE id=?1"),
                        {id, sealed}));
    return gate.check();
  }));
  Value out = Value::object();
  out.set("id", Value(std::string(id)));
  out.set("status", Value(status_text(ArchiveStatus::Dismissed)));
  return out;
}

}  // namespace

JsonResult run_command(NotebookStore& store, const LegacyRecoveryCommand& command) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  if (const auto* inspect = std::get_if<action::InspectHead>(&command)) return inspect_head(store, inspect->head, gate);
  if (const auto* kept = std::get_if<action::Retain>(&command)) return retain(store, kept->head, gate);
  if (const auto* page = std::get_if<action::List>(&command)) return list(store, page->after, gate);
  if (const auto* shown = std::get_if<action::Get>(&command)) return get(store, shown->id, gate);
  if (const auto* copy = std::get_if<action::KeepCopy>(&command)) return keep_copy(store, copy->id, gate);
  // std::get throws if the variant holds something else, so a new kind of command needs its own
  // branch above this line.
  return dismiss(store, std::get<action::Dismiss>(command).id, gate);
}

}  // namespace zelvan::legacy_recovery
