// The handler of "desktop_job": on a desktop, the processing jobs the
// user's other devices hand over (each request of a peer, then the attempts
// the user interface runs); on a requesting device, the preparation of
// attachment jobs. No model runs here and no byte crosses the network.
#pragma once

#include <string>
#include <utility>

#include "base/engine_error.h"
#include "desktop_jobs/desktop_job_command.h"
#include "desktop_jobs/job_store.h"
#include "store/notebook_store.h"

namespace zelvan::desktop_jobs {

// At most this many jobs are stored on a desktop at a time.
inline constexpr std::uint64_t kMaxStoredJobs = 128;
// Uploaded data travels in parts of this size, at offsets that are multiples of it.
inline constexpr std::uint64_t kPartBytes = 32768;
inline constexpr std::size_t kMaxPartBase64 = 43692;
// A reply carries at most this much of a job's output.
inline constexpr std::uint64_t kReplyWindowBytes = 4096;
// An extraction attempt reads at most this many pages and this much text.
inline constexpr std::uint32_t kMaxExtractedPages = 200;
inline constexpr std::uint64_t kMaxExtractedTextBytes = 1048576;

// Runs one decoded command under the engine lock and answers the data of
// the response.
JsonResult run_command(NotebookStore& store, const DesktopJobCommand& command);

// The reply to a peer for a job: Upload while data is missing, else a
// Snapshot of at most 4096 bytes of the current attempt's output from
// `start` (only when `named` is the current attempt; from 0 otherwise).
JsonResult build_reply(NotebookStore& store, const StoredJob& job, std::uint64_t start,
                       const std::optional<Uuid>& named);

// The reason a paused attempt keeps: one of the known words, else
// "generation_failed".
std::string pause_reason(std::string_view reason);

// One page result of an extraction attempt appended to its output: the
// page's "text" cleaned (form feeds and NULs dropped, white space trimmed),
// the result written as one compact JSON line in byte order, and whether the
// output is then complete (the last page, page 200, or more than 1 MiB of
// text). Malformed results are InvalidEvidence; an output line that is not
// JSON is Json.
EngineResult<std::pair<std::string, bool>> append_page(const std::string& raw, core::json::Value result,
                                                       std::uint32_t page);

// Lets go of the prepared input file, whatever attempt holds it (the
// notebook closes, or the scratch area is emptied).
void drop_prepared_input();

}  // namespace zelvan::desktop_jobs
