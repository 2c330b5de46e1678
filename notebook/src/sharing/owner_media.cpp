/*
 * Derives the media sources of a document from its current recordings and file blocks, checks a
 * snapshot's source against them, and builds single entries with their content. A source is a
 * small JSON object holding a version and a chunk count, and it is compared as a whole, so a
 * change to either makes the snapshot's source stale. verify_media_source reloads the document and
 * returns the view it checked; build_media_chunk takes such a view, so the check belongs before
 * the build. Nothing here writes to the store.
 */
#include "sharing/owner_media.h"

#include <algorithm>

#include "documents/folders.h"
#include "domain/ids.h"
#include "sharing/media_sources.h"
#include "sql/run.h"

namespace zelvan::shared_media {
namespace {

using core::json::Value;
using core::domain::format_uuid;
using core::domain::parse_uuid;

EngineError refused(std::string detail) { return EngineError(EngineError::AuthenticationFailed, std::move(detail)); }

// A source member that must hold a UUID text: authentication_failed when it
// is not a string, invalid_identifier when the string is not a UUID.
EngineResult<documents::Uuid> source_uuid(const Value& source, std::string_view key) {
  // The object test comes first so that find is called only on an object; any other JSON value
  // ends in the same refusal as a missing member.
  const Value* text = source.is_object() ? source.find(key) : nullptr;
  if (text == nullptr || !text->is_string()) return core::fail(refused("a media source without its id"));
  const auto id = parse_uuid(text->as_string());
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "a media source id that is not a UUID");
  return *id;
}

// The members and their values must stay as snapshots hold them: verify_media_source compares
// whole objects, so a member added here would make every source already published look changed.
Value audio_source(const std::string& document_id, const std::string& recording_id,
                   const note_record::NotebookNote& note) {
  Value source = Value::object();
  source.set("document_id", document_id);
  source.set("kind", "audio_pcm16");
  source.set("source_id", recording_id);
  source.set("version", note.version);
  source.set("chunks", static_cast<std::uint64_t>(note.capture.committed_segments.size()));
  source.set("media_type", "audio/pcm");
  // Set to null and not left out, so that audio and attachment sources have the same members.
  source.set("file_name", nullptr);
  return source;
}

Value attachment_source(const std::string& document_id, const std::string& asset_id,
                        const documents::NoteBlock& block, const documents::Attachment& attachment) {
  Value source = Value::object();
  source.set("document_id", document_id);
  source.set("kind", "attachment");
  source.set("source_id", asset_id);
  // The version is the block's, so an edit of the block makes the source stale even when the
  // attached file is the same.
  source.set("version", block.version);
  // An empty file has 0 chunks but is listed as 1, which gives it an entry of its own.
  // build_media_chunk applies the same minimum.
  source.set("chunks", std::max<std::uint64_t>(attachment.chunks, 1));
  source.set("media_type", attachment.media_type);
  source.set("file_name", attachment.file_name);
  return source;
}

// A shared note admits exactly that document; a shared notebook admits the documents now filed in
// it, so moving a document out ends its access. Any other kind is refused.
EngineResult<void> require_in_scope(NotebookStore& store, const sharing::SharedScope& scope,
                                    const documents::Document& document) {
  if (scope.resource_kind == "note") {
    if (document.id != scope.resource_id) return core::fail(refused("a document outside the shared note"));
    return {};
  }
  if (scope.resource_kind == "notebook") {
    // The view leaves a deleted folder out: the folder is checked first.
    ZV_TRY(notebooks::require_open_folder(store, scope.resource_id));
    if (document.organization.notebook_id != scope.resource_id) {
      return core::fail(refused("a document outside the shared notebook"));
    }
    return {};
  }
  return core::fail(refused("a share of another kind"));
}

}  // namespace

// Collects the recordings first and then the finished attachments, and sorts them at the end, so
// the order in the view does not matter. Blocks without an asset id are passed over, while an id
// that is malformed or belongs elsewhere fails the whole call.
EngineResult<std::vector<Value>> document_media_sources(NotebookStore& store, const documents::DocumentView& view) {
  const std::string document_id = format_uuid(view.document.id);
  std::vector<Value> sources;
  for (const auto& [recording_id, note] : view.recordings) {
    ZV_TRY_ASSIGN(const auto owner,
                  sql::optional(sql::query_row<std::string>(
                      store.db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"),
                      {std::string_view(recording_id)})));
    // The link table has the last word on ownership: a recording with no row there is refused like
    // one of another document.
    if (!owner || std::get<0>(*owner) != document_id) {
      return core::fail(refused("a recording that belongs to another document"));
    }
    sources.push_back(audio_source(document_id, recording_id, note));
  }
  for (const documents::NoteBlock& block : view.blocks) {
    if (block.kind != "file" && block.kind != "image") continue;
    const Value* asset = block.data.is_object() ? block.data.find("asset_id") : nullptr;
    if (asset == nullptr || !asset->is_string()) continue;
    const auto asset_id = parse_uuid(asset->as_string());
    if (!asset_id) return engine_failure(EngineError::InvalidIdentifier, "an asset id that is not a UUID");
    ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, *asset_id));
    // The block names the asset, and the attachment must name the same block and document in
    // return. Otherwise a block carrying a foreign asset id would publish another document's file.
    if (attachment.document_id != view.document.id || attachment.block_id != block.id) {
      return core::fail(refused("an attachment of another document or block"));
    }
    // Unfinished or cancelled imports are left out without an error, so the rest of the document
    // can still be shared.
    if (!attachment.complete || attachment.import_cancelled) continue;
    sources.push_back(attachment_source(document_id, asset->as_string(), block, attachment));
  }
  sort_document_sources(sources);
  return sources;
}

