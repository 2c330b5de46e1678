// Documents and their note blocks: the page the library shows, made of an
// ordered list of blocks (a recording, typed text or an attachment). Both
// are sealed JSON records in the notebook database, keyed "document:<id>"
// and "block:<id>"; their `version` (and a block's `position` and
// `document_id`) repeat the row's columns and are checked on every load.
// An imported file is an attachment record ("attachment:<id>") whose bytes
// lie beside it in numbered chunks ("attachment:<id>:<sequence>").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::documents {

using core::domain::Uuid;

// Filing state of a document. Members it does not know are kept as read and
// written back after the known ones, in byte order.
struct Organization {
  bool pinned = false;
  bool archived = false;
  bool trashed = false;
  std::vector<std::string> tags;
  std::optional<Uuid> notebook_id;  // left out of the JSON when none
  core::json::Object extra;

  bool is_default() const;
  bool operator==(const Organization&) const = default;
};

struct Document {
  Uuid id{};
  std::uint64_t version = 1;
  std::string title;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::optional<Uuid> legacy_recording_id;  // written as null when none
  bool title_overridden = false;
  Organization organization;  // left out of the JSON when every field is default
  core::json::Object extra;   // e.g. "source_endpoint_id"; byte order on write
};

// What two devices that changed one document at once may have changed
// independently: the title with its override flag, and the organization.
struct TitlePair {
  std::string title;
  bool overridden = false;
  bool operator==(const TitlePair&) const = default;
};
TitlePair title_pair(const Document& document);

// The three-way rule for one part of concurrent versions of a document,
// taken as one unit: the first version whose part differs from the base
// decides, every later version that differs must agree with it exactly
// (tags in order, extra members included), else there is no merge (none).
// No version differing gives a copy of the base.
std::optional<TitlePair> merge_title(const TitlePair& base, std::span<const Document> versions);
std::optional<Organization> merge_organization(const Organization& base, std::span<const Document> versions);

struct NoteBlock {
  Uuid id{};
  Uuid document_id{};
  std::uint64_t version = 1;
  std::int64_t position = 0;
  std::string kind;  // "audio", "text", "image" or "file"
  core::json::Value data;
  bool removed = false;  // written only when true
  core::json::Object extra;
};

// How an attachment is shown, and the kind of the block that finishing its
// import creates.
enum class AttachmentKind : std::uint8_t { Image, File };

// A file imported into a document. Its chunks carry the sequence numbers 0
// to `chunks` - 1 and hold `received_bytes` bytes in all.
struct Attachment {
  Uuid id{};  // the asset id
  Uuid document_id{};
  Uuid block_id{};  // the block that finishing creates; never changes
  std::string file_name;
  std::string media_type;
  AttachmentKind kind = AttachmentKind::File;
  std::uint64_t byte_length = 0;  // announced; 0 when none was
  bool length_unknown = false;    // written only when true
  bool import_cancelled = false;  // written only when true
  std::uint64_t received_bytes = 0;
  std::uint64_t chunks = 0;
  bool complete = false;
  core::json::Object extra;
};

inline constexpr std::string_view kAudioKind = "audio";
inline constexpr std::int64_t kPositionStep = 1024;

// Records: object form (any order) or array form (declared order); a
// repeated key, a wrong kind or a missing required member fails.
core::json::Value document_to_value(const Document& document);
core::json::Decoded<Document> decode_document(const core::json::Value& value);
core::json::Value note_block_to_value(const NoteBlock& block);
core::json::Decoded<NoteBlock> decode_note_block(const core::json::Value& value);

// The attachment's kind is written "image" or "file" and read also in the
// one-member object form.
core::json::Value attachment_to_value(const Attachment& attachment);
core::json::Decoded<Attachment> decode_attachment(const core::json::Value& value);
std::string_view attachment_kind_word(AttachmentKind kind);

// A new random (version 4) id; random_unavailable without a random source.
EngineResult<Uuid> new_uuid();

