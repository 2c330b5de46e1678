// The actions a model runner drives a part with: opening an attempt at a
// part, saving the output as it streams in, and asking whether a run of
// pending parts could go as one request, and the events gathered so far.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/engine_error.h"
#include "generation/job_records/job_records.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

// Opens a new attempt at part `index` and answers {"id"}: invalid_config
// for an index past the parts, conflict when the part is already answered.
// The attempt comes after every attempt of the job and names the model
// that is to run it.
JsonResult open_attempt_at(NotebookStore& store, const Uuid& job_id, std::uint64_t index);

// Saves the output of an attempt so far ({"saved": true}). Every text must
// begin with the one stored before (conflict otherwise); a complete attempt
// accepts its own text again and nothing else, unless its stored text no
// longer passes the answer checks, which reopens it. A completing text
// that does not pass them (a blank one included) is stored with its
// "validation_error", the part stays pending and the answer is
// invalid_model_output. Texts above half the largest object are
// object_too_large. A progress save of an attempt that knows its owner
// touches the attempt row alone.
JsonResult save_checkpoint(NotebookStore& store, const Uuid& attempt_id, std::string_view raw, bool complete);

// {"mergeable": false}, or {"mergeable": true, "chunk": the folded request}
// for a run of parts none of which is answered. Stores nothing.
JsonResult preview_merge(NotebookStore& store, const Uuid& job_id, std::uint64_t start, std::uint64_t end);

// {"state_text", "parts_folded"}: the events ledger the answered parts
// before `index` gathered. invalid_config for a job without the events
// ledger or an index past its parts. Stores nothing.
JsonResult events_ledger_state(NotebookStore& store, const Uuid& job_id, std::uint64_t index);

}  // namespace zelvan::generation_jobs
