/*
 * Answers the extraction commands from the cached text and the attachment's own bytes. A command
 * first has to get past the capture gate and the check for open capture journals; the same gate is
 * then handed to reset and import, which ask it again as they work. An import checks its
 * arguments, hashes the stored attachment, compares itself with the cache and only then appends a
 * page. Answers about an attachment's state are built by extraction_status, which reads the cache
 * afresh, so after a change it reports what was stored.
 */
#include "attachments/extraction.h"

#include <algorithm>
#include <cctype>

#include "common/overloaded.h"
#include "recordings/capture_journal.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/digest.h"

namespace zelvan::attachment_extraction {
namespace {

using core::domain::format_uuid;
using core::json::Value;
namespace action = extraction_action;

using core::Overloaded;

// Compared exactly, including case; any other method name makes an import invalid_config.
constexpr std::string_view kMethods[] = {"mlkit", "tesseract", "poppler_text", "apple_vision"};

// The numbers come from the constants that the import enforces, so the answer and the checks
// cannot drift apart.
Value capabilities() {
  Value media = Value::array();
  for (const char* type : {"application/pdf", "image/png", "image/jpeg", "image/tiff", "image/webp"}) media.push(type);
  Value out = Value::object();
  out.set("available", false);
  out.set("engine_id", std::string(kEngineId));
  out.set("max_input_bytes", kMaxInputBytes);
  out.set("max_pages", kMaxPages);
  out.set("max_text_bytes", kMaxTextBytes);
  out.set("media_types", std::move(media));
  return out;
}

// Imports need only this length, counted in bytes, while steps also restrict the characters:
// "en-US" passes here but not in valid_step_language.
bool valid_language_length(std::string_view language) { return !language.empty() && language.size() <= 64; }

// Letters, digits, "+" and "_" only, as the on-device extractor names languages.
bool valid_step_language(std::string_view language) {
  // The cast matters: std::isalnum is undefined for the negative values that a plain char can
  // take.
  return valid_language_length(language) && std::all_of(language.begin(), language.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '_';
         });
}

bool ends_with_pdf(std::string_view name) {
  // Without this guard a short name would make size() - 4 wrap round, and substr would throw.
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".pdf";
}

// One matching sign is enough: a "text/plain" file named SCAN.PDF passes by its name, and an image
// block passes whatever its media type.
bool extractable(const documents::Attachment& attachment) {
  return attachment.media_type == "application/pdf" || attachment.media_type.starts_with("image/") ||
         ends_with_pdf(attachment.file_name) || attachment.kind == documents::AttachmentKind::Image;
}

// The order decides the answer: a bad language or an unshown attachment is an error, while an
// incomplete, oversized or unsupported one is a normal answer with state "failed" and a reason.
JsonResult step(NotebookStore& store, const action::Step& step) {
  if (!valid_step_language(step.language)) return engine_failure(EngineError::InvalidConfig, "language");
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, step.asset_id));
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, attachment.block_id));
  if (!documents::block_shows_attachment(block, attachment)) return engine_failure(EngineError::NotFound);
  if (!attachment.complete) return extraction_status(store, step.asset_id, "attachment_incomplete");
  if (attachment.byte_length > kMaxInputBytes) return extraction_status(store, step.asset_id, "attachment_too_large");
  if (!extractable(attachment)) return extraction_status(store, step.asset_id, "unsupported_media");
  ZV_TRY_ASSIGN(const auto cache, load_attachment_text(store, step.asset_id));
  // Only a finished cache in the same language answers the step. A partial one, or an "eng" cache
  // when "deu" is asked, falls through to "platform_unavailable", and that answer still carries
  // the cache.
  if (cache && (cache->complete || cache->limited) && cache->language == step.language) {
    return extraction_status(store, step.asset_id, std::nullopt);
  }
  return extraction_status(store, step.asset_id, "platform_unavailable");
}

