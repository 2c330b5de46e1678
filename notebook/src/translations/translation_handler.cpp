/*
 * Runs one translation command against a notebook store: the type of the action held in the
 * command picks the function, and each path returns a JSON value or an engine failure. Preferences
 * are read, changed and written back inside one transaction. View and correction both compare
 * translation_map, the translations in force keyed by source text, with the units gather_units
 * finds in the scope now, so a translation whose source text has gone is neither shown nor
 * corrected.
 */
#include "translations/translation_handler.h"

#include <set>

#include "documents/documents.h"
#include "note_record/note_record.h"
#include "platform/clock.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "translations/contract.h"
#include "translations/jobs.h"
#include "translations/preferences.h"
#include "translations/sources.h"
#include "translations/translation_store.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

JsonResult run_preferences(NotebookStore& store, const action::Preferences& command) {
  Value answer;
  // Begin::Immediate takes SQLite's write lock before the first read, so no other connection can
  // write between reading the current revision and saving the next one.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(Value preferences, read_preferences(store));
    if (!preferences.is_object()) return engine_failure(EngineError::Json, "preferences are not an object");
    // Repeated members are collapsed before the find and set calls below, so both work on the
    // value that counts.
    preferences = core::json::last_member_wins(preferences);
    ZV_TRY_ASSIGN(std::optional<LanguageChoice> current, current_language_choice(store));
    bool changed = false;
    if (command.target_language) {
      ZV_TRY_ASSIGN(const std::string tag, normalize_language_tag(*command.target_language));
      // Tags are compared after normalizing, so "FR" followed by "fr" adds one choice, and "DE"
      // after that adds another with revision 2. A current choice at revision 0 is replaced even
      // when the language is the same.
      if (!current || current->language != tag || current->revision == 0) {
        LanguageChoice choice;
        ZV_TRY_ASSIGN(choice.id, documents::new_uuid());
        choice.language = tag;
        choice.revision = current ? current->revision + 1 : 1;
        // A clock set before 1970 gives a negative time, which the cast to unsigned would turn
        // into a huge one; it is stored as 0 instead.
        choice.changed_at_unix_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(core::platform::now_unix_ms(), 0));
        ZV_TRY(save_language_choice(store, choice));
        current = std::move(choice);
      }
      preferences.set("target_language", tag);
      changed = true;
    } else if (const Value* stored = preferences.find("target_language");
               (stored == nullptr || stored->is_null()) && command.device_language) {
      // The device language counts only when the command names no target and none is stored.
      // Unlike a bad target_language, a bad device tag does not fail the command. For a tag
      // without a hyphen, find gives npos and substr keeps the whole tag; "und-Latn" is judged by
      // its "und" and becomes "en".
      auto device = normalize_language_tag(*command.device_language);
      const bool usable = device && device->substr(0, device->find('-')) != "und";
      preferences.set("target_language", usable ? *device : std::string("en"));
      changed = true;
    }
    if (command.automatic) {
      preferences.set("automatic", *command.automatic);
      changed = true;
    }
    // A command that only asks, or whose device language is not needed, leaves the store
    // unwritten.
    if (changed) ZV_TRY(write_preferences(store, preferences));
    answer = std::move(preferences);
    // A saved choice outranks the target kept in the preferences, but only in the answer: the
    // write has already happened.
    if (current) answer.set("target_language", current->language);
    return {};
  }));
  return answer;
}

JsonResult run_scopes(NotebookStore& store) {
  Value out = Value::array();
  // The highest rowid comes first, so the order follows insertion and not any time stored in the
  // document.
  ZV_TRY_ASSIGN(const std::vector<std::string> documents,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM documents ORDER BY rowid DESC")));
  for (const std::string& id : documents) {
    const auto parsed = core::domain::parse_uuid(id);
    // One unreadable id fails the whole list instead of being skipped.
    if (!parsed) return engine_failure(EngineError::InvalidIdentifier, "document row id");
    ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, *parsed));
    if (document.organization.archived || document.organization.trashed) continue;
    Value entry = Value::object();
    entry.set("scope", "document");
    entry.set("scope_id", id);
    out.push(std::move(entry));
  }
  ZV_TRY_ASSIGN(const std::vector<std::string> folders,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM notebook_folders ORDER BY rowid DESC")));
  for (const std::string& id : folders) {
    Value entry = Value::object();
    entry.set("scope", "notebook");
    entry.set("scope_id", id);
    out.push(std::move(entry));
  }
  return out;
}

// The languages of the current transcripts of a document's notes.
EngineResult<void> add_transcript_languages(NotebookStore& store, const Uuid& document_id,
                                            std::set<std::string>& languages) {
  ZV_TRY_ASSIGN(const Value view, documents::load_document_recordings(store, document_id));
  const Value* recordings = view.find("recordings");
  // A document without recordings adds no language and is not an error, while a note that cannot
  // be read below fails the whole view.
  if (recordings == nullptr || !recordings->is_object()) return {};
  for (const core::json::Member& member : recordings->as_object()) {
    auto note = note_record::read_note(member.value);
    if (!note) return engine_failure(EngineError::Json, "note of the document");
    const note_record::TranscriptBundle* current = current_transcript(*note);
    if (current != nullptr && current->detected_language) languages.insert(*current->detected_language);
  }
  return {};
}

