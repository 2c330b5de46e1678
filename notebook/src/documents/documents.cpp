/*
 * Stores a notebook's documents, their blocks and their attachments as sealed JSON payloads in SQL
 * rows, and builds the view of a document that the library shows. A write seals its records first
 * and then runs short statements in an immediate transaction. A read opens the payload and
 * compares the record inside with the plain columns beside it. Opened documents are shared through
 * the records kept on the store, while blocks and attachments are opened anew on each load. A
 * change to a stored document loads it, raises its version once, and updates the row only if it
 * still has the version before. Recordings without a document are given one when the tables are
 * set up.
 */
#include "documents/documents.h"
#include "documents/document_view.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "capture_gate/capture_gate.h"
#include "documents/folders.h"
#include "identity/device_identity.h"
#include "json/record.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/transaction.h"
#include "store/decode_ahead.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::documents {
namespace {

using core::json::Decoded;
using core::json::Member;
using core::json::Object;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::domain::format_uuid;

// In the order of AttachmentKind.
constexpr std::string_view kAttachmentKinds[] = {"image", "file"};

// The notebook keeps the schema version it was made with (1); the open
// accepts 2 as well, so this set-up leaves it alone.
constexpr sql::Sql kDocumentTables(
    "CREATE TABLE IF NOT EXISTS documents (id TEXT PRIMARY KEY, version INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS note_blocks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL REFERENCES "
    "documents(id), position INTEGER NOT NULL, version INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS note_block_order ON note_blocks(document_id,position);"
    "CREATE TABLE IF NOT EXISTS attachments (id TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attachment_chunks (asset_id TEXT NOT NULL REFERENCES attachments(id), "
    "sequence INTEGER NOT NULL, payload BLOB NOT NULL, PRIMARY KEY(asset_id,sequence));"
    "CREATE TABLE IF NOT EXISTS document_recordings (recording_id TEXT PRIMARY KEY REFERENCES notes(id) ON "
    "DELETE CASCADE, document_id TEXT NOT NULL REFERENCES documents(id));"
    "INSERT OR IGNORE INTO document_recordings SELECT n.id,d.id FROM notes n JOIN documents d ON n.id=d.id;");

// Encodes and seals a record; the plain text is wiped either way.
EngineResult<std::vector<std::uint8_t>> seal_record(NotebookStore& store, const std::string& associated_data,
                                                    const Value& record) {
  // A record that cannot be written as JSON ends here, before any plain text exists to wipe.
  auto text = core::json::write(record);
  if (!text) return engine_failure(EngineError::Json, "record not writable");
  // The result is held rather than returned at once, so that the wipe below runs whether sealing
  // succeeded or failed. The load functions open the payload with the same associated data.
  auto sealed = vault::seal_record(*store.vault, associated_data, *text);
  core::text::wipe(*text);
  return sealed;
}

Decoded<Organization> decode_organization(const Value& value);
Value organization_to_value(const Organization& organization);

namespace field = core::json::field;
namespace kind = core::json::kind;
using core::json::Write;

// Records pass over the members they do not name but keep them, and also
// take the array form.
constexpr core::json::Form kForm{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// Left out of a document while it holds only defaults.
constexpr auto kOrganizationRecord = core::json::record<Organization>(
    kForm, field::defaulted("pinned", &Organization::pinned, kind::boolean),
    field::defaulted("archived", &Organization::archived, kind::boolean),
    field::defaulted("trashed", &Organization::trashed, kind::boolean),
    field::defaulted("tags", &Organization::tags, kind::texts),
    field::optional("notebook_id", &Organization::notebook_id, kind::uuid, Write::OmitWhenNone),
    field::kept(&Organization::extra, core::json::kept_object));

// What a kept document's texts are wiped of when it is dropped.
void wipe_texts(Document& document) {
  // Covers the strings a document holds: its title, its tags and those inside both sets of unnamed
  // members. A new text member of Document or Organization has to be added here by hand, as
  // nothing derives this list from the records.
  core::text::wipe(document.title);
  for (std::string& tag : document.organization.tags) core::text::wipe(tag);
  core::json::wipe_strings(document.organization.extra);
  core::json::wipe_strings(document.extra);
}

// This pair exists as plain functions so that `kind::custom` in the document record can nest an
// organization by the same description in both directions.
Decoded<Organization> decode_organization(const Value& value) { return kOrganizationRecord.read(value); }
Value organization_to_value(const Organization& organization) { return kOrganizationRecord.write(organization); }

// A document without `title_overridden` or `organization` still reads, with the defaults; one
// without a required member fails to decode. Members not named here go into `extra` and are
// written back from it, which is how `source_endpoint_id` is carried although Document has no
// field for it.
constexpr auto kDocumentRecord = core::json::record<Document>(
    kForm, field::required("id", &Document::id, kind::uuid),
    field::required("version", &Document::version, kind::u64),
    field::required("title", &Document::title, kind::text),
    field::required("created_at_unix_ms", &Document::created_at_unix_ms, kind::i64),
    field::required("updated_at_unix_ms", &Document::updated_at_unix_ms, kind::i64),
    field::optional("legacy_recording_id", &Document::legacy_recording_id, kind::uuid),
    field::defaulted("title_overridden", &Document::title_overridden, kind::boolean),
    field::defaulted("organization", &Document::organization,
                     kind::custom(decode_organization, organization_to_value), core::json::omit_default),
    field::kept(&Document::extra, core::json::kept_object));

// `document_id`, `position` and `version` are also columns of the block's row. Both copies must be
// written together, since `load_note_block` refuses a block whose record and row differ.
constexpr auto kBlockRecord = core::json::record<NoteBlock>(
    kForm, field::required("id", &NoteBlock::id, kind::uuid),
    field::required("document_id", &NoteBlock::document_id, kind::uuid),
    field::required("version", &NoteBlock::version, kind::u64),
    field::required("position", &NoteBlock::position, kind::i64),
    // A kind word this version does not use still reads: the block is kept.
    field::required("kind", &NoteBlock::kind, kind::text),
    // Any JSON value; null is a value here, only an absent member fails.
    field::present("data", &NoteBlock::data, kind::any),
    field::defaulted("removed", &NoteBlock::removed, kind::boolean, core::json::omit_default),
    field::kept(&NoteBlock::extra, core::json::kept_object));

// Unlike a block's kind, an attachment's kind is read as one of the words in `kAttachmentKinds`.
// The two flags that may be absent are left out while they hold their defaults, so a record
// without them reads the same as one with both unset.
constexpr auto kAttachmentRecord = core::json::record<Attachment>(
    kForm, field::required("id", &Attachment::id, kind::uuid),
    field::required("document_id", &Attachment::document_id, kind::uuid),
    field::required("block_id", &Attachment::block_id, kind::uuid),
    field::required("file_name", &Attachment::file_name, kind::text),
    field::required("media_type", &Attachment::media_type, kind::text),
    field::required("kind", &Attachment::kind, kind::enumeration<AttachmentKind>(kAttachmentKinds)),
    field::required("byte_length", &Attachment::byte_length, kind::u64),
    field::defaulted("length_unknown", &Attachment::length_unknown, kind::boolean, core::json::omit_default),
    field::defaulted("import_cancelled", &Attachment::import_cancelled, kind::boolean, core::json::omit_default),
    field::required("received_bytes", &Attachment::received_bytes, kind::u64),
    field::required("chunks", &Attachment::chunks, kind::u64),
    field::required("complete", &Attachment::complete, kind::boolean),
    field::kept(&Attachment::extra, core::json::kept_object));

}  // namespace

// Compares with a freshly made Organization, so what counts as default follows the initial values
// of the struct and its own `==`, with no second list to keep in step.
bool Organization::is_default() const { return *this == Organization{}; }

namespace {

// Merges one part of several versions against their common base. Versions equal to the base have
// no say, and those that changed the part must agree on the new value. With base A, the versions
// A, B, B give B, while B, C give no result, which means a conflict. No versions at all give the
// base.
template <class Part, class Take>
std::optional<Part> merge_part(const Part& base, std::span<const Document> versions, Take take) {
  // Holds the first value that differs from the base; later differing values are measured against
  // it.
  std::optional<Part> changed;
  for (const Document& version : versions) {
    Part part = take(version);
    // A version that left this part alone must neither win over a change nor conflict with one.
    if (part == base) continue;
    if (!changed) {
      changed = std::move(part);
    } else if (!(part == *changed)) {
      // Two different changes cannot both be kept, so the caller gets nothing rather than a value
      // picked by the order of the versions.
      return std::nullopt;
    }
  }
  return changed ? std::move(*changed) : base;
}

}  // namespace

// Takes the title together with its flag, so that a merge cannot join the title of one version
// with the flag of another.
TitlePair title_pair(const Document& document) { return TitlePair{document.title, document.title_overridden}; }

// The pair is merged as one value. From the base ("A", false), the versions ("A", true) and ("B",
// false) conflict, although each changed a different half.
std::optional<TitlePair> merge_title(const TitlePair& base, std::span<const Document> versions) {
  return merge_part(base, versions, title_pair);
}

// The organization is compared as a whole, not member by member: one version that pins the
// document and another that archives it are two different changes and give no result.
std::optional<Organization> merge_organization(const Organization& base, std::span<const Document> versions) {
  return merge_part(base, versions, [](const Document& version) { return version.organization; });
}

// Both ways of getting no usable id, no text at all or a text that does not parse, come back as
// `RandomUnavailable`, so a caller never goes on with an empty id.
EngineResult<Uuid> new_uuid() {
  const auto text = core::new_id();
  const auto id = text ? core::domain::parse_uuid(*text) : std::nullopt;
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return *id;
}

// The word in front keeps the kinds of record apart even where they share an id: a single
// recording's document and its first block can both have the recording's id. Stored payloads were
// sealed with these exact texts, so a changed spelling here would no longer match them.
std::string document_associated_data(const Uuid& id) { return "document:" + format_uuid(id); }
std::string block_associated_data(const Uuid& id) { return "block:" + format_uuid(id); }
std::string attachment_associated_data(const Uuid& id) { return "attachment:" + format_uuid(id); }
// The sequence is part of the text, so each chunk is bound to its place as well as to its
// attachment: chunk 3 uses "attachment:", the id and then ":3".
std::string attachment_chunk_associated_data(const Uuid& id, std::uint64_t sequence) {
  return attachment_associated_data(id) + ":" + std::to_string(sequence);
}

// Indexes the table by the value of the enumerator, so the table and AttachmentKind must be
// extended together and in the same order.
std::string_view attachment_kind_word(AttachmentKind kind) {
  return kAttachmentKinds[static_cast<std::size_t>(kind)];
}

// Each of these pairs goes through one record description for both directions, so a member added
// to the description is both read and written.
Value document_to_value(const Document& document) { return kDocumentRecord.write(document); }
Decoded<Document> decode_document(const Value& value) { return kDocumentRecord.read(value); }
Value note_block_to_value(const NoteBlock& block) { return kBlockRecord.write(block); }
Decoded<NoteBlock> decode_note_block(const Value& value) { return kBlockRecord.read(value); }
Value attachment_to_value(const Attachment& attachment) { return kAttachmentRecord.write(attachment); }
Decoded<Attachment> decode_attachment(const Value& value) { return kAttachmentRecord.read(value); }

// Creates what is missing and can be run again on a notebook that has the tables. The batch refers
// to `notes`, so that table has to exist before. Its last statement links documents whose id
// equals a note's id, so those recordings are already accounted for when orphans are looked for.
EngineResult<void> ensure_tables(NotebookStore& store) {
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute_batch(store.db, kDocumentTables));
    return {};
  }));
  // Runs after the set-up transaction has ended, because adopting a recording needs these tables
  // and opens an immediate transaction of its own.
  return adopt_orphan_recordings(store);
}

