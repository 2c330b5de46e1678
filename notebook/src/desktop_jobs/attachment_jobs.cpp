/*
 * Both actions share `prepare`, which returns a capture gate together with the attachment record,
 * and both then walk the stored chunks in sequence order. `attachment_input` hashes all of them
 * and derives a job id from the digest, while `attachment_part` copies just the bytes that overlap
 * one window of the file. The gate taken at the start is checked again before each chunk is read,
 * so a capture that begins midway ends the work with an error instead of a partial answer.
 */
#include "desktop_jobs/attachment_jobs.h"

#include <algorithm>

#include "audio_tracks/track_store.h"
#include "capture_gate/capture_gate.h"
#include "desktop_jobs/desktop_jobs.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::desktop_jobs {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Folds ASCII capitals only, whatever the locale: "SCAN.PDF" matches, "notes.pdf.txt" does not.
bool ends_with_pdf(std::string_view name) {
  constexpr std::string_view kExtension = ".pdf";
  // Without this test the unsigned subtraction below would wrap for a name such as "pdf".
  if (name.size() < kExtension.size()) return false;
  const std::string_view tail = name.substr(name.size() - kExtension.size());
  return std::equal(tail.begin(), tail.end(), kExtension.begin(), [](char c, char want) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want;
  });
}

// Either sign is enough, so "notes.pdf" typed text/plain counts. The media type is compared with
// its case: "Application/PDF" does not match.
bool is_pdf(const documents::Attachment& attachment) {
  return attachment.media_type == "application/pdf" || ends_with_pdf(attachment.file_name);
}

bool is_image(const documents::Attachment& attachment) {
  return attachment.media_type.starts_with("image/") || attachment.kind == documents::AttachmentKind::Image;
}

// A finished import whose block is still in its document and names it.
bool ready_and_referenced(const documents::Attachment& attachment, const documents::NoteBlock& block) {
  // The comparison is between texts, so the block must spell the id exactly as `format_uuid` does;
  // the same id in capitals does not match.
  const Value* asset = block.data.find("asset_id");
  return attachment.complete && !block.removed && block.document_id == attachment.document_id &&
         asset != nullptr && *asset == Value(format_uuid(attachment.id));
}

// Carries the gate along with the record so that the chunk loops check the gate taken before
// anything was loaded.
struct Prepared {
  CaptureGate gate;
  documents::Attachment attachment;
};

// The steps both actions begin with: the capture checks, then the
// attachment and its block, refused with `not_ready` unless they agree.
EngineResult<Prepared> prepare(NotebookStore& store, const Uuid& asset_id, EngineError::Variant not_ready) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(audio_tracks::require_capture_idle(store));
  ZV_TRY_ASSIGN(documents::Attachment attachment, documents::load_attachment(store, asset_id));
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, attachment.block_id));
  if (!ready_and_referenced(attachment, block)) {
    return engine_failure(not_ready, "attachment not finished or not referenced by its block");
  }
  return Prepared{gate, std::move(attachment)};
}

}  // namespace

