/*
 * Turns extracted text into a JSON record, seals it under a key that names its attachment, and
 * keeps it as one row per attachment. Loading runs the same path backwards and then compares the
 * ids in the record with the attachment's own. Storing replaces the row and queues the note block
 * for search in one transaction, with the capture gate asked before it and again as its last step.
 * Plain JSON is wiped on both paths once it has served.
 */
#include "attachments/attachment_text.h"

#include "change_tracking/change_tracking.h"
#include "json/record.h"
#include "json/write.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::attachment_extraction {
namespace {

using core::domain::format_uuid;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

core::json::Decoded<TextPage> decode_page(const Value& value);
Value page_to_value(const TextPage& page);

constexpr auto kPageRecord = core::json::record<TextPage>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 4},
    field::required("id", &TextPage::id, kind::uuid), field::required("page", &TextPage::page, kind::u32),
    field::required("text", &TextPage::text, kind::text), field::required("method", &TextPage::method, kind::text));

core::json::Decoded<TextPage> decode_page(const Value& value) { return kPageRecord.read(value); }
Value page_to_value(const TextPage& page) { return kPageRecord.write(page); }

// The declared order is also the order of the array form, so moving a field changes how array
// input is read. Pages nest through decode_page and page_to_value.
constexpr auto kTextRecord = core::json::record<AttachmentText>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 9},
    field::required("asset_id", &AttachmentText::asset_id, kind::uuid),
    field::required("document_id", &AttachmentText::document_id, kind::uuid),
    field::required("block_id", &AttachmentText::block_id, kind::uuid),
    field::required("sha256", &AttachmentText::sha256, kind::text),
    field::required("language", &AttachmentText::language, kind::text),
    field::required("total_pages", &AttachmentText::total_pages, kind::u32),
    field::required("pages", &AttachmentText::pages, kind::list(kind::custom<TextPage>(decode_page, page_to_value))),
    field::required("complete", &AttachmentText::complete, kind::boolean),
    field::required("limited", &AttachmentText::limited, kind::boolean));

// Sealing and opening both name the record by this key, so the two must build it alike or stored
// rows no longer open.
std::string record_key(const Uuid& asset_id) { return "attachment-text:" + format_uuid(asset_id); }

}  // namespace

Value attachment_text_to_value(const AttachmentText& text) { return kTextRecord.write(text); }
core::json::Decoded<AttachmentText> decode_attachment_text(const Value& value) { return kTextRecord.read(value); }

// Hashes only a fixed tag, the attachment and the page number. Text, language and method stay out,
// so a page imported again after a reset gets its former id.
Uuid page_id(const Uuid& asset_id, std::uint32_t page) {
  Value content = Value::array();
  content.push("attachment-page-v1");
  content.push(format_uuid(asset_id));
  content.push(page);
  return *core::domain::derive_content_id(content);
}

// Without a row it returns before the attachment is loaded, so an empty result does not prove that
// the attachment exists. Callers that need to know load it themselves.
EngineResult<std::optional<AttachmentText>> load_attachment_text(NotebookStore& store, const Uuid& asset_id) {
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM attachment_text_cache WHERE asset_id=?1"),
                    {format_uuid(asset_id)})));
  if (!row) return std::optional<AttachmentText>();
  ZV_TRY_ASSIGN(core::json::Value opened, vault::open_json(*store.vault, record_key(asset_id), std::get<0>(*row)));
  auto text = decode_attachment_text(opened);
  // Wiped before the decode result is looked at, so the opened strings are cleared on the failure
  // path too.
  core::json::wipe_strings(opened);
  if (!text) return engine_failure(EngineError::Json, text.error().detail);
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, asset_id));
  if (text->asset_id != attachment.id || text->document_id != attachment.document_id ||
      text->block_id != attachment.block_id) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment text of another attachment");
  }
  return std::optional<AttachmentText>(std::move(*text));
}

EngineResult<void> mark_block_for_search(sql::Connection& db, const Uuid& block_id) {
  return search::mark_source(db, "note_blocks", format_uuid(block_id));
}

// The size limit applies to the plain JSON, before sealing. The JSON is wiped on both the
// oversized and the sealed path.
EngineResult<void> store_attachment_text(NotebookStore& store, const AttachmentText& text, const CaptureGate& gate) {
  auto json = core::json::write(attachment_text_to_value(text));
  if (!json) return engine_failure(EngineError::Json, "attachment text not writable");
  if (json->size() > store.config.max_object_bytes) {
    core::text::wipe(*json);
    return engine_failure(EngineError::ObjectTooLarge);
  }
  auto sealed = vault::seal_record(*store.vault, record_key(text.asset_id), *json);
  core::text::wipe(*json);
  if (!sealed) return core::fail(std::move(sealed).error());
  ZV_TRY(gate.check());
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO attachment_text_cache VALUES(?1,?2) ON CONFLICT(asset_id) DO UPDATE "
                                 "SET payload=excluded.payload"),
                        {format_uuid(text.asset_id), *sealed}));
    ZV_TRY(mark_block_for_search(store.db, text.block_id));
    // Asked last inside the transaction: a recording that began during the writes makes it fail,
    // and the row and the search mark are dropped together.
    return gate.check();
  });
}

}  // namespace zelvan::attachment_extraction
