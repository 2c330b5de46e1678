/*
 * Enters pictures and PDF pages into a request skeleton as image sources. Both entry points walk
 * the block ids, pick blocks of one kind through block_attachment, confirm the attachment belongs
 * to the block, and read all its chunks once for a digest. The digest and the image's place in the
 * document give the id it is cited by, and add_image then writes the source and its chunk. A
 * picture that is merely unfit becomes an omission and the walk goes on, while a PDF that cannot
 * be used ends the call.
 */
#include "generation_inputs/image_inputs.h"

#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_text.h"
#include "generation_inputs/image_reader.h"
#include "generation_inputs/image_source.h"
#include "text/digest.h"

namespace zelvan::generation_inputs {
namespace {

using core::domain::format_uuid;
using core::json::Member;
using core::json::Object;
using core::json::Value;
using documents::Attachment;
using documents::NoteBlock;

// For stored data that contradicts its own record. This ends the call, unlike an omission.
core::Unexpected<EngineError> mismatch(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// Reads every chunk once, in order, into the digest: the running total may
// not pass the recorded length (nor may a chunk be empty, for pictures) and
// must reach it. Answers the digest; `ends` gets the running totals.
EngineResult<std::string> digest_chunks(NotebookStore& store, const Attachment& attachment, const CaptureGate& gate,
                                        bool refuse_empty, std::vector<std::uint64_t>* ends) {
  core::text::Sha256Stream digest;
  std::uint64_t total = 0;
  // Starts with 0, so chunk i covers the bytes from ends[i] up to ends[i + 1]: chunks of 4, 4 and
  // 1 bytes give 0, 4, 8, 9.
  if (ends != nullptr) ends->assign(1, 0);
  for (std::uint64_t chunk = 0; chunk < attachment.chunks; ++chunk) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, documents::read_attachment_chunk(store, attachment.id, chunk));
    // Subtracting keeps the test free of overflow: total never passes byte_length, so the
    // difference cannot wrap, whereas a sum might.
    if ((refuse_empty && bytes.empty()) || bytes.size() > attachment.byte_length - total) {
      return mismatch("attachment chunks do not add up");
    }
    total += bytes.size();
    if (ends != nullptr) ends->push_back(total);
    digest.update(bytes);
  }
  // The loop catches too many bytes; this catches too few, including an attachment with no chunks
  // but a length.
  if (total != attachment.byte_length) return mismatch("attachment chunks do not add up");
  return core::text::to_hex(digest.finish());
}

// The id an image is cited by, the same on every device.
EngineResult<Uuid> content_id(Value array) {
  const std::optional<Uuid> id = core::domain::derive_content_id(array);
  if (!id) return engine_failure(EngineError::Json, "content id input does not write");
  return *id;
}

// What an image source says of the attachment it is read from.
ImageSource describe(const Uuid& document_id, const NoteBlock& block, const Attachment& attachment,
                     std::string sha256) {
  // source_id stays unset, as it is derived from these fields. Pictures add their width and height
  // later, PDF pages their page number.
  ImageSource image;
  image.document_id = document_id;
  image.asset_id = attachment.id;
  image.block_id = block.id;
  image.block_version = block.version;
  image.sha256 = std::move(sha256);
  image.mime_type = attachment.media_type;
  image.bytes = attachment.byte_length;
  return image;
}

// The start of the content id's input: the scheme, then where the image
// lies and its digest.
core::json::Array id_input(std::string_view scheme, const ImageSource& image) {
  // Order and content are part of the id: changing a field, its place or the scheme name gives
  // other ids for the same images. The block version is included, so a new version of the block
  // also changes them.
  return {Value(scheme),
          Value(format_uuid(image.document_id)),
          Value(format_uuid(image.block_id)),
          Value(image.block_version),
          Value(format_uuid(image.asset_id)),
          Value(image.sha256)};
}

Value image_chunk(Value source) {
  return Value(Object{Member{"images", Value(core::json::Array{std::move(source)})},
                      Member{"segments", Value::array()}});
}

// Enters the image in the sources (with what it came from) and as a chunk.
EngineResult<void> add_image(Skeleton& skeleton, const ImageSource& image, std::string_view kind) {
  // Used twice: the plain form goes into the chunk, and a copy with kind and extraction method
  // goes into the sources. The copy has to be made before the move at the end.
  Value source = image_source_to_value(image);
  Value descriptor = source;
  descriptor.set("kind", kind);
  // A page number is set for PDF pages alone, so it tells them from pictures.
  if (image.page) descriptor.set("extraction_method", "pdf_vision");
  ZV_TRY(skeleton.add_source(format_uuid(image.source_id), std::move(descriptor)));
  return skeleton.add_chunk(image_chunk(std::move(source)));
}

// The attachment a live block of `kind` shows, checked to be the block's
// own; none for a block of another kind or a removed one.
EngineResult<std::optional<std::pair<NoteBlock, Attachment>>> block_attachment(NotebookStore& store,
                                                                               const Uuid& block_id,
                                                                               std::string_view kind,
                                                                               const CaptureGate& gate) {
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(NoteBlock block, documents::load_note_block(store, block_id));
  // Filtered before the asset id is read, because blocks of other kinds need not have one.
  if (block.kind != kind || block.removed) return std::nullopt;
  ZV_TRY_ASSIGN(const Uuid asset_id, block_asset_id(block));
  ZV_TRY_ASSIGN(Attachment attachment, documents::load_attachment(store, asset_id));
  return std::pair{std::move(block), std::move(attachment)};
}

// Both entry points ask this before they read any of the attachment's chunks.
bool belongs(const Attachment& attachment, const Uuid& document_id, const NoteBlock& block) {
  return attachment.document_id == document_id && attachment.block_id == block.id;
}

}  // namespace

