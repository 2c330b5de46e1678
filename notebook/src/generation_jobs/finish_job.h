// Finishing a job: folding the answers of its parts into its stored output
// (a generation of the recording's note, or a revision of the document's
// generated notes, or a version of the notebook's overview), never storing
// the same output twice.
#pragma once

#include "base/engine_error.h"
#include "generation_jobs/generation_command.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

// {"continue": job view} when a further stage was appended to the plan
// (the task-requirement questions, then the title-and-summary stages), else
// {"completed": answered parts, "total": parts, "partial": completed <
// total}. The output is built once from the answers it uses: a document
// revision's id derives from the job, those answers and the digest of a
// settled reconciliation plan; a recording's generation names the job and
// its count of answers (and the plan's digest). A notebook job with every
// part answered either gets one more reduce level ({"continue": ...}) or
// stores its overview version, once.
JsonResult finish_job(NotebookStore& store, const actions::Finish& finish);

}  // namespace zelvan::generation_jobs
