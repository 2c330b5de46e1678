/*
 * Builds one model request from a document's blocks in a single walk. gather() loads the document,
 * then passes its live and removed blocks alike to one Gathering, which turns them into text
 * items, omissions, nothing at all, or an error that ends the call. Source descriptors and
 * omissions go straight into the shared Skeleton, while the text items wait in memory and are cut
 * into chunks after the last block. Pictures and PDF pages follow in separate passes over the same
 * block ids, when vision options are given. The capture gate is checked between steps, so the work
 * can stop early.
 */
#include "generation_inputs/document_inputs.h"

#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_text.h"
#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "generation/note_content.h"
#include "generation/segments.h"
#include "generation_inputs/image_inputs.h"
#include "generation_inputs/skeleton.h"
#include "json/write.h"
#include "local_llm/prompt.h"
#include "notes/speaker_names.h"
#include "recordings/notes.h"
#include "speakers/speakers.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "transcription_jobs/transcript_revision.h"

namespace zelvan::generation_inputs {
namespace {

using core::domain::format_uuid;
using core::json::Member;
using core::json::Object;
using core::json::Value;
using documents::Attachment;
using documents::NoteBlock;

// Whitespace alone counts as blank. Callers test with this but pass on the untrimmed text.
bool is_blank(std::string_view text) { return core::text::trim_white_space(text).empty(); }

// The id written here must be the one the source descriptor is filed under, because chunk segments
// carry it on as their citation.
Value item(const Uuid& id, std::string text) {
  return Value(Object{Member{"id", Value(format_uuid(id))}, Member{"text", Value(std::move(text))}});
}

// One gathering: the items handed to segmentation and what the skeleton
// already holds.
class Gathering {
 public:
  // Keeps references, so store, document, gate and skeleton must outlive the object. pdf_vision
  // has no effect unless vision is set too.
  Gathering(NotebookStore& store, const documents::Document& document, const CaptureGate& gate, Skeleton& skeleton,
            bool vision, bool pdf_vision)
      : store_(store), document_(document), gate_(gate), skeleton_(skeleton), vision_(vision),
        pdf_vision_(pdf_vision) {}

  // Success does not imply an item: removed blocks, blank text and blocks left to the image passes
  // return success and add nothing.
  EngineResult<void> add_block(const NoteBlock& block) {
    if (block.removed) return {};
    // add_image_inputs walks the same ids later and takes this block; handling it here as well
    // would enter it twice, or list it as omitted.
    if (vision_ && block.kind == "image") return {};
    // Descriptor fields shared by all sources of this block. Blocks that give several items copy
    // it for each one and add their own fields.
    Value base = Value::object();
    base.set("block_id", format_uuid(block.id));
    base.set("block_version", block.version);
    base.set("document_id", format_uuid(document_.id));
    base.set("kind", block.kind);
    if (block.kind == "text") return add_text(block, std::move(base));
    if (block.kind == "audio") return add_audio(block, base);
    if (block.kind == "file" || block.kind == "image") return add_attachment(block, base);
    // An unknown kind costs just this block, not the whole request.
    return skeleton_.add_omission(omission(block, "unsupported_block"));
  }

  // Callable on an expiring Gathering alone, which is why gather() writes std::move(gathering):
  // the items are moved out once, after the last block.
  std::vector<Value> take_items() && { return std::move(items_); }

 private:
  // Files the item and its descriptor under the same id. If add_source fails the item stays in
  // items_, but the error ends gather() and the list goes with it.
  EngineResult<void> add_item(const Uuid& id, std::string text, Value descriptor) {
    items_.push_back(item(id, std::move(text)));
    return skeleton_.add_source(format_uuid(id), std::move(descriptor));
  }

  EngineResult<void> add_text(const NoteBlock& block, Value base) {
    // Block data may be something other than an object, or hold a non-string: {"text":12} stops at
    // the type test below and gives neither item nor omission.
    const Value* text = block.data.is_object() ? block.data.find("text") : nullptr;
    if (text == nullptr || !text->is_string() || is_blank(text->as_string())) return {};
    return add_item(block.id, text->as_string(), std::move(base));
  }

