// The text extracted from an attachment: its pages in order, bound to the
// attachment's bytes by their SHA-256, kept sealed ("attachment-text:<id>")
// in one cache row per attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "json/fields.h"

namespace zelvan::attachment_extraction {

using core::domain::Uuid;

struct TextPage {
  Uuid id{};  // page_id(attachment, page)
  std::uint32_t page = 0;  // from 1
  std::string text;
  std::string method;  // "mlkit", "tesseract", "poppler_text" or "apple_vision"
};

struct AttachmentText {
  Uuid asset_id{};
  Uuid document_id{};
  Uuid block_id{};
  std::string sha256;  // of the attachment's bytes, 64 lowercase hexadecimal digits
  std::string language;
  std::uint32_t total_pages = 0;
  std::vector<TextPage> pages;  // page k at place k - 1
  bool complete = false;
  bool limited = false;
};

// Object (any order, undeclared members passed over) or the array of all
// nine values; written in declared order.
core::json::Value attachment_text_to_value(const AttachmentText& text);
core::json::Decoded<AttachmentText> decode_attachment_text(const core::json::Value& value);

// The same attachment and page always give the same id.
Uuid page_id(const Uuid& asset_id, std::uint32_t page);

// The cached text of the attachment, none when there is none. A cache that
// does not name the attachment's own document and block is
// authentication_failed; the attachment's load failures pass through.
EngineResult<std::optional<AttachmentText>> load_attachment_text(NotebookStore& store, const Uuid& asset_id);

// Replaces the cached text and queues its block for search, in one
// transaction that stops with capture_priority when the gate closes
// (recording, or a capture flag while `gate` yields to it).
EngineResult<void> store_attachment_text(NotebookStore& store, const AttachmentText& text, const CaptureGate& gate);

// Queues a note block for the search index inside the caller's transaction.
EngineResult<void> mark_block_for_search(sql::Connection& db, const Uuid& block_id);

}  // namespace zelvan::attachment_extraction
