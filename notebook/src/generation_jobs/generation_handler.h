// The "generation_job" family: beginning jobs, opening attempts and saving
// their output, finishing and re-planning, reading jobs and paging through
// what they left, the events ledger and reconciliation steps a runner asks
// for, and handing a document job's images to the model runner.
#pragma once

#include "base/engine_error.h"
#include "generation_jobs/generation_command.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

JsonResult run_command(NotebookStore& store, const GenerationCommand& command);

}  // namespace zelvan::generation_jobs