  EngineResult<void> add_audio(const NoteBlock& block, const Value& base) {
    const Value* recording = block.data.is_object() ? block.data.find("recording_id") : nullptr;
    // A block without a recording id is malformed and ends the call, whereas an id whose recording
    // is not found is an omission.
    if (recording == nullptr || !recording->is_string()) {
      return engine_failure(EngineError::InvalidEvidence, "audio block without a recording id");
    }
    const std::string& recording_id = recording->as_string();
    auto loaded = recordings::load_note(store_, recording_id);
    if (!loaded && loaded.error() == EngineError::NotFound) {
      return skeleton_.add_omission(omission(block, "recording_unavailable"));
    }
    if (!loaded) return core::fail(std::move(loaded).error());
    const note_record::NotebookNote& note = *loaded;
    // Tested before the transcripts are looked at, so a recording in progress is a conflict even
    // when it already has a transcript.
    if (transcription_jobs::is_recording_busy(note.capture)) {
      return engine_failure(EngineError::Conflict, "recording still being captured");
    }
    // No current revision and a revision id that matches no bundle both leave `bundle` null and
    // end as transcript_missing. The pointer aims into `loaded`, which must stay alive until the
    // segments are done.
    const std::optional<note_record::Uuid> revision_id = transcription_jobs::current_revision(note);
    const note_record::TranscriptBundle* bundle = nullptr;
    for (const note_record::TranscriptBundle& candidate : note.transcripts) {
      if (revision_id && candidate.revision.id == *revision_id) bundle = &candidate;
    }
    if (bundle == nullptr) return skeleton_.add_omission(omission(block, "transcript_missing"));

    // A speaker revision that cannot be read gives lines without names.
    std::optional<speakers::SpeakerRevision> speaker_revision;
    if (auto current = speakers::current_revision(store_, recording_id); current) {
      speaker_revision = std::move(*current);
    }
    // Built once for all segments. With turns of Speaker 1 at 0-400 ms and Speaker 2 at 800-1200
    // ms, a segment at 0-1000 ms becomes "Speaker 1 / Speaker 2: ..." followed by its text.
    notes::SpeakerNames names(speaker_revision);
    for (const note_record::TranscriptSegment& segment : bundle->segments) {
      ZV_TRY(gate_.check());
      // Tests the raw text, since a blank line with a speaker label in front would no longer look
      // blank.
      if (is_blank(segment.text)) continue;
      Value descriptor = base;
      descriptor.set("end_ms", segment.end_ms);
      descriptor.set("recording_id", recording_id);
      descriptor.set("segment_id", format_uuid(segment.id));
      descriptor.set("start_ms", segment.start_ms);
      descriptor.set("transcript_revision_id", format_uuid(bundle->revision.id));
      ZV_TRY(add_item(segment.id, names.line(segment), std::move(descriptor)));
    }
    return {};
  }

  EngineResult<void> add_attachment(const NoteBlock& block, const Value& base) {
    ZV_TRY_ASSIGN(const Uuid asset_id, block_asset_id(block));
    ZV_TRY_ASSIGN(const Attachment attachment, documents::load_attachment(store_, asset_id));
    // The asset id comes out of the block's data, so the attachment's own record has to name this
    // document and block. Otherwise a block could pull in text that belongs elsewhere.
    if (attachment.document_id != document_.id || attachment.block_id != block.id) {
      return engine_failure(EngineError::AuthenticationFailed, "attachment of another block");
    }
    if (vision_ && pdf_vision_ && is_pdf(attachment)) return {};  // page images instead
    Value descriptor = base;
    descriptor.set("asset_id", format_uuid(asset_id));
    // Comes before the completeness test because add_text_file does its own. A text file is cited
    // by its block id, extracted text by page ids.
    if (is_text_file(attachment)) return add_text_file(block, attachment, std::move(descriptor));
    if (!attachment.complete) return skeleton_.add_omission(omission(block, "attachment_incomplete"));

    ZV_TRY_ASSIGN(const auto text, attachment_extraction::load_attachment_text(store_, asset_id));
    if (!text) {
      return skeleton_.add_omission(
          omission(block, block.kind == "image" ? "image_requires_extraction" : "file_requires_extraction"));
    }
    bool any_text = false;
    for (const attachment_extraction::TextPage& page : text->pages) {
      if (is_blank(page.text)) continue;
      ZV_TRY(gate_.check());
      any_text = true;
      Value page_descriptor = descriptor;
      page_descriptor.set("extraction_method", page.method);
      page_descriptor.set("page", page.page);
      ZV_TRY(add_item(page.id, page.text, std::move(page_descriptor)));
    }
    // A finished extraction is an omission only if all its pages were blank.
    if (text->complete) {
      if (!any_text) return skeleton_.add_omission(omission(block, "no_text_detected"));
      return {};
    }
    // Pages stored so far are already items, so one block can give both text and an omission. With
    // 3 of 10 pages stored and the second blank, two items are added and completed_pages is 3, as
    // blank pages count.
    Value left = omission(block, text->limited ? "extraction_limited" : "extraction_incomplete");
    left.set("completed_pages", static_cast<std::uint64_t>(text->pages.size()));
    left.set("total_pages", text->total_pages);
    return skeleton_.add_omission(std::move(left));
  }

