// The handler of "transcription_job": jobs that turn a recording's audio
// into a transcript revision of its note, run by a paired desktop (the
// engine stores the desktop's raw output piece by piece) or on this device
// (the engine stores the recognised windows). "finish" turns a complete
// output into a new transcript revision with source "model".
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "transcription_jobs/records.h"
#include "transcription_jobs/transcription_command.h"

namespace zelvan::transcription_jobs {

// A job's summary, as "get" answers it; the errors of reading its note.
JsonResult job_to_json(NotebookStore& store, const Job& job);
// The summaries of the jobs that a desktop runs (those with a peer), in
// order; the first error ends it.
EngineResult<core::json::Array> peer_job_views(NotebookStore& store, std::span<const Job> jobs);

// Runs one decoded command and answers the data of the response.
JsonResult run_command(NotebookStore& store, const TranscriptionCommand& command);

}  // namespace zelvan::transcription_jobs
