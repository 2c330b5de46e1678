/*
 * Builds the keys under which shared media payloads are sealed, and reads, writes and clears the
 * rows that hold them. Listing entries are bound to share, version and id, while stored contents
 * are bound to share and id alone, which lets a content outlive the snapshot version it arrived
 * with. The upkeep functions call ensure_tables themselves; the entry and content functions do
 * not, so the tables must exist before those are called. Reconciling depends on the order of its
 * deletions, as the old listing decides which contents stay.
 */
#include "sharing/media_store.h"

#include <algorithm>
#include <limits>

#include "domain/ids.h"
#include "json/parse.h"
#include "sharing/media_sources.h"
#include "sql/run.h"
#include "text/digest.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::shared_media {
namespace {

// Puts ':' between the parts; a null version leaves its part out. Share s1, version 7 and id e9
// give "shared-media-entry:s1:7:e9", or "shared-media:s1:e9" without a version. After a change to
// this format, payloads sealed under the old keys no longer open.
std::string joined(std::string_view prefix, std::string_view share_id, const std::uint64_t* version,
                   std::string_view id) {
  std::string key(prefix);
  key += share_id;
  key += ':';
  if (version != nullptr) {
    key += std::to_string(*version);
    key += ':';
  }
  key += id;
  return key;
}

// Separates faults of the payload itself, which reconcile_received_media answers by dropping the
// content, from other errors, which stop the reconciling.
bool damaged(const EngineError& error) {
  return error.variant == EngineError::AuthenticationFailed || error.variant == EngineError::Json ||
         error.variant == EngineError::UnsupportedVersion || error.variant == EngineError::ObjectTooLarge;
}

}  // namespace

// IF NOT EXISTS makes repeating the batch harmless. The primary key of shared_media_pending leaves
// out the version, so an entry has at most one partial content. document_id and ordinal stand in
// columns beside the sealed payload and can be compared or sorted without opening it.
EngineResult<void> ensure_tables(NotebookStore& store) {
  ZV_TRY(sql::execute_batch(
      store.db,
      sql::Sql("CREATE TABLE IF NOT EXISTS shared_media(share_id TEXT NOT NULL,id TEXT NOT NULL,"
               "payload BLOB NOT NULL,PRIMARY KEY(share_id,id));\n"
               "CREATE TABLE IF NOT EXISTS shared_media_pending(share_id TEXT NOT NULL,id TEXT NOT NULL,"
               "version INTEGER NOT NULL,payload BLOB NOT NULL,PRIMARY KEY(share_id,id));\n"
               "CREATE TABLE IF NOT EXISTS shared_media_entries(share_id TEXT NOT NULL,version INTEGER NOT NULL,"
               "id TEXT NOT NULL,document_id TEXT NOT NULL,ordinal INTEGER NOT NULL,payload BLOB NOT NULL,"
               "PRIMARY KEY(share_id,version,id));\n"
               "CREATE TABLE IF NOT EXISTS shared_media_counts(share_id TEXT NOT NULL,version INTEGER NOT NULL,"
               "source_id TEXT NOT NULL,count INTEGER NOT NULL,PRIMARY KEY(share_id,version,source_id));\n"
               "CREATE INDEX IF NOT EXISTS shared_media_entries_page ON "
               "shared_media_entries(share_id,version,ordinal);")));
  return {};
}

std::string entry_key(std::string_view share_id, std::uint64_t version, std::string_view id) {
  return joined("shared-media-entry:", share_id, &version, id);
}
std::string pending_key(std::string_view share_id, std::uint64_t version, std::string_view id) {
  return joined("shared-media-pending:", share_id, &version, id);
}
// A content stored under version 3 still opens when version 4 is the copy, provided
// reconcile_received_media kept its row.
std::string stored_key(std::string_view share_id, std::string_view id) {
  return joined("shared-media:", share_id, nullptr, id);
}

