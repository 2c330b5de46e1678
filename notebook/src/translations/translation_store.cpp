/*
 * Stores translations and translation work in SQL tables whose payloads are sealed JSON, and reads
 * them back with checks. Each payload is sealed with a key text built from its kind and ids, and
 * reading must rebuild exactly that text to open it. Language, source and creation time exist only
 * inside the payload, so filtering and ordering happen in memory after opening. ensure_tables has
 * to run before the other functions. Translations are only ever inserted, and the sorted read
 * order decides which one counts, while a work row is overwritten as the job moves on.
 */
#include "translations/translation_store.h"

#include <algorithm>

#include "json/write.h"
#include "sql/run.h"
#include "text/secure.h"
#include "translations/preferences.h"
#include "translations/sources.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Translation rows go with their parent through foreign keys, which SQLite enforces only on
// connections that have them switched on. A work's scope_id may name a document or a folder, so no
// single foreign key fits and two triggers do the removal. IF NOT EXISTS makes the batch
// repeatable but leaves an existing table's columns unchanged.
constexpr sql::Sql kTranslationTables(
    "CREATE TABLE IF NOT EXISTS document_translations(id TEXT PRIMARY KEY, document_id TEXT NOT NULL "
    "REFERENCES documents(id) ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS document_translation_parent ON document_translations(document_id);"
    "CREATE TABLE IF NOT EXISTS notebook_translations(id TEXT PRIMARY KEY, notebook_id TEXT NOT NULL "
    "REFERENCES notebook_folders(id) ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notebook_translation_parent ON notebook_translations(notebook_id);"
    "CREATE TABLE IF NOT EXISTS translation_work(id TEXT PRIMARY KEY, scope_id TEXT NOT NULL, payload BLOB NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS translation_document_deleted AFTER DELETE ON documents "
    "BEGIN DELETE FROM translation_work WHERE scope_id=OLD.id; END;"
    "CREATE TRIGGER IF NOT EXISTS translation_notebook_deleted AFTER DELETE ON notebook_folders "
    "BEGIN DELETE FROM translation_work WHERE scope_id=OLD.id; END;");
constexpr sql::Sql kChoiceTable(
    "CREATE TABLE IF NOT EXISTS translation_language_choices(id TEXT PRIMARY KEY, payload BLOB NOT NULL)");

// The statements of one scope kind's table.
struct ScopeTable {
  // Also the first part of the key text for sealing, so renaming it would stop existing payloads
  // from matching their key.
  std::string_view name;
  sql::Sql insert;
  sql::Sql select;
};
// Table and column names cannot be bound as SQL parameters, so each scope has its own statements.
// Both tables are static, which keeps the returned reference valid.
const ScopeTable& table_of(TranslationScope scope) {
  static const ScopeTable kDocument{
      "document_translations",
      sql::Sql("INSERT INTO document_translations(id,document_id,payload) VALUES(?1,?2,?3) ON CONFLICT(id) DO NOTHING"),
      sql::Sql("SELECT id,payload FROM document_translations WHERE document_id=?1")};
  static const ScopeTable kNotebook{
      "notebook_translations",
      sql::Sql("INSERT INTO notebook_translations(id,notebook_id,payload) VALUES(?1,?2,?3) ON CONFLICT(id) DO NOTHING"),
      sql::Sql("SELECT id,payload FROM notebook_translations WHERE notebook_id=?1")};
  return scope == TranslationScope::Document ? kDocument : kNotebook;
}

// Takes the ids as text so that a reader can pass the id exactly as the row holds it. Table, scope
// and id are all in the key, so a payload copied to another row is looked up under a different
// key.
std::string row_key(TranslationScope scope, std::string_view scope_id, std::string_view id) {
  std::string key(table_of(scope).name);
  key.append(":").append(scope_id).append(":").append(id);
  return key;
}

// Puts model translations first, whatever their age: an edit made at time 100 still sorts after a
// model translation made at 900. The id settles equal times, so the order does not depend on how
// the database returns rows.
bool read_before(const Translation& a, const Translation& b) {
  if (a.user_edited != b.user_edited) return !a.user_edited;
  if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
  return a.id < b.id;
}

}  // namespace

std::string translation_key(TranslationScope scope, const Uuid& scope_id, const Uuid& id) {
  return row_key(scope, format_uuid(scope_id), format_uuid(id));
}
std::string work_key(const Uuid& id) { return "translation-work:" + format_uuid(id); }

// The migration comes last, when the tables exist; a failure in either batch returns before it.
EngineResult<void> ensure_tables(NotebookStore& store) {
  ZV_TRY(sql::execute_batch(store.db, kTranslationTables));
  ZV_TRY(sql::execute_batch(store.db, kChoiceTable));
  return migrate_language_choice(store);
}

EngineResult<void> save_translation(NotebookStore& store, TranslationScope scope, const Translation& translation) {
  // Reading a scope fails on any invalid record, so refusing one here keeps a single bad row from
  // blocking all the others.
  if (!validate_language_pair(translation)) return engine_failure(EngineError::AuthenticationFailed, "invalid translation");
  auto text = core::json::write(translation_to_value(translation));
  if (!text) return engine_failure(EngineError::Json, "translation not writable");
  // The JSON moves into a SecureString and the ordinary string is wiped straight after the copy,
  // before any of the early returns below.
  core::text::SecureString plain(text->begin(), text->end());
  core::text::wipe(*text);
  // The limit applies to the plain JSON, before sealing; a size equal to it passes.
  if (plain.size() > store.config.max_object_bytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                vault::seal_record(*store.vault, translation_key(scope, translation.scope_id, translation.id), plain));
  // An id that already exists leaves the old row and still reports success, so a changed
  // translation needs a new id to be stored.
  ZV_TRY(sql::execute(store.db, table_of(scope).insert,
                      {format_uuid(translation.id), format_uuid(translation.scope_id), sealed}));
  return {};
}

