/*
 * Runs one media step of a share transfer at a time and answers with a JSON reply.
 * run_media_transfer checks the step against the stored snapshot of its side, builds a Context and
 * dispatches. For the owner, inventory lists entries in pages and stores them, and part rebuilds a
 * listed entry to hand out a slice. For the recipient, register_entries stores the listing, begin,
 * receive and finish collect a content slice by slice, and prune checks that the listing is
 * complete. Progress between steps lives in the media tables, so an entry must be listed before
 * its content can move.
 */
#include "sharing/media_transfer.h"

#include <map>
#include <tuple>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "json/write.h"
#include "sharing/media_sources.h"
#include "sharing/media_store.h"
#include "sharing/owner_media.h"
#include "sharing/shared_transfer.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"
#include "vault/vault.h"

namespace zelvan::shared_media {
namespace {

using core::domain::format_uuid;
namespace transfer = sharing::transfer;

// Caps the base64 text before it is decoded: 43,692 characters are 10,923 groups of four, which
// decode to at most 32,769 bytes.
constexpr std::size_t kMaxReceiveCharacters = 43'692;

EngineError refused(std::string detail) { return EngineError(EngineError::AuthenticationFailed, std::move(detail)); }

using sharing::applied_reply;
using sharing::offset_reply;
using sharing::reply;

std::size_t json_size(const Value& value) { return core::json::write(value).value_or(std::string()).size(); }

// The state every step starts from: the snapshot of this side with the
// step's version and the share's scope, and its sources in order.
struct Context {
  // The store, scope and gate are references and must outlive the context.
  NotebookStore& store;
  const sharing::SharedScope& scope;
  const CaptureGate& gate;
  std::uint64_t version;
  // Must stay unchanged while a step runs, since listed returns pointers into this vector.
  std::vector<Value> sources;
};

// The listed entry a recipient step names, with its source.
EngineResult<std::pair<SharedMediaChunk, const Value*>> listed(const Context& context, std::string_view id) {
  ZV_TRY_ASSIGN(SharedMediaChunk entry, load_entry(context.store, context.scope.share_id, context.version, id));
  const Value* source = source_of(context.sources, entry);
  if (source == nullptr) return core::fail(refused("a listed entry without its source"));
  return std::make_pair(std::move(entry), source);
}

// An entry's place in a listing: kind word, source id bytes, sequence.
auto entry_order(const SharedMediaChunk& chunk) {
  // Tuples compare from left to right, so the sequence decides just between entries of the same
  // kind and source. Sequence 9 of an earlier source sorts before sequence 0 of a later one.
  return std::make_tuple(kind_word(chunk.kind), chunk.source_id, chunk.sequence);
}

// Takes one page of the owner's listing. Entries already registered are passed over, so a page may
// be sent again. New ones must have a source in the snapshot, stay within its chunk count and
// follow the last stored entry in entry_order.
JsonResult register_entries(const Context& context, const transfer::MediaRegister& step) {
  if (step.media.size() > kRegisterEntries) return engine_failure(EngineError::ObjectTooLarge, "too many entries");
  NotebookStore& store = context.store;
  const std::string& share_id = context.scope.share_id;
  ZV_TRY_ASSIGN(const std::int64_t version, stored_version(context.version));
  // The immediate transaction takes the write lock before the last ordinal is read, so no other
  // connection can add an entry between that read and the inserts.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const auto last, sql::optional(sql::query_row<std::int64_t, std::string>(
                                       store.db,
                                       sql::Sql("SELECT ordinal,id FROM shared_media_entries WHERE share_id=?1 "
                                                "AND version=?2 ORDER BY ordinal DESC LIMIT 1"),
                                       {std::string_view(share_id), version})));
    // Numbering goes on from the last row: after ordinal 4, two new entries get 5 and 6. An empty
    // listing starts at 1, because the ordinal is raised before the insert.
    std::int64_t ordinal = last ? std::get<0>(*last) : 0;
    std::optional<SharedMediaChunk> previous;
    if (last) {
      // Loading the last stored entry makes the order check hold across pages, not just within
      // one.
      ZV_TRY_ASSIGN(previous, load_entry(store, share_id, context.version, std::get<1>(*last)));
    }
    for (const SharedMediaChunk& entry : step.media) {
      ZV_TRY(context.gate.check());
      ZV_TRY(validate_media_chunk(entry, store.config.max_object_bytes));
      // Every entry must fit a listing page on its own.
      if (json_size(listed_entry_value(entry, false)) + 2 > kPageJsonBytes) {
        return engine_failure(EngineError::ObjectTooLarge, "a media entry too large to list");
      }
      const Value* source = source_of(context.sources, entry);
      if (source == nullptr) return core::fail(refused("an entry of no media source"));
      ZV_TRY_ASSIGN(const auto known,
                    sql::query_row<std::int64_t>(store.db,
                                                 sql::Sql("SELECT EXISTS(SELECT 1 FROM shared_media_entries WHERE "
                                                          "share_id=?1 AND version=?2 AND id=?3)"),
                                                 {std::string_view(share_id), version, std::string_view(entry.id)}));
      // Has to come before the order check: when a page is sent again, its first entry is not
      // greater than the last stored one and would be refused. A known entry moves neither the
      // count nor the ordinal.
      if (std::get<0>(known) != 0) continue;
      ZV_TRY_ASSIGN(const std::uint64_t chunks, source_count(*source, "chunks"));
      const std::string source_id = format_uuid(entry.source_id);
      ZV_TRY_ASSIGN(const auto counted,
                    sql::optional(sql::query_row<std::int64_t>(
                        store.db,
                        sql::Sql("SELECT count FROM shared_media_counts WHERE share_id=?1 AND version=?2 AND "
                                 "source_id=?3"),
                        {std::string_view(share_id), version, std::string_view(source_id)})));
      const std::uint64_t count = counted ? static_cast<std::uint64_t>(std::get<0>(*counted)) : 0;
      // A source with 3 chunks accepts new entries at counts 0, 1 and 2 and refuses a fourth. A
      // missing count row is taken as 0.
      if (count >= chunks) return core::fail(refused("more entries than the source has"));
      if (previous && !(entry_order(entry) > entry_order(*previous))) {
        return core::fail(refused("an entry out of order"));
      }
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("INSERT INTO shared_media_counts VALUES(?1,?2,?3,?4) ON CONFLICT(share_id,"
                                   "version,source_id) DO UPDATE SET count=excluded.count"),
                          {std::string_view(share_id), version, std::string_view(source_id),
                           static_cast<std::int64_t>(count + 1)}));
      ZV_TRY(insert_entry(store, share_id, context.version, ++ordinal, entry));
      previous = entry;
    }
    return {};
  }));
  return applied_reply(context.version);
}