// Returns a copy of its own, which callers change freely before they save it. The version it
// carries is the one that `next_document_version` raises and `update_document_row` later checks
// against.
EngineResult<Document> load_document(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::uint64_t, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,payload FROM documents WHERE id=?1"),
                                    {id_text})));
  // Only the lack of a row is `NotFound`; a failed query has already returned its own error above.
  if (!row) return engine_failure(EngineError::NotFound);
  return open_document_row(store, id, std::get<0>(*row), std::get<1>(*row));
}

namespace {

// The record of a document row's payload, by the vault and the key alone:
// safe on any thread.
EngineResult<Document> open_sealed_document(const vault::Vault& vault, const Uuid& id,
                                            std::span<const std::uint8_t> payload) {
  // A payload that does not open passes on the vault's error, while one that opens but has the
  // wrong shape becomes a `Json` error with the decoder's detail.
  ZV_TRY_ASSIGN(const Value value, vault::open_json(vault, document_associated_data(id), payload));
  auto decoded = decode_document(value);
  if (!decoded) return engine_failure(EngineError::Json, decoded.error().detail);
  return std::move(*decoded);
}

// Makes the kept records on first use and stores them on the notebook, so that the reads, the
// decoding ahead and the dropping below all work on one set.
store::KeptRecords<Document>& kept_documents(NotebookStore& store) {
  if (!store.kept_documents) store.kept_documents = std::make_shared<store::KeptRecords<Document>>(wipe_texts);
  return *store.kept_documents;
}

}  // namespace

