// The gate every deferrable transcription action passes first.
#pragma once

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "store/notebook_store.h"

namespace zelvan::transcription_jobs {

// Refused while recording holds priority (or takes or releases it during
// the check) and while any capture journal is open. The gate answered is
// the one long work checks again before each of its steps.
EngineResult<CaptureGate> pass_capture_gate(NotebookStore& store);

}  // namespace zelvan::transcription_jobs
