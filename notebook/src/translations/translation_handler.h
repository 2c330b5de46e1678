// The handler of op "translation": preferences and language choices, the
// translatable scopes, the view and correction of saved translations, the
// answer contract, and the five job actions (jobs.h).
#pragma once

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "translations/translation_command.h"

namespace zelvan::translations {

JsonResult run_command(NotebookStore& store, const TranslationCommand& command);

}  // namespace zelvan::translations