// Gives out the kept record for this id and payload, opening the payload through the lambda when
// it is needed. The result is const because others may hold the same object; `open_document_row`
// makes a copy for those who need to change it.
EngineResult<std::shared_ptr<const Document>> share_document_row(NotebookStore& store, const Uuid& id,
                                                                 std::uint64_t version,
                                                                 std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(std::shared_ptr<const Document> document,
                kept_documents(store).share(format_uuid(id), payload, [&]() -> EngineResult<Document> {
                  return open_sealed_document(*store.vault, id, payload);
                }));
  // The columns may change while the payload stays: checked on every read.
  if (document->id != id || document->version != version) {
    // The columns lie outside the sealed payload, so they are not believed on their own: a row at
    // version 4 whose payload says version 3 is refused here.
    return engine_failure(EngineError::AuthenticationFailed, "document record disagrees with its row");
  }
  return document;
}

// Runs the caller's query and collects the first column of its rows into a set, so ids that occur
// more than once collapse into one entry.
EngineResult<std::unordered_set<std::string>> listed_document_ids(NotebookStore& store, sql::Sql query) {
  std::unordered_set<std::string> ids;
  ZV_TRY(sql::for_each_row(store.db, query, {}, [&](const sql::Row& row) -> EngineResult<void> {
    // A null or unreadable first column is passed over without failing the listing. The view is
    // copied into the set, which outlives the row.
    if (const auto id = row.optional_text_view(0); id && *id) ids.emplace(**id);
    return {};
  }));
  return ids;
}

// Copies the shared record, so that changes made by the caller cannot reach the kept one.
EngineResult<Document> open_document_row(NotebookStore& store, const Uuid& id, std::uint64_t version,
                                         std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const std::shared_ptr<const Document> document, share_document_row(store, id, version, payload));
  return *document;
}

// Fills the kept documents before a walk over the rows by opening many payloads in one go. It is a
// help only and reports nothing: a row skipped or not opened here is left for the walk, which then
// meets the failure itself.
void decode_document_rows_ahead(NotebookStore& store) {
  // Past this many kept records the notebook's rows have been read once:
  // the few a change rewrites are decoded by the walk.
  constexpr std::size_t kAhead = 2 * store::kDecodeRunLength;
  store::KeptRecords<Document>& kept = kept_documents(store);
  // While a capture has reserved priority, this optional work is not started.
  if (kept.size() >= kAhead || capture_priority::reserved()) return;
  struct Row {
    Uuid id;
    std::string key;
    std::vector<std::uint8_t> payload;
    std::optional<Document> record;
  };
  std::vector<Row> rows;
  // Only what the budget can keep: a record decoded here and not kept
  // would be decoded again by the walk.
  std::size_t room = kept.room();
  // The walk only gathers. The payloads are copied because the span is handed over just for the
  // call, while the decoding takes place after the walk has ended.
  const EngineResult<void> walked = detail::walk_document_rows(
      store, [&](std::string_view id_text, std::uint64_t, std::span<const std::uint8_t> payload) -> EngineResult<void> {
        const auto id = core::domain::parse_uuid(id_text);
        // Returning success passes over this row and goes on with the next. With room for 100
        // bytes, payloads of 60, 50 and 30 bytes take the first, skip the second because only 40
        // are left, and still take the third.
        if (!id || payload.size() > room) return {};
        std::string key = format_uuid(*id);
        // Both the key and the payload must match, so a document whose payload was rewritten is
        // opened again even though its id is already held.
        if (kept.holds(key, payload)) return {};
        room -= payload.size();
        rows.push_back({*id, std::move(key), {payload.begin(), payload.end()}, {}});
        return {};
      });
  // Too few rows to be worth a batch are left to the walk, and so is everything when gathering
  // failed partway.
  if (!walked || rows.size() < kAhead) return;
  // Fetched before the batch, so that the decoding works from the vault and its own row and does
  // not touch the store.
  const vault::Vault& vault = *store.vault;
  // Each call writes only to the row of its own index, and the vector no longer grows, so the
  // calls share nothing that changes. A payload that fails to open leaves its record empty.
  store::decode_each(rows.size(), [&rows, &vault](std::size_t i) {
    auto record = open_sealed_document(vault, rows[i].id, rows[i].payload);
    if (record) rows[i].record = std::move(*record);
  });
  // Records are handed to the kept set here, after the batch, and not from inside the decoding
  // calls.
  for (Row& row : rows) {
    if (row.record) kept.keep(row.key, std::move(row.payload), std::move(*row.record));
  }
}

