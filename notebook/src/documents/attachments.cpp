// Attachment import: begin, append chunks in sequence, finish into the block
// reserved at begin, or abort a few chunks a call.
#include <algorithm>
#include <limits>

#include "documents/documents.h"
#include "sql/transaction.h"

namespace zelvan::documents {
namespace {

using core::domain::format_uuid;

// Matching no row counts as a failure, because the record was loaded before the transaction began
// and may have been deleted since. The callers run this inside their transaction, so the Conflict
// also takes back the rows written beside it.
EngineResult<void> update_attachment_row(sql::Connection& db, const Uuid& id, std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const std::uint64_t changed, sql::execute(db, sql::Sql("UPDATE attachments SET payload=?1 WHERE id=?2"),
                                                          {payload, format_uuid(id)}));
  if (changed != 1) return engine_failure(EngineError::Conflict, "attachment changed meanwhile");
  return {};
}

}  // namespace

// Tells whether a block is the live display of this attachment: not removed, in the same document,
// and naming the attachment's id in its data. Data that is no object, or an "asset_id" that is no
// string, counts as no match and not as an error.
bool block_shows_attachment(const NoteBlock& block, const Attachment& attachment) {
  if (block.removed || block.document_id != attachment.document_id || !block.data.is_object()) return false;
  const core::json::Value* named = block.data.find("asset_id");
  return named != nullptr && named->is_string() && named->as_string() == format_uuid(attachment.id);
}

// Joins the chunks in sequence order into one buffer. A missing chunk gives an empty optional,
// while chunks that do not add up to byte_length give AuthenticationFailed, so a caller can tell
// absent data from wrong data. It suits finished attachments: with the length still unknown
// byte_length is 0 and the first chunk already exceeds it.
EngineResult<std::optional<core::text::SecureBytes>> collect_attachment_bytes(
    NotebookStore& store, const Attachment& attachment, const std::function<EngineResult<void>()>& before_each,
    core::text::Sha256Stream* digest) {
  core::text::SecureBytes bytes;
  bytes.reserve(attachment.byte_length);
  for (std::uint64_t sequence = 0; sequence < attachment.chunks; ++sequence) {
    // Runs ahead of each load, so a failure from the callback stops the work between two chunks
    // and discards what was collected.
    ZV_TRY(before_each());
    ZV_TRY_ASSIGN(const auto chunk, find_attachment_chunk(store, attachment.id, sequence));
    if (!chunk) return std::optional<core::text::SecureBytes>();
    // Written as a subtraction so that it cannot overflow: this check keeps bytes.size() at or
    // below byte_length. With length 10 and 6 bytes held, a chunk of 4 passes and one of 5 fails.
    if (chunk->size() > attachment.byte_length - bytes.size()) {
      return engine_failure(EngineError::AuthenticationFailed, "attachment chunks exceed its length");
    }
    // The digest is fed as the chunks pass, so after a failure or a missing chunk it holds only
    // part of the data and must not be used.
    if (digest != nullptr) digest->update(*chunk);
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  if (bytes.size() != attachment.byte_length) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment chunks short of its length");
  }
  return std::optional<core::text::SecureBytes>(std::move(bytes));
}

// Writes the attachment row only. The block id is chosen now and kept in the record, but no block
// exists and the document stays unchanged until finish_attachment.
EngineResult<Attachment> begin_attachment(NotebookStore& store, const Uuid& document_id, std::string file_name,
                                          std::string media_type, AttachmentKind kind,
                                          std::optional<std::uint64_t> byte_length) {
  ZV_TRY(store::require_free_space(store));
  // Loaded only to make sure that the document exists and opens; the result is dropped.
  ZV_TRY(load_document(store, document_id));
  Attachment attachment;
  ZV_TRY_ASSIGN(attachment.id, new_uuid());
  ZV_TRY_ASSIGN(attachment.block_id, new_uuid());
  attachment.document_id = document_id;
  attachment.file_name = std::move(file_name);
  attachment.media_type = std::move(media_type);
  attachment.kind = kind;
  // A stored 0 is ambiguous by itself. length_unknown separates an import without a declared
  // length from one declared as 0 bytes, which accepts no chunk at all.
  attachment.byte_length = byte_length.value_or(0);
  attachment.length_unknown = !byte_length.has_value();
  ZV_TRY_ASSIGN(const auto sealed, seal_attachment(store, attachment));
  ZV_TRY(insert_attachment_row(store.db, attachment.id, sealed));
  return attachment;
}