EngineResult<std::vector<Translation>> scope_translations(NotebookStore& store, TranslationScope scope,
                                                          const Uuid& scope_id,
                                                          const std::optional<std::string>& target_language) {
  const std::string scope_text = format_uuid(scope_id);
  std::vector<Translation> out;
  ZV_TRY(walk_rows(store.db, table_of(scope).select, {scope_text}, [&](const sql::Row& row) -> EngineResult<void> {
    ZV_TRY_ASSIGN(const std::string id, row.text(0));
    ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
    ZV_TRY_ASSIGN(Value opened, vault::open_json(*store.vault, row_key(scope, scope_text, id), payload));
    auto record = read_translation(opened);
    core::json::wipe_strings(opened);
    if (!record) return engine_failure(EngineError::Json, "stored translation");
    // The row's id and scope are plain columns, so they are compared with the ids inside the
    // sealed payload. The id is compared as text, which also refuses a row whose id is spelled
    // differently from format_uuid's form.
    if (!validate_language_pair(*record) || format_uuid(record->id) != id || record->scope_id != scope_id) {
      return engine_failure(EngineError::AuthenticationFailed, "translation disagrees with its row");
    }
    // The language is known only after opening, so a broken record in another language fails a
    // filtered read too.
    if (!target_language || record->target_language == *target_language) out.push_back(std::move(*record));
    return {};
  }));
  std::sort(out.begin(), out.end(), read_before);
  return out;
}

// Relies on the input being in read order, since a later entry replaces an earlier one with the
// same source. With model translations at 100 and 200 and an edit at 150, the edit wins. The key
// holds no language, so the input should cover one target language only.
TranslationMap fold_in_force(std::vector<Translation> translations) {
  TranslationMap map;
  for (Translation& translation : translations) {
    // The key needs its own copy because the translation, source included, is moved into the map.
    std::string source = translation.source;
    map.insert_or_assign(std::move(source), std::move(translation));
  }
  return map;
}

EngineResult<TranslationMap> translation_map(NotebookStore& store, TranslationScope scope, const Uuid& scope_id,
                                             const std::string& target_language) {
  ZV_TRY_ASSIGN(std::vector<Translation> translations,
                scope_translations(store, scope, scope_id, target_language));
  return fold_in_force(std::move(translations));
}

JsonResult shared_translations(NotebookStore& store, TranslationScope scope, const Uuid& scope_id,
                               const Value& content) {
  UnitSet texts;
  collect_texts(content, texts);
  ZV_TRY_ASSIGN(const std::vector<Translation> translations, scope_translations(store, scope, scope_id, std::nullopt));
  Value out = Value::array();
  for (const Translation& translation : translations) {
    // Every stored version of a matching source goes out, not just the one in force, and read
    // order is kept.
    if (texts.contains(translation.source)) out.push(translation_to_value(translation));
  }
  return out;
}

EngineResult<void> save_work(NotebookStore& store, const Work& work) {
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, work_key(work.id), work_to_value(work)));
  // A conflict replaces the payload alone; the row keeps the scope_id of its first insert, which
  // the delete triggers match on.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO translation_work(id,scope_id,payload) VALUES(?1,?2,?3) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {format_uuid(work.id), format_uuid(work.scope_id), sealed}));
  return {};
}

EngineResult<Work> load_work(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const auto row, (sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM translation_work WHERE id=?1"),
                                    {format_uuid(id)}))));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(Value opened, vault::open_json(*store.vault, work_key(id), std::get<0>(*row)));
  auto work = read_work(opened);
  core::json::wipe_strings(opened);
  if (!work) return engine_failure(EngineError::Json, "stored work");
  // Checks the id inside the payload against the one asked for, so a work is never returned under
  // another id.
  if (work->id != id) return engine_failure(EngineError::AuthenticationFailed, "work of another id");
  return std::move(*work);
}

EngineResult<std::vector<std::string>> list_work_ids(NotebookStore& store) {
  // SQLite lets a TEXT PRIMARY KEY hold NULL unless the column says NOT NULL, which this one does
  // not, so the filter leaves such rows out.
  ZV_TRY_ASSIGN(std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM translation_work WHERE id IS NOT NULL")));
  return ids;
}

// The work is saved last, so its row records progress only after the translations are in. No
// savepoint is opened here: a failure partway leaves the earlier inserts for the caller to undo.
// Repeating the call is harmless for translations already stored, as their ids are skipped.
EngineResult<void> commit_work(NotebookStore& store, const Work& work, const std::vector<Translation>& translations,
                               const CaptureGate& gate) {
  for (const Translation& translation : translations) {
    ZV_TRY(gate.check());
    ZV_TRY(save_translation(store, work.scope, translation));
  }
  return save_work(store, work);
}

}  // namespace zelvan::translations