  EngineResult<void> add_text_file(const NoteBlock& block, const Attachment& attachment, Value descriptor) {
    if (!attachment.complete) return skeleton_.add_omission(omission(block, "attachment_incomplete"));
    // Decided on the recorded length, before any chunk is read. 1048576 bytes pass, 1048577 do
    // not.
    if (attachment.byte_length > kMaxTextFileBytes) {
      return skeleton_.add_omission(omission(block, "text_file_too_large"));
    }
    core::text::SecureString text;
    for (std::uint64_t chunk = 0; chunk < attachment.chunks; ++chunk) {
      ZV_TRY(gate_.check());
      ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, documents::read_attachment_chunk(store_, attachment.id, chunk));
      // The recorded length may disagree with the chunks, so the real total is bounded as well.
      // The subtraction cannot wrap, as text never exceeds the limit: with 1000000 bytes held, a
      // chunk of at most 48576 is accepted.
      if (bytes.size() > kMaxTextFileBytes - text.size()) {
        return engine_failure(EngineError::ObjectTooLarge, "text file larger than its limit");
      }
      if (text.empty()) text.reserve(static_cast<std::size_t>(attachment.byte_length));
      text.append(bytes.begin(), bytes.end());
    }
    if (text.size() != attachment.byte_length) {
      return engine_failure(EngineError::AuthenticationFailed, "text file chunks do not add up");
    }
    const std::string_view view(text.data(), text.size());
    // Checked on the joined text, because a multi-byte character may be split across two chunks.
    // NUL is valid UTF-8 and needs its own test.
    if (!core::text::is_valid_utf8(view) || view.find('\0') != std::string_view::npos) {
      return skeleton_.add_omission(omission(block, "text_encoding_unsupported"));
    }
    if (is_blank(view)) return {};
    return add_item(block.id, std::string(view), std::move(descriptor));
  }

  NotebookStore& store_;
  const documents::Document& document_;
  const CaptureGate& gate_;
  Skeleton& skeleton_;
  bool vision_;
  bool pdf_vision_;
  std::vector<Value> items_;
};

JsonResult gather(NotebookStore& store, const Uuid& document_id, std::optional<std::uint64_t> chunk_bytes,
                  const VisionOptions* vision) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, document_id));
  const std::uint64_t chunk_size = chunk_bytes.value_or(store.config.note_chunk_bytes);
  // Covers the configured default as well as a size given by the caller.
  if (chunk_size == 0 || chunk_size > store.config.max_object_bytes) {
    return engine_failure(EngineError::InvalidConfig, "chunk size out of range");
  }
  ZV_TRY_ASSIGN(const std::vector<Uuid> block_ids, documents::list_block_ids(store, document_id));

  ZV_TRY_ASSIGN(std::string system_prompt, notes::notes_schema_text());
  std::string local_prompt = local_llm::json_output_instruction(system_prompt);
  ZV_TRY_ASSIGN(Skeleton skeleton,
                Skeleton::begin(store.config.max_object_bytes,
                                Object{Member{"document_id", Value(format_uuid(document_id))},
                                       Member{"local_system_prompt", Value(std::move(local_prompt))},
                                       Member{"system_prompt", Value(std::move(system_prompt))}}));

  Gathering gathering(store, document, gate, skeleton, vision != nullptr, vision != nullptr && vision->pdf_vision);
  for (const Uuid& block_id : block_ids) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const NoteBlock block, documents::load_note_block(store, block_id));
    ZV_TRY(gathering.add_block(block));
  }
  std::vector<Value> items = std::move(gathering).take_items();
  // A vision request may consist of images alone, so an empty item list skips segmentation there;
  // the text form passes it on even when empty.
  if (vision == nullptr || !items.empty()) {
    ZV_TRY_ASSIGN(std::vector<Value> chunks, notes::segment_inputs(std::move(items), chunk_size, gate));
    for (Value& chunk : chunks) ZV_TRY(skeleton.add_chunk(std::move(chunk)));
  }
  if (vision != nullptr) {
    // Chunks therefore stand as text, then pictures, then PDF pages, not interleaved in block
    // order.
    ZV_TRY(add_image_inputs(store, document_id, block_ids, skeleton, vision->large_images, gate));
    if (vision->pdf_vision) {
      ZV_TRY(add_pdf_page_inputs(store, document_id, block_ids, skeleton, vision->pdf_manifests, gate));
    }
  }
  // Omissions do not count as input: a document whose blocks were all left out fails here.
  if (skeleton.empty_chunks()) return engine_failure(EngineError::InvalidEvidence, "document gives no input");
  Value request = std::move(skeleton).finish();
  ZV_TRY_ASSIGN(const std::uint64_t size, written_size(request));
  if (size > store.config.max_object_bytes) {
    return engine_failure(EngineError::ObjectTooLarge, "generation inputs past the object limit");
  }
  ZV_TRY(gate.check());
  return request;
}

}  // namespace

JsonResult build_inputs(NotebookStore& store, const Uuid& document_id, std::optional<std::uint64_t> chunk_bytes) {
  return gather(store, document_id, chunk_bytes, nullptr);
}

// The address of `options` is used during the call only; a null pointer is what marks the text
// form in gather().
JsonResult build_vision_inputs(NotebookStore& store, const Uuid& document_id, std::optional<std::uint64_t> chunk_bytes,
                               const VisionOptions& options) {
  return gather(store, document_id, chunk_bytes, &options);
}

}  // namespace zelvan::generation_inputs