// Meant for the end of a listing that has read the documents it shows: the kept records not read
// are dropped. Without kept records there is nothing to do, and none are made for it.
void forget_unlisted_documents(NotebookStore& store) {
  if (store.kept_documents) store.kept_documents->drop_unread();
}

// Reads the block from its row each time; blocks are not kept on the store as documents are.
EngineResult<NoteBlock> load_note_block(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::string, std::int64_t, std::uint64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT document_id,position,version,payload FROM note_blocks WHERE id=?1"),
                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const Value value, vault::open_json(*store.vault, block_associated_data(id), std::get<3>(*row)));
  auto block = decode_note_block(value);
  if (!block) return engine_failure(EngineError::Json, block.error().detail);
  // All four columns are compared with the record, because queries rely on them without opening
  // the payload: `list_block_ids` finds a document's blocks by `document_id` and orders them by
  // `position`. A block moved in the row alone, from 1024 to 0 say, is refused here.
  if (block->id != id || format_uuid(block->document_id) != std::get<0>(*row) ||
      block->position != std::get<1>(*row) || block->version != std::get<2>(*row)) {
    return engine_failure(EngineError::AuthenticationFailed, "block record disagrees with its row");
  }
  return std::move(*block);
}

// The attachments table has no version or owner column, so the id is all that can be compared
// between row and record.
EngineResult<Attachment> load_attachment(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM attachments WHERE id=?1"),
                                    {format_uuid(id)})));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const Value value, vault::open_json(*store.vault, attachment_associated_data(id), std::get<0>(*row)));
  auto attachment = decode_attachment(value);
  if (!attachment) return engine_failure(EngineError::Json, attachment.error().detail);
  if (attachment->id != id) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment record disagrees with its row");
  }
  return std::move(*attachment);
}

// Tells a missing chunk from a failed read: no row gives success with an empty optional, while a
// query or vault failure is an error. The opened bytes stay in SecureBytes all the way to the
// caller.
EngineResult<std::optional<core::text::SecureBytes>> find_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                                           std::uint64_t sequence) {
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM attachment_chunks WHERE asset_id=?1 AND sequence=?2"),
                    {format_uuid(id), sequence})));
  if (!row) return std::optional<core::text::SecureBytes>();
  ZV_TRY_ASSIGN(core::text::SecureBytes plain,
                vault::open_payload(*store.vault, attachment_chunk_associated_data(id, sequence), std::get<0>(*row)));
  return std::optional<core::text::SecureBytes>(std::move(plain));
}

// For callers that know the chunk must exist, for whom its absence is an error and not an answer.
EngineResult<core::text::SecureBytes> read_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                            std::uint64_t sequence) {
  ZV_TRY_ASSIGN(auto chunk, find_attachment_chunk(store, id, sequence));
  // No row is a database failure, not not_found.
  if (!chunk) return engine_failure(EngineError::Database, "no such attachment chunk");
  return std::move(*chunk);
}

EngineResult<std::vector<std::uint8_t>> seal_attachment(NotebookStore& store, const Attachment& attachment) {
  return seal_record(store, attachment_associated_data(attachment.id), attachment_to_value(attachment));
}

// Seals the bytes as they are, without JSON, under the text that `find_attachment_chunk` uses to
// open them. The id and sequence given here must therefore be the ones the row is stored under.
EngineResult<std::vector<std::uint8_t>> seal_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                              std::uint64_t sequence,
                                                              std::span<const std::uint8_t> bytes) {
  return vault::seal_payload(*store.vault, attachment_chunk_associated_data(id, sequence), bytes);
}

// Takes a payload that is already sealed and opens no transaction, so a caller can combine it with
// other statements. The values go in by position and depend on the column order of the table.
EngineResult<void> insert_attachment_row(sql::Connection& db, const Uuid& id,
                                         std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO attachments VALUES (?1,?2)"), {format_uuid(id), payload}));
  return {};
}

// `asset_id` refers to the attachment's row, so that row goes in first. Attachment and sequence
// together are the primary key: storing a sequence a second time fails instead of replacing the
// chunk.
EngineResult<void> insert_attachment_chunk_row(sql::Connection& db, const Uuid& id, std::uint64_t sequence,
                                               std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO attachment_chunks VALUES (?1,?2,?3)"),
                      {format_uuid(id), sequence, payload}));
  return {};
}

// Gives the place after a document's last block. Removed blocks count too, since the removal is
// recorded only inside the sealed payload; a block brought back thus does not meet another at its
// position. The -1024 stands for the highest position when there are no blocks: with a step of
// 1024 the first block lands at 0 and the next at 1024.
EngineResult<std::int64_t> next_block_position(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<std::int64_t>(
                    store.db, sql::Sql("SELECT COALESCE(MAX(position),-1024) FROM note_blocks WHERE document_id=?1"),
                    {format_uuid(document_id)}));
  std::int64_t next = 0;
  // Near the top of the range the sum would overflow; the check turns that into an error instead
  // of a position that sorts wrongly.
  if (__builtin_add_overflow(std::get<0>(row), kPositionStep, &next)) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  return next;
}