// Confirms that the listing is complete, then drops stored contents it does not name. The totals
// come from the listed entries and not from shared_media_counts, so the listing rows must open and
// read too. An incomplete listing returns before the deletion; otherwise contents whose entries
// are still to be registered would be lost.
JsonResult prune(const Context& context) {
  NotebookStore& store = context.store;
  const std::string& share_id = context.scope.share_id;
  ZV_TRY_ASSIGN(const std::int64_t version, stored_version(context.version));
  ZV_TRY_ASSIGN(const auto ids, sql::query_rows<std::string>(
                                    store.db,
                                    sql::Sql("SELECT id FROM shared_media_entries WHERE share_id=?1 AND version=?2"),
                                    {std::string_view(share_id), version}));
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [id] : ids) {
    ZV_TRY_ASSIGN(const SharedMediaChunk entry, load_entry(store, share_id, context.version, id));
    ++counts[format_uuid(entry.source_id)];
  }
  for (const Value& source : context.sources) {
    const std::string_view text = order_text(source, "source_id");
    const Value* source_id = source.find("source_id");
    if (source_id == nullptr || !source_id->is_string()) return core::fail(refused("a source without its id"));
    // Parsing and formatting the id again gives it the same form as the keys of counts, so the
    // lookup does not depend on how the snapshot spells it.
    const auto parsed = core::domain::parse_uuid(text);
    if (!parsed) return engine_failure(EngineError::InvalidIdentifier, "a source id that is not a UUID");
    ZV_TRY_ASSIGN(const std::uint64_t chunks, source_count(source, "chunks"));
    const auto found = counts.find(format_uuid(*parsed));
    // A source with no listed entry counts as 0, which passes for a source of 0 chunks and is
    // refused for a larger one.
    if ((found != counts.end() ? found->second : 0) != chunks) {
      return core::fail(refused("the inventory is not complete"));
    }
  }
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("DELETE FROM shared_media WHERE share_id=?1 AND id NOT IN (SELECT id FROM "
                               "shared_media_entries WHERE share_id=?1 AND version=?2)"),
                      {std::string_view(share_id), version}));
  return applied_reply(context.version);
}

