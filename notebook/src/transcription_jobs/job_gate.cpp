/*
 * Asks for capture priority before and after the journal query, so a change during the query
 * refuses the action whatever the query found.
 */
#include "transcription_jobs/job_gate.h"

#include "recordings/capture_journal.h"

namespace zelvan::transcription_jobs {

EngineResult<CaptureGate> pass_capture_gate(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const bool open, capture_journal::any_open(store));
  ZV_TRY(gate.check());
  if (open) return engine_failure(EngineError::Conflict, "a capture is open");
  return gate;
}

}  // namespace zelvan::transcription_jobs
