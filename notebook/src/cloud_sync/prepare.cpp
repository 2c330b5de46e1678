/*
 * Builds the next delta for one peer from the direct log. It finds the outgoing link, resumes at
 * that link's stored progress, packs up to 16 slices, then files the sealed object and the
 * advanced progress in one transaction. The reply says whether another call is worthwhile, so a
 * caller can repeat until nothing is left.
 */
#include "cloud_sync/prepare.h"

#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/progress.h"
#include "direct/flush.h"
#include "direct/revision_log.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

using core::json::Value;

// The bound is inclusive because the entry at the starting sequence may be only partly prepared.
EngineResult<std::vector<sync::RevisionInfo>> log_from(NotebookStore& store, std::uint64_t sequence) {
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT sequence,id,bytes FROM direct_log WHERE sequence>=?1 "
                                                "ORDER BY sequence LIMIT 32")));
  ZV_TRY(sql::bind_parameters(statement, {sequence}));
  std::vector<sync::RevisionInfo> out;
  while (true) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    const sql::Row row(statement.handle());
    sync::RevisionInfo entry;
    ZV_TRY_ASSIGN(entry.sequence, row.get<std::uint64_t>(0));
    ZV_TRY_ASSIGN(entry.id, row.text(1));
    ZV_TRY_ASSIGN(entry.bytes, row.get<std::uint64_t>(2));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

JsonResult prepare_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  const Link* chosen = nullptr;
  // Takes the first link that matches; find_link then looks it up again by key id and can still
  // refuse it.
  for (const auto& entry : secrets.links) {
    if (link_sends_to(entry.second, integration_id, peer)) {
      chosen = &entry.second;
      break;
    }
  }
  if (!chosen) return refuse("no outgoing link to the peer");
  ZV_TRY_ASSIGN(const Link link, find_link(secrets, peer, chosen->offer.key_id, CloudChannel::Delta, false));
  ZV_TRY_ASSIGN(const direct::FlushStep flushed, direct::flush_step(store));
  ZV_TRY_ASSIGN(Progress progress, load_progress(store, link.offer.key_id));

  Payload payload{Delta{}};
  Delta& delta = std::get<Delta>(payload);
  // Refers to the delta inside `payload`, so the payload must stay in place and not be reassigned.
  // Being declared later, the wiper runs before the payload is destroyed.
  const FragmentWiper wiper{delta};
  delta.integration_id = integration_id;
  delta.key_id = link.offer.key_id;
  delta.sender = link.offer.sender;
  delta.recipient = link.offer.recipient;
  delta.from = progress.prepared;
  delta.to = progress.prepared;
  std::vector<sync::RevisionInfo> records;
  ZV_TRY_ASSIGN(const std::vector<sync::RevisionInfo> entries, log_from(store, delta.from.sequence));
  for (const sync::RevisionInfo& entry : entries) {
    if (delta.parts.size() == kMaxFragments) break;
    ZV_TRY(gate.check());
    // Only the first entry can resume midway. An entry of 600000 bytes fills one delta up to 16 *
    // 32768 = 524288; the next call starts there and takes its last 75712 bytes in 3 slices.
    std::uint64_t offset = entry.sequence == delta.from.sequence ? delta.from.offset : 0;
    if (offset > entry.bytes) return refuse("progress beyond the entry");
    // Already prepared to its end. Skipping it keeps `records` to entries that have a slice in
    // this delta.
    if (offset == entry.bytes) continue;
    records.push_back(entry);
    while (offset < entry.bytes && delta.parts.size() < kMaxFragments) {
      ZV_TRY(gate.check());
      // The part is loaded by index, offset / kPieceBytes, so an offset inside a part would fetch
      // bytes from before it.
      if (offset % kPieceBytes != 0) return refuse("progress inside a part");
      ZV_TRY_ASSIGN(const core::text::SecureBytes part, direct::load_part_for_trusted(store, entry.id, offset / kPieceBytes));
      if (part.size() != std::min(entry.bytes - offset, kPieceBytes)) return refuse("stored part of another length");
      delta.parts.push_back(Fragment{entry.sequence, entry.id, entry.bytes, offset, core::text::encode_base64(part)});
      offset += part.size();
    }
    // Set after each entry, so it ends exactly behind the last slice taken, even if the delta
    // filled up partway through the entry.
    delta.to = {entry.sequence, offset};
  }
  if (delta.parts.empty()) return cloud_reply(results::Prepared{std::nullopt, flushed.more});
  // A full delta reports more even when its last slice ended the log; the next call then finds no
  // parts and answers without an object.
  const bool full = delta.parts.size() == kMaxFragments;
  std::optional<ObjectMeta> built;
  // Object and progress belong together: progress alone would skip slices that were never filed,
  // and an object alone would have them prepared again. The gate is checked once more as the last
  // step, so its failure becomes the transaction's result.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(built, build_object(store, link.offer, CloudChannel::Delta, payload, delta.from, delta.to,
                                      std::move(records)));
    progress.prepared = delta.to;
    ZV_TRY(save_progress(store, link.offer.key_id, progress));
    return gate.check();
  }));
  return cloud_reply(results::Prepared{built->object, full || flushed.more});
}

}  // namespace zelvan::cloud_sync
