// The image worker: one picture at a time in the whole process, decoded on
// a thread of its own ("pdf-image") while the caller polls every 5 ms,
// gives up after 30 s, and stops as soon as recording takes priority.
#pragma once

#include <cstdint>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "images/image_decode.h"
#include "text/secure.h"

namespace zelvan::pdf_images {

inline constexpr std::int64_t kWorkerDeadlineMs = 30'000;
inline constexpr std::int64_t kWorkerPollMs = 5;

// Packs the picture's planes for a PDF page on the worker.
EngineResult<PackedImage> run_image_job(core::text::SecureBytes bytes, const CaptureGate& token);
// Makes the attachment's thumbnail (PNG bytes) on the worker.
// export_unsupported_image when the picture cannot be shown, or when the
// worker stays busy, or the job runs, past the deadline; capture_priority
// when the token goes stale meanwhile.
EngineResult<std::vector<std::uint8_t>> run_attachment_image_job(core::text::SecureBytes bytes,
                                                                 const CaptureGate& token);

namespace testing {
// Holds the worker busy while it lives, as a job that never ends would.
class ScopedBusyWorker {
 public:
  ScopedBusyWorker();
  ~ScopedBusyWorker();
  ScopedBusyWorker(const ScopedBusyWorker&) = delete;
  ScopedBusyWorker& operator=(const ScopedBusyWorker&) = delete;
};
// Whether a job holds the worker now.
bool worker_busy();
}  // namespace testing

}  // namespace zelvan::pdf_images