// Raises the version in the caller's document and returns the payload sealed from the raised
// state. To be called once per save, after the other changes are made: `update_document_row`
// expects the stored row to be exactly one version behind, and later changes to the document would
// not be in the payload.
EngineResult<std::vector<std::uint8_t>> next_document_version(NotebookStore& store, Document& document,
                                                              std::int64_t now_ms) {
  // One more step would wrap the version to 0, which `update_document_row` takes as never raised.
  if (document.version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "document version exhausted");
  }
  document.version += 1;
  // The time of change does not run backwards when the clock does: with 200 stored and 150 now, it
  // stays 200.
  document.updated_at_unix_ms = std::max(document.updated_at_unix_ms, now_ms);
  return seal_record(store, document_associated_data(document.id), document_to_value(document));
}

// The columns are taken from the block itself, so the payload must be sealed from the same,
// unchanged block or the next load will find them in disagreement.
EngineResult<void> insert_note_block_row(sql::Connection& db, const NoteBlock& block,
                                         std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO note_blocks VALUES (?1,?2,?3,?4,?5)"),
                      {format_uuid(block.id), format_uuid(block.document_id), block.position, block.version,
                       payload}));
  return {};
}

// Writes only over the version the change was based on. A document now at version 5 replaces a row
// at version 4; if another save has already moved the row to 5, no row matches and the caller gets
// a conflict instead of overwriting it.
EngineResult<void> update_document_row(sql::Connection& db, const Document& document,
                                       std::span<const std::uint8_t> payload) {
  // A version of 0 was never raised from anything stored.
  if (document.version == 0) return engine_failure(EngineError::Conflict, "document version not raised");
  // The stored version is derived as the new one less one, which is why 0 is turned away above:
  // the subtraction would wrap.
  ZV_TRY_ASSIGN(const std::uint64_t changed,
                sql::execute(db, sql::Sql("UPDATE documents SET version=?1,payload=?2 WHERE id=?3 AND version=?4"),
                             {document.version, payload, format_uuid(document.id), document.version - 1}));
  if (changed != 1) return engine_failure(EngineError::Conflict, "document changed meanwhile");
  return {};
}

EngineResult<std::vector<std::uint8_t>> seal_note_block(NotebookStore& store, const NoteBlock& block) {
  return seal_record(store, block_associated_data(block.id), note_block_to_value(block));
}

// Gives the ids in the order shown, with equal positions settled by id so that the order is the
// same on each read. Removed blocks are included, as the rows do not tell them apart.
EngineResult<std::vector<Uuid>> list_block_ids(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const auto rows,
                sql::query_texts(store.db,
                                 sql::Sql("SELECT id FROM note_blocks WHERE document_id=?1 ORDER BY position,id"),
                                 {format_uuid(document_id)}));
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const std::string& row : rows) {
    const auto id = core::domain::parse_uuid(row);
    // One unreadable id fails the whole list, so a document is not shown with a block silently
    // left out.
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "block id");
    ids.push_back(*id);
  }
  return ids;
}

namespace {

// The block every single recording's document starts with: shown once
// even where an earlier version stored it twice.
bool is_initial_audio_block(const NoteBlock& block, const Value& expected_data) {
  // The test is narrow so that only plain copies are taken for each other: a block that was
  // edited, moved or given extra members fails it and is shown in its own right.
  return block.kind == kAudioKind && block.version == 1 && block.position == 0 && block.extra.empty() &&
         block.data == expected_data;
}

// Used both to make a recording's block and, in `list_note_blocks`, to recognise the initial one
// by equality. A member added here would stop stored initial blocks from matching.
Value recording_data(const Uuid& recording_id) {
  Value data = Value::object();
  data.set("recording_id", format_uuid(recording_id));
  return data;
}

// The statement writes version 1 itself, so the document must carry version 1 too; otherwise its
// record and its row disagree on the next read. Sealing comes first, which keeps that work out of
// the write transaction.
EngineResult<Document> insert_new_document(NotebookStore& store, Document document, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const auto sealed,
                seal_record(store, document_associated_data(document.id), document_to_value(document)));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO documents VALUES (?1,1,?2)"),
                        {format_uuid(document.id), sealed}));
    // Asked last, inside the transaction, so that a capture begun meanwhile makes the insert fail
    // rather than be committed.
    return gate.check();
  }));
  return document;
}

// The title the library shows: the recording's while the user has set none.
EngineResult<std::string> shown_title(NotebookStore& store, const Document& document) {
  // Without a recording of its own there is no other title to show, whatever the flag says.
  if (document.title_overridden || !document.legacy_recording_id) return document.title;
  auto note = recordings::get_note(store, format_uuid(*document.legacy_recording_id));
  if (!note) {
    // A recording that no longer exists falls back to the document's stored title. Other failures
    // go to the caller, since a guessed title would mislead the comparison in `rename_document`.
    if (note.error().variant == EngineError::NotFound) return document.title;
    return core::fail(std::move(note).error());
  }
  return std::move(note->title);
}

}  // namespace