std::uint64_t picture_byte_limit(bool large_images) { return large_images ? kMaxLargePictureBytes : kMaxPictureBytes; }

EngineResult<void> add_image_inputs(NotebookStore& store, const Uuid& document_id, std::span<const Uuid> blocks,
                                    Skeleton& skeleton, bool large_images, const CaptureGate& gate) {
  ZV_TRY(gate.check());
  for (const Uuid& block_id : blocks) {
    ZV_TRY_ASSIGN(auto found, block_attachment(store, block_id, "image", gate));
    if (!found) continue;
    // The names refer into `found`, which lives for this turn of the loop.
    const auto& [block, attachment] = *found;
    if (!belongs(attachment, document_id, block)) return mismatch("attachment of another block");
    // The tests run from here in a fixed order, and a picture that fails several is listed with
    // the first reason only.
    if (!attachment.complete || attachment.import_cancelled) {
      ZV_TRY(skeleton.add_omission(omission(block, "attachment_incomplete")));
      continue;
    }
    if (attachment.byte_length == 0 || attachment.byte_length > picture_byte_limit(large_images)) {
      ZV_TRY(skeleton.add_omission(omission(block, "image_too_large")));
      continue;
    }
    if (attachment.media_type != "image/png" && attachment.media_type != "image/jpeg") {
      ZV_TRY(skeleton.add_omission(omission(block, "image_format_unsupported")));
      continue;
    }
    // By now the attachment claims to be complete, so counts that disagree are an error and not a
    // reason to leave the picture out.
    if (attachment.chunks < 1 || attachment.chunks > kMaxPictureChunks ||
        attachment.received_bytes != attachment.byte_length) {
      return mismatch("picture chunks do not add up");
    }
    std::vector<std::uint64_t> ends;
    ZV_TRY_ASSIGN(std::string sha256, digest_chunks(store, attachment, gate, true, &ends));
    // Gets the running totals after the digest pass has shown that they add up to the recorded
    // length.
    ChunkedImageReader reader(store, attachment.id, std::move(ends), gate);
    const auto size = probe_image(reader, attachment.media_type);
    // Looked at before `size`: a failed chunk read can also leave the probe without a result, and
    // would then be listed as a bad picture instead of ending the call.
    if (reader.recorded_error()) return core::fail(*reader.recorded_error());
    if (!size) {
      ZV_TRY(skeleton.add_omission(omission(block, "image_dimensions_or_format_invalid")));
      continue;
    }
    ImageSource image = describe(document_id, block, attachment, std::move(sha256));
    // Width and height are not part of the id, so it can be derived before they are set.
    ZV_TRY_ASSIGN(image.source_id, content_id(Value(id_input("vision-v1", image))));
    image.width = size->first;
    image.height = size->second;
    ZV_TRY(add_image(skeleton, image, "image"));
  }
  return gate.check();
}