// Counts every unit of the scope as total and those with a translation in force as completed.
// Entries follow the order of the unit set, not the order in which translations were saved.
JsonResult run_view(NotebookStore& store, const action::View& command) {
  ZV_TRY_ASSIGN(const std::string tag, normalize_language_tag(command.target_language));
  ZV_TRY_ASSIGN(const UnitSet units, gather_units(store, command.scope, command.scope_id));
  ZV_TRY_ASSIGN(const TranslationMap in_force, translation_map(store, command.scope, command.scope_id, tag));
  std::set<std::string> languages;
  // A notebook scope skips this step, so its source languages come from its translations alone.
  if (command.scope == TranslationScope::Document) ZV_TRY(add_transcript_languages(store, command.scope_id, languages));
  Value entries = Value::array();
  for (const std::string& unit : units) {
    const auto found = in_force.find(unit);
    if (found == in_force.end()) continue;
    if (found->second.source_language) languages.insert(*found->second.source_language);
    entries.push(translation_to_value(found->second));
  }
  Value source_languages = Value::array();
  for (const std::string& language : languages) source_languages.push(language);
  Value out = Value::object();
  // The size has to be taken before entries is moved out on the next line.
  out.set("completed", entries.as_array().size());
  out.set("entries", std::move(entries));
  out.set("source_languages", std::move(source_languages));
  out.set("target_language", tag);
  out.set("total", units.size());
  return out;
}

// Saves an edited text as a new translation, provided that the one the user saw is still in force
// and its source is still in the scope.
JsonResult run_correct(NotebookStore& store, const action::Correct& command) {
  // The command gives only the scope and the translation id, so the owning document or notebook is
  // looked up first, in the table that belongs to the scope.
  const std::string id = format_uuid(command.id);
  std::optional<std::tuple<std::string>> parent_row;
  if (command.scope == TranslationScope::Document) {
    ZV_TRY_ASSIGN(parent_row, sql::optional(sql::query_row<std::string>(
                                  store.db, sql::Sql("SELECT document_id FROM document_translations WHERE id=?1"),
                                  {id})));
  } else {
    ZV_TRY_ASSIGN(parent_row, sql::optional(sql::query_row<std::string>(
                                  store.db, sql::Sql("SELECT notebook_id FROM notebook_translations WHERE id=?1"),
                                  {id})));
  }
  if (!parent_row) return engine_failure(EngineError::NotFound);
  const auto parent = core::domain::parse_uuid(std::get<0>(*parent_row));
  if (!parent) return engine_failure(EngineError::InvalidIdentifier, "translation parent");
  // No language is passed because the command names none; the translation found here supplies it
  // for the lookup of what is in force.
  ZV_TRY_ASSIGN(const std::vector<Translation> all, scope_translations(store, command.scope, *parent, std::nullopt));
  const auto found = std::find_if(all.begin(), all.end(), [&](const Translation& t) { return t.id == command.id; });
  if (found == all.end()) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const TranslationMap in_force,
                translation_map(store, command.scope, *parent, found->target_language));
  const auto current = in_force.find(found->source);
  // The text must equal what the user saw, to the byte, and this id must still be the one in force
  // for its source. After a correction the old id fails the second test, so the next edit must
  // name the new id.
  if (found->text != command.before || current == in_force.end() || current->second.id != found->id) {
    return engine_failure(EngineError::Conflict, "translation changed meanwhile");
  }
  ZV_TRY_ASSIGN(const UnitSet units, gather_units(store, command.scope, *parent));
  if (!units.contains(found->source)) return engine_failure(EngineError::Conflict, "source no longer in the scope");
  // The copy keeps source, languages and model id. Only the id, text, edit mark and time change.
  Translation corrected = *found;
  ZV_TRY_ASSIGN(corrected.id, documents::new_uuid());
  corrected.text = command.text;
  corrected.user_edited = true;
  corrected.created_at_unix_ms = command.now_ms;
  ZV_TRY(save_translation(store, command.scope, corrected));
  return translation_to_value(corrected);
}

}  // namespace

JsonResult run_command(NotebookStore& store, const TranslationCommand& command) {
  return std::visit(
      [&](const auto& action) -> JsonResult {
        using A = std::decay_t<decltype(action)>;
        // The final else reads action.legacy, so a new action type without that member fails to
        // compile until it gets a branch here.
        if constexpr (std::is_same_v<A, action::Preferences>) return run_preferences(store, action);
        else if constexpr (std::is_same_v<A, action::Scopes>) return run_scopes(store);
        else if constexpr (std::is_same_v<A, action::View>) return run_view(store, action);
        else if constexpr (std::is_same_v<A, action::Prepare>) return prepare(store, action);
        else if constexpr (std::is_same_v<A, action::Checkpoint>) return checkpoint(store, action);
        else if constexpr (std::is_same_v<A, action::Correct>) return run_correct(store, action);
        else if constexpr (std::is_same_v<A, action::Pause>) return pause(store, action);
        else if constexpr (std::is_same_v<A, action::Retry>) return retry(store, action);
        else if constexpr (std::is_same_v<A, action::Repair>) return repair(store, action);
        else return action.legacy ? legacy_schema() : texts_schema();
      },
      command.action);
}

}  // namespace zelvan::translations