// Lists either the active blocks or the removed ones, never both, in the order of
// `list_block_ids`. One block that fails to load fails the whole listing.
EngineResult<std::vector<NoteBlock>> list_note_blocks(NotebookStore& store, const Uuid& document_id, bool removed) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  // Built from the document's own id, because the initial block belongs to a document that shares
  // its id with its recording.
  const Value expected = recording_data(document_id);
  ZV_TRY_ASSIGN(const std::vector<Uuid> ids, list_block_ids(store, document_id));
  std::vector<NoteBlock> blocks;
  bool initial_shown = false;
  for (const Uuid& id : ids) {
    // Asked before each block, so a long document gives way to a capture between two blocks; what
    // was gathered so far is then discarded.
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(NoteBlock block, load_note_block(store, id));
    // The flag lies in the sealed record, so a block has to be opened before it can be passed
    // over.
    if (block.removed != removed) continue;
    // Copies are folded only among active blocks: of two initial blocks the first by position and
    // id is shown. The list of removed blocks shows each of them.
    if (!removed && is_initial_audio_block(block, expected)) {
      if (initial_shown) continue;
      initial_shown = true;
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

namespace {

// The way to read a note is a parameter, so decoding and kept notes give the same view through the
// same steps. The changes to title and folder below are made to the view's copy and are not saved.
template <class ReadNote>
EngineResult<DocumentView> read_document_view(NotebookStore& store, const Uuid& document_id,
                                              const ReadNote& read_note) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  DocumentView view;
  ZV_TRY_ASSIGN(view.document, load_document(store, document_id));
  // The folder is looked up and its answer put in place of the stored id, so the view does not
  // point into a folder that is gone.
  ZV_TRY_ASSIGN(view.document.organization.notebook_id,
                notebooks::load_optional_folder(store, view.document.organization.notebook_id));
  // Answers true only when it added a note. An id already held and a note that does not exist both
  // give false without failing; any other error ends the view.
  const auto add_note = [&](const std::string& id) -> EngineResult<bool> {
    const auto held = [&](const RecordingNote& recording) { return recording.id == id; };
    if (std::any_of(view.recordings.begin(), view.recordings.end(), held)) return false;
    auto note = read_note(id);
    if (!note) {
      if (note.error().variant == EngineError::NotFound) return false;
      return core::fail(std::move(note).error());
    }
    view.recordings.push_back(RecordingNote{id, std::move(*note)});
    return true;
  };
  // Must come before the blocks are gone through: `has_own_recording` promises that the first
  // entry is the document's own. Its audio block names the same recording again and is then found
  // to be held already.
  if (view.document.legacy_recording_id) {
    ZV_TRY_ASSIGN(view.has_own_recording, add_note(format_uuid(*view.document.legacy_recording_id)));
    if (view.has_own_recording && !view.document.title_overridden) {
      // The same rule as in `shown_title`, applied to the note that was just read so that it need
      // not be read twice.
      view.document.title = view.recordings.front().note.title;
    }
  }
  ZV_TRY_ASSIGN(view.blocks, list_note_blocks(store, document_id, false));
  for (const NoteBlock& block : view.blocks) {
    ZV_TRY(gate.check());
    // An audio block whose data names no recording as text adds no note, yet it stays among the
    // view's blocks.
    if (block.kind != kAudioKind || !block.data.is_object()) continue;
    const Value* recording = block.data.find("recording_id");
    if (recording == nullptr || !recording->is_string()) continue;
    // Only a failure matters here; whether the note was new, held already or missing makes no
    // difference to the view.
    ZV_TRY(add_note(recording->as_string()));
  }
  return view;
}

}  // namespace

EngineResult<DocumentView> load_document_view(NotebookStore& store, const Uuid& document_id, NoteReading reading) {
  if (reading == NoteReading::Decode) {
    return read_document_view(store, document_id, [&](const std::string& id) { return recordings::get_note(store, id); });
  }
  // Held as a shared pointer for the length of the call, so the kept notes outlive the reader that
  // captures them.
  const std::shared_ptr<recordings::KeptNotes> kept = recordings::kept_notes(store);
  auto view =
      read_document_view(store, document_id, [&](const std::string& id) { return kept->get(store, id); });
  // Comes after the view is complete, when the notes it needs have been read and count as in use.
  // It runs for a failed view as well.
  kept->drop_unread();
  return view;
}

// Writes the view as an object. The document in it has the shown title and folder, not the stored
// ones. The document's own recording appears twice, under "recording" and among "recordings" by
// its id.
JsonResult load_document_recordings(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const DocumentView view, load_document_view(store, document_id));
  Value block_values = Value::array();
  for (const NoteBlock& block : view.blocks) block_values.push(note_block_to_value(block));
  Value recordings = Value::object();
  for (const RecordingNote& recording : view.recordings) {
    recordings.set(recording.id, note_record::note_to_value(recording.note));
  }
  Value out = Value::object();
  out.set("blocks", std::move(block_values));
  out.set("document", document_to_value(view.document));
  // The first entry is the document's own only when the flag says so; otherwise it may come from
  // an audio block, or the list may be empty.
  out.set("recording", view.has_own_recording ? note_record::note_to_value(view.recordings.front().note) : Value());
  out.set("recordings", std::move(recordings));
  return out;
}

// Makes an empty document at version 1. The gate, the folder and the free space are checked before
// an id is drawn or anything is sealed, so a refusal leaves no trace.
EngineResult<Document> create_document(NotebookStore& store, std::string_view title, std::int64_t now_ms,
                                       const std::optional<Uuid>& notebook_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  if (notebook_id) ZV_TRY(notebooks::require_open_folder(store, *notebook_id));
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  Document document;
  ZV_TRY_ASSIGN(document.id, new_uuid());
  document.version = 1;
  document.title = std::string(title);
  document.created_at_unix_ms = now_ms;
  document.updated_at_unix_ms = now_ms;
  // The title was given for the document itself, so no recording's title is to take its place.
  document.title_overridden = true;
  document.organization.notebook_id = notebook_id;
  // Goes into `extra` because Document has no member for it; the record writes it back beside the
  // named ones.
  document.extra.push_back(Member{"source_endpoint_id", Value(identity.endpoint_id())});
  return insert_new_document(store, std::move(document), gate);
}

// The caller passes the title it was showing, which may be the recording's and not the stored one.
// If the stored title is "Draft" and the recording's is "Meeting", a document without its own
// title must be renamed with "Meeting" as the expected title.
EngineResult<Document> rename_document(NotebookStore& store, const Uuid& id, std::string_view expected_title,
                                       std::string_view title, std::int64_t now_ms) {
  const std::string_view trimmed = core::text::trim_white_space(title);
  // A title of nothing but white space counts as none and is refused before anything is read.
  if (trimmed.empty()) return engine_failure(EngineError::InvalidConfig);
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(Document document, load_document(store, id));
  ZV_TRY_ASSIGN(const std::string shown, shown_title(store, document));
  if (shown != expected_title) return engine_failure(EngineError::Conflict, "title changed meanwhile");
  document.title = std::string(trimmed);
  // From here on the document's own title is shown, and later changes to the recording's title no
  // longer affect it.
  document.title_overridden = true;
  // The load and this step lie outside the transaction. A save that comes in between is caught by
  // the version test in `update_document_row`.
  ZV_TRY_ASSIGN(const auto sealed, next_document_version(store, document, now_ms));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate,
                             [&]() { return update_document_row(store.db, document, sealed); }));
  return document;
}

