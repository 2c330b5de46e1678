#include "direct/revision_log.h"

#include <algorithm>
#include <limits>

#include "capture_gate/capture_gate.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "trust/peer_roster.h"
#include "vault/vault.h"

namespace zelvan::direct {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
constexpr std::string_view kNotebookKinds[] = {"documents", "notes"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kLargest - b ? kLargest : a + b; }
std::uint64_t saturating_double(std::uint64_t a) { return saturating_add(a, a); }

EngineResult<void> require_trusted(NotebookStore& store, const peers::PeerScope& peer) {
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  return {};
}

}  // namespace

std::uint64_t max_revision_bytes(std::uint64_t max_object_bytes) {
  return saturating_add(saturating_double(max_object_bytes), 65536);
}

std::string part_binding(std::string_view id, std::uint64_t part) {
  return "direct-part:" + std::string(id) + ":" + std::to_string(part);
}

EngineResult<RevisionInfo> append_revision(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> stored) {
  ZV_TRY_ASSIGN(const std::string hash, content_hash(revision.row));
  return append_revision(store, revision, stored, hash);
}

EngineResult<RevisionInfo> append_revision(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> stored, std::string_view row_hash) {
  return append_revision_as(store, revision, stored, row_hash, sha256_hex(stored));
}

EngineResult<RevisionInfo> append_revision_as(NotebookStore& store, const RecordRevision& revision,
                                              std::span<const std::uint8_t> stored, std::string_view row_hash,
                                              std::string_view id) {
  const std::uint64_t length = stored.size();
  if (length > max_revision_bytes(store.config.max_object_bytes)) {
    return engine_failure(EngineError::ObjectTooLarge, "revision");
  }
  if (revision.parents.size() > kMaxParents) return engine_failure(EngineError::ObjectTooLarge, "parents");
  const auto free = core::platform::free_bytes(store.root);
  if (!free) return engine_failure(EngineError::Io, "free space under the notebook root is unreadable");
  if (*free < saturating_add(saturating_double(length), store.config.minimum_free_storage_bytes)) {
    return engine_failure(EngineError::StoragePressure);
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));

  ZV_TRY_ASSIGN(const auto existing, find_log_entry(store, id));
  if (existing) return *existing;

  ZV_TRY_ASSIGN(const std::string key, write_free(core::json::Value(revision.key)));
  for (const std::string& parent : revision.parents) {
    if (!is_revision_id(parent)) return engine_failure(EngineError::InvalidConfig, "parent id");
    ZV_TRY_ASSIGN(const auto held, sql::optional(sql::query_row<std::string, std::string>(
                                       store.db, sql::Sql("SELECT kind,key FROM direct_log WHERE id=?1"), {parent})));
    if (!held || std::get<0>(*held) != revision.kind || std::get<1>(*held) != key) {
      return engine_failure(EngineError::InvalidEvidence, "parent not held");
    }
  }
  const bool kept_kind = std::find(std::begin(kNotebookKinds), std::end(kNotebookKinds), revision.kind) !=
                         std::end(kNotebookKinds);
  if (revision.format == kRevisionFormat && revision.row && kept_kind) {
    for (const std::string& parent : revision.parents) {
      ZV_TRY_ASSIGN(const auto deleted,
                    sql::query_row<bool>(store.db, sql::Sql("SELECT content_hash=?2 FROM direct_log WHERE id=?1"),
                                         {parent, deletion_hash()}));
      if (std::get<0>(deleted)) {
        ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO direct_kept_roots VALUES(?1,?2)"),
                            {revision.kind, key}));
        break;
      }
    }
  }
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO direct_log(id,kind,key,bytes,content_hash) VALUES(?1,?2,?3,?4,?5)"),
                      {id, revision.kind, key, length, row_hash}));
  ZV_TRY_ASSIGN(const auto sequence, sql::query_row<std::int64_t>(store.db, sql::Sql("SELECT last_insert_rowid()"), {}));

  for (std::uint64_t part = 0, offset = 0; offset < length; ++part, offset += kPartBytes) {
    ZV_TRY(gate.check());
    const std::span<const std::uint8_t> piece = stored.subspan(offset, std::min(kPartBytes, length - offset));
    ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_payload(*store.vault, part_binding(id, part), piece));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO direct_parts VALUES(?1,?2,?3)"), {id, part, sealed}));
  }
  for (const std::string& parent : revision.parents) {
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_heads WHERE kind=?1 AND key=?2 AND id=?3"),
                        {revision.kind, key, parent}));
  }
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO direct_heads VALUES(?1,?2,?3)"), {revision.kind, key, id}));
  return RevisionInfo{std::string(id), static_cast<std::uint64_t>(std::get<0>(sequence)), length};
}

EngineResult<void> select_revision(NotebookStore& store, std::string_view kind, std::string_view key,
                                   std::string_view id) {
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO direct_selected VALUES(?1,?2,?3) ON CONFLICT(kind,key) DO UPDATE SET "
                               "id=excluded.id"),
                      {kind, key, id}));
  return {};
}

EngineResult<std::optional<RevisionInfo>> find_log_entry(NotebookStore& store, std::string_view id) {
  if (!is_revision_id(id)) return engine_failure(EngineError::InvalidConfig, "revision id");
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::uint64_t, std::uint64_t>(
                                    store.db, sql::Sql("SELECT sequence,bytes FROM direct_log WHERE id=?1"), {id})));
  if (!row) return std::optional<RevisionInfo>();
  return std::optional<RevisionInfo>(RevisionInfo{std::string(id), std::get<0>(*row), std::get<1>(*row)});
}

EngineResult<std::vector<RevisionInfo>> list_log_after(NotebookStore& store, const peers::PeerScope& peer,
                                                       std::uint64_t after) {
  ZV_TRY(require_trusted(store, peer));
  std::vector<RevisionInfo> out;
  // Sequences are signed 64-bit rowids: nothing lies beyond 2^63 - 1, and
  // binding such a value would wrap it and list the whole log.
  if (after >= kSignedLimit) return out;
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT sequence,id,bytes FROM direct_log WHERE sequence>?1 "
                                                "ORDER BY sequence LIMIT 32")));
  ZV_TRY(sql::bind_parameters(statement, {after}));
  while (true) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::uint64_t sequence, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(std::string id, row.text(1));
    ZV_TRY_ASSIGN(const std::uint64_t bytes, row.get<std::uint64_t>(2));
    out.push_back(RevisionInfo{std::move(id), sequence, bytes});
  }
  return out;
}

EngineResult<core::text::SecureBytes> load_part(NotebookStore& store, const peers::PeerScope& peer,
                                                std::string_view id, std::uint64_t part) {
  ZV_TRY(require_trusted(store, peer));
  return load_part_for_trusted(store, id, part);
}

EngineResult<core::text::SecureBytes> load_part_for_trusted(NotebookStore& store, std::string_view id,
                                                            std::uint64_t part) {
  if (!is_revision_id(id)) return engine_failure(EngineError::InvalidConfig, "revision id");
  ZV_TRY(CaptureGate::begin(true));
  if (part >= kSignedLimit) return engine_failure(EngineError::NotFound, "part");
  ZV_TRY_ASSIGN(const auto sealed,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM direct_parts WHERE id=?1 AND part=?2"), {id, part})));
  if (!sealed) return engine_failure(EngineError::NotFound, "part");
  return vault::open_payload(*store.vault, part_binding(id, part), std::get<0>(*sealed));
}

}  // namespace zelvan::direct
