// Hands one image of a document job at a time to the model runner, which
// cannot read the sealed attachment store: "image_start" checks the image
// against the job's plan and the attachment and opens a new scratch file
// ("scratch/<uuid>.vision", owner-only); each "image_step" copies one
// slice of at most 256 KiB, never across a stored chunk, and the last one
// checks the size and the digest; "image_release" ends it. Any failed step,
// a release and closing the notebook delete the file.
//
// The open notebook holds at most one transfer, in memory only.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "generation_inputs/image_source.h"
#include "store/notebook_store.h"
#include "store/scratch.h"
#include "text/digest.h"

namespace zelvan::generation_inputs {

inline constexpr std::uint64_t kImageStepBytes = 262'144;

struct ImageTransfer {
  Uuid ticket{};
  ImageSource image;
  std::filesystem::path path;
  store::FileHandle file;  // closed once the image is written and checked
  core::text::Sha256Stream digest;
  std::uint64_t chunk = 0;   // the stored chunk being read
  std::uint64_t offset = 0;  // inside it
  std::uint64_t written = 0;
  bool done = false;

  ImageTransfer() = default;
  ImageTransfer(const ImageTransfer&) = delete;
  ImageTransfer& operator=(const ImageTransfer&) = delete;
  // Closes the file and deletes it (a failure to delete is ignored).
  ~ImageTransfer();
};

// {"ticket", "done": false}. conflict while another transfer is active or
// a capture journal exists; invalid_evidence when the job is not a
// document job or the part does not hold the image; authentication_failed
// when the image, the plan's source and the attachment disagree.
JsonResult image_start(NotebookStore& store, const Uuid& job_id, std::uint64_t index, const Uuid& source_id);
// {"ticket", "done", "written_bytes", "source_id"}, and once done "path",
// "mime_type" and, for a PDF page, "page". not_found for a ticket that is
// not the active transfer's.
JsonResult image_step(NotebookStore& store, const Uuid& ticket);
// {"released": true}, whether or not the ticket matched.
JsonResult image_release(NotebookStore& store, const Uuid& ticket);

}  // namespace zelvan::generation_inputs
