#include "documents/documents.h"

#include <algorithm>
#include <limits>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "pairing/device_identity.h"
#include "sql/transaction.h"
#include "text/secure.h"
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

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Encodes and seals a record; the plain text is wiped either way.
EngineResult<std::vector<std::uint8_t>> seal_record(NotebookStore& store, const std::string& associated_data,
                                                    const Value& record) {
  auto text = core::json::write(record);
  if (!text) return engine_failure(EngineError::Json, "record not writable");
  auto sealed = vault::seal_payload(*store.vault, associated_data, bytes_of(*text));
  core::text::wipe(*text);
  return sealed;
}

// Opens a sealed row and parses its JSON; the plaintext buffer wipes itself.
EngineResult<Value> open_record(NotebookStore& store, const std::string& associated_data,
                                std::span<const std::uint8_t> sealed) {
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, associated_data, sealed));
  auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!value) return engine_failure(EngineError::Json, value.error().detail);
  return std::move(*value);
}

EngineResult<Uuid> new_uuid() {
  const auto text = core::new_id();
  const auto id = text ? core::domain::parse_uuid(*text) : std::nullopt;
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return *id;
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

Decoded<Organization> decode_organization(const Value& value) { return kOrganizationRecord.read(value); }
Value organization_to_value(const Organization& organization) { return kOrganizationRecord.write(organization); }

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

bool Organization::is_default() const { return *this == Organization{}; }

std::string document_associated_data(const Uuid& id) { return "document:" + format_uuid(id); }
std::string block_associated_data(const Uuid& id) { return "block:" + format_uuid(id); }
std::string attachment_associated_data(const Uuid& id) { return "attachment:" + format_uuid(id); }
std::string attachment_chunk_associated_data(const Uuid& id, std::uint64_t sequence) {
  return attachment_associated_data(id) + ":" + std::to_string(sequence);
}

std::string_view attachment_kind_word(AttachmentKind kind) {
  return kAttachmentKinds[static_cast<std::size_t>(kind)];
}

Value document_to_value(const Document& document) { return kDocumentRecord.write(document); }
Decoded<Document> decode_document(const Value& value) { return kDocumentRecord.read(value); }
Value note_block_to_value(const NoteBlock& block) { return kBlockRecord.write(block); }
Decoded<NoteBlock> decode_note_block(const Value& value) { return kBlockRecord.read(value); }
Value attachment_to_value(const Attachment& attachment) { return kAttachmentRecord.write(attachment); }
Decoded<Attachment> decode_attachment(const Value& value) { return kAttachmentRecord.read(value); }

EngineResult<void> ensure_tables(NotebookStore& store) {
  return sql::in_transaction(store.db, sql::Begin::Immediate,
                             [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute_batch(store.db, kDocumentTables));
    return {};
  });
}

EngineResult<Document> load_document(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::uint64_t, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,payload FROM documents WHERE id=?1"),
                                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const Value value, open_record(store, document_associated_data(id), std::get<1>(*row)));
  auto document = decode_document(value);
  if (!document) return engine_failure(EngineError::Json, document.error().detail);
  if (document->id != id || document->version != std::get<0>(*row)) {
    return engine_failure(EngineError::AuthenticationFailed, "document record disagrees with its row");
  }
  return std::move(*document);
}

EngineResult<NoteBlock> load_note_block(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::string, std::int64_t, std::uint64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT document_id,position,version,payload FROM note_blocks WHERE id=?1"),
                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const Value value, open_record(store, block_associated_data(id), std::get<3>(*row)));
  auto block = decode_note_block(value);
  if (!block) return engine_failure(EngineError::Json, block.error().detail);
  if (block->id != id || format_uuid(block->document_id) != std::get<0>(*row) ||
      block->position != std::get<1>(*row) || block->version != std::get<2>(*row)) {
    return engine_failure(EngineError::AuthenticationFailed, "block record disagrees with its row");
  }
  return std::move(*block);
}

EngineResult<Attachment> load_attachment(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM attachments WHERE id=?1"),
                                    {format_uuid(id)})));
  if (!row) return engine_failure(EngineError::NotFound);
  ZV_TRY_ASSIGN(const Value value, open_record(store, attachment_associated_data(id), std::get<0>(*row)));
  auto attachment = decode_attachment(value);
  if (!attachment) return engine_failure(EngineError::Json, attachment.error().detail);
  if (attachment->id != id) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment record disagrees with its row");
  }
  return std::move(*attachment);
}

EngineResult<core::text::SecureBytes> read_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                            std::uint64_t sequence) {
  // No row is a database failure, not not_found.
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM attachment_chunks WHERE asset_id=?1 AND sequence=?2"),
                    {format_uuid(id), sequence}));
  return vault::open_payload(*store.vault, attachment_chunk_associated_data(id, sequence), std::get<0>(row));
}

EngineResult<std::vector<std::uint8_t>> seal_attachment(NotebookStore& store, const Attachment& attachment) {
  return seal_record(store, attachment_associated_data(attachment.id), attachment_to_value(attachment));
}