std::string document_associated_data(const Uuid& id);
std::string block_associated_data(const Uuid& id);
std::string attachment_associated_data(const Uuid& id);
// "attachment:<id>:<sequence>": a chunk opens only at its own place.
std::string attachment_chunk_associated_data(const Uuid& id, std::uint64_t sequence);

// Creates the document tables when the notebook opens (one transaction),
// then gives every recording without a document its own.
EngineResult<void> ensure_tables(NotebookStore& store);

// Loads and checks a stored record: not_found (no row), json (undecodable),
// authentication_failed (the record's id, document, position or version
// disagrees with its row); vault failures pass through.
EngineResult<Document> load_document(NotebookStore& store, const Uuid& id);
// The same checks of a row already read: its id, version and payload. The
// record is decoded once while the row holds the same payload
// (`NotebookStore::kept_documents`).
EngineResult<Document> open_document_row(NotebookStore& store, const Uuid& id, std::uint64_t version,
                                         std::span<const std::uint8_t> payload);
// The same record shared with the kept ones, for a walk over every row that
// keeps few of them.
EngineResult<std::shared_ptr<const Document>> share_document_row(NotebookStore& store, const Uuid& id,
                                                                 std::uint64_t version,
                                                                 std::span<const std::uint8_t> payload);
// Before a walk over every document row, while few records are kept (the
// first walk after the notebook opens): decodes the rows on several threads
// and keeps their records, for the walk to find. A row that does not decode
// is left to the walk, which decodes it again and answers as it always
// does; nothing here fails. Not while a capture has priority.
void decode_document_rows_ahead(NotebookStore& store);
namespace detail {
template <class Visit>
EngineResult<void> walk_document_rows(NotebookStore& store, Visit&& visit) {
  return sql::for_each_row(store.db, sql::Sql("SELECT id,version,payload FROM documents"), {},
                           [&](const sql::Row& row) -> EngineResult<void> {
                             ZV_TRY_ASSIGN(const std::string_view id, row.text_view(0));
                             ZV_TRY_ASSIGN(const std::uint64_t version, row.get<std::uint64_t>(1));
                             ZV_TRY_ASSIGN(const std::span<const std::uint8_t> payload, row.bytes_view(2));
                             return visit(id, version, payload);
                           });
}
}  // namespace detail
// Walks every document row as the table stores them (not in the order of
// their ids: a caller that shows them in order sorts what it keeps), handing
// `visit(id, version, payload)` the row's columns in place (they hold during
// the visit alone), after decoding the rows ahead where few are kept. The
// first failure, of the database or of a visit, ends the walk and is its
// answer.
template <class Visit>
EngineResult<void> for_each_document_row(NotebookStore& store, Visit&& visit) {
  decode_document_rows_ahead(store);
  return detail::walk_document_rows(store, std::forward<Visit>(visit));
}
// The document ids that a query yields in its first column, for a walk over
// many documents that looks rows up by id only for the documents listed: a
// value that is not a text can never equal an id's text, and is left out.
EngineResult<std::unordered_set<std::string>> listed_document_ids(NotebookStore& store, sql::Sql query);
// After a read of every document row: drops the kept records of the rows it
// did not see.
void forget_unlisted_documents(NotebookStore& store);
EngineResult<NoteBlock> load_note_block(NotebookStore& store, const Uuid& id);

// Loads an attachment record: not_found (no row), json (undecodable),
// authentication_failed (its id is not the row's); vault failures pass
// through.
EngineResult<Attachment> load_attachment(NotebookStore& store, const Uuid& id);
// The plain bytes of one stored chunk. A missing chunk is a database
// failure: callers ask only for sequence numbers below the record's
// `chunks`. Vault failures pass through.
EngineResult<core::text::SecureBytes> read_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                            std::uint64_t sequence);
// The same, none when the chunk is not stored.
EngineResult<std::optional<core::text::SecureBytes>> find_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                                           std::uint64_t sequence);
// The attachment's bytes in one buffer reserved at its length, read chunk by
// chunk with `before_each` run before every read (a gate, a setting) and
// each chunk fed to `digest` when given. None when a chunk is not stored
// here; authentication_failed when the chunks add up to more or less than
// the recorded length.
EngineResult<std::optional<core::text::SecureBytes>> collect_attachment_bytes(
    NotebookStore& store, const Attachment& attachment, const std::function<EngineResult<void>()>& before_each,
    core::text::Sha256Stream* digest = nullptr);
