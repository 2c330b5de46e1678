// The end of a notebook job: its answers turned into a new overview version
// of origin "model". The question checks mark the questions a later
// decision answered, the final level's answers give the summary and the
// outline (traced back to the notes), the notes' own decisions, actions and
// questions replace the model's, and the version records the notebook's
// task states and what changed since the model version before it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "json/value.h"
#include "notebook_overview/overview_reduce.h"
#include "store/notebook_store.h"

namespace zelvan::notebook_overview {

// Stores the version made by the job from its plan (`input`) and its answers
// (every chunk's, in chunk order), with id
// derive_content_id(["notebook-output-v1", job id]). Nothing is stored on a
// failure: capture_priority when a recording takes priority; not_found /
// conflict for a missing / deleted notebook; invalid_request for a plan or
// answer that is not what it must be; invalid_model_output for a final
// answer without a summary; the errors of the stores read and written.
EngineResult<void> save_reduce_result(NotebookStore& store, const core::domain::Uuid& notebook_id,
                                      const core::domain::Uuid& job_id, std::string_view model_id,
                                      const core::json::Value& input, std::span<const ChunkAnswer> answers,
                                      std::int64_t now_ms);

// What a notebook job does once every chunk of its plan has an answer:
// appends the next reduce level to `plan` and answers true (the job stores
// the plan and runs the new chunks), or stores the version from the final
// answers and answers false. On a failure the plan is unchanged and nothing
// is stored.
EngineResult<bool> finish_overview_job(NotebookStore& store, const core::domain::Uuid& notebook_id,
                                       const core::domain::Uuid& job_id, std::string_view model_id,
                                       core::json::Value& plan, std::span<const ChunkAnswer> answers,
                                       std::int64_t now_ms);

// The status word of every task of a document filed in the notebook,
// archived ones included, by task id text.
EngineResult<std::map<std::string, std::string>> collect_task_states(NotebookStore& store,
                                                                     const core::domain::Uuid& notebook_id,
                                                                     const CaptureGate& gate);

}  // namespace zelvan::notebook_overview
