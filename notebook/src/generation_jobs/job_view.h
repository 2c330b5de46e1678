// What the model runner works from: a stored job with its plan annotated
// part by part, and the attempts made so far. Computed on a copy; the
// stored job is never changed here.
#pragma once

#include <span>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "generation/job_records/job_records.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

// {"id", "recording_id", "document_id", "model_id", "execution_model_id",
// "created_at", "context_tokens", "chunk_bytes", "prepared", "attempts"}:
// every part of "prepared" carries "complete" (some complete attempt
// answers it), and "prepared" carries "pending_text_mergeable" (two
// neighbouring unanswered parts could go as one request). invalid_config
// when the plan has no "chunks" list; listing failures pass through.
JsonResult job_view(NotebookStore& store, const Job& job);

// Stores a new job with its first attempts (see insert_job) and answers its view.
JsonResult save_job(NotebookStore& store, const Job& job, std::span<const Attempt> attempts, const CaptureGate& gate);

}  // namespace zelvan::generation_jobs
