/*
 * Copies one planned image out of the attachment store into a scratch file, a slice per call.
 * image_start matches the image against the job's plan and the attachment, then puts a transfer in
 * the notebook's single slot, store.image_transfer. Each image_step takes the transfer out of that
 * slot, copies and puts it back on success, so an early return destroys it and with it the file.
 * The ticket from image_start ties later calls to that transfer.
 */
#include "generation_inputs/image_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "audio_tracks/track_store.h"
#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "generation_inputs/image_inputs.h"
#include "generation_store/job_store.h"

namespace zelvan::generation_inputs {
namespace {

using core::domain::format_uuid;
using core::json::Value;

core::Unexpected<EngineError> mismatch(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// The capture gate, then the gate of all background work (no capture
// journal open).
EngineResult<CaptureGate> pass_gates(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(audio_tracks::require_capture_idle(store));
  return gate;
}

// The image source the part holds under that id.
EngineResult<ImageSource> planned_image(const generation_jobs::Job& job, std::uint64_t index, const Uuid& source_id) {
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array() || index >= chunks->as_array().size()) {
    return engine_failure(EngineError::InvalidEvidence, "no such part");
  }
  const Value& part = chunks->as_array()[index];
  const Value* images = part.is_object() ? part.find("images") : nullptr;
  if (images == nullptr || !images->is_array()) return engine_failure(EngineError::InvalidEvidence, "part without images");
  const std::string wanted = format_uuid(source_id);
  // Ids are compared as text in format_uuid's form; entries without a matching string id are
  // skipped, and the first match decides even if it doesn't read.
  for (const Value& entry : images->as_array()) {
    const Value* id = entry.is_object() ? entry.find("source_id") : nullptr;
    if (id == nullptr || !id->is_string() || id->as_string() != wanted) continue;
    auto image = read_image_source(entry);
    if (!image) return engine_failure(EngineError::Json, "image source does not read");
    return std::move(*image);
  }
  return engine_failure(EngineError::InvalidEvidence, "no such image in the part");
}

// The stored attachment still holds the image the plan describes.
EngineResult<documents::Attachment> check_attachment(NotebookStore& store, const ImageSource& image,
                                                     std::uint64_t byte_limit) {
  ZV_TRY_ASSIGN(documents::Attachment attachment, documents::load_attachment(store, image.asset_id));
  const bool agrees = attachment.complete && !attachment.import_cancelled &&
                      attachment.document_id == image.document_id && attachment.block_id == image.block_id &&
                      attachment.byte_length != 0 && attachment.byte_length == image.bytes &&
                      attachment.media_type == image.mime_type;
  if (!agrees) return mismatch("attachment differs from the planned image");
  // For a PDF page the whole file is handed out, so the picture limit is not applied to it.
  if (!image.page && attachment.byte_length > byte_limit) return mismatch("picture past its size limit");
  if (image.page && !is_pdf(attachment)) return mismatch("page of a file that is not a PDF");
  return attachment;
}

// The path is held back until done, so a caller never gets the name of a half-written file.
Value step_answer(const ImageTransfer& transfer) {
  Value out = Value::object();
  out.set("done", transfer.done);
  out.set("source_id", format_uuid(transfer.image.source_id));
  out.set("ticket", format_uuid(transfer.ticket));
  out.set("written_bytes", transfer.written);
  if (transfer.done) {
    out.set("mime_type", transfer.image.mime_type);
    out.set("path", transfer.path.string());
    if (transfer.image.page) out.set("page", *transfer.image.page);
  }
  return out;
}

EngineResult<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, hence the loop. An interrupted call is retried; a
    // result of 0 counts as failure, since repeating it could loop forever.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return engine_failure(EngineError::Io, "write image: " + std::generic_category().message(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// One slice of the transfer, and the final check after the last one.
EngineResult<void> copy_slice(NotebookStore& store, ImageTransfer& transfer) {
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, transfer.image.asset_id));
  if (!attachment.complete || attachment.byte_length != transfer.image.bytes || transfer.chunk >= attachment.chunks) {
    return mismatch("attachment changed during the transfer");
  }
  ZV_TRY_ASSIGN(const core::text::SecureBytes bytes,
                documents::read_attachment_chunk(store, attachment.id, transfer.chunk));
  // This also catches an empty chunk, and keeps the subtraction below from wrapping.
  if (transfer.offset >= bytes.size()) return mismatch("attachment chunk changed during the transfer");
  // A 600 KiB chunk goes out as 256, 256 and 88 KiB; a 100 KiB chunk goes out whole.
  const std::uint64_t slice = std::min<std::uint64_t>(kImageStepBytes, bytes.size() - transfer.offset);
  // Checked before writing, so written never exceeds image.bytes and this unsigned subtraction
  // can't wrap. With 800 of 1000 bytes written, a slice of 300 is refused.
  if (slice > transfer.image.bytes - transfer.written) return mismatch("image longer than recorded");
  const std::span<const std::uint8_t> piece(bytes.data() + transfer.offset, static_cast<std::size_t>(slice));
  ZV_TRY(write_all(transfer.file.fd(), piece.data(), piece.size()));
  transfer.digest.update(piece);
  transfer.written += slice;
  transfer.offset += slice;
  if (transfer.offset == bytes.size()) {
    ++transfer.chunk;
    transfer.offset = 0;
  }
  if (transfer.chunk < attachment.chunks) return {};
  // The digest covers the bytes as they were copied, so the file isn't read again. finish() runs
  // once: afterwards the transfer is either done or dropped.
  if (transfer.written != transfer.image.bytes ||
      core::text::to_hex(transfer.digest.finish()) != transfer.image.sha256) {
    return mismatch("image bytes differ from their digest");
  }
  transfer.file.close();
  transfer.done = true;
  return {};
}

}  // namespace