JsonResult attachment_input(NotebookStore& store, const actions::AttachmentInput& command) {
  ZV_TRY_ASSIGN(const Prepared prepared, prepare(store, command.asset_id, EngineError::InvalidEvidence));
  const documents::Attachment& attachment = prepared.attachment;
  const bool pdf = is_pdf(attachment);
  if (!pdf && !is_image(attachment)) return engine_failure(EngineError::InvalidConfig, "neither a PDF nor an image");
  // Decided from the record before any chunk is read. A finished import of zero bytes ends here,
  // and the upper limit itself is allowed.
  if (attachment.byte_length < 1 || attachment.byte_length > kMaxAttachmentBytes) {
    return engine_failure(EngineError::ObjectTooLarge, "attachment size outside the extraction limits");
  }

  core::text::Sha256Stream digest;
  std::uint64_t total = 0;
  for (std::uint64_t sequence = 0; sequence < attachment.chunks; ++sequence) {
    ZV_TRY(prepared.gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes chunk,
                  documents::read_attachment_chunk(store, attachment.id, sequence));
    if (__builtin_add_overflow(total, chunk.size(), &total)) {
      return engine_failure(EngineError::ObjectTooLarge, "attachment chunks overflow");
    }
    // Stops at the first chunk that passes the recorded length: with a length of 90 and chunks of
    // 30, 30, 30 and 10, the fourth brings the total to 100.
    if (total > attachment.byte_length) {
      return engine_failure(EngineError::AuthenticationFailed, "attachment chunks exceed its length");
    }
    digest.update(chunk);
  }
  if (total != attachment.byte_length) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment chunks fall short of its length");
  }

  AttachmentInput input;
  input.index = 0;
  input.model_id = std::string(kExtractionModelId);
  input.bytes = attachment.byte_length;
  input.sha256 = core::text::to_hex(digest.finish());
  input.pdf = pdf;
  input.language = command.language;
  // The tag, the order and the text form of these entries all feed the job id; changing one would
  // give files already submitted a different id.
  Value content = Value::array();
  content.push(kAttachmentJobTag);
  content.push(format_uuid(attachment.id));
  content.push(input.sha256);
  content.push(input.language);
  const auto job_id = core::domain::derive_content_id(content);
  if (!job_id) return engine_failure(EngineError::Json, "job content not writable");
  input.job_id = *job_id;
  // The language is first judged here, after the whole file has been hashed.
  if (!attachment_input_acceptable(input)) {
    return engine_failure(EngineError::InvalidConfig, "attachment input not acceptable");
  }
  return attachment_input_to_value(input);
}

JsonResult attachment_part(NotebookStore& store, const actions::AttachmentPart& command) {
  ZV_TRY_ASSIGN(const Prepared prepared, prepare(store, command.asset_id, EngineError::InvalidConfig));
  const documents::Attachment& attachment = prepared.attachment;
  const std::uint64_t offset = command.offset;
  // The range test must precede the addition below: an offset near the 64-bit maximum would wrap
  // there. It also refuses offset 0 of an empty file.
  if (attachment.byte_length > kMaxAttachmentBytes || offset >= attachment.byte_length ||
      offset % kPartBytes != 0) {
    return engine_failure(EngineError::InvalidConfig, "part outside the attachment");
  }
  const std::uint64_t end = std::min(attachment.byte_length, offset + kPartBytes);

  core::text::SecureBytes part;
  part.reserve(static_cast<std::size_t>(end - offset));
  std::uint64_t position = 0;  // where the next chunk begins in the file
  // A chunk's place is known only from the sizes before it, so reading starts at chunk 0 for every
  // part and stops once the part's end is reached.
  for (std::uint64_t sequence = 0; sequence < attachment.chunks && position < end; ++sequence) {
    ZV_TRY(prepared.gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes chunk,
                  documents::read_attachment_chunk(store, attachment.id, sequence));
    const std::uint64_t chunk_end = position + chunk.size();
    // For offset 32768 of a 40000-byte file in 7000-byte chunks, the first four end by 28000 and
    // are skipped. The fifth gives its bytes 4768 to 7000 and the sixth all 5000, together 7232.
    if (chunk_end > offset) {
      const std::uint64_t from = std::max(position, offset) - position;
      const std::uint64_t to = std::min(chunk_end, end) - position;
      part.insert(part.end(), chunk.begin() + static_cast<std::ptrdiff_t>(from),
                  chunk.begin() + static_cast<std::ptrdiff_t>(to));
    }
    position = chunk_end;
  }
  if (part.size() != end - offset) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment chunks end before the part");
  }

  job_request::AttachmentPart request;
  request.job_id = command.job_id;
  request.index = 0;
  request.offset = offset;
  request.data_base64 = core::text::encode_base64(part);
  return job_request_to_value(JobRequest(std::move(request)));
}

}  // namespace zelvan::desktop_jobs
