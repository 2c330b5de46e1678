// Finishing a job: folding the answers of its parts into its stored output
// (a generation of the recording's note, or a revision of the document's
// generated notes), never storing the same output twice.
#pragma once

#include "ffi/engine_error.h"
#include "generation_jobs/generation_command.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

// {"completed": answered parts, "total": parts, "partial": completed <
// total}. The output is built from the answered parts before the plan's
// source end, once: a document revision's id derives from the job and the
// answers it was made of, and a recording's generation names the job and
// its count of answers. Plans whose further stages, reconciliation, events
// ledgers or contracts are not part of this build answer
// unsupported_version and store nothing; so does a notebook job with every
// part answered and no output yet.
JsonResult finish_job(NotebookStore& store, const actions::Finish& finish);

}  // namespace zelvan::generation_jobs