// 9223372036854775807 passes and one more is refused. A bare cast would turn the larger value
// negative and file the row under a wrong version.
EngineResult<std::int64_t> stored_version(std::uint64_t version) {
  if (version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return engine_failure(EngineError::Database, "a version the tables cannot hold");
  }
  return static_cast<std::int64_t>(version);
}

EngineResult<SharedMediaChunk> load_entry(NotebookStore& store, std::string_view share_id, std::uint64_t version,
                                          std::string_view id) {
  ZV_TRY_ASSIGN(const std::int64_t row_version, stored_version(version));
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db,
                                    sql::Sql("SELECT payload FROM shared_media_entries WHERE share_id=?1 AND "
                                             "version=?2 AND id=?3"),
                                    {share_id, row_version, id})));
  if (!row) return engine_failure(EngineError::AuthenticationFailed, "no such listed media entry");
  auto value = vault::open_json(*store.vault, entry_key(share_id, version, id), std::get<0>(*row));
  if (!value) {
    // Json passes through unchanged, while other reasons for not opening are reported as
    // AuthenticationFailed.
    if (value.error().variant == EngineError::Json) return core::fail(std::move(value).error());
    return engine_failure(EngineError::AuthenticationFailed, "a listed media entry that does not open");
  }
  auto chunk = sharing::read_media_chunk(*value);
  // Wiped before the result is tested, so the opened text is cleared on the failing path too.
  core::json::wipe_strings(*value);
  if (!chunk) return engine_failure(EngineError::Json, "a listed media entry that does not read");
  return std::move(*chunk);
}

// On a conflict the earlier row keeps its ordinal and payload, and the caller gets success either
// way. A caller that must know whether the entry was new has to look first, as register_entries
// does.
EngineResult<void> insert_entry(NotebookStore& store, std::string_view share_id, std::uint64_t version,
                                std::int64_t ordinal, const SharedMediaChunk& chunk) {
  ZV_TRY_ASSIGN(const std::int64_t row_version, stored_version(version));
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_json(*store.vault, entry_key(share_id, version, chunk.id),
                                                    sharing::media_chunk_value(chunk)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO shared_media_entries VALUES(?1,?2,?3,?4,?5,?6) "
                               "ON CONFLICT(share_id,version,id) DO NOTHING"),
                      {share_id, row_version, std::string_view(chunk.id),
                       core::domain::format_uuid(chunk.document_id), ordinal, sealed}));
  return {};
}

EngineResult<std::optional<core::text::SecureBytes>> load_stored_media(NotebookStore& store,
                                                                       std::string_view share_id,
                                                                       const SharedMediaChunk& entry) {
  using Content = std::optional<core::text::SecureBytes>;
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM shared_media WHERE share_id=?1 AND id=?2"),
                    {share_id, std::string_view(entry.id)})));
  if (!row) return Content();
  auto content = vault::open_payload(*store.vault, stored_key(share_id, entry.id), std::get<0>(*row));
  if (!content) return engine_failure(EngineError::AuthenticationFailed, "a stored media content that does not open");
  // The key carries no version, so opening alone does not tie the bytes to this version's entry;
  // length and digest do. A wrong length is refused without hashing.
  if (content->size() != entry.bytes || core::text::sha256_hex(*content) != entry.sha256) {
    return engine_failure(EngineError::AuthenticationFailed, "a stored media content that is not its entry's");
  }
  return Content(std::move(*content));
}

EngineResult<void> retain_published_entries(NotebookStore& store, std::string_view share_id,
                                            std::uint64_t version) {
  ZV_TRY(ensure_tables(store));
  ZV_TRY_ASSIGN(const std::int64_t kept, stored_version(version));
  // The <> also removes listings above the given version, not just older ones.
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_entries WHERE share_id=?1 AND version<>?2"),
                      {share_id, kept}));
  return {};
}

