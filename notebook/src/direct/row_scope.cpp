#include <string>

#include "direct/direct_store.h"
#include "direct/formats.h"
#include "direct/rows.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "sql/run.h"

namespace zelvan::rows {
namespace {

struct ScopeRule {
  std::string_view kinds;  // space separated
  std::string_view scope;
  std::string_view query;  // empty: key0 is the scope id; "attachment": the attachment's document
};

constexpr ScopeRule kRules[] = {
    {"audio speaker_choices audio_preferences document_recordings", "notes", ""},
    {"audio_tracks", "notes", "SELECT note_id FROM audio_tracks WHERE id=?1"},
    {"speaker_revisions", "notes", "SELECT note_id FROM speaker_revisions WHERE id=?1"},
    {"recording_markers", "notes", "SELECT note_id FROM recording_markers WHERE id=?1"},
    {"audio_track_chunks", "notes", "SELECT note_id FROM audio_tracks WHERE id=?1"},
    {"generation_jobs", "notes", "SELECT recording_id FROM generation_jobs WHERE id=?1"},
    {"generation_attempts", "notes",
     "SELECT j.recording_id FROM generation_attempts a JOIN generation_jobs j ON j.id=a.job_id WHERE a.id=?1"},
    {"tasks", "documents", "SELECT document_id FROM tasks WHERE id=?1"},
    {"map_nodes", "documents", "SELECT document_id FROM map_nodes WHERE id=?1"},
    {"map_edges", "documents", "SELECT document_id FROM map_edges WHERE id=?1"},
    {"note_blocks", "documents", "SELECT document_id FROM note_blocks WHERE id=?1"},
    {"document_generation_jobs", "documents", "SELECT document_id FROM document_generation_jobs WHERE id=?1"},
    {"document_generations", "documents", "SELECT document_id FROM document_generations WHERE id=?1"},
    {"document_generation_attempts", "documents",
     "SELECT j.document_id FROM document_generation_attempts a JOIN document_generation_jobs j ON j.id=a.job_id "
     "WHERE a.id=?1"},
    {"document_translations", "documents", "SELECT document_id FROM document_translations WHERE id=?1"},
    {"document_output_choices", "documents", ""},
    {"attachments attachment_chunks", "documents", "attachment"},
    {"notebook_outputs", "notebook_folders", "SELECT notebook_id FROM notebook_outputs WHERE id=?1"},
    {"notebook_translations", "notebook_folders", "SELECT notebook_id FROM notebook_translations WHERE id=?1"},
    {"notebook_output_choices", "notebook_folders", ""},
};

const ScopeRule* rule_for(std::string_view table) {
  for (const ScopeRule& rule : kRules) {
    std::string_view rest = rule.kinds;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      if (rest.substr(0, space) == table) return &rule;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  return nullptr;
}

std::string scope_key(std::string_view id) {
  std::string key = "[\"";
  key.append(id).append("\"]");
  return key;
}

}  // namespace

EngineResult<std::optional<RowScope>> row_scope(NotebookStore& store, const SyncedKind& kind,
                                                const core::json::Array& key) {
  ZV_TRY(column_params(kind, key, true));
  if (!key[0].is_string()) return engine_failure(EngineError::InvalidConfig, "first key value");
  const std::string& first = key[0].as_string();
  const ScopeRule* rule = rule_for(kind.table.name);
  if (rule == nullptr) return std::optional<RowScope>();
  if (rule->query.empty()) return std::optional<RowScope>(RowScope{rule->scope, scope_key(first)});
  if (rule->query == "attachment") {
    const auto asset = core::domain::parse_uuid(first);
    if (!asset) return engine_failure(EngineError::InvalidIdentifier, "attachment id");
    auto attachment = documents::load_attachment(store, *asset);
    if (!attachment && attachment.error() == EngineError::NotFound) return std::optional<RowScope>();
    if (!attachment) return core::fail(std::move(attachment).error());
    return std::optional<RowScope>(RowScope{rule->scope, scope_key(core::domain::format_uuid(attachment->document_id))});
  }
  ZV_TRY_ASSIGN(const auto found, sql::optional(sql::query_row<std::optional<std::string>>(
                                      store.db, sql::Sql::assembled(rule->query), {first})));
  if (!found || !std::get<0>(*found)) return std::optional<RowScope>();
  return std::optional<RowScope>(RowScope{rule->scope, scope_key(*std::get<0>(*found))});
}

EngineResult<bool> scope_may_survive(NotebookStore& store, const SyncedKind& kind, const core::json::Array& key) {
  ZV_TRY_ASSIGN(const auto scope, row_scope(store, kind, key));
  if (!scope) return false;
  if (scope->kind == "notes") {
    const std::string note = scope->key.substr(2, scope->key.size() - 4);
    ZV_TRY_ASSIGN(const auto alive,
                  sql::query_row<bool>(store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM notes WHERE id=?1)"), {note}));
    if (std::get<0>(alive)) return true;
  }
  ZV_TRY_ASSIGN(const bool dirty, direct::is_dirty(store, scope->kind, scope->key));
  ZV_TRY_ASSIGN(const auto heads,
                (sql::query_row<std::int64_t, bool>(
                    store.db,
                    sql::Sql("SELECT count(DISTINCT l.content_hash),coalesce(max(l.content_hash=?3),0) FROM "
                             "direct_heads h JOIN direct_log l ON l.id=h.id WHERE h.kind=?1 AND h.key=?2"),
                    {scope->kind, scope->key, direct::deletion_hash()})));
  const bool deleted = std::get<1>(heads);
  return deleted && (dirty || std::get<0>(heads) >= 2);
}

}  // namespace zelvan::rows
