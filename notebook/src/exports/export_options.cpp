/*
 * Lists what a document can export besides its text, as items for its attachment and recording
 * blocks. list_options reads a page of note_blocks rows and hands each id to block_option, which
 * checks the block's document and builds the item its kind calls for. An attachment or recording
 * that does not load still gives an item, marked unavailable, while a block that itself fails is
 * counted as unreadable. Once the rows are read, only a failed cancel check or a CapturePriority
 * error ends the page early.
 */
#include "exports/export_options.h"

#include "audio_tracks/audio_reader.h"
#include "audio_tracks/track_store.h"
#include "documents/documents.h"
#include "domain/recording_end.h"
#include "exports/attachment_image.h"
#include "exports/export_history.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/record_predicates.h"

namespace zelvan::metadata {
namespace {

using core::domain::format_uuid;
using core::domain::Uuid;
using core::json::Value;

// The id a block's data names under `key`: invalid_config when it is not a
// string, invalid_identifier when it is not a UUID.
EngineResult<Uuid> data_id(const documents::NoteBlock& block, std::string_view key) {
  // Data that is not an object is treated like a missing key, so find is called on objects only.
  const Value* value = block.data.is_object() ? block.data.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return engine_failure(EngineError::InvalidConfig, "block data id");
  const std::optional<Uuid> id = core::domain::parse_uuid(value->as_string());
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "block data id");
  return *id;
}

// Expects a count(*) query, which gives one row even when nothing matches, so zero is an answer
// and not an error.
EngineResult<std::int64_t> count_rows(NotebookStore& store, sql::Sql query, const std::string& id) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<std::int64_t>(store.db, query, {id}));
  return std::get<0>(row);
}

// Unlike the item of a loaded attachment, this one has no pdf_image member.
Value unavailable_attachment(const Uuid& id) {
  Value item = Value::object();
  item.set("kind", "attachment");
  item.set("id", format_uuid(id));
  item.set("file_name", "Unavailable attachment");
  item.set("media_type", "application/octet-stream");
  item.set("bytes", std::uint64_t{0});
  item.set("available", false);
  item.set("state", "unavailable");
  return item;
}

EngineResult<Value> attachment_item(NotebookStore& store, const documents::NoteBlock& block, const Uuid& document) {
  ZV_TRY_ASSIGN(const Uuid asset, data_id(block, "asset_id"));
  EngineResult<documents::Attachment> loaded = documents::load_attachment(store, asset);
  // An attachment that belongs to another document or block gets the same item as a missing one,
  // so its name, type and size do not appear in this document's list.
  if (!loaded || loaded->document_id != document || loaded->block_id != block.id) return unavailable_attachment(asset);
  const documents::Attachment& attachment = *loaded;
  ZV_TRY_ASSIGN(const std::int64_t stored,
                count_rows(store, "SELECT count(*) FROM attachment_chunks WHERE asset_id=?1", format_uuid(asset)));
  // The rows present must match the number the attachment declares: one marked complete with 5
  // chunks but only 4 rows is unavailable.
  const bool available = attachment.complete && !attachment.import_cancelled &&
                         static_cast<std::uint64_t>(stored) == attachment.chunks;
  // Judged by the declared length and media type, without reading the image, and apart from
  // "available": an attachment with missing chunks can still have pdf_image true. A length of 0
  // never qualifies.
  const bool pdf_image = attachment.byte_length >= 1 && attachment.byte_length <= pdf_images::kMaxPdfImageBytes &&
                         pdf_images::image_format_for_media_type(attachment.media_type).has_value();
  Value item = Value::object();
  item.set("kind", "attachment");
  item.set("id", format_uuid(asset));
  item.set("file_name", attachment.file_name);
  item.set("media_type", attachment.media_type);
  item.set("bytes", attachment.byte_length);
  item.set("available", available);
  item.set("pdf_image", pdf_image);
  item.set("state", available ? "ready" : "unavailable");
  return item;
}

Value recording_item(const Uuid& id, std::string title, std::uint64_t duration_ms, std::uint64_t segments,
                     std::uint64_t timed, bool audio, Value tracks, bool more, std::string_view state) {
  Value item = Value::object();
  item.set("kind", "recording");
  item.set("id", format_uuid(id));
  item.set("title", std::move(title));
  item.set("duration_ms", duration_ms);
  item.set("transcript_segments", segments);
  item.set("timed_segments", timed);
  item.set("audio_available", audio);
  item.set("tracks", std::move(tracks));
  item.set("tracks_more", more);
  item.set("state", state);
  return item;
}

