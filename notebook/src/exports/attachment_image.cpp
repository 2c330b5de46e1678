/*
 * Turns one stored image attachment into a packed image with its file name. Checks on the records
 * come first, then the chunks are gathered and their format is sniffed, and the image job runs
 * last, so an early refusal costs no reading of chunks.
 */
#include "exports/attachment_image.h"

#include "exports/export_guard.h"
#include "images/image_worker.h"

namespace zelvan::pdf_images {

EngineResult<CollectedImage> collect_attachment_image(NotebookStore& store, const core::domain::Uuid& document_id,
                                                      const core::domain::Uuid& asset_id, const CaptureGate& token) {
  ZV_TRY(token.check());
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, asset_id));
  if (attachment.document_id != document_id || !attachment.complete || attachment.import_cancelled) {
    return engine_failure(EngineError::NotFound);
  }
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, attachment.block_id));
  if (!documents::block_shows_attachment(block, attachment)) return engine_failure(EngineError::NotFound);
  const auto format = image_format_for_media_type(attachment.media_type);
  if (!format || attachment.byte_length == 0 || attachment.byte_length > kMaxPdfImageBytes) {
    return engine_failure(EngineError::ExportUnsupportedImage, "attachment is no image of a PDF");
  }
  // Both opening checks are handed on as a callback, so a cancel or a changed setting can also
  // stop the collecting.
  ZV_TRY_ASSIGN(auto bytes, documents::collect_attachment_bytes(store, attachment, [&]() -> EngineResult<void> {
    ZV_TRY(token.check());
    return exports::require_export_allowed(store);
  }));
  // A chunk that is not there is the store's failure here.
  if (!bytes) return engine_failure(EngineError::Database, "no such attachment chunk");
  // The declared type only sets the expected format and the bytes must agree with it: JPEG bytes
  // stored as image/png end here.
  if (sniff_image_format(*bytes) != format) {
    return engine_failure(EngineError::ExportUnsupportedImage, "attachment bytes of another format");
  }
  ZV_TRY_ASSIGN(PackedImage image, run_image_job(std::move(*bytes), token));
  return CollectedImage{attachment.file_name, std::move(image)};
}

}  // namespace zelvan::pdf_images