// Whether the block is the attachment's live block: not removed, of the
// attachment's document, its data naming the attachment under "asset_id".
bool block_shows_attachment(const NoteBlock& block, const Attachment& attachment);

// The sealed forms of an attachment record and of one of its chunks, and
// the rows that hold them: "INSERT INTO attachments VALUES (?1,?2)" and
// "INSERT INTO attachment_chunks VALUES (?1,?2,?3)", inside the caller's
// transaction where there is one.
EngineResult<std::vector<std::uint8_t>> seal_attachment(NotebookStore& store, const Attachment& attachment);
EngineResult<std::vector<std::uint8_t>> seal_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                              std::uint64_t sequence,
                                                              std::span<const std::uint8_t> bytes);
EngineResult<void> insert_attachment_row(sql::Connection& db, const Uuid& id,
                                         std::span<const std::uint8_t> payload);
EngineResult<void> insert_attachment_chunk_row(sql::Connection& db, const Uuid& id, std::uint64_t sequence,
                                               std::span<const std::uint8_t> payload);

// ---- Attachment import ----------------------------------------------------
// The caller begins an import (ids of the attachment and of its future block
// are drawn here), appends chunks 0, 1, 2 ... (a stored chunk may be sent
// again, byte for byte), then finishes it, or aborts it a few chunks a call.

// A new attachment of the document without chunks; `byte_length` none means
// the length is not known yet. not_found for a document that does not exist.
EngineResult<Attachment> begin_attachment(NotebookStore& store, const Uuid& document_id, std::string file_name,
                                          std::string media_type, AttachmentKind kind,
                                          std::optional<std::uint64_t> byte_length);
// Stores chunk `sequence` and answers the updated record; a repeat of a stored
// chunk with the same bytes answers the record and writes nothing.
// object_too_large (empty or oversized chunk, length passed), conflict
// (cancelled, out of sequence, complete, different bytes).
EngineResult<Attachment> append_attachment_chunk(NotebookStore& store, const Uuid& id, std::uint64_t sequence,
                                                 std::span<const std::uint8_t> bytes);
// Completes the import and places its block (the reserved id) after every
// block of the document; a complete attachment answers its block unchanged.
EngineResult<NoteBlock> finish_attachment(NotebookStore& store, const Uuid& id, std::int64_t now_ms);
// Removes up to eight chunks of an unfinished import (the lowest first) and
// the record with the last of them; true once the attachment is gone.
inline constexpr std::int64_t kAbortChunksPerCall = 8;
EngineResult<bool> abort_attachment(NotebookStore& store, const Uuid& id);

// The position after every block of the document, removed ones included:
// 0 for a document without blocks. object_too_large on overflow.
EngineResult<std::int64_t> next_block_position(NotebookStore& store, const Uuid& document_id);

// Raises the document's version by one (conflict at the largest version),
// moves `updated_at_unix_ms` up to `now_ms` and answers the sealed record.
EngineResult<std::vector<std::uint8_t>> next_document_version(NotebookStore& store, Document& document,
                                                              std::int64_t now_ms);

// "INSERT INTO note_blocks VALUES (?1,?2,?3,?4,?5)".
EngineResult<void> insert_note_block_row(sql::Connection& db, const NoteBlock& block,
                                         std::span<const std::uint8_t> payload);
// Stores a document whose version the caller has raised by one, only while
// the row still holds the version before it; conflict otherwise.
EngineResult<void> update_document_row(sql::Connection& db, const Document& document,
                                       std::span<const std::uint8_t> payload);