EngineResult<std::vector<std::uint8_t>> seal_attachment_chunk(NotebookStore& store, const Uuid& id,
                                                              std::uint64_t sequence,
                                                              std::span<const std::uint8_t> bytes) {
  return vault::seal_payload(*store.vault, attachment_chunk_associated_data(id, sequence), bytes);
}

EngineResult<void> insert_attachment_row(sql::Connection& db, const Uuid& id,
                                         std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO attachments VALUES (?1,?2)"), {format_uuid(id), payload}));
  return {};
}

EngineResult<void> insert_attachment_chunk_row(sql::Connection& db, const Uuid& id, std::uint64_t sequence,
                                               std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO attachment_chunks VALUES (?1,?2,?3)"),
                      {format_uuid(id), sequence, payload}));
  return {};
}

EngineResult<std::int64_t> next_block_position(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<std::int64_t>(
                    store.db, sql::Sql("SELECT COALESCE(MAX(position),-1024) FROM note_blocks WHERE document_id=?1"),
                    {format_uuid(document_id)}));
  std::int64_t next = 0;
  if (__builtin_add_overflow(std::get<0>(row), kPositionStep, &next)) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  return next;
}

EngineResult<std::vector<std::uint8_t>> next_document_version(NotebookStore& store, Document& document,
                                                              std::int64_t now_ms) {
  if (document.version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "document version exhausted");
  }
  document.version += 1;
  document.updated_at_unix_ms = std::max(document.updated_at_unix_ms, now_ms);
  return seal_record(store, document_associated_data(document.id), document_to_value(document));
}

EngineResult<void> insert_note_block_row(sql::Connection& db, const NoteBlock& block,
                                         std::span<const std::uint8_t> payload) {
  ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO note_blocks VALUES (?1,?2,?3,?4,?5)"),
                      {format_uuid(block.id), format_uuid(block.document_id), block.position, block.version,
                       payload}));
  return {};
}

EngineResult<void> update_document_row(sql::Connection& db, const Document& document,
                                       std::span<const std::uint8_t> payload) {
  // A version of 0 was never raised from anything stored.
  if (document.version == 0) return engine_failure(EngineError::Conflict, "document version not raised");
  ZV_TRY_ASSIGN(const std::uint64_t changed,
                sql::execute(db, sql::Sql("UPDATE documents SET version=?1,payload=?2 WHERE id=?3 AND version=?4"),
                             {document.version, payload, format_uuid(document.id), document.version - 1}));
  if (changed != 1) return engine_failure(EngineError::Conflict, "document changed meanwhile");
  return {};
}

EngineResult<DocumentChange> insert_block(NotebookStore& store, const std::optional<Uuid>& document_id,
                                          std::span<const Uuid> recording_ids, std::string_view title,
                                          std::int64_t now_ms, const std::optional<Uuid>& capture_group_id) {
  if (recording_ids.empty()) return engine_failure(EngineError::InvalidConfig);

  DocumentChange change;
  change.is_new = !document_id;
  std::int64_t base = 0;
  if (document_id) {
    ZV_TRY_ASSIGN(change.document, load_document(store, *document_id));
    ZV_TRY_ASSIGN(base, next_block_position(store, *document_id));
  } else {
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
    Document& document = change.document;
    document.id = capture_group_id.value_or(recording_ids.front());
    document.version = 1;
    document.title = std::string(title);
    document.created_at_unix_ms = now_ms;
    document.updated_at_unix_ms = now_ms;
    if (capture_group_id) {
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
    if (__builtin_mul_overflow(static_cast<std::int64_t>(i), kPositionStep, &offset) ||
        __builtin_add_overflow(base, offset, &block.position)) {
      return engine_failure(EngineError::ObjectTooLarge);
    }
    block.document_id = change.document_id;
    block.version = 1;
    block.kind = std::string(kAudioKind);
    block.data = Value::object();
    block.data.set("recording_id", format_uuid(recording));
    ZV_TRY_ASSIGN(prepared.sealed, seal_record(store, block_associated_data(block.id), note_block_to_value(block)));
    change.blocks.push_back(std::move(prepared));
  }

  if (change.is_new) {
    ZV_TRY_ASSIGN(change.sealed_document, seal_record(store, document_associated_data(change.document_id),
                                                      document_to_value(change.document)));
  } else {
    ZV_TRY_ASSIGN(change.sealed_document, next_document_version(store, change.document, now_ms));
  }
  return change;
}

}  // namespace zelvan::documents

namespace zelvan::exports {

EngineResult<void> write_export_metadata(sql::Connection& db, const documents::DocumentChange& change) {
  const std::string document_id = core::domain::format_uuid(change.document_id);
  if (change.is_new) {
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO documents VALUES(?1,?2,?3)"),
                        {document_id, change.document.version, change.sealed_document}));
  } else {
    ZV_TRY(documents::update_document_row(db, change.document, change.sealed_document));
  }
  for (const documents::PreparedBlock& prepared : change.blocks) {
    ZV_TRY(documents::insert_note_block_row(db, prepared.block, prepared.sealed));
    ZV_TRY(sql::execute(db, sql::Sql("INSERT INTO document_recordings VALUES (?1,?2)"),
                        {core::domain::format_uuid(prepared.recording_id), document_id}));
  }
  return {};
}

}  // namespace zelvan::exports
