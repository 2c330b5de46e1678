// Thumbnails of image attachments: made on the image worker from the
// attachment's stored bytes, kept sealed in a bounded cache that any change
// to the attachment or its chunks empties for it.
#include "documents/thumbnails.h"

#include <limits>

#include "capture_gate/capture_gate.h"
#include "documents/thumbnail_cache.h"
#include "images/image_worker.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::documents {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Run at the start of each attachment_thumbnail() call, so every statement has to be repeatable.
// The triggers put invalidation in the database itself: code that writes attachments or chunks
// needs no call into the cache. The update triggers delete by both the old and the new id, because
// a chunk moved from asset A to asset B makes both thumbnails stale.
constexpr sql::Sql kThumbnailTables(
    "CREATE TABLE IF NOT EXISTS attachment_thumbnails(id TEXT PRIMARY KEY,payload BLOB NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_asset_insert AFTER INSERT ON attachments BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=NEW.id; END;"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_asset_update AFTER UPDATE ON attachments BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=OLD.id OR id=NEW.id; END;"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_asset_delete AFTER DELETE ON attachments BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=OLD.id; END;"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_chunk_insert AFTER INSERT ON attachment_chunks BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=NEW.asset_id; END;"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_chunk_update AFTER UPDATE ON attachment_chunks BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=OLD.asset_id OR id=NEW.asset_id; END;"
    "CREATE TRIGGER IF NOT EXISTS thumbnail_chunk_delete AFTER DELETE ON attachment_chunks BEGIN DELETE FROM "
    "attachment_thumbnails WHERE id=OLD.asset_id; END;");

// Inclusive limit on the attachment's recorded byte_length, tested before its chunks are read.
constexpr std::uint64_t kMaxThumbnailSource = 32ull << 20;
// Counts base64 characters, not image bytes: 4,194,304 characters decode to at most 3 MiB of PNG.
constexpr std::size_t kMaxCachedDataChars = 4u << 20;
// Both cache limits hold together, one on rows and one on the summed length of the sealed
// payloads, so a few large rows can trigger trimming long before 128 are present.
constexpr std::uint64_t kCacheRows = 128;
constexpr std::uint64_t kCacheBytes = 32ull << 20;
// Free memory a thumbnail needs above the device's own low-memory line.
constexpr std::uint64_t kThumbnailHeadroom = 512ull << 20;

// For outcomes that are answers rather than errors: the caller gets a successful result with no
// image data.
Value state(std::string_view word) {
  Value out = Value::object();
  out.set("state", std::string(word));
  return out;
}

// Takes the base64 text by value so that callers can move a possibly large string in.
Value ready(std::string data, bool cached) {
  Value out = Value::object();
  out.set("cached", cached);
  out.set("data", std::move(data));
  out.set("media_type", "image/png");
  out.set("state", "ready");
  return out;
}

// Whether the device can spare the memory and heat now.
bool resources_allow(const std::optional<core::processing_devices::InferenceResources>& resources) {
  using core::processing_devices::ThermalPressure;
  // Without a reading the answer is no, which the caller reports as "deferred".
  if (!resources) return false;
  const auto& r = *resources;
  std::uint64_t needed = 0;
  // A threshold near the 64-bit maximum would wrap to a small sum and let the job through, so the
  // need is set to the maximum instead. In the normal case a threshold of 256 MiB gives 768 MiB:
  // 767 MiB available refuses, 768 MiB is enough.
  if (__builtin_add_overflow(r.low_memory_threshold_bytes, kThumbnailHeadroom, &needed)) {
    needed = std::numeric_limits<std::uint64_t>::max();
  }
  // Zero totals, or more memory available than exists, mark a reading that cannot be right, and it
  // is treated as a refusal.
  return r.total_memory_bytes != 0 && r.processor_count != 0 && r.available_memory_bytes <= r.total_memory_bytes &&
         !r.low_memory && r.thermal_pressure != ThermalPressure::Elevated &&
         r.thermal_pressure != ThermalPressure::Critical && r.available_memory_bytes >= needed;
}

// The cached thumbnail's data when its row opens and still belongs to the
// attachment as it is; an unusable row is deleted.
EngineResult<std::optional<std::string>> cached_data(NotebookStore& store, const std::string& id,
                                                     const std::string& record_key, const std::string& metadata) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM attachment_thumbnails WHERE id=?1"), {id})));
  if (!row) return std::optional<std::string>();
  // A payload that does not open, parse, match or hold usable data falls through to the delete
  // below, so a damaged or outdated row becomes a cache miss and not an error for the caller.
  if (auto plain = vault::open_payload(*store.vault, record_key, std::get<0>(*row))) {
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // The metadata passed in is a hex digest, so it becomes a JSON string here and the match comes
    // down to comparing two digests.
    if (value && cached_thumbnail_matches(*value, id, Value(metadata))) {
      const Value* data = value->find("data");
      if (data != nullptr && data->is_string() && data->as_string().size() <= kMaxCachedDataChars) {
        return std::optional<std::string>(data->as_string());
      }
    }
  }
  ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM attachment_thumbnails WHERE id=?1"), {id}));
  return std::optional<std::string>();
}