// Either adds the next chunk or confirms one that is already stored, so a caller that lost an
// answer can send the same chunk again. The order of the checks decides which error a caller sees.
EngineResult<Attachment> append_attachment_chunk(NotebookStore& store, const Uuid& id, std::uint64_t sequence,
                                                 std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > store.config.max_chunk_bytes) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  ZV_TRY_ASSIGN(Attachment attachment, load_attachment(store, id));
  // Stands before the repeat check because an abort under way may already have deleted the stored
  // chunk that a repeat would be compared with.
  if (attachment.import_cancelled) return engine_failure(EngineError::Conflict, "attachment import cancelled");
  if (sequence < attachment.chunks) {
    // A repeat: the same bytes are already stored, or the caller is wrong.
    ZV_TRY_ASSIGN(const core::text::SecureBytes stored, read_attachment_chunk(store, id, sequence));
    // The form of std::equal with both end iterators also compares the lengths, so a mere prefix
    // of the stored chunk is no repeat.
    if (std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end())) return attachment;
    return engine_failure(EngineError::Conflict, "attachment chunk differs from the stored one");
  }
  // Only sequences at or past the end get here. Testing complete after the repeats lets a finished
  // attachment still confirm its stored chunks while refusing to grow.
  if (sequence != attachment.chunks || attachment.complete) {
    return engine_failure(EngineError::Conflict, "attachment chunk out of sequence");
  }
  // Asked only for a new chunk; a repeat writes nothing and is answered even when the disk is
  // short of space.
  ZV_TRY(store::require_free_space(store));
  std::uint64_t received = 0;
  // The sum is checked for wrapping before it is compared, since a wrapped total could look small
  // enough. With 6 of 10 bytes received, 4 more pass and 5 more fail; an unknown length leaves
  // only the two numeric limits.
  if (__builtin_add_overflow(attachment.received_bytes, bytes.size(), &received) ||
      (!attachment.length_unknown && received > attachment.byte_length) ||
      attachment.chunks == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  // The counters move before the record is sealed, so the sealed record already counts the chunk
  // that is inserted with it.
  attachment.received_bytes = received;
  attachment.chunks += 1;
  ZV_TRY_ASSIGN(const auto sealed_chunk, seal_attachment_chunk(store, id, sequence, bytes));
  ZV_TRY_ASSIGN(const auto sealed_record, seal_attachment(store, attachment));
  // Chunk row and record go in together. A chunk without its count would block the next append at
  // that sequence, and a count without its chunk would leave a gap that collect_attachment_bytes
  // reports as missing.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(insert_attachment_chunk_row(store.db, id, sequence, sealed_chunk));
    return update_attachment_row(store.db, id, sealed_record);
  }));
  return attachment;
}

// Turns a fully received import into a visible block. All records are sealed before the
// transaction opens, so a sealing failure leaves the database as it was.
EngineResult<NoteBlock> finish_attachment(NotebookStore& store, const Uuid& id, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(Attachment attachment, load_attachment(store, id));
  if (attachment.import_cancelled) return engine_failure(EngineError::Conflict, "attachment import cancelled");
  if (attachment.complete) return load_note_block(store, attachment.block_id);
  // Without a declared length, whatever has arrived becomes the length, even 0 bytes. With one,
  // the count must match exactly; append has already kept it from going over.
  if (attachment.length_unknown) {
    attachment.byte_length = attachment.received_bytes;
    attachment.length_unknown = false;
  } else if (attachment.received_bytes != attachment.byte_length) {
    return engine_failure(EngineError::Conflict, "attachment bytes missing");
  }
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(Document document, load_document(store, attachment.document_id));
  NoteBlock block;
  block.id = attachment.block_id;
  block.document_id = attachment.document_id;
  block.version = 1;
  ZV_TRY_ASSIGN(block.position, next_block_position(store, attachment.document_id));
  block.kind = std::string(attachment_kind_word(attachment.kind));
  block.data = core::json::Value::object();
  block.data.set("asset_id", format_uuid(attachment.id));
  block.data.set("byte_length", attachment.byte_length);
  block.data.set("file_name", attachment.file_name);
  block.data.set("media_type", attachment.media_type);
  ZV_TRY_ASSIGN(const auto sealed_block, seal_note_block(store, block));
  // Set before sealing, so the stored record carries the flag that later calls test to answer the
  // block again and to refuse an abort.
  attachment.complete = true;
  ZV_TRY_ASSIGN(const auto sealed_record, seal_attachment(store, attachment));
  ZV_TRY_ASSIGN(const auto sealed_document, next_document_version(store, document, now_ms));
  // Block, document version and attachment record change as one. If the record were marked
  // complete without its block, the next finish would try to load a block that does not exist.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(insert_note_block_row(store.db, block, sealed_block));
    ZV_TRY(update_document_row(store.db, document, sealed_document));
    return update_attachment_row(store.db, id, sealed_record);
  }));
  return block;
}

// Answers true when nothing of the import is left and false when the caller has to call again.
// Each call deletes a bounded number of chunks, so a large import does not hold the write
// transaction for long.
EngineResult<bool> abort_attachment(NotebookStore& store, const Uuid& id) {
  auto loaded = load_attachment(store, id);
  if (!loaded) {
    // A missing attachment counts as done, so repeating the call after the last one succeeds.
    // Other load failures are passed on.
    if (loaded.error().variant == EngineError::NotFound) return true;
    return core::fail(std::move(loaded).error());
  }
  Attachment& attachment = *loaded;
  if (attachment.complete) return engine_failure(EngineError::Conflict, "attachment complete");
  // Stored in the same transaction as the first deletions. From then on append and finish refuse,
  // so no chunk is added between two abort calls and no half-deleted import can become complete.
  attachment.import_cancelled = true;
  ZV_TRY_ASSIGN(const auto sealed, seal_attachment(store, attachment));
  const std::string id_text = format_uuid(id);
  bool done = false;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(update_attachment_row(store.db, id, sealed));
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("DELETE FROM attachment_chunks WHERE asset_id=?1 AND sequence IN (SELECT sequence "
                                 "FROM attachment_chunks WHERE asset_id=?1 ORDER BY sequence LIMIT ?2)"),
                        {id_text, kAbortChunksPerCall}));
    // Asked after the deletion and inside the same transaction, so an import with exactly
    // kAbortChunksPerCall chunks is done in one call. The attachment row goes last, since a later
    // call needs it to find the remaining chunks.
    ZV_TRY_ASSIGN(const auto remaining,
                  sql::query_row<bool>(store.db,
                                       sql::Sql("SELECT EXISTS(SELECT 1 FROM attachment_chunks WHERE asset_id=?1)"),
                                       {id_text}));
    done = !std::get<0>(remaining);
    if (done) ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM attachments WHERE id=?1"), {id_text}));
    return {};
  }));
  return done;
}

}  // namespace zelvan::documents
