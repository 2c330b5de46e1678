// Beginning a generation job: the option rules, the target's source
// material shaped into the job's plan, its fingerprints, and then either
// the stored job that asks the same (resumed) or a new one (stored with
// the answers an earlier job of the document can lend it).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "generation_jobs/generation_command.h"
#include "generation_store/job_store.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

struct BeginTarget {
  Family family = Family::Recording;
  std::string recording_id;        // a recording job's target
  std::optional<Uuid> document_id;  // a document job's target
  std::optional<Uuid> notebook_id;  // a notebook job's target
  bool vision = false;             // the document's pictures and pages go as images
  bool pdf_vision = false;
  bool compact_text_parts = false;
  std::map<Uuid, PdfVisionManifest> pdf_manifests;
};

// The job view of the resumed or new job. The option rules, the model
// reference and the limits answer invalid_config before the target is
// looked up; capture_priority stores nothing. A notebook job is planned
// from the notebook overview's input of the documents filed in it.
JsonResult begin_job(NotebookStore& store, const BeginTarget& target, const actions::BeginOptions& options,
                     const actions::TextSwitches& switches);

}  // namespace zelvan::generation_jobs
