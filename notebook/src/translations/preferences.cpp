/*
 * Keeps two kinds of sealed record: a single preferences object in a named meta row, and language
 * choices that are only ever inserted here, one row each. Each record is sealed and opened under
 * the same key text, built from the row it belongs to. No row is marked as the current choice; it
 * is worked out from the stored choices on each read by greater_choice. The migration joins the
 * two kinds: it reads the preferences, saves a choice through save_language_choice and writes its
 * marker in one transaction.
 */
#include "translations/preferences.h"


#include "documents/documents.h"
#include "json/write.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sql/value.h"
#include "translations/translation_store.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Serves both as the row's name and as the key text for sealing. With another string, the stored
// row would no longer be found and reads would fall back to the defaults.
constexpr std::string_view kPreferencesKey = "translation-preferences";

// The id is part of the key text, so the reader can open a payload only with the id column of its
// own row.
std::string choice_key(std::string_view id) { return "translation-language:" + std::string(id); }

// Makes the pick independent of the order in which rows arrive. Revision 2 changed at time 5 beats
// revision 1 changed at time 900; time counts only between equal revisions, and the id only when
// both are equal.
bool greater_choice(const LanguageChoice& a, const LanguageChoice& b) {
  if (a.revision != b.revision) return a.revision > b.revision;
  if (a.changed_at_unix_ms != b.changed_at_unix_ms) return a.changed_at_unix_ms > b.changed_at_unix_ms;
  return a.id > b.id;
}

}  // namespace

EngineResult<void> check_choice(const LanguageChoice& choice) {
  auto normalized = normalize_language_tag(choice.language);
  // A tag that normalises to something else is refused, not rewritten, so callers normalise first,
  // as the migration does.
  if (!normalized || *normalized != choice.language) return engine_failure(EngineError::InvalidConfig, "choice language");
  if (choice.revision > sql::kLargestStored) return engine_failure(EngineError::InvalidConfig, "choice revision");
  return {};
}

JsonResult read_preferences(NotebookStore& store) {
  // A row whose payload is NULL is treated like a missing row and gives the defaults.
  ZV_TRY_ASSIGN(const auto row, (sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM meta WHERE name=?1 AND payload IS NOT NULL"),
                                    {kPreferencesKey}))));
  if (!row) {
    Value preferences = Value::object();
    preferences.set("automatic", true);
    preferences.set("target_language", nullptr);
    return preferences;
  }
  // A row that exists but does not open is an error, never the defaults; the migration relies on
  // telling the two apart.
  return vault::open_json(*store.vault, kPreferencesKey, std::get<0>(*row));
}

EngineResult<void> write_preferences(NotebookStore& store, Value preferences) {
  // Runs before the sort, because which repeated key is last depends on the order the members came
  // in.
  preferences = core::json::last_member_wins(preferences);
  core::json::sort_members(preferences);
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, kPreferencesKey, preferences));
  // Only the sealed bytes are needed from here on, so this function's own copy is wiped before the
  // statement can fail and return.
  core::json::wipe_strings(preferences);
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO meta(name,payload) VALUES(?1,?2) "
                               "ON CONFLICT(name) DO UPDATE SET payload=excluded.payload"),
                      {kPreferencesKey, sealed}));
  return {};
}

EngineResult<void> save_language_choice(NotebookStore& store, const LanguageChoice& choice) {
  ZV_TRY(check_choice(choice));
  const std::string id = format_uuid(choice.id);
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, choice_key(id), choice_to_value(choice)));
  // A plain insert without a conflict clause: a repeated id fails instead of replacing an earlier
  // choice.
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO translation_language_choices(id,payload) VALUES(?1,?2)"),
                      {id, sealed}));
  return {};
}

EngineResult<std::optional<LanguageChoice>> current_language_choice(NotebookStore& store) {
  // Stays empty when the table has no rows, which is a valid answer and not an error.
  std::optional<LanguageChoice> current;
  ZV_TRY(walk_rows(store.db, sql::Sql("SELECT id,payload FROM translation_language_choices"), {},
                   [&](const sql::Row& row) -> EngineResult<void> {
                     ZV_TRY_ASSIGN(const std::string id, row.text(0));
                     ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
                     ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                                   vault::open_payload(*store.vault, choice_key(id), payload));
                     auto choice = decode_language_choice(
                         std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
                     if (!choice) return engine_failure(EngineError::Json, "stored language choice");
                     ZV_TRY(check_choice(*choice));
                     // The id inside the record must match its row. They are compared as text, so
                     // the column has to hold the form format_uuid writes.
                     if (format_uuid(choice->id) != id) {
                       return engine_failure(EngineError::AuthenticationFailed, "choice of another row");
                     }
                     if (!current || greater_choice(*choice, *current)) current = std::move(*choice);
                     return {};
                   }));
  return current;
}

EngineResult<void> migrate_language_choice(NotebookStore& store) {
  // Takes the write lock before looking for the marker, so two connections cannot both find it
  // missing and each add a choice.
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const auto done, (sql::query_row<bool>(
                                       store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM meta WHERE name=?1)"),
                                       {"translation-language-migrated"})));
    if (std::get<0>(done)) return {};
    // A damaged preferences row or a stored language that is no tag must not
    // keep the notebook from opening: no choice comes from it and the row
    // stays as it is. A row that does not open is tried again at the next open.
    auto read = read_preferences(store);
    if (!read) {
      const EngineError::Variant error = read.error().variant;
      if (error == EngineError::Database || error == EngineError::Io) return core::fail(std::move(read).error());
      return {};
    }
    Value preferences = std::move(*read);
    // A missing key, a null or a non-string value gives no choice, yet the marker below is still
    // written.
    const Value* target = preferences.is_object() ? preferences.find("target_language") : nullptr;
    if (target != nullptr && target->is_string()) {
      if (auto language = normalize_language_tag(target->as_string())) {
        // Revision and time keep their defaults, so any choice with a higher revision outranks the
        // migrated one.
        LanguageChoice choice;
        ZV_TRY_ASSIGN(choice.id, documents::new_uuid());
        choice.language = std::move(*language);
        ZV_TRY(save_language_choice(store, choice));
      }
    }
    core::json::wipe_strings(preferences);
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO meta(name,payload) VALUES(?1,X'')"),
                        {"translation-language-migrated"}));
    return {};
  });
}

}  // namespace zelvan::translations
