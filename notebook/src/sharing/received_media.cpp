/*
 * Gives a recipient the listing and the stored bytes of media in the copies shared with it.
 * load_received_copy checks the grant, the signed-in account and the copy in that order, and both
 * the listing and the slice read go through it first. The library page is handed a grant and copy
 * already loaded, so it repeats only admit_copy and then shares list_copy_media with the listing.
 * The media tables must exist before any of their rows are read, hence the early ensure_tables
 * calls.
 */
#include "sharing/received_media.h"

#include <limits>

#include "domain/ids.h"
#include "json/write.h"
#include "sharing/media_sources.h"
#include "sharing/media_store.h"
#include "sharing/media_transfer.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "text/base64.h"

namespace zelvan::shared_media {
namespace {

using core::domain::format_uuid;

EngineError refused(std::string detail) { return EngineError(EngineError::AuthenticationFailed, std::move(detail)); }

// The grant's and the copy's own conditions for reading the copy's media.
EngineResult<void> admit_copy(const sharing::Grant& grant, const sharing::Snapshot& copy,
                              std::optional<std::uint64_t> expected_version) {
  // An owner's grant is refused as well, since these reads serve only the receiving side.
  if (grant.revoked || grant.owner || !grant.include_media) return core::fail(refused("no media grant"));
  // Only a copy older than the grant is refused: with a grant at generation 2, a copy at 1 fails
  // and one at 2 or 3 passes. Without an expected version, the version held is accepted.
  if (copy.scope.generation < grant.generation || !copy.scope.include_media ||
      (expected_version && *expected_version != copy.version)) {
    return core::fail(refused("the copy is not the one asked for"));
  }
  return {};
}

// Steps of the listing once the copy is admitted.
JsonResult list_copy_media(NotebookStore& store, const sharing::Snapshot& copy, const sharing::Uuid& document_id,
                           std::uint64_t after) {
  const std::string document = format_uuid(document_id);
  bool held = false;
  for (const std::string_view id : document_ids(copy.documents)) held = held || id == document;
  // An unknown document is an error, not an empty page, so a caller can tell it from a document
  // with no entries.
  if (!held) return core::fail(refused("a document the copy does not hold"));
  const std::string& share_id = copy.scope.share_id;
  ZV_TRY_ASSIGN(const std::int64_t version, stored_version(copy.version));
  // Clamped before the cast because SQL compares signed numbers. An `after` of 2^63 would
  // otherwise turn negative and list from the start again; clamped, it matches no ordinal and
  // gives an empty last page.
  const auto from = static_cast<std::int64_t>(
      std::min<std::uint64_t>(after, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Asks for one row more than the 32 a page shows, which is how the loop learns that more follow.
  // The literal 33 has to stay kPageEntries + 1. Ordinals start above 0, as `after` 0 means the
  // first page.
  ZV_TRY_ASSIGN(auto statement,
                sql::prepare(store.db, sql::Sql("SELECT ordinal,id FROM shared_media_entries WHERE share_id=?1 AND "
                                                "version=?2 AND document_id=?3 AND ordinal>?4 ORDER BY ordinal "
                                                "LIMIT 33")));
  ZV_TRY(sql::bind_parameters(statement, {std::string_view(share_id), version, std::string_view(document), from}));
  ZV_TRY_ASSIGN(const auto rows, read_entry_ordinals(statement));
  Value media = Value::array();
  // The two brackets of the JSON array; the size limit is counted on the written text of the
  // array.
  std::size_t page_bytes = 2;
  Value next;
  for (const auto& [ordinal, id] : rows) {
    if (media.as_array().size() == kPageEntries) {
      // Reached only on the 33rd row. The next query takes ordinals strictly above this one, so it
      // must be the last row shown, not the first left out. With exactly 32 rows the loop ends by
      // itself and next stays null.
      next = Value(rows[kPageEntries - 1].first);
      break;
    }
    ZV_TRY_ASSIGN(const SharedMediaChunk entry, load_entry(store, share_id, copy.version, id));
    ZV_TRY_ASSIGN(const auto stored,
                  sql::query_row<std::int64_t>(
                      store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM shared_media WHERE share_id=?1 AND id=?2)"),
                      {std::string_view(share_id), std::string_view(id)}));
    Value listed = listed_entry_value(entry, std::get<0>(stored) != 0);
    // Every entry after the first also costs a comma: entries of 100 and 120 bytes bring the count
    // to 102 and then 223.
    const std::size_t grown =
        page_bytes + core::json::write(listed).value_or(std::string()).size() + (media.as_array().empty() ? 0 : 1);
    if (grown > kPageJsonBytes) {
      // An entry that does not fit even on an empty page could never be listed, and there would be
      // no shown row for next to name, so the listing fails here.
      if (media.as_array().empty()) return engine_failure(EngineError::ObjectTooLarge, "a media entry too large to list");
      // Each earlier row added exactly one entry, so the number of entries shown less one is the
      // index of the last row shown.
      next = Value(rows[media.as_array().size() - 1].first);
      break;
    }
    page_bytes = grown;
    media.push(std::move(listed));
  }
  Value out = Value::object();
  out.set("media", std::move(media));
  out.set("next", std::move(next));
  out.set("version", copy.version);
  return out;
}

}  // namespace

EngineResult<sharing::Snapshot> load_received_copy(NotebookStore& store, std::string_view share_id,
                                                   std::optional<std::uint64_t> expected_version) {
  ZV_TRY_ASSIGN(const sharing::Grant grant, sharing::load_grant(store, share_id));
  // Also tested in admit_copy, but done here first so that a revoked grant is refused before the
  // session or the copy is loaded.
  if (grant.revoked || grant.owner || !grant.include_media) return core::fail(refused("no media grant"));
  ZV_TRY_ASSIGN(const auto session, sharing::load_account_session(store));
  // The grant stays in the store when another account signs in, so it is tied to the account it
  // was made for.
  if (grant.account != session.account_id) return core::fail(refused("the grant of another account"));
  ZV_TRY_ASSIGN(SnapshotRow row, load_snapshot_row(store, Side::Recipient, share_id));
  ZV_TRY(admit_copy(grant, row.snapshot, expected_version));
  return std::move(row.snapshot);
}

JsonResult list_received_media(NotebookStore& store, std::string_view share_id, const sharing::Uuid& document_id,
                               std::uint64_t after, std::optional<std::uint64_t> expected_version) {
  ZV_TRY(ensure_tables(store));
  ZV_TRY_ASSIGN(const sharing::Snapshot copy, load_received_copy(store, share_id, expected_version));
  return list_copy_media(store, copy, document_id, after);
}

JsonResult read_received_media(NotebookStore& store, std::string_view share_id, const sharing::Uuid& document_id,
                               std::string_view id, std::uint64_t part,
                               std::optional<std::uint64_t> expected_version) {
  ZV_TRY(ensure_tables(store));
  ZV_TRY_ASSIGN(const sharing::Snapshot copy, load_received_copy(store, share_id, expected_version));
  // Looked up under the copy's own version, so an id listed only for another version is not
  // served.
  ZV_TRY_ASSIGN(const SharedMediaChunk entry, load_entry(store, share_id, copy.version, id));
  if (entry.document_id != document_id) return core::fail(refused("an entry of another document"));
  ZV_TRY_ASSIGN(const std::vector<Value> sources, snapshot_media_sources(copy));
  // A row in the entry table is not enough: one of the sources the copy itself lists must account
  // for the entry.
  if (source_of(sources, entry) == nullptr) return core::fail(refused("an entry of no media source"));
  ZV_TRY_ASSIGN(const auto content, load_stored_media(store, share_id, entry));
  // The entry is known but its bytes have not arrived, the case the listing shows as not
  // available.
  if (!content) return engine_failure(EngineError::NotFound, "the content is not received yet");
  ZV_TRY_ASSIGN(const auto slice, media_part_slice(*content, part));
  Value out = Value::object();
  out.set("data", core::text::encode_base64(slice));
  out.set("media", sharing::media_chunk_value(entry));
  out.set("version", copy.version);
  // True on the slice that reaches the entry's full size. For a content of exactly two slices,
  // part 1 already reports the end and no empty part 2 has to be asked for.
  out.set("eof", part * kSliceBytes + slice.size() >= entry.bytes);
  return out;
}

JsonResult library_media_page(NotebookStore& store, const sharing::Grant& grant, const sharing::Snapshot& copy,
                              const Value& document) {
  const Value* id = document.find("id");
  if (id == nullptr || !id->is_string()) return core::fail(refused("a document with media but no id"));
  const auto document_id = core::domain::parse_uuid(id->as_string());
  if (!document_id) return engine_failure(EngineError::InvalidIdentifier, "a document id that is not a UUID");
  Value out = Value::object();
  // Must come before admit_copy, which would turn the same condition into an error. With a grant
  // at 2 and a copy at 1 the library still shows the document, with its three media members null.
  if (copy.scope.generation < grant.generation) {
    for (const char* key : {"media", "media_next", "media_version"}) out.set(key, nullptr);
    return out;
  }
  ZV_TRY(ensure_tables(store));
  ZV_TRY(admit_copy(grant, copy, std::nullopt));
  ZV_TRY_ASSIGN(Value page, list_copy_media(store, copy, *document_id, 0));
  // list_copy_media sets all three members whenever it succeeds, next being null on the last page,
  // so find cannot come back empty.
  out.set("media", std::move(*page.find("media")));
  out.set("media_next", std::move(*page.find("next")));
  out.set("media_version", std::move(*page.find("version")));
  return out;
}

}  // namespace zelvan::shared_media