// The attachment is loaded first because its block must be queued for search again. Deleting where
// no row exists is no error, so a repeated reset also ends in "pending".
JsonResult reset(NotebookStore& store, const action::Reset& reset, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, reset.asset_id));
  ZV_TRY(gate.check());
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM attachment_text_cache WHERE asset_id=?1"),
                        {format_uuid(reset.asset_id)}));
    ZV_TRY(mark_block_for_search(store.db, attachment.block_id));
    return gate.check();
  }));
  return extraction_status(store, reset.asset_id, std::nullopt);
}

// total_pages may exceed kMaxPages, but page may not: page 200 of 250 passes, page 201 does not.
// Empty text is accepted. The digest is not judged here, since it is later compared with the
// computed one.
EngineResult<void> check_page_arguments(const action::ImportPage& import) {
  const bool valid = import.total_pages != 0 && import.page != 0 && import.page <= import.total_pages &&
                     import.page <= kMaxPages && import.text.size() <= kMaxPageBytes &&
                     import.text.find('\0') == std::string::npos &&
                     std::find(std::begin(kMethods), std::end(kMethods), import.method) != std::end(kMethods) &&
                     valid_language_length(import.language);
  if (!valid) return engine_failure(EngineError::InvalidConfig, "page import");
  return {};
}

// The SHA-256 of the attachment's chunks, read one at a time under the gate.
EngineResult<std::string> attachment_digest(NotebookStore& store, const documents::Attachment& attachment,
                                            const CaptureGate& gate) {
  core::text::Sha256Stream digest;
  std::uint64_t total = 0;
  for (std::uint64_t sequence = 0; sequence < attachment.chunks; ++sequence) {
    // Asked before each chunk, so a recording that starts during a long read stops the hashing at
    // the next chunk.
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const core::text::SecureBytes chunk,
                  documents::read_attachment_chunk(store, attachment.id, sequence));
    total += chunk.size();
    // Checked per chunk, because the record's byte_length may understate what the chunks hold; the
    // loop stops before hashing the excess.
    if (total > kMaxInputBytes) return engine_failure(EngineError::ObjectTooLarge);
    digest.update(chunk);
  }
  if (total != attachment.byte_length) {
    return engine_failure(EngineError::AuthenticationFailed, "attachment length differs");
  }
  return core::text::to_hex(digest.finish());
}

// The digest is computed anew from the stored chunks for each import, even for a page already
// cached. No cached page is compared or added until the import has proved to belong to these
// bytes.
JsonResult import_page(NotebookStore& store, const action::ImportPage& import, const CaptureGate& gate) {
  ZV_TRY(check_page_arguments(import));
  ZV_TRY_ASSIGN(const documents::Attachment attachment, documents::load_attachment(store, import.asset_id));
  ZV_TRY_ASSIGN(const documents::NoteBlock block, documents::load_note_block(store, attachment.block_id));
  if (!attachment.complete || attachment.byte_length > kMaxInputBytes ||
      !documents::block_shows_attachment(block, attachment)) {
    return engine_failure(EngineError::InvalidEvidence);
  }
  ZV_TRY_ASSIGN(const std::string digest, attachment_digest(store, attachment, gate));
  // The computed digest is lowercase hexadecimal, so the same digest in upper case is refused as
  // well.
  if (digest != import.sha256) return engine_failure(EngineError::AuthenticationFailed, "attachment digest differs");

  ZV_TRY_ASSIGN(auto cached, load_attachment_text(store, import.asset_id));
  AttachmentText text;
  if (cached) {
    text = std::move(*cached);
  } else {
    text.asset_id = attachment.id;
    text.document_id = attachment.document_id;
    text.block_id = attachment.block_id;
    text.sha256 = import.sha256;
    text.language = import.language;
    text.total_pages = import.total_pages;
  }
  // Trivially true for a text just started above. For a cached one it ties later pages to the
  // digest, language and page count of the first.
  if (text.sha256 != import.sha256 || text.language != import.language || text.total_pages != import.total_pages) {
    return engine_failure(EngineError::Conflict, "another extraction of the attachment");
  }
  // Repeating a stored page is harmless: page 2 is compared with place 1, and equal text and
  // method return the state without writing. This comes before the finished check, so a retry of
  // the last page still succeeds. check_page_arguments has refused page 0, which keeps the index
  // in range.
  if (import.page <= text.pages.size()) {
    const TextPage& stored = text.pages[import.page - 1];
    if (stored.page == import.page && stored.text == import.text && stored.method == import.method) {
      return extraction_status(store, import.asset_id, std::nullopt);
    }
    return engine_failure(EngineError::Conflict, "page differs from the cached one");
  }
  // With one page stored, only page 2 can follow. This keeps page k at place k - 1, which the
  // comparison above relies on.
  if (import.page != text.pages.size() + 1 || text.complete || text.limited) {
    return engine_failure(EngineError::Conflict, "page out of order");
  }
  std::size_t used = import.text.size();
  for (const TextPage& page : text.pages) used += page.text.size();
  // Eight pages of 131072 bytes make exactly 1048576 and fit. One byte more drops the whole new
  // page and stores only the limited flag, which closes the text to further pages.
  if (used > kMaxTextBytes) {
    text.limited = true;
  } else {
    text.pages.push_back(TextPage{page_id(import.asset_id, import.page), import.page, import.text, import.method});
    text.complete = import.page == import.total_pages;
    // Page 200 of 200 is complete and page 200 of 250 is limited, so the two flags are not both
    // set here.
    text.limited = import.page < import.total_pages && import.page == kMaxPages;
  }
  ZV_TRY(store_attachment_text(store, text, gate));
  return extraction_status(store, import.asset_id, std::nullopt);
}

}  // namespace

