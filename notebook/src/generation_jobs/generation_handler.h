// The "generation_job" family: reading jobs and paging through what they
// left, and handing a document job's images to the model runner. Actions
// that start or drive a job are not part of this build yet and answer
// unsupported_version without touching anything.
#pragma once

#include "ffi/engine_error.h"
#include "generation_jobs/generation_command.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

JsonResult run_command(NotebookStore& store, const GenerationCommand& command);

}  // namespace zelvan::generation_jobs
