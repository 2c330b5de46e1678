// The user's translation preferences: a sealed JSON object in the meta row
// "translation-preferences" (keys in byte order, unknown keys kept), and the
// append-only language choices, one sealed record per row, from which the
// current choice is picked by revision, then time, then id bytes.
#pragma once

#include <optional>

#include "base/engine_error.h"
#include "json/value.h"
#include "store/notebook_store.h"
#include "translations/translation_records.h"

namespace zelvan::translations {

// The stored object, or {"automatic": true, "target_language": null} when
// none is stored (nothing is written by reading).
JsonResult read_preferences(NotebookStore& store);
// Seals the object (keys sorted) into its meta row, inserting or replacing.
EngineResult<void> write_preferences(NotebookStore& store, core::json::Value preferences);

// A stored choice's own rules: invalid_config for a language not in
// normalised form or a revision above 2^63 - 1.
EngineResult<void> check_choice(const LanguageChoice& choice);
// Inserts one choice: invalid_config for a language not in normalised form
// or a revision above 2^63 - 1; storage_failure for an id already stored.
EngineResult<void> save_language_choice(NotebookStore& store, const LanguageChoice& choice);
// Reads and checks every stored choice and answers the current one; the
// first failing row fails the read.
EngineResult<std::optional<LanguageChoice>> current_language_choice(NotebookStore& store);

// Once per store, in one transaction: a preferred target language becomes
// the first language choice (revision 0, time 0), then the marker row
// "translation-language-migrated" is written.
EngineResult<void> migrate_language_choice(NotebookStore& store);

}  // namespace zelvan::translations