// Appends the block at the end and raises the document's version in the same transaction, so that
// the document shows as changed whenever its blocks did.
EngineResult<NoteBlock> add_text_block(NotebookStore& store, const Uuid& document_id, std::string text,
                                       std::int64_t now_ms) {
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(Document document, load_document(store, document_id));
  NoteBlock block;
  ZV_TRY_ASSIGN(block.id, new_uuid());
  block.document_id = document_id;
  block.version = 1;
  // Read before the transaction, so two calls can get the same position. Each of them also raises
  // the document's version from the same start, so the later one ends in a conflict instead of
  // storing a second block there.
  ZV_TRY_ASSIGN(block.position, next_block_position(store, document_id));
  block.kind = "text";
  block.data = Value::object();
  block.data.set("text", std::move(text));
  ZV_TRY_ASSIGN(const auto sealed_block, seal_note_block(store, block));
  ZV_TRY_ASSIGN(const auto sealed_document, next_document_version(store, document, now_ms));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(insert_note_block_row(store.db, block, sealed_block));
    return update_document_row(store.db, document, sealed_document);
  }));
  return block;
}

// Replaces the text of an active text block that is still at the version the caller saw. Block and
// document are both raised by one version and saved together.
EngineResult<NoteBlock> update_text_block(NotebookStore& store, const Uuid& block_id,
                                          std::uint64_t expected_version, std::string text, std::int64_t now_ms) {
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(NoteBlock block, load_note_block(store, block_id));
  // Refuses early, before sealing, and also turns away blocks of other kinds and removed ones,
  // which the update below could not tell from the row.
  if (block.version != expected_version || block.kind != "text" || block.removed) {
    return engine_failure(EngineError::Conflict, "text block changed meanwhile");
  }
  ZV_TRY_ASSIGN(Document document, load_document(store, block.document_id));
  // Setting a member needs an object, and a stored block may hold any JSON value as its data.
  if (!block.data.is_object()) return engine_failure(EngineError::InvalidConfig);
  if (block.version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "block version exhausted");
  }
  // Only the text is replaced; other members of the data stay as they were.
  block.data.set("text", std::move(text));
  block.version += 1;
  ZV_TRY_ASSIGN(const auto sealed_block, seal_note_block(store, block));
  ZV_TRY_ASSIGN(const auto sealed_document, next_document_version(store, document, now_ms));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The version is tested again because the block was read before the transaction began; an edit
    // made since then leaves no matching row.
    ZV_TRY_ASSIGN(const std::uint64_t changed,
                  sql::execute(store.db,
                               sql::Sql("UPDATE note_blocks SET version=?1,payload=?2 WHERE id=?3 AND version=?4"),
                               {block.version, sealed_block, format_uuid(block.id), expected_version}));
    if (changed != 1) return engine_failure(EngineError::Conflict, "text block changed meanwhile");
    return update_document_row(store.db, document, sealed_document);
  }));
  return block;
}

// ---- Recording documents ----------------------------------------------------

EngineResult<DocumentChange> prepare_recording_blocks(NotebookStore& store, const std::optional<Uuid>& document_id,
                                                      std::span<const Uuid> recording_ids, std::string_view title,
                                                      std::int64_t now_ms,
                                                      const std::optional<Uuid>& new_document_id) {
  if (recording_ids.empty()) return engine_failure(EngineError::InvalidConfig);

  DocumentChange change;
  // Also decides how the document is saved: inserted at version 1, or updated from the version
  // loaded here.
  change.is_new = !document_id;
  std::int64_t base = 0;
  if (document_id) {
    ZV_TRY_ASSIGN(change.document, load_document(store, *document_id));
    ZV_TRY_ASSIGN(base, next_block_position(store, *document_id));
  } else {
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
    Document& document = change.document;
    // Without an id from the caller the document takes that of the first recording, the same form
    // that `recording_document` gives a single one.
    document.id = new_document_id.value_or(recording_ids.front());
    document.version = 1;
    document.title = std::string(title);
    document.created_at_unix_ms = now_ms;
    document.updated_at_unix_ms = now_ms;
    // An id of its own goes with a title of its own. A document named after its recording instead
    // points to it and shows its title until the user sets one.
    if (new_document_id) {
      document.title_overridden = true;
    } else {
      document.legacy_recording_id = recording_ids.front();
      document.title_overridden = false;
    }
    document.extra.push_back(Member{"source_endpoint_id", Value(identity.endpoint_id())});
  }
  change.document_id = change.document.id;

  for (std::size_t i = 0; i < recording_ids.size(); ++i) {
    const Uuid& recording = recording_ids[i];
    PreparedBlock prepared;
    prepared.recording_id = recording;
    NoteBlock& block = prepared.block;
    // A document keyed by its only recording shares that id with the block.
    if (change.is_new && recording == change.document_id) {
      block.id = recording;
    } else {
      ZV_TRY_ASSIGN(block.id, new_uuid());
    }
    std::int64_t offset = 0;
    // Positions count on from the base in the order given: with a step of 1024 and a base of 3072,
    // the third recording gets 3072 + 2 * 1024 = 5120. Either the product or the sum may overflow,
    // so both are checked.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(i), kPositionStep, &offset) ||
        __builtin_add_overflow(base, offset, &block.position)) {
      return engine_failure(EngineError::ObjectTooLarge);
    }
    block.document_id = change.document_id;
    block.version = 1;
    block.kind = std::string(kAudioKind);
    block.data = recording_data(recording);
    ZV_TRY_ASSIGN(prepared.sealed, seal_note_block(store, block));
    change.blocks.push_back(std::move(prepared));
  }

  // A new document is sealed as it stands, at version 1. An existing one must be raised, or the
  // update would find no row one version behind.
  if (change.is_new) {
    ZV_TRY_ASSIGN(change.sealed_document, seal_record(store, document_associated_data(change.document_id),
                                                      document_to_value(change.document)));
  } else {
    ZV_TRY_ASSIGN(change.sealed_document, next_document_version(store, change.document, now_ms));
  }
  return change;
}