// Treats the chunks of the sources as one long list, in which after is the number of entries to
// skip. With sources of 3 and 5 chunks, after = 4 passes over the first source and starts at chunk
// 1 of the second. after = 8 gives an empty page and no further cursor, and after = 9 is an error.
// The page is also stored, because part looks its entry up there.
JsonResult inventory(const Context& context, const transfer::MediaInventory& step) {
  std::uint64_t cursor = step.after;
  std::vector<SharedMediaChunk> page;
  std::size_t page_bytes = 2;  // "[" and "]"
  bool stopped = false;
  for (const Value& source : context.sources) {
    ZV_TRY_ASSIGN(const std::uint64_t chunks, source_count(source, "chunks"));
    if (cursor >= chunks) {
      cursor -= chunks;
      continue;
    }
    // Runs for the sources the page reaches, not for those the cursor skipped.
    ZV_TRY_ASSIGN(const documents::DocumentView view, verify_media_source(context.store, context.scope, source));
    std::vector<std::uint64_t> numbers;
    const bool audio = order_text(source, "kind") == "audio_pcm16";
    if (audio) {
      const Value* source_id = source.find("source_id");
      if (source_id == nullptr || !source_id->is_string()) return core::fail(refused("a source without its id"));
      const documents::RecordingNote* recording = find_recording(view, source_id->as_string());
      if (recording == nullptr) return core::fail(refused("not a recording of the document"));
      numbers = segment_numbers(recording->note);
    }
    for (std::uint64_t n = cursor; n < chunks; ++n) {
      // Tested before an entry is built, so stopped means that at least one more entry exists. A
      // page filled exactly by the last entry leaves stopped false.
      if (page.size() == kPageEntries) {
        stopped = true;
        break;
      }
      ZV_TRY(context.gate.check());
      // An audio entry takes its sequence from the list at position n, not from n itself. Past the
      // end of that list no sequence is passed.
      const std::optional<std::uint64_t> sequence =
          audio && n < numbers.size() ? std::optional<std::uint64_t>(numbers[n]) : std::nullopt;
      ZV_TRY_ASSIGN(BuiltEntry built, build_media_chunk(context.store, source, view, n, sequence));
      const std::size_t entry_bytes = json_size(sharing::media_chunk_value(built.chunk));
      // Mirrors the text of the JSON array: entries of 100 and 120 bytes give 2 + 100 = 102, then
      // 102 + 1 + 120 = 223 with the comma.
      const std::size_t grown = page_bytes + entry_bytes + (page.empty() ? 0 : 1);
      if (grown > kPageJsonBytes) {
        // An entry too large for an empty page would fit no later page either. Stopping here
        // instead would hand back the same cursor again and again.
        if (page.empty()) return engine_failure(EngineError::ObjectTooLarge, "a media entry too large to list");
        stopped = true;
        break;
      }
      page_bytes = grown;
      page.push_back(std::move(built.chunk));
    }
    // The skip count is used up once a source has been entered, so the next source is listed from
    // its first chunk.
    cursor = 0;
    if (stopped) break;
  }
  if (!stopped && cursor > 0) return engine_failure(EngineError::InvalidConfig, "after lies beyond the last entry");
  // One commit for the page: listing again is harmless, so the page need
  // not be kept row by row.
  ZV_TRY(sql::in_transaction(context.store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (std::size_t k = 0; k < page.size(); ++k) {
      // Ordinals count from 1 over the whole listing: with after = 4 the page's first entry gets
      // 5, and listing the page again gives the same numbers. stored_version serves here as the
      // range check for the signed column.
      ZV_TRY_ASSIGN(const std::int64_t ordinal, stored_version(step.after + k + 1));
      ZV_TRY(insert_entry(context.store, context.scope.share_id, context.version, ordinal, page[k]));
    }
    return {};
  }));
  Value next;
  if (stopped) {
    // Written as a subtraction so that the test itself cannot wrap around.
    if (step.after > std::numeric_limits<std::uint64_t>::max() - page.size()) {
      return engine_failure(EngineError::ObjectTooLarge, "the next cursor overflows");
    }
    // after = 4 and 2 entries on the page give 6, the number of entries to skip next time.
    next = Value(step.after + page.size());
  }
  Value out = reply("media_inventory");
  Value media = Value::array();
  for (const SharedMediaChunk& chunk : page) media.push(sharing::media_chunk_value(chunk));
  out.set("media", std::move(media));
  out.set("next", std::move(next));
  return out;
}