EngineResult<void> remove_share_media(NotebookStore& store, std::string_view share_id) {
  ZV_TRY(ensure_tables(store));
  static constexpr sql::Sql kDeletes[] = {"DELETE FROM shared_media WHERE share_id=?1",
                                           "DELETE FROM shared_media_entries WHERE share_id=?1",
                                           "DELETE FROM shared_media_pending WHERE share_id=?1",
                                           "DELETE FROM shared_media_counts WHERE share_id=?1"};
  // The first failing statement ends the loop and later tables keep their rows. Running it again
  // completes the work, since deleting absent rows succeeds.
  for (const sql::Sql& statement : kDeletes) ZV_TRY(sql::execute(store.db, statement, {share_id}));
  return {};
}

// Drops contents whose old entry no longer holds, then contents that neither listing names, then
// listings and counts of versions other than the new one. The old version is read from
// shared_copies, so this must run while the previous copy is still there.
EngineResult<void> reconcile_received_media(NotebookStore& store, const sharing::Snapshot& snapshot) {
  ZV_TRY(ensure_tables(store));
  const std::string& share_id = snapshot.scope.share_id;
  ZV_TRY_ASSIGN(const std::int64_t new_version, stored_version(snapshot.version));
  const std::vector<std::string_view> documents = document_ids(snapshot.documents);
  ZV_TRY_ASSIGN(const auto copy, sql::optional(sql::query_row<std::int64_t>(
                                     store.db, sql::Sql("SELECT version FROM shared_copies WHERE id=?1"),
                                     {std::string_view(share_id)})));
  const std::int64_t old_version = copy ? std::get<0>(*copy) : 0;
  ZV_TRY_ASSIGN(const std::vector<Value> sources, snapshot_media_sources(snapshot));

  ZV_TRY_ASSIGN(const auto listed, (sql::query_rows<std::string, std::string, sql::Bytes>(
                                       store.db,
                                       sql::Sql("SELECT id,document_id,payload FROM shared_media_entries "
                                                "WHERE share_id=?1 AND version=?2"),
                                       {std::string_view(share_id), old_version})));
  for (const auto& [id, document_id, sealed] : listed) {
    // The document id comes from its column, so an entry whose document left the snapshot is
    // dropped without opening its payload.
    bool keep = std::find(documents.begin(), documents.end(), document_id) != documents.end();
    if (keep) {
      auto value = vault::open_json(*store.vault, entry_key(share_id, static_cast<std::uint64_t>(old_version), id),
                                    sealed);
      // A listing that no longer opens or reads cannot vouch for its
      // content: the content goes and is fetched again if still shared.
      if (!value && !damaged(value.error())) return core::fail(std::move(value).error());
      if (value) {
        const auto chunk = sharing::read_media_chunk(*value);
        core::json::wipe_strings(*value);
        // The entry must also read and have a source in the new snapshot. This catches a source
        // that was taken out of a document which is itself still shared.
        keep = chunk && source_of(sources, *chunk) != nullptr;
      } else {
        keep = false;
      }
    }
    if (!keep) {
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media WHERE share_id=?1 AND id=?2"),
                          {std::string_view(share_id), std::string_view(id)}));
    }
  }
  // receive refuses to continue a partial content of another version, so such rows have no further
  // use.
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_pending WHERE share_id=?1 AND version<>?2"),
                      {std::string_view(share_id), new_version}));
  // Must run before the old listings are deleted. Say version 3 lists a and b and version 4 lists
  // nothing yet: a and b survive here through the old listing and an unlisted c goes. With the old
  // rows already gone, a and b would be deleted as well.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("DELETE FROM shared_media WHERE share_id=?1 AND id NOT IN (SELECT id FROM "
                               "shared_media_entries WHERE share_id=?1 AND version IN (?2,?3))"),
                      {std::string_view(share_id), new_version, old_version}));
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_entries WHERE share_id=?1 AND version<>?2"),
                      {std::string_view(share_id), new_version}));
  // Counts of the new version stay, in step with the entries kept above, so a registration already
  // begun can go on.
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_counts WHERE share_id=?1 AND version<>?2"),
                      {std::string_view(share_id), new_version}));
  return {};
}

}  // namespace zelvan::shared_media