// Checks the source against the document as it is now: not in the trash, inside the scope, and
// among the sources derived afresh. For example, a note saved as version 5 no longer matches a
// source of version 4.
EngineResult<documents::DocumentView> verify_media_source(NotebookStore& store, const sharing::SharedScope& scope,
                                                          const Value& source) {
  ZV_TRY_ASSIGN(const documents::Uuid document_id, source_uuid(source, "document_id"));
  // The parts of one recording check it entry after entry: its note is
  // decoded again only when its stored row changed.
  ZV_TRY_ASSIGN(documents::DocumentView view,
                documents::load_document_view(store, document_id, documents::NoteReading::Kept));
  if (view.document.organization.trashed) return core::fail(refused("a document in the trash"));
  ZV_TRY(require_in_scope(store, scope, view.document));
  ZV_TRY_ASSIGN(const std::vector<Value> current, document_media_sources(store, view));
  // The snapshot stores its sources with their members in name order.
  const auto same = [&](const Value& now) { return core::json::equal_by_name(now, source); };
  if (std::none_of(current.begin(), current.end(), same)) {
    return core::fail(refused("the media source changed since the snapshot"));
  }
  return view;
}

// The pointer refers into the view and is valid only as long as the view lives; null means that
// there is no such recording.
const documents::RecordingNote* find_recording(const documents::DocumentView& view, std::string_view id) {
  const auto found = std::find_if(view.recordings.begin(), view.recordings.end(),
                                  [&](const documents::RecordingNote& recording) { return recording.id == id; });
  return found != view.recordings.end() ? &*found : nullptr;
}

// Sorted because segments need not be stored in order and their numbers may have gaps: 4, 0, 2
// gives 0, 2, 4, where position 1 is segment 2.
std::vector<std::uint64_t> segment_numbers(const note_record::NotebookNote& note) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(note.capture.committed_segments.size());
  for (const auto& segment : note.capture.committed_segments) numbers.push_back(segment.sequence_number);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// An attachment is addressed by n, its chunk position. Audio is addressed by sequence, the
// segment's own number, and ignores n; without a sequence it is refused.
EngineResult<BuiltEntry> build_media_chunk(NotebookStore& store, const Value& source, const documents::DocumentView& view,
                                           std::uint64_t n, std::optional<std::uint64_t> sequence) {
  ZV_TRY_ASSIGN(const documents::Uuid source_id, source_uuid(source, "source_id"));
  const std::string_view kind = order_text(source, "kind");
  BuiltEntry built;
  SharedMediaKind media_kind = SharedMediaKind::Attachment;
  std::optional<std::uint64_t> start_ns;
  std::uint64_t entry_sequence = n;
  if (kind == "audio_pcm16") {
    media_kind = SharedMediaKind::AudioPcm16;
    const documents::RecordingNote* recording = find_recording(view, format_uuid(source_id));
    if (recording == nullptr) return core::fail(refused("not a recording of the document"));
    if (!sequence) return core::fail(refused("no such segment"));
    const auto& segments = recording->note.capture.committed_segments;
    const auto segment = std::find_if(segments.begin(), segments.end(),
                                      [&](const auto& s) { return s.sequence_number == *sequence; });
    if (segment == segments.end()) return core::fail(refused("no such committed segment"));
    start_ns = segment->monotonic_start_ns;
    entry_sequence = *sequence;
    ZV_TRY_ASSIGN(built.content, recordings::load_audio_chunk(store, recording->id, *sequence));
  } else if (kind == "attachment") {
    ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, source_id));
    // Two chunks allow n 0 and 1. An empty file allows only n 0, and the read below is skipped, so
    // its content stays empty.
    if (n >= std::max<std::uint64_t>(attachment.chunks, 1)) return core::fail(refused("no such attachment chunk"));
    if (attachment.chunks > 0) {
      ZV_TRY_ASSIGN(built.content, documents::read_attachment_chunk(store, source_id, n));
    }
  } else {
    return core::fail(refused("a media source of another kind"));
  }
  // Checked before the entry is built, so an oversized content never gets one.
  if (built.content.size() > store.config.max_object_bytes) {
    return engine_failure(EngineError::ObjectTooLarge, "a media content over the object limit");
  }
  const Value* file_name = source.find("file_name");
  const Value* media_type = source.find("media_type");
  if (media_type == nullptr || !media_type->is_string()) return core::fail(refused("a source without media type"));
  // The text view only borrows built.content, which is returned next to the entry made from it. A
  // null file name, as audio sources have, becomes no name.
  built.chunk = sharing::build_chunk(
      view.document.id, media_kind, source_id, entry_sequence,
      std::string_view(reinterpret_cast<const char*>(built.content.data()), built.content.size()),
      file_name != nullptr && file_name->is_string() ? std::optional<std::string>(file_name->as_string())
                                                     : std::nullopt,
      media_type->as_string(), start_ns);
  return built;
}

}  // namespace zelvan::shared_media
