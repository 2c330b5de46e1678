// The key probe that lets two devices tell whether they hold the same
// notebook key: the notebook's sealed "check" row, passed as base64, opens
// only under the key that sealed it.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::sync {

// {"probe": standard padded base64 of the stored bytes of the "check" row}.
// A database failure, a missing row included, is the database failure.
JsonResult probe(NotebookStore& store);

// JSON null when `probe_text` is standard padded base64 of a payload that
// opens under this notebook's key for "check" and holds the fixed check
// text. Text that is not such base64, or another plaintext, gives
// authentication_failed; the vault's other failures pass through unchanged.
JsonResult verify(NotebookStore& store, std::string_view probe_text);

}  // namespace zelvan::sync