EngineResult<Value> audio_item(NotebookStore& store, const documents::NoteBlock& block,
                               const exports::ExportCancel& cancel) {
  ZV_TRY_ASSIGN(const Uuid recording, data_id(block, "recording_id"));
  EngineResult<note_record::NotebookNote> loaded = recordings::load_note(store, format_uuid(recording));
  // A note that does not load still gives an item with its id and zero counts, so the block is not
  // counted as unreadable.
  if (!loaded) return recording_item(recording, "Unavailable recording", 0, 0, 0, false, Value::array(), false, "unavailable");
  const note_record::NotebookNote& note = *loaded;
  const std::uint64_t end_ns = core::recording_end_ns(note.capture);
  // The current transcript: the last user edit, else the last bundle.
  const note_record::TranscriptBundle* current = nullptr;
  // Runs to the end without a break, so a later edit replaces an earlier one: with edit, edit and
  // then a bundle of another source, the second edit is used. The pointer stays valid because the
  // note is held by `loaded` until the function returns.
  for (const note_record::TranscriptBundle& bundle : note.transcripts) {
    if (bundle.revision.source == note_record::RevisionSource::UserEdit) current = &bundle;
  }
  if (current == nullptr && !note.transcripts.empty()) current = &note.transcripts.back();
  const std::uint64_t segments = current == nullptr ? 0 : current->segments.size();
  const std::uint64_t timed = current == nullptr ? 0 : exports::count_timed_segments(current->segments);
  ZV_TRY_ASSIGN(const std::int64_t chunks,
                count_rows(store, "SELECT count(*) FROM audio WHERE note_id=?1", format_uuid(recording)));
  // While the capture runs, the item gives the duration and transcript counts so far but no audio
  // or tracks, and it returns before the tracks are listed.
  if (audio_reader::capture_running(note)) {
    return recording_item(recording, note.title, end_ns / 1000000, segments, timed, false, Value::array(), false,
                          "recording");
  }
  // Audio needs at least 1000000 ns, which is one millisecond, and one audio row for each
  // committed segment. An end at 2500000 ns gives duration_ms 2; one at 999999 ns gives 0 and no
  // audio.
  const bool audio = end_ns >= 1000000 && static_cast<std::uint64_t>(chunks) == note.capture.committed_segments.size();
  // A failure here is passed up instead of giving an unavailable item, and list_options then
  // counts the block as unreadable or, for CapturePriority, stops.
  ZV_TRY_ASSIGN(audio_tracks::TrackListing listing, audio_tracks::list_tracks(store, format_uuid(recording), cancel));
  Value tracks = Value::array();
  for (Value& entry : listing.entries) tracks.push(std::move(entry));
  // The state is "ready" even when the audio is incomplete; audio_available tells the two apart.
  return recording_item(recording, note.title, end_ns / 1000000, segments, timed, audio, std::move(tracks),
                        listing.more, "ready");
}

}  // namespace

EngineResult<std::optional<Value>> block_option(NotebookStore& store, std::string_view block_id, const Uuid& document_id,
                                                const exports::ExportCancel& cancel) {
  const std::optional<Uuid> id = core::domain::parse_uuid(block_id);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "note block id");
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, *id));
  // list_options selects by the row's document_id column, while this compares the loaded block
  // itself, so a disagreement is an error and never an item.
  if (block.document_id != document_id) return engine_failure(EngineError::AuthenticationFailed, "block of another document");
  if (block.removed) return std::optional<Value>();
  if (block.kind == "file" || block.kind == "image") {
    ZV_TRY_ASSIGN(Value item, attachment_item(store, block, document_id));
    return std::optional<Value>(std::move(item));
  }
  if (block.kind == documents::kAudioKind) {
    ZV_TRY_ASSIGN(Value item, audio_item(store, block, cancel));
    return std::optional<Value>(std::move(item));
  }
  return std::optional<Value>();
}

}  // namespace zelvan::metadata

namespace zelvan::exports {

JsonResult list_options(NotebookStore& store, const export_action::Options& request, const ExportCancel& cancel) {
  // The document itself is not used; loading it makes a document that cannot be loaded fail the
  // call instead of giving an empty page.
  ZV_TRY(documents::load_document(store, request.document_id));
  ZV_TRY_ASSIGN(const std::vector<RowRef> rows,
                read_row_refs(store.db,
                              "SELECT rowid,id FROM note_blocks WHERE document_id=?1 AND (?2 IS NULL OR rowid>?2) "
                              "ORDER BY rowid LIMIT ?3",
                              {core::domain::format_uuid(request.document_id),
                               request.after ? sql::Param(*request.after) : sql::Param(std::nullopt), request.limit}));
  core::json::Value items = core::json::Value::array();
  std::uint64_t unreadable = 0;
  for (const RowRef& row : rows) {
    ZV_TRY(cancel.check());
    EngineResult<std::optional<core::json::Value>> item = metadata::block_option(store, row.id, request.document_id, cancel);
    if (!item) {
      // This error concerns the whole task and ends the page; any other belongs to a single block,
      // which is counted and passed over.
      if (item.error() == EngineError::CapturePriority) return core::fail(std::move(item).error());
      ++unreadable;
      continue;
    }
    // Empty for a removed block or one of another kind, which adds to neither the items nor the
    // unreadable count.
    if (*item) items.push(std::move(**item));
  }
  core::json::Value answer = core::json::Value::object();
  answer.set("items", std::move(items));
  answer.set("unreadable", unreadable);
  // Taken from the last row read, so a page can have no items and still have a next. With limit 20
  // and exactly 20 rows left, the next page is empty. The limit must be above 0, since rows.back()
  // needs a row.
  answer.set("next", rows.size() == request.limit ? core::json::Value(rows.back().rowid) : core::json::Value());
  return answer;
}

}  // namespace zelvan::exports
