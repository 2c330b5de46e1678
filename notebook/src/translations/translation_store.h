// The stored side of translations: the two translation tables (one per
// scope kind, rows removed with their document or notebook folder), the
// table of translation work (rows removed by trigger with their scope) and
// the table of language choices. Every payload is sealed JSON; a record
// that opens but disagrees with its row is treated as tampered with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "translations/translation_records.h"

namespace zelvan::translations {

// Runs `each` on every row of a query in the order the database yields
// them; the first failure ends the walk and is answered.
template <class Each>
EngineResult<void> walk_rows(sql::Connection& db, sql::Sql query, sql::Params params, Each&& each) {
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(db, query));
  ZV_TRY(sql::bind_parameters(statement, params));
  for (;;) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) return {};
    if (EngineResult<void> done = each(sql::Row(statement.handle())); !done) {
      sql::reset(statement);
      return done;
    }
  }
}

// Creates the four tables, their indexes and the work triggers when
// missing, then runs the one-time language-choice migration.
EngineResult<void> ensure_tables(NotebookStore& store);

// "document_translations:<scope id>:<id>" or "notebook_translations:...".
std::string translation_key(TranslationScope scope, const Uuid& scope_id, const Uuid& id);
std::string work_key(const Uuid& id);

// Writes one translation; an id already stored is left as it is.
// authentication_failed for an invalid record, object_too_large past
// max_object_bytes, storage_failure without its document or folder.
EngineResult<void> save_translation(NotebookStore& store, TranslationScope scope, const Translation& translation);

// Every translation of the scope (only those into `target_language` when
// given) in read order: the model's before the user's, then by creation
// time, then by id bytes. Any failing record fails the read.
EngineResult<std::vector<Translation>> scope_translations(NotebookStore& store, TranslationScope scope,
                                                          const Uuid& scope_id,
                                                          const std::optional<std::string>& target_language);

// The translation in force per source text: the last of its source in read order.
using TranslationMap = std::map<std::string, Translation>;
TranslationMap fold_in_force(std::vector<Translation> translations);
EngineResult<TranslationMap> translation_map(NotebookStore& store, TranslationScope scope, const Uuid& scope_id,
                                             const std::string& target_language);

// The scope's translations, in every language, whose source is one of the
// texts the translatable-text walk finds in `content`: what a shared
// document or notebook carries under "translations".
JsonResult shared_translations(NotebookStore& store, TranslationScope scope, const Uuid& scope_id,
                               const core::json::Value& content);

// Inserts the work or replaces the payload of its row.
EngineResult<void> save_work(NotebookStore& store, const Work& work);
// not_found without a row; authentication_failed for a record of another id.
EngineResult<Work> load_work(NotebookStore& store, const Uuid& id);
// Every row id of the work table, in no particular order.
EngineResult<std::vector<std::string>> list_work_ids(NotebookStore& store);

// Inserts the translations a checkpoint completed, each after a capture
// check, then saves the work. The caller's savepoint undoes a failure.
EngineResult<void> commit_work(NotebookStore& store, const Work& work, const std::vector<Translation>& translations,
                               const CaptureGate& gate);

}  // namespace zelvan::translations