// Opens no transaction, as the caller is to run it within its own together with whatever else must
// be saved. The document comes first because the blocks and the links refer to it.
EngineResult<void> save_document_with_recordings(sql::Connection& db, const DocumentChange& change) {
  const std::string document_id = format_uuid(change.document_id);
  if (change.is_new) {
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO documents VALUES(?1,?2,?3)"),
                        {document_id, change.document.version, change.sealed_document}));
  } else {
    ZV_TRY(update_document_row(db, change.document, change.sealed_document));
  }
  for (const PreparedBlock& prepared : change.blocks) {
    ZV_TRY(insert_note_block_row(db, prepared.block, prepared.sealed));
    // A recording belongs to one document at most, since it is the primary key of the links; one
    // that is already linked makes this fail. Its note must be stored by then, as the link refers
    // to it.
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO document_recordings VALUES (?1,?2)"),
                        {format_uuid(prepared.recording_id), document_id}));
  }
  return {};
}

// Builds the document of a single recording in memory. It shares the recording's id and leaves the
// title unclaimed, so that the recording's title is shown until the user sets another.
Document recording_document(const Uuid& recording_id, std::string title, std::int64_t created_at_unix_ms) {
  Document document;
  document.id = recording_id;
  document.version = 1;
  document.title = std::move(title);
  document.created_at_unix_ms = created_at_unix_ms;
  document.updated_at_unix_ms = created_at_unix_ms;
  document.legacy_recording_id = recording_id;
  document.title_overridden = false;
  return document;
}

// Version 1, position 0 and the bare recording data are just what `is_initial_audio_block` looks
// for, so a second copy of this block is shown once. The recording's id serves as the document's
// id; the block's own id may differ.
NoteBlock recording_block(const Uuid& block_id, const Uuid& recording_id) {
  NoteBlock block;
  block.id = block_id;
  block.document_id = recording_id;
  block.version = 1;
  block.position = 0;
  block.kind = std::string(kAudioKind);
  block.data = recording_data(recording_id);
  return block;
}

// Answers the document a recording is linked to, and makes one if there is no link. So it may
// write, even though it reads like a lookup.
EngineResult<Uuid> document_for_recording(NotebookStore& store, std::string_view recording_id) {
  ZV_TRY_ASSIGN(const auto link, sql::optional(sql::query_row<std::string>(
                                     store.db, sql::Sql("SELECT document_id FROM document_recordings "
                                                        "WHERE recording_id=?1"),
                                     {recording_id})));
  if (link) {
    const auto id = core::domain::parse_uuid(std::get<0>(*link));
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "document link");
    return *id;
  }
  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, recording_id));
  // A recording that belongs to a capture group gets no document of its own here; until it is
  // linked to one the answer is `NotFound`.
  if (note.capture_group_id) return engine_failure(EngineError::NotFound);

  // The id is taken from the note and not from the text passed in, so document, block and link are
  // all keyed by the same value.
  const Uuid id = note.capture.recording_id;
  const Document document = recording_document(id, note.title, note.created_at_unix_ms);
  const NoteBlock block = recording_block(id, id);
  ZV_TRY_ASSIGN(const auto sealed_document,
                seal_record(store, document_associated_data(id), document_to_value(document)));
  ZV_TRY_ASSIGN(const auto sealed_block, seal_note_block(store, block));
  const std::string id_text = format_uuid(id);
  // All three rows are stored together, the document first because the other two refer to it.
  // Their primary keys make a second attempt for the same recording fail rather than store it
  // twice.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO documents VALUES (?1,1,?2)"), {id_text, sealed_document}));
    ZV_TRY(insert_note_block_row(store.db, block, sealed_block));
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO document_recordings VALUES (?1,?2)"), {id_text, id_text}));
    return {};
  }));
  return id;
}

// Finds the notes that have neither a document of the same id nor a link, and gives each readable
// single one its document. Each is stored in its own transaction, so a pass that stops halfway
// keeps what it did and the next one takes up the rest.
EngineResult<void> adopt_orphan_recordings(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(const auto ids,
                sql::query_texts(store.db,
                                 sql::Sql("SELECT n.id FROM notes n LEFT JOIN documents d ON n.id=d.id LEFT JOIN "
                                          "document_recordings l ON n.id=l.recording_id "
                                          "WHERE d.id IS NULL AND l.recording_id IS NULL")));
  // The ids were read in full beforehand, since the loop writes to the tables the query joins.
  for (const std::string& id : ids) {
    ZV_TRY(gate.check());
    // A recording that cannot be read now is left as it is and adopted by a
    // later pass once it reads; only the notebook's own failures stop.
    auto note = recordings::get_note(store, id);
    if (!note) {
      if (recordings::concerns_the_notebook(note.error())) return core::fail(std::move(note).error());
      continue;
    }
    // Passed over before the call, which would refuse it as `NotFound`.
    if (note->capture_group_id) continue;
    auto adopted = document_for_recording(store, id);
    // A failure that touches only this recording is dropped, and the loop goes on with the others.
    if (!adopted && recordings::concerns_the_notebook(adopted.error())) return core::fail(std::move(adopted).error());
  }
  return {};
}

}  // namespace zelvan::documents