// The inventory step keeps no content, so the entry is built again from the document as it stands
// now. The comparison with the listed entry refuses a content that changed between two slices.
JsonResult part(const Context& context, const transfer::MediaPart& step) {
  ZV_TRY_ASSIGN(const auto entry, listed(context, step.id));
  ZV_TRY_ASSIGN(const documents::DocumentView view, verify_media_source(context.store, context.scope, *entry.second));
  ZV_TRY_ASSIGN(const BuiltEntry built, build_media_chunk(context.store, *entry.second, view, entry.first.sequence,
                                                          entry.first.sequence));
  if (!(built.chunk == entry.first)) return core::fail(refused("the media changed since it was listed"));
  ZV_TRY_ASSIGN(const auto slice, media_part_slice(built.content, step.part));
  Value out = reply("part");
  out.set("data", core::text::encode_base64(slice));
  return out;
}

// The payload is still sealed. The version is the one the row was begun under, which may differ
// from the step's.
struct PendingRow {
  std::uint64_t version = 0;
  sql::Bytes payload;
};
// The query leaves out the version, so a row begun under another version is found too and the
// caller has to compare.
EngineResult<std::optional<PendingRow>> pending_row(const Context& context, std::string_view id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::int64_t, sql::Bytes>(
                                    context.store.db,
                                    sql::Sql("SELECT version,payload FROM shared_media_pending WHERE share_id=?1 "
                                             "AND id=?2"),
                                    {std::string_view(context.scope.share_id), id})));
  if (!row) return std::optional<PendingRow>();
  return std::optional<PendingRow>(PendingRow{static_cast<std::uint64_t>(std::get<0>(*row)), std::get<1>(*row)});
}
// receive and finish come through here, so they fail with Database when no begin came before or a
// finish has already removed the row.
EngineResult<PendingRow> required_pending_row(const Context& context, std::string_view id) {
  ZV_TRY_ASSIGN(auto row, pending_row(context, id));
  if (!row) return engine_failure(EngineError::Database, "no content is being received");
  return std::move(*row);
}
// The key uses the row's version, not the step's. finish relies on this: it opens a row of another
// version first and then deletes it.
EngineResult<core::text::SecureBytes> open_pending(const Context& context, const PendingRow& row,
                                                   std::string_view id) {
  auto held = vault::open_payload(*context.store.vault, pending_key(context.scope.share_id, row.version, id),
                                  row.payload);
  if (!held) return core::fail(refused("a pending content that does not open"));
  return std::move(*held);
}

// Tells the sender where to go on. A matching stored content is answered as applied, with nothing
// left to send. A partial content of the same version gives its length: with 40 of 100 bytes held
// the reply is 40. A missing row, one of another version or one longer than the entry leads to an
// empty pending row and offset 0.
JsonResult begin(const Context& context, const transfer::MediaBegin& step) {
  ZV_TRY_ASSIGN(const auto entry, listed(context, step.id));
  ZV_TRY_ASSIGN(const auto stored, load_stored_media(context.store, context.scope.share_id, entry.first));
  if (stored) return applied_reply(context.version);
  ZV_TRY_ASSIGN(const auto row, pending_row(context, step.id));
  if (row && row->version == context.version) {
    ZV_TRY_ASSIGN(const auto held, open_pending(context, *row, step.id));
    if (held.size() <= entry.first.bytes) return offset_reply(held.size());
  }
  ZV_TRY_ASSIGN(const std::int64_t version, stored_version(context.version));
  ZV_TRY_ASSIGN(const auto empty, vault::seal_payload(*context.store.vault,
                                                      pending_key(context.scope.share_id, context.version, step.id),
                                                      {}));
  // Version and payload are replaced together, because the key that opens the payload contains the
  // version.
  ZV_TRY(sql::execute(context.store.db,
                      sql::Sql("INSERT INTO shared_media_pending VALUES(?1,?2,?3,?4) ON CONFLICT(share_id,id) DO "
                               "UPDATE SET version=excluded.version,payload=excluded.payload"),
                      {std::string_view(context.scope.share_id), std::string_view(step.id), version, empty}));
  return offset_reply(0);
}

