// What every export and delivery checks first.
#pragma once

#include "ffi/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

// local_only while the settings keep notes on this device (the member
// "keep_on_device" of "direct" is true).
EngineResult<void> require_export_allowed(NotebookStore& store);

}  // namespace zelvan::exports
