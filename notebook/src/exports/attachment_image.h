// An image attachment of a document, prepared for a PDF page: checked to
// belong to the document, reassembled from its chunks and packed on the
// image worker.
#pragma once

#include <string>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "images/image_decode.h"

namespace zelvan::pdf_images {

inline constexpr std::uint64_t kMaxPdfImageBytes = 8ull << 20;

struct CollectedImage {
  std::string file_name;  // the caption
  PackedImage image;
};

// not_found for an attachment of another document, unfinished, cancelled or
// not shown by a live block of the document; export_unsupported_image for a
// media type without a format, a size of 0 or above 8 MiB, or bytes of
// another format; authentication_failed when the chunks do not add up.
EngineResult<CollectedImage> collect_attachment_image(NotebookStore& store, const core::domain::Uuid& document_id,
                                                      const core::domain::Uuid& asset_id, const CaptureGate& token);

}  // namespace zelvan::pdf_images