// Appends one slice, opening and sealing the whole pending content again each time. The offset
// must equal the number of bytes held, so gaps are refused, and so is a slice sent twice, as the
// held length has grown since. begin then gives the offset to go on from.
JsonResult receive(const Context& context, const transfer::MediaReceive& step) {
  ZV_TRY_ASSIGN(const auto entry, listed(context, step.id));
  if (step.data.size() > kMaxReceiveCharacters) return engine_failure(EngineError::ObjectTooLarge, "slice too long");
  const auto data = core::text::decode_base64_secure(step.data);
  if (!data) return core::fail(refused("a slice that is not base64"));
  ZV_TRY_ASSIGN(const PendingRow row, required_pending_row(context, step.id));
  if (row.version != context.version) return core::fail(refused("a slice of another version"));
  ZV_TRY_ASSIGN(core::text::SecureBytes held, open_pending(context, row, step.id));
  // std::min keeps the unsigned subtraction from wrapping when more is held than the entry has.
  // With 80 of 100 bytes held, a slice of 20 fits and one of 21 is refused; with 120 held the room
  // left is 0.
  if (step.offset != held.size() || data->empty() || data->size() > entry.first.bytes - std::min<std::uint64_t>(entry.first.bytes, held.size())) {
    return core::fail(refused("a slice out of place"));
  }
  held.insert(held.end(), data->begin(), data->end());
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*context.store.vault,
                                                       pending_key(context.scope.share_id, row.version, step.id),
                                                       held));
  ZV_TRY(context.gate.check());
  ZV_TRY(sql::execute(context.store.db,
                      sql::Sql("UPDATE shared_media_pending SET payload=?1 WHERE share_id=?2 AND id=?3"),
                      {sealed, std::string_view(context.scope.share_id), std::string_view(step.id)}));
  return offset_reply(held.size());
}

// Turns the pending content into a stored one if version, length and SHA-256 agree with the entry.
// Called too early it costs the bytes received so far, as a short content counts as a mismatch and
// is deleted.
JsonResult finish(const Context& context, const transfer::MediaFinish& step) {
  ZV_TRY_ASSIGN(const auto entry, listed(context, step.id));
  ZV_TRY_ASSIGN(const PendingRow row, required_pending_row(context, step.id));
  ZV_TRY_ASSIGN(const core::text::SecureBytes content, open_pending(context, row, step.id));
  NotebookStore& store = context.store;
  const std::string& share_id = context.scope.share_id;
  if (row.version != context.version || content.size() != entry.first.bytes ||
      core::text::sha256_hex(content) != entry.first.sha256) {
    ZV_TRY(context.gate.check());
    // The mismatched row has to go. If a content of full length but wrong digest stayed, begin
    // would answer with the full length and receive would have no room for another slice.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_pending WHERE share_id=?1 AND id=?2"),
                        {std::string_view(share_id), std::string_view(step.id)}));
    return core::fail(refused("the received content is not the entry's"));
  }
  // Sealed anew, because the pending key names the version and the stored key does not.
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, stored_key(share_id, step.id), content));
  ZV_TRY(context.gate.check());
  ZV_TRY(store::require_free_space(store));
  // Storing the content and deleting its pending row share one transaction, so a content does not
  // end up in both tables or in neither.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO shared_media VALUES(?1,?2,?3) ON CONFLICT(share_id,id) DO UPDATE SET "
                                 "payload=excluded.payload"),
                        {std::string_view(share_id), std::string_view(step.id), sealed}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_media_pending WHERE share_id=?1 AND id=?2"),
                        {std::string_view(share_id), std::string_view(step.id)}));
    return {};
  }));
  return applied_reply(context.version);
}

