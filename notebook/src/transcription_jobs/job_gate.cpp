#include "transcription_jobs/job_gate.h"

#include "sql/run.h"

namespace zelvan::transcription_jobs {

EngineResult<CaptureGate> pass_capture_gate(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const auto open,
                sql::query_row<bool>(store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM capture_journals)"), {}));
  ZV_TRY(gate.check());
  if (std::get<0>(open)) return engine_failure(EngineError::Conflict, "a capture is open");
  return gate;
}

}  // namespace zelvan::transcription_jobs
