// Test support: attachments stored the way an import leaves them, built
// from the documents module's own records, seals and row writers, so that
// tests of the readers can also store states an import never reaches
// (a length its chunks do not add up to, a removed block, ...).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "json/write.h"
#include "sql/transaction.h"
#include "vault/vault.h"

namespace zelvan::test_support {

struct StoredAttachment {
  documents::Attachment record;
  documents::NoteBlock block;
  std::vector<std::vector<std::uint8_t>> chunks;
  bool with_block = true;
};

inline core::domain::Uuid new_test_uuid() { return *core::domain::parse_uuid(*core::new_id()); }

// A finished import of `bytes` in chunks of at most `chunk_bytes`: the
// record complete with its length and counts, and its block at position 0
// of a new document, of the attachment's kind, pointing at it.
inline StoredAttachment finished_attachment(std::span<const std::uint8_t> bytes, std::size_t chunk_bytes,
                                            std::string file_name, std::string media_type,
                                            documents::AttachmentKind kind = documents::AttachmentKind::File) {
  StoredAttachment out;
  documents::Attachment& a = out.record;
  a.id = new_test_uuid();
  a.document_id = new_test_uuid();
  a.block_id = new_test_uuid();
  a.file_name = std::move(file_name);
  a.media_type = std::move(media_type);
  a.kind = kind;
  a.byte_length = bytes.size();
  a.received_bytes = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes) {
    const std::size_t n = std::min(chunk_bytes, bytes.size() - at);
    out.chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  a.chunks = out.chunks.size();
  a.complete = true;

  documents::NoteBlock& b = out.block;
  b.id = a.block_id;
  b.document_id = a.document_id;
  b.version = 1;
  b.position = 0;
  b.kind = std::string(documents::attachment_kind_word(kind));
  b.data = core::json::Value::object();
  b.data.set("asset_id", core::domain::format_uuid(a.id));
  b.data.set("byte_length", a.byte_length);
  b.data.set("file_name", a.file_name);
  b.data.set("media_type", a.media_type);
  return out;
}

// Stores the attachment's document and the block's (each once), the block
// (unless left out), the record and the chunks as they are, in one
// transaction; a failure fails the test.
inline void store_attachment(NotebookStore& store, const StoredAttachment& stored) {
  const documents::Attachment& a = stored.record;
  auto written = sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The attachment's document, and the block's when it names another.
    for (const core::domain::Uuid& id : {a.document_id, stored.block.document_id}) {
      if (!stored.with_block && id != a.document_id) continue;
      documents::Document document;
      document.id = id;
      document.title = "Imported";
      document.title_overridden = true;
      const std::string text = *core::json::write(documents::document_to_value(document));
      ZV_TRY_ASSIGN(const auto sealed_document,
                    vault::seal_payload(*store.vault, documents::document_associated_data(id),
                                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO documents VALUES (?1,?2,?3)"),
                          {core::domain::format_uuid(id), document.version, sealed_document}));
    }
    if (stored.with_block) {
      const std::string block = *core::json::write(documents::note_block_to_value(stored.block));
      ZV_TRY_ASSIGN(const auto sealed_block,
                    vault::seal_payload(*store.vault, documents::block_associated_data(stored.block.id),
                                        std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size())));
      ZV_TRY(documents::insert_note_block_row(store.db, stored.block, sealed_block));
    }
    ZV_TRY_ASSIGN(const auto sealed_record, documents::seal_attachment(store, a));
    ZV_TRY(documents::insert_attachment_row(store.db, a.id, sealed_record));
    for (std::size_t i = 0; i < stored.chunks.size(); ++i) {
      ZV_TRY_ASSIGN(const auto sealed_chunk, documents::seal_attachment_chunk(store, a.id, i, stored.chunks[i]));
      ZV_TRY(documents::insert_attachment_chunk_row(store.db, a.id, i, sealed_chunk));
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().detail;
}

}  // namespace zelvan::test_support