std::uint64_t step_version(const sharing::SharedTransfer& transfer) {
  return std::visit(
      [](const auto& step) -> std::uint64_t {
        // Decided at compile time for each alternative of the variant, so a step type without a
        // version member still compiles and gives 0.
        if constexpr (requires { step.version; }) {
          return step.version;
        } else {
          return 0;
        }
      },
      transfer);
}

}  // namespace

// Pairs the table of the side with its own key prefix. The key names no version, so the payload
// opens whatever the version column says; run_media_transfer therefore compares that column with
// the version inside the snapshot.
EngineResult<SnapshotRow> load_snapshot_row(NotebookStore& store, Side side, std::string_view share_id) {
  const bool owner = side == Side::Owner;
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::int64_t, sql::Bytes>(
                    store.db,
                    owner ? sql::Sql("SELECT version,payload FROM shared_outgoing WHERE id=?1")
                          : sql::Sql("SELECT version,payload FROM shared_copies WHERE id=?1"),
                    {share_id})));
  if (!row) return engine_failure(EngineError::Database, "no snapshot of the share is stored");
  const std::string key =
      std::string(owner ? sharing::kOutgoingKeyPrefix : sharing::kCopyKeyPrefix) + std::string(share_id);
  auto plain = vault::open_payload(*store.vault, key, std::get<1>(*row));
  if (!plain) return core::fail(refused("a snapshot that does not open"));
  auto snapshot = sharing::read_snapshot_text(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!snapshot) return engine_failure(EngineError::Json, "a stored snapshot that does not read");
  return SnapshotRow{static_cast<std::uint64_t>(std::get<0>(*row)), std::move(*snapshot)};
}

Value listed_entry_value(const SharedMediaChunk& chunk, bool available) {
  Value value = sharing::media_chunk_value(chunk);
  value.set("available", available);
  return value;
}

JsonResult run_media_transfer(NotebookStore& store, const sharing::SharedScope& scope,
                              const sharing::SharedTransfer& transfer) {
  ZV_TRY(ensure_tables(store));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // The name is looked up by variant index, so kTransferActions must keep the order of the
  // variant's alternatives.
  if (!sharing::kTransferActions[transfer.index()].starts_with("media_")) {
    return core::fail(refused("not a media step"));
  }
  // Inventory and part work on the owner's outgoing snapshot. The other media steps need the
  // recipient's copy, which must be stored before they run.
  const bool owner = std::holds_alternative<transfer::MediaInventory>(transfer) ||
                     std::holds_alternative<transfer::MediaPart>(transfer);
  if (!scope.include_media) return core::fail(refused("the share holds no media"));
  ZV_TRY_ASSIGN(SnapshotRow row, load_snapshot_row(store, owner ? Side::Owner : Side::Recipient, scope.share_id));
  const std::uint64_t version = step_version(transfer);
  if (version != row.version || version != row.snapshot.version || !(row.snapshot.scope == scope)) {
    return core::fail(refused("the step names another version or scope"));
  }
  ZV_TRY_ASSIGN(std::vector<Value> sources, snapshot_media_sources(row.snapshot));
  const Context context{store, scope, gate, version, std::move(sources)};
  return std::visit(
      [&](const auto& step) -> JsonResult {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, transfer::MediaRegister>) {
          return register_entries(context, step);
        } else if constexpr (std::is_same_v<Step, transfer::MediaPrune>) {
          return prune(context);
        } else if constexpr (std::is_same_v<Step, transfer::MediaInventory>) {
          return inventory(context, step);
        } else if constexpr (std::is_same_v<Step, transfer::MediaPart>) {
          return part(context, step);
        } else if constexpr (std::is_same_v<Step, transfer::MediaBegin>) {
          return begin(context, step);
        } else if constexpr (std::is_same_v<Step, transfer::MediaReceive>) {
          return receive(context, step);
        } else if constexpr (std::is_same_v<Step, transfer::MediaFinish>) {
          return finish(context, step);
        } else {
          // The lambda is compiled for every alternative of the variant, so the other types need a
          // return here although the name check above has already turned them away.
          return core::fail(refused("not a media step"));
        }
      },
      transfer);
}

}  // namespace zelvan::shared_media