// Stores the new row and trims the cache, oldest rows first, in one
// transaction that the token may still stop.
EngineResult<void> store_thumbnail(NotebookStore& store, const std::string& id, std::span<const std::uint8_t> sealed,
                                   const CaptureGate& token) {
  // Immediate takes the write lock at the start, so no other connection can add rows between the
  // insert and the totals read in the loop.
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Replacing deletes the old row and inserts a new one with a new rowid, so a remade thumbnail
    // counts as the youngest when rows are trimmed.
    ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR REPLACE INTO attachment_thumbnails VALUES(?1,?2)"),
                        {id, sealed}));
    // Drops one row per turn and reads the totals again: 129 small rows need one delete. COALESCE
    // turns the NULL sum of an empty table into 0, which meets both limits, so the loop ends even
    // if the new row alone is over the byte limit.
    for (;;) {
      ZV_TRY(token.check());
      auto read = sql::query_row<std::uint64_t, std::uint64_t>(
          store.db, sql::Sql("SELECT COUNT(*),COALESCE(SUM(length(payload)),0) FROM attachment_thumbnails"), {});
      ZV_TRY_ASSIGN(const auto totals, std::move(read));
      if (std::get<0>(totals) <= kCacheRows && std::get<1>(totals) <= kCacheBytes) return token.check();
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM attachment_thumbnails WHERE rowid=(SELECT rowid FROM "
                                             "attachment_thumbnails ORDER BY rowid LIMIT 1)")));
    }
  });
}

}  // namespace

// Works in order of cost: attachment and block state, then the cache, then the device's resources,
// and only then the stored bytes, the image job and the write. A cached thumbnail is therefore
// returned even when the device cannot spare a new job. The token taken first is handed to the
// reading, the job and the write, so each can stop for a recording.
JsonResult attachment_thumbnail(NotebookStore& store, const Uuid& asset_id,
                                const std::optional<core::processing_devices::InferenceResources>& resources) {
  ZV_TRY_ASSIGN(const CaptureGate token, CaptureGate::begin(true));
  ZV_TRY(sql::execute_batch(store.db, kThumbnailTables));
  ZV_TRY_ASSIGN(const Attachment attachment, load_attachment(store, asset_id));
  if (!attachment.complete || attachment.import_cancelled) return state("pending");
  ZV_TRY_ASSIGN(const NoteBlock block, load_note_block(store, attachment.block_id));
  if (!block_shows_attachment(block, attachment)) return engine_failure(EngineError::NotFound);
  const auto format = pdf_images::image_format_for_media_type(attachment.media_type);
  if (!format || attachment.byte_length == 0 || attachment.byte_length > kMaxThumbnailSource) {
    return state("unsupported");
  }

  const std::string id = format_uuid(asset_id);
  // Sealing and opening must use this same key; a row sealed under another one is not expected to
  // open.
  const std::string record_key = "thumbnail:v2:" + id;
  const auto record_text = core::json::write(attachment_to_value(attachment));
  if (!record_text) return engine_failure(EngineError::Json, "attachment record not writable");
  // Digest of the whole attachment record as JSON, so a change in a field that
  // attachment_to_value() writes makes the cached entry stale.
  const std::string metadata = core::text::sha256_hex(*record_text);
  ZV_TRY_ASSIGN(auto cached, cached_data(store, id, record_key, metadata));
  if (cached) {
    ZV_TRY(token.check());
    return ready(std::move(*cached), true);
  }

  if (!resources_allow(resources)) return state("deferred");
  ZV_TRY_ASSIGN(const auto stored,
                sql::query_row<std::uint64_t>(store.db,
                                              sql::Sql("SELECT COUNT(*) FROM attachment_chunks WHERE asset_id=?1"),
                                              {id}));
  // Fewer or more chunk rows than the record states means the content is not settled, so this
  // cheap count comes before loading the bytes.
  if (std::get<0>(stored) != attachment.chunks) return state("pending");
  core::text::Sha256Stream digest;
  ZV_TRY_ASSIGN(auto bytes, collect_attachment_bytes(store, attachment, [&] { return token.check(); }, &digest));
  if (!bytes) return state("pending");
  // The content has to agree with the declared type: JPEG bytes under image/png are unsupported.
  if (pdf_images::sniff_image_format(*bytes) != format) return state("unsupported");
  const std::string content_sha256 = core::text::to_hex(digest.finish());

  auto png = pdf_images::run_attachment_image_job(std::move(*bytes), token);
  if (!png) {
    if (png.error().variant == EngineError::ExportUnsupportedImage) return state("unsupported");
    return core::fail(std::move(png).error());
  }
  std::string data = core::text::encode_base64(*png);
  ZV_TRY(token.check());

  // version, asset_id and metadata are what cached_thumbnail_matches() tests and data is what
  // cached_data() returns, so a change of layout has to be made on both sides.
  Value record = Value::object();
  record.set("version", 2);
  record.set("asset_id", id);
  record.set("metadata", metadata);
  record.set("content_sha256", content_sha256);
  record.set("data", data);
  auto text = core::json::write(record, core::json::MemberOrder::Declared);
  if (!text) return engine_failure(EngineError::Json, "thumbnail record not writable");
  auto sealed = vault::seal_record(*store.vault, record_key, *text);
  // Wiped before the sealing result is looked at, so the plain text does not linger when sealing
  // fails either.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  ZV_TRY(store_thumbnail(store, id, *sealed, token));
  return ready(std::move(data), false);
}

}  // namespace zelvan::documents