// Block ids of the document in block order ("ORDER BY position,id").
EngineResult<std::vector<Uuid>> list_block_ids(NotebookStore& store, const Uuid& document_id);
// The document's blocks whose `removed` equals `removed`, in block order.
// Active listings show the document's initial audio block once.
// capture_priority when a capture takes priority meanwhile.
EngineResult<std::vector<NoteBlock>> list_note_blocks(NotebookStore& store, const Uuid& document_id, bool removed);

// The document as the library shows it: its recording's title while the
// user has not set one, a deleted folder left out; its active blocks and the
// recordings they name. Writes nothing.
JsonResult load_document_recordings(NotebookStore& store, const Uuid& document_id);

// A new, empty document titled exactly `title`, filed in `notebook_id` when
// given (conflict for a deleted folder).
EngineResult<Document> create_document(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                       const std::optional<Uuid>& notebook_id);
// Sets the title the user chose, trimmed (invalid_config when empty), over
// the title the caller saw shown (conflict otherwise).
EngineResult<Document> rename_document(NotebookStore& store, const Uuid& id, std::string_view expected_title,
                                       std::string_view title, std::int64_t now_ms);
// Appends a text block holding `text` as given.
EngineResult<NoteBlock> add_text_block(NotebookStore& store, const Uuid& document_id, std::string text,
                                       std::int64_t now_ms);
// Replaces the text of an active text block read at `expected_version`.
EngineResult<NoteBlock> update_text_block(NotebookStore& store, const Uuid& block_id,
                                          std::uint64_t expected_version, std::string text, std::int64_t now_ms);

// Seals a block record under its key.
EngineResult<std::vector<std::uint8_t>> seal_note_block(NotebookStore& store, const NoteBlock& block);

// ---- Recording documents ----------------------------------------------------

// A prepared, not yet written, document change that adds audio blocks.
struct PreparedBlock {
  NoteBlock block;
  Uuid recording_id{};
  std::vector<std::uint8_t> sealed;
};

struct DocumentChange {
  Document document;
  std::vector<std::uint8_t> sealed_document;
  std::vector<PreparedBlock> blocks;
  Uuid document_id{};
  bool is_new = false;
};

// Prepares one audio block per recording, in order, without writing: into
// the named document (not_found when it does not exist; its version is
// raised) or into a new document titled `title` and made at `now_ms`, keyed
// by `new_document_id`, else by the first recording, and carrying this
// device's endpoint id as "source_endpoint_id". An empty recording list is
// invalid_config.
EngineResult<DocumentChange> prepare_recording_blocks(NotebookStore& store, const std::optional<Uuid>& document_id,
                                                      std::span<const Uuid> recording_ids, std::string_view title,
                                                      std::int64_t now_ms,
                                                      const std::optional<Uuid>& new_document_id);

// Writes a prepared document change inside the caller's open transaction:
// the document row (inserted when new, else the versioned update: conflict
// when the stored version moved), then for each block its row and the link
// of its recording to the document. The first failure is answered; the
// caller rolls back.
EngineResult<void> save_document_with_recordings(sql::Connection& db, const DocumentChange& change);

// The document of its own that a recording gets (keyed by the recording's
// id, titled like it, made when it was), and that document's audio block at
// position 0.
Document recording_document(const Uuid& recording_id, std::string title, std::int64_t created_at_unix_ms);
NoteBlock recording_block(const Uuid& block_id, const Uuid& recording_id);

// The document of a recording: its link, else a new document of the
// recording's own id with one audio block (one transaction). not_found for
// a recording of a capture group, whose document only its capture makes.
EngineResult<Uuid> document_for_recording(NotebookStore& store, std::string_view recording_id);

// Gives every recording without a document its own. A recording that
// cannot be read now is left for the next pass; a failure of the notebook
// as a whole (database, file system, random source, capture priority)
// stops the pass, keeping the documents made before it.
EngineResult<void> adopt_orphan_recordings(NotebookStore& store);

}  // namespace zelvan::documents
