/*
 * Runs one document command against the notebook store and answers with JSON or the error that
 * stopped it. run_command picks the handler by the type of the action held in the command; most
 * handlers call one store operation and convert its result, while the helpers above it take those
 * that need extra checks or several steps. Errors from the store pass through as they are, so
 * callers see the same codes as the lower layers report. No state is kept here between commands.
 */
#include "document_edits/document_actions.h"

#include <limits>

#include "common/overloaded.h"
#include "document_edits/document_edits.h"
#include "documents/thumbnails.h"
#include "sql/run.h"
#include "text/base64.h"
#include "text/secure.h"

namespace zelvan::documents {
namespace {

using core::json::Value;
namespace action = document_action;

using core::Overloaded;

JsonResult block_list(const std::vector<NoteBlock>& blocks) {
  Value out = Value::array();
  for (const NoteBlock& block : blocks) out.push(note_block_to_value(block));
  return out;
}

// Moves an error on unchanged and calls `write` only with a value, so the converters never have to
// handle failure.
template <class T, class Write>
JsonResult answer(EngineResult<T> result, Write write) {
  if (!result) return core::fail(std::move(result).error());
  return write(*result);
}

// Text compare-and-set: the text the caller saw becomes the one it wants; a
// repeated edit finds its own value and writes nothing.
EngineResult<NoteBlock> edit_text(NotebookStore& store, const action::EditText& edit) {
  ZV_TRY_ASSIGN(NoteBlock block, load_note_block(store, edit.block_id));
  if (block.kind != "text" || block.removed) return engine_failure(EngineError::Conflict, "not an active text block");
  // Data that is not an object, or has no string under "text", matches neither comparison and ends
  // as a conflict.
  const Value* text = block.data.is_object() ? block.data.find("text") : nullptr;
  if (text != nullptr && text->is_string()) {
    // Must come before the comparison with `before`. An edit from "a" to "b" that is sent twice
    // finds "b" the second time and returns the block as it is, where the other check alone would
    // report a conflict.
    if (text->as_string() == edit.value) return block;
    if (text->as_string() == edit.before) {
      // Passes the version just loaded as the expected one, tying the write to the text that was
      // compared above.
      return update_text_block(store, edit.block_id, block.version, edit.value, edit.now_ms);
    }
  }
  return engine_failure(EngineError::Conflict, "text changed meanwhile");
}

JsonResult get_attachment(NotebookStore& store, const Uuid& asset_id) {
  ZV_TRY_ASSIGN(const Attachment attachment, load_attachment(store, asset_id));
  // Counts the chunks stored here with sequences 0 to chunks-1. With three expected and only 0 and
  // 2 present the count is 2, so the attachment is not reported as locally available even when it
  // is marked complete.
  ZV_TRY_ASSIGN(const auto count,
                sql::query_row<std::uint64_t>(store.db,
                                              sql::Sql("SELECT COUNT(*) FROM attachment_chunks WHERE asset_id=?1 "
                                                       "AND sequence>=0 AND sequence<?2"),
                                              {core::domain::format_uuid(asset_id), attachment.chunks}));
  Value out = attachment_to_value(attachment);
  out.set("local_available",
          attachment.complete && !attachment.import_cancelled && std::get<0>(count) == attachment.chunks);
  return out;
}

JsonResult read_chunk(NotebookStore& store, const action::ReadAttachmentChunk& read) {
  ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, read_attachment_chunk(store, read.asset_id, read.sequence));
  Value out = Value::object();
  out.set("data", core::text::encode_base64(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
  return out;
}

// The chunk arrives as base64 of at most twice the chunk limit; a longer text
// is refused before it is decoded.
JsonResult append_chunk(NotebookStore& store, const action::AppendAttachment& append) {
  const std::uint64_t limit = store.config.max_chunk_bytes;
  // Above the signed maximum, doubling the limit could wrap around, so this early check is skipped
  // there. Otherwise it is a coarse bound: with a limit of 3000 bytes a full chunk takes 4000
  // characters and 6000 are let through, though those can decode to 4500 bytes.
  if (limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      append.data.size() > 2 * limit) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  const auto bytes = core::text::decode_base64_secure(append.data);
  if (!bytes) return engine_failure(EngineError::InvalidConfig, "chunk is not base64");
  ZV_TRY_ASSIGN(const Attachment attachment,
                append_attachment_chunk(store, append.asset_id, append.sequence,
                                        std::span<const std::uint8_t>(bytes->data(), bytes->size())));
  return attachment_to_value(attachment);
}

JsonResult abort_import(NotebookStore& store, const Uuid& asset_id) {
  // `done` reports what abort_attachment answered; false is a normal reply and not an error.
  ZV_TRY_ASSIGN(const bool done, abort_attachment(store, asset_id));
  Value out = Value::object();
  out.set("done", done);
  return out;
}

}  // namespace

// Every action type needs a handler here, or std::visit does not compile, and all handlers must
// return the same type. That is why those that return both errors and plain values spell out
// JsonResult.
JsonResult run_command(NotebookStore& store, const DocumentCommand& command) {
  const auto document_value = [](const Document& d) -> JsonResult { return document_to_value(d); };
  const auto block_value = [](const NoteBlock& b) -> JsonResult { return note_block_to_value(b); };
  return std::visit(
      Overloaded{
          [&](const action::List& a) -> JsonResult {
            // Runs before the query, so the list reflects the store as this call leaves it; if it
            // fails, the command ends without a list.
            ZV_TRY(adopt_orphan_recordings(store));
            ZV_TRY_ASSIGN(const auto listed, document_edits::list_documents(store, a.query, a.filter));
            Value out = Value::array();
            for (const Document& document : listed) out.push(document_to_value(document));
            return out;
          },
          [&](const action::Get& a) { return load_document_recordings(store, a.id); },
          [&](const action::ForRecording& a) -> JsonResult {
            // Two steps: the recording leads to its document's id, and the answer then has the
            // same form as for Get.
            ZV_TRY_ASSIGN(const Uuid id, document_for_recording(store, core::domain::format_uuid(a.recording_id)));
            return load_document_recordings(store, id);
          },
          [&](const action::Create& a) {
            return answer(create_document(store, a.title, a.now_ms, a.notebook_id), document_value);
          },
          [&](const action::Rename& a) {
            return answer(rename_document(store, a.id, a.expected_title, a.title, a.now_ms), document_value);
          },
          [&](const action::Organize& a) {
            return answer(document_edits::organize_document(store, a.id, a.patch, a.now_ms), document_value);
          },
          [&](const action::MoveBlock& a) {
            return answer(document_edits::move_block(store, a.block_id, a.before_id, a.now_ms), block_value);
          },
          [&](const action::RemoveBlock& a) {
            return answer(document_edits::set_block_removed(store, a.block_id, a.expected_version, a.removed, a.now_ms),
                          block_value);
          },
          [&](const action::RemovedBlocks& a) -> JsonResult {
            // The loaded document is not used; the call is there so that an id that fails to load
            // gives its error instead of a list.
            ZV_TRY(load_document(store, a.id));
            ZV_TRY_ASSIGN(const auto blocks, list_note_blocks(store, a.id, true));
            return block_list(blocks);
          },
          [&](const action::EditText& a) { return answer(edit_text(store, a), block_value); },
          [&](const action::AddText& a) { return answer(add_text_block(store, a.id, a.text, a.now_ms), block_value); },
          [&](const action::UpdateText& a) {
            // Guarded by the version the caller supplies, whereas EditText compares the text
            // itself and looks the version up.
            return answer(update_text_block(store, a.block_id, a.expected_version, a.text, a.now_ms), block_value);
          },
          [&](const action::BeginAttachment& a) {
            return answer(begin_attachment(store, a.id, a.file_name, a.media_type, a.kind, a.byte_length),
                          [](const Attachment& r) -> JsonResult { return attachment_to_value(r); });
          },
          [&](const action::AppendAttachment& a) { return append_chunk(store, a); },
          [&](const action::FinishAttachment& a) {
            // Finishing answers with a note block, while beginning and appending answer with the
            // attachment.
            return answer(finish_attachment(store, a.asset_id, a.now_ms), block_value);
          },
          [&](const action::AbortAttachment& a) { return abort_import(store, a.asset_id); },
          [&](const action::GetAttachment& a) { return get_attachment(store, a.asset_id); },
          [&](const action::ReadAttachmentChunk& a) { return read_chunk(store, a); },
          [&](const action::AttachmentThumbnail& a) { return attachment_thumbnail(store, a.asset_id, a.resources); },
      },
      command.action);
}

}  // namespace zelvan::documents