EngineResult<void> add_pdf_page_inputs(NotebookStore& store, const Uuid& document_id, std::span<const Uuid> blocks,
                                       Skeleton& skeleton,
                                       const std::map<Uuid, generation_jobs::PdfVisionManifest>& manifests,
                                       const CaptureGate& gate) {
  ZV_TRY(gate.check());
  for (const Uuid& block_id : blocks) {
    ZV_TRY_ASSIGN(auto found, block_attachment(store, block_id, "file", gate));
    if (!found || !is_pdf(found->second)) continue;
    const auto& [block, attachment] = *found;
    // Stricter than for pictures: an incomplete or cancelled PDF ends the call instead of becoming
    // an omission.
    if (!belongs(attachment, document_id, block) || !attachment.complete || attachment.import_cancelled) {
      return mismatch("PDF of another block, or not whole");
    }
    std::string expected_sha256;
    std::uint32_t pages = 0;
    // The digest and the page count are taken from the same place, either the caller's manifest or
    // the stored extraction, so that they describe the same bytes.
    if (const auto manifest = manifests.find(attachment.id); manifest != manifests.end()) {
      expected_sha256 = manifest->second.sha256;
      pages = manifest->second.total_pages;
    } else {
      ZV_TRY_ASSIGN(const auto text, attachment_extraction::load_attachment_text(store, attachment.id));
      // An unfinished extraction cannot vouch for the page count, so it has to be complete with
      // all its pages stored.
      if (!text || !text->complete || text->pages.size() != text->total_pages) {
        return engine_failure(EngineError::InvalidEvidence, "PDF pages unknown");
      }
      expected_sha256 = text->sha256;
      pages = text->total_pages;
    }
    // Without this the loop below would add nothing and the file would vanish from the request
    // without a reason.
    if (pages == 0) return engine_failure(EngineError::InvalidEvidence, "PDF without pages");
    ZV_TRY_ASSIGN(std::string sha256, digest_chunks(store, attachment, gate, false, nullptr));
    // The page count holds for the bytes with this digest; a different file may have other pages.
    if (sha256 != expected_sha256) return mismatch("PDF digest differs");

    ImageSource image = describe(document_id, block, attachment, std::move(sha256));
    // Shared start of the page ids. A three-page PDF gives three ids, from this array followed by
    // 1, 2 and 3.
    const core::json::Array common = id_input("pdf-vision-v1", image);
    // The skeleton stops this loop as soon as the request passes the
    // object limit, however many pages the manifest announces.
    for (std::uint64_t page = 1; page <= pages; ++page) {
      ZV_TRY(gate.check());
      core::json::Array with_page = common;
      with_page.emplace_back(page);
      ZV_TRY_ASSIGN(image.source_id, content_id(Value(std::move(with_page))));
      // `image` is reused, with just its id and page changing. The cast loses nothing, as page is
      // at most the 32-bit `pages`; the wider counter can step past 4294967295 and so end the
      // loop.
      image.page = static_cast<std::uint32_t>(page);
      ZV_TRY(add_image(skeleton, image, "file"));
    }
  }
  // Also reached when no block matched, so a closed gate is still reported.
  return gate.check();
}

}  // namespace zelvan::generation_inputs
