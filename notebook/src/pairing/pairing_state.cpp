/*
 * Loads and saves the running pairing as a sealed file, and turns a finished one into a trusted
 * peer plus a receipt row in the database. Both kinds of record are opened by one helper that
 * wipes the opened JSON, and each is sealed under associated data tying it to its place: this
 * device for the file, the offer id for a receipt. Recording a pairing leaves the state file
 * alone; clearing it is a separate call.
 */
#include "pairing/pairing_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sql/value.h"
#include "text/secure.h"
#include "trust/peer_roster.h"
#include "vault/sealed_json.h"

namespace zelvan::pairing {
namespace {

// The offer id is part of the associated data, so a payload moved to another offer's row does not
// open. Offer "a1" gives "pairing-receipt:a1".
std::string receipt_associated_data(std::string_view offer_id) { return "pairing-receipt:" + std::string(offer_id); }

// Wipes a record's value: its texts and, for a pairing state, the secret's
// bytes.
void wipe_record(core::json::Value& value) {
  if (core::json::Value* secret = value.is_object() ? value.find("secret") : nullptr;
      secret != nullptr && secret->is_array()) {
    // The secret is an array of numbers, not text, so the string wipe below does not cover it and
    // each element is overwritten with 0.
    for (core::json::Value& byte : secret->as_array()) byte = core::json::Value(0);
  }
  core::json::wipe_strings(value);
}

// Opens a sealed record and reads it with `read`; the opened value is wiped.
template <class Read>
auto open_record(NotebookStore& store, const std::string& associated_data, std::span<const std::uint8_t> sealed,
                 Read read) -> EngineResult<typename std::invoke_result_t<Read, const core::json::Value&>::value_type> {
  ZV_TRY_ASSIGN(core::json::Value value, vault::open_json(*store.vault, associated_data, sealed));
  auto record = read(value);
  // Runs before the result is checked, so a value that does not decode is wiped too. `read` must
  // return a record that owns its data, since a view into `value` would be left on wiped text.
  wipe_record(value);
  if (!record) return engine_failure(EngineError::Json, record.error().detail);
  return std::move(*record);
}

}  // namespace

EngineResult<std::string> local_pairing_key(NotebookStore& store) {
  ZV_TRY_ASSIGN(const DeviceIdentity identity, load_device_identity(store));
  return "local-pairing:" + identity.endpoint_id();
}

EngineResult<std::optional<Pending>> load_pending(NotebookStore& store) {
  // The bound is one byte above the limit so that an oversized file can be told from a full one:
  // 16384 bytes pass the check below, 16385 are refused.
  ZV_TRY_ASSIGN(const auto sealed, read_side_file(store.root / kPairingStateFileName, kMaxPairingStateBytes + 1));
  if (!sealed) return std::optional<Pending>();
  if (sealed->size() > kMaxPairingStateBytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(const std::string key, local_pairing_key(store));
  ZV_TRY_ASSIGN(Pending pending, open_record(store, key, *sealed, &read_pending));
  return std::optional<Pending>(std::move(pending));
}

EngineResult<void> save_pending(NotebookStore& store, const Pending& pending) {
  ZV_TRY_ASSIGN(const std::string key, local_pairing_key(store));
  core::json::Value value = pending_to_value(pending);
  auto sealed = vault::seal_json(*store.vault, key, value);
  // Comes before the error check so that a failed seal also leaves the value wiped.
  wipe_record(value);
  if (!sealed) return core::fail(std::move(sealed).error());
  return replace_side_file(store.root / kPairingStateFileName, store.root / kPairingStatePendingName, *sealed,
                           kMaxPairingStateBytes);
}

EngineResult<void> clear_pairing_state(NotebookStore& store) {
  for (const std::string_view name : {kPairingStateFileName, kPairingStatePendingName}) {
    const auto path = store.root / name;
    // ENOENT counts as done, so a repeated call succeeds. Another failure returns at once, and if
    // it concerns the state file the staging file is not tried.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return engine_failure(EngineError::Io, "remove " + path.string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

EngineResult<std::optional<Receipt>> load_receipt(NotebookStore& store, std::string_view offer_id) {
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM device_pairing_receipts WHERE id=?1"), {offer_id})));
  if (!row) return std::optional<Receipt>();
  ZV_TRY_ASSIGN(Receipt receipt, open_record(store, receipt_associated_data(offer_id), std::get<0>(*row), &read_receipt));
  return std::optional<Receipt>(std::move(receipt));
}

EngineResult<bool> record_pairing(NotebookStore& store, const Pending& pending, const peers::PeerScope& peer,
                                  std::string_view peer_name, std::uint64_t now_ms) {
  const std::string& offer_id = pending.offer.id;
  // Receipts keep their expiry in a signed column; one that does not fit
  // could not be pruned in order.
  if (pending.offer.expires_at_ms > sql::kLargestStored) {
    return engine_failure(EngineError::InvalidConfig, "offer expiry beyond the stored range");
  }
  const auto expires = static_cast<std::int64_t>(pending.offer.expires_at_ms);
  const std::int64_t now = sql::saturated_time(now_ms);
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // add a receipt for this offer between the lookup and the insert.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const auto receipt, load_receipt(store, offer_id));
    if (receipt) {
      // A repeat by the same peer skips the approval as well as the insert, so it does not restore
      // trust withdrawn since the first recording.
      if (receipt->peer != peer) return engine_failure(EngineError::AuthenticationFailed, "offer paired another peer");
    } else {
      ZV_TRY(peers::save_peer_decision(
          store, peers::PeerDecision{peer.account_id, peer.device_id, peer.endpoint_id, std::string(peer_name), true}));
      ZV_TRY_ASSIGN(const auto sealed,
                    vault::seal_json(*store.vault, receipt_associated_data(offer_id),
                                     receipt_to_value(Receipt{peer, pending.offer.expires_at_ms})));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO device_pairing_receipts(id,expires,payload) VALUES(?1,?2,?3)"),
                          {offer_id, expires, sealed}));
    }
    // The bound is inclusive: with `now` at 5000, a receipt expiring at 5000 goes and one at 5001
    // stays. The receipt just inserted is not exempt, so an already expired offer leaves the
    // approval but no receipt.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM device_pairing_receipts WHERE expires<=?1"), {now}));
    return {};
  }));
  // Asked after the transaction, so the answer reflects the roster as stored, also when an
  // existing receipt skipped the approval.
  return peers::is_trusted_peer(store, peer);
}

bool is_receipt_peer_revoked(NotebookStore& store, const Receipt& receipt) {
  const auto trusted = peers::is_trusted_peer(store, receipt.peer);
  // The first test is whether the lookup succeeded, the second its answer; only a successful "not
  // trusted" gives true.
  return trusted && !*trusted;
}

}  // namespace zelvan::pairing
