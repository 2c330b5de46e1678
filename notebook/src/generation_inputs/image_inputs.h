// The images of a document's vision inputs: each usable picture, and each
// page of a PDF when asked, becomes a chunk of its own holding one
// `ImageSource`, entered in the sources under its content id. The bytes
// stay in the attachment; they are read here only to digest them and to
// read a picture's header.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "generation/job_records/job_records.h"
#include "generation_inputs/skeleton.h"
#include "store/notebook_store.h"

namespace zelvan::generation_inputs {

inline constexpr std::uint64_t kMaxPictureBytes = 8'388'608;
// For models that take large pictures (model ids starting "gemma/").
inline constexpr std::uint64_t kMaxLargePictureBytes = 2'147'483'647;
inline constexpr std::uint64_t kMaxPictureChunks = 1024;

// The byte limit of a whole picture for a job's model.
std::uint64_t picture_byte_limit(bool large_images);

// Every live image block of `blocks` (the document's blocks in order): its
// image chunk and source, or an omission ("attachment_incomplete",
// "image_too_large", "image_format_unsupported",
// "image_dimensions_or_format_invalid"). An attachment of another document
// or block, or chunks that do not add up, fail the whole call with
// authentication_failed.
EngineResult<void> add_image_inputs(NotebookStore& store, const documents::Uuid& document_id,
                                    std::span<const documents::Uuid> blocks, Skeleton& skeleton, bool large_images,
                                    const CaptureGate& gate);

// One image chunk per page of every PDF file block, its digest and page
// count taken from the caller's manifest, else from a complete extraction
// of exactly its pages (invalid_evidence otherwise, and for 0 pages).
EngineResult<void> add_pdf_page_inputs(NotebookStore& store, const documents::Uuid& document_id,
                                       std::span<const documents::Uuid> blocks, Skeleton& skeleton,
                                       const std::map<documents::Uuid, generation_jobs::PdfVisionManifest>& manifests,
                                       const CaptureGate& gate);

}  // namespace zelvan::generation_inputs