ImageTransfer::~ImageTransfer() {
  file.close();
  if (!path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

JsonResult image_start(NotebookStore& store, const Uuid& job_id, std::uint64_t index, const Uuid& source_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, pass_gates(store));
  if (store.image_transfer) return engine_failure(EngineError::Conflict, "an image transfer is active");
  ZV_TRY_ASSIGN(const generation_jobs::Job job, generation_jobs::load_job(store, job_id));
  if (generation_jobs::family_of(job) != generation_jobs::Family::Document) {
    return engine_failure(EngineError::InvalidEvidence, "not a document job");
  }
  ZV_TRY_ASSIGN(ImageSource image, planned_image(job, index, source_id));
  // planned_image has already shown that prepared is an object. The plan holds the digest twice,
  // in the part's image entry and under sources by id, and the two must agree.
  const Value* sources = job.prepared.find("sources");
  const Value* planned = sources != nullptr && sources->is_object() ? sources->find(format_uuid(source_id)) : nullptr;
  const Value* sha256 = planned != nullptr && planned->is_object() ? planned->find("sha256") : nullptr;
  if (image.document_id != job.document_id || sha256 == nullptr || !sha256->is_string() ||
      sha256->as_string() != image.sha256) {
    return mismatch("image differs from the plan's source");
  }
  ZV_TRY(check_attachment(store, image, picture_byte_limit(job.model_id.starts_with("gemma/"))));
  ZV_TRY(store::require_free_space(store));
  // Capture may have begun during the checks above; asking again here comes before a scratch file
  // exists.
  ZV_TRY(gate.check());

  auto transfer = std::make_shared<ImageTransfer>();
  ZV_TRY_ASSIGN(transfer->ticket, documents::new_uuid());
  ZV_TRY_ASSIGN(store::ScratchFile scratch, store::new_scratch_path(store.root, "", "vision"));
  // Path and handle move in right after the scratch file is created, with no early return in
  // between, so from here the transfer's destructor deletes it.
  transfer->path = std::move(scratch.path);
  transfer->file = std::move(scratch.handle);
  transfer->image = std::move(image);
  store.image_transfer = transfer;
  Value out = Value::object();
  out.set("done", false);
  out.set("ticket", format_uuid(transfer->ticket));
  return out;
}

JsonResult image_step(NotebookStore& store, const Uuid& ticket) {
  if (!store.image_transfer || store.image_transfer->ticket != ticket) {
    return engine_failure(EngineError::NotFound, "no such image transfer");
  }
  // Out of its slot: a failure below drops it, deleting its file.
  const std::shared_ptr<ImageTransfer> transfer = std::move(store.image_transfer);
  store.image_transfer.reset();
  // The gates apply to a finished transfer as well: a step during capture drops it and its file.
  ZV_TRY_ASSIGN(const CaptureGate gate, pass_gates(store));
  // A finished transfer skips the copy, so repeating the last step gives the same answer;
  // copy_slice would refuse it, as its chunk index is already past the last one.
  if (!transfer->done) {
    ZV_TRY(copy_slice(store, *transfer));
    ZV_TRY(gate.check());
  }
  store.image_transfer = transfer;
  return step_answer(*transfer);
}

JsonResult image_release(NotebookStore& store, const Uuid& ticket) {
  // A foreign ticket changes nothing but gets the same answer, so release can be repeated without
  // harm.
  if (store.image_transfer && store.image_transfer->ticket == ticket) store.image_transfer.reset();
  Value out = Value::object();
  out.set("released", true);
  return out;
}

}  // namespace zelvan::generation_inputs