// A given reason outranks the cache for the state, yet the cache is still returned. Only
// "platform_unavailable" maps to "unavailable"; other reasons give "failed".
JsonResult extraction_status(NotebookStore& store, const Uuid& asset_id, std::optional<std::string_view> reason) {
  ZV_TRY_ASSIGN(const auto cache, load_attachment_text(store, asset_id));
  std::string_view state = "pending";
  if (reason) {
    state = *reason == "platform_unavailable" ? "unavailable" : "failed";
  } else if (cache) {
    state = cache->complete ? "complete" : cache->limited ? "limited" : "partial";
  }
  Value out = Value::object();
  out.set("asset_id", format_uuid(asset_id));
  out.set("cache", cache ? attachment_text_to_value(*cache) : Value());
  out.set("reason", reason ? Value(std::string(*reason)) : Value());
  out.set("state", std::string(state));
  return out;
}

JsonResult local_page_step(std::string_view language, std::uint32_t page) {
  // Without a store there is no capture journal to consult, so here only the gate can refuse.
  ZV_TRY(CaptureGate::begin(true));
  if (!valid_step_language(language) || page == 0 || page > kMaxPages) {
    return engine_failure(EngineError::InvalidConfig, "page step");
  }
  Value out = Value::object();
  out.set("reason", "platform_unavailable");
  out.set("state", "unavailable");
  return out;
}

JsonResult run_command(NotebookStore& store, const ExtractionCommand& command) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // An open capture journal refuses the command even when the gate let it begin, so both are asked
  // before any action runs.
  ZV_TRY_ASSIGN(const bool capturing, capture_journal::any_open(store));
  if (capturing) return engine_failure(EngineError::CapturePriority);
  return std::visit(Overloaded{
                        [&](const action::Capabilities&) -> JsonResult { return capabilities(); },
                        [&](const action::Status& a) -> JsonResult {
                          // A missing cache reads as "pending", so the attachment is loaded first
                          // to make an unknown id fail instead.
                          ZV_TRY(documents::load_attachment(store, a.asset_id));
                          return extraction_status(store, a.asset_id, std::nullopt);
                        },
                        [&](const action::Step& a) { return step(store, a); },
                        [&](const action::Reset& a) { return reset(store, a, gate); },
                        [&](const action::ImportPage& a) { return import_page(store, a, gate); },
                    },
                    command.action);
}

}  // namespace zelvan::attachment_extraction
