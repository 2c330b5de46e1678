// What a document job hands the model: the document's text blocks, the
// transcripts of its recordings, the text of its files (the file itself for
// text files, else the text extracted from it) and, for vision models, its
// pictures and PDF pages as images, cut into a request skeleton
// {"document_id", "system_prompt", "local_system_prompt", "chunks",
// "sources", "omissions"}. Every id a chunk cites has a source descriptor
// telling where it came from; every block that gave nothing is listed with
// the reason. Gathering reads only; it gives way to recording at every
// block, segment, page and chunk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "generation/job_records/job_records.h"
#include "store/notebook_store.h"

namespace zelvan::generation_inputs {

using core::domain::Uuid;

// A text file is read whole only up to this size.
inline constexpr std::uint64_t kMaxTextFileBytes = 1'048'576;

// The text form: every block read as text. `chunk_bytes` none takes the
// notebook's "note_chunk_bytes"; 0 or past the object limit is
// invalid_config. A document without any usable text is invalid_evidence.
JsonResult build_inputs(NotebookStore& store, const Uuid& document_id, std::optional<std::uint64_t> chunk_bytes);

struct VisionOptions {
  bool pdf_vision = false;    // PDF files go page by page as images
  bool large_images = false;  // the model takes pictures up to 2 GiB - 1
  std::map<Uuid, generation_jobs::PdfVisionManifest> pdf_manifests;  // by attachment id
};

// The vision form: pictures as images, PDFs as page images when asked,
// every other block as in the text form.
JsonResult build_vision_inputs(NotebookStore& store, const Uuid& document_id, std::optional<std::uint64_t> chunk_bytes,
                               const VisionOptions& options);

}  // namespace zelvan::generation_inputs
