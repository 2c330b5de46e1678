/*
 * Reads the "peers" commands from JSON and runs them on the roster table device_peers.
 * read_peer_command picks the variant by the position of "op" in kPeerOps and run_command switches
 * on the same index, so the list, the variant and both switches must keep one order. User
 * decisions are saved directly, or after a match with the stored account trust when they come from
 * the roster. reconcile takes the longest path: it checks the new device list, walks the roster,
 * revokes what changed and stores the list last, so that an interrupted run can be repeated.
 */
#include "peers/peer_command.h"

#include <algorithm>

#include "account_session/session_store.h"
#include "capture_gate/capture_gate.h"
#include "identity/device_identity.h"
#include "json/record.h"
#include "json/tagged.h"
#include "pairing/pairing_state.h"
#include "sql/run.h"
#include "trust/revocations.h"

namespace zelvan::peers {

using namespace core::json;
using account_trust::AccountTrustSnapshot;
using account_trust::TrustBinding;
using account_trust::TrustDevice;

namespace {

// Used for the decision alone. The command records leave the shape at its default, as
// split_variant has already insisted on an object for them.
constexpr Form kKnownOnce{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// One record serves reading and writing, so the member names taken by "decide" and those answered
// by "list" cannot drift apart.
constexpr auto kDecisionRecord = record<PeerDecision>(
    kKnownOnce, field::required("account_id", &PeerDecision::account_id, kind::text),
    field::required("device_id", &PeerDecision::device_id, kind::text),
    field::required("endpoint_id", &PeerDecision::endpoint_id, kind::text),
    field::required("name", &PeerDecision::name, kind::text),
    field::required("approved", &PeerDecision::approved, kind::boolean));

constexpr auto kDecideRecord = record<actions::Decide>(
    {.unknown = Unknown::Ignore}, field::required("peer", &actions::Decide::peer, kind::reader(read_peer_decision)));

// A negative peer_generation already fails to read as u64; the upper limit is left to
// decide_from_roster, which answers with an engine error instead.
constexpr auto kDecideFromRosterRecord = record<actions::DecideFromRoster>(
    {.unknown = Unknown::Ignore},
    field::required("peer", &actions::DecideFromRoster::peer, kind::reader(read_peer_decision)),
    field::required("service", &actions::DecideFromRoster::service, kind::text),
    field::required("own", &actions::DecideFromRoster::own, kind::reader(account_trust::read_trust_binding)),
    field::required("peer_generation", &actions::DecideFromRoster::peer_generation, kind::u64));

constexpr auto kReconcileRecord = record<actions::Reconcile>(
    {.unknown = Unknown::Ignore},
    field::required("snapshot", &actions::Reconcile::snapshot,
                    kind::reader(account_trust::read_account_trust_snapshot)));

// Bounds how many payloads the walk holds in memory at a time.
constexpr std::size_t kPageRows = 32;

// Both ids must match, so a device that kept its id but moved to another endpoint is not found.
bool is_unrevoked(const TrustDevice& device, std::string_view device_id, std::string_view endpoint_id) {
  return !device.revoked && device.binding.device_id == device_id && device.binding.endpoint_id == endpoint_id;
}

// The pointer leads into snapshot.devices and holds only as long as that vector lives unchanged.
const TrustDevice* first_unrevoked(const AccountTrustSnapshot& snapshot, std::string_view device_id,
                                   std::string_view endpoint_id) {
  const auto found = std::find_if(snapshot.devices.begin(), snapshot.devices.end(),
                                  [&](const TrustDevice& d) { return is_unrevoked(d, device_id, endpoint_id); });
  return found == snapshot.devices.end() ? nullptr : &*found;
}

// Equality is required, not a minimum: with 5 in the list, a binding of generation 4 or 6 is
// refused alike.
bool lists_unrevoked(const AccountTrustSnapshot& snapshot, const TrustBinding& binding) {
  const TrustDevice* device = first_unrevoked(snapshot, binding.device_id, binding.endpoint_id);
  // Bindings are unique per device and endpoint in a checked snapshot.
  return device != nullptr && device->binding.generation == binding.generation;
}

// The generation of the first device of `snapshot` with `device_id`; 0 when
// there is no snapshot or no such device.
std::uint64_t generation_of(const AccountTrustSnapshot* snapshot, std::string_view device_id) {
  // A missing device and a device of generation 0 give the same answer. For reconcile this means
  // that a device newly listed at generation 0 compares as unchanged, and one newly listed at 1 as
  // changed.
  if (snapshot == nullptr) return 0;
  for (const TrustDevice& device : snapshot->devices) {
    if (device.binding.device_id == device_id) return device.binding.generation;
  }
  return 0;
}

EngineResult<void> decide_from_roster(NotebookStore& store, const actions::DecideFromRoster& command) {
  // This command can only approve; a declined peer is refused before the trust is read. Both
  // generations must lie below the limit.
  if (!command.peer.approved || command.own.generation >= account_trust::kGenerationLimit ||
      command.peer_generation >= account_trust::kGenerationLimit) {
    return engine_failure(EngineError::InvalidConfig, "roster approval refused");
  }
  ZV_TRY_ASSIGN(const auto trust, account_trust::load_trust(store));
  if (!trust) return engine_failure(EngineError::AuthenticationFailed, "no account trust stored");
  const AccountTrustSnapshot& snapshot = trust->snapshot;
  // The service is compared as text, so a trailing slash alone makes it another service.
  const bool same_scope = snapshot.service == command.service && snapshot.account_id == command.peer.account_id &&
                          snapshot.own.device_id == command.own.device_id &&
                          snapshot.own.endpoint_id == command.own.endpoint_id;
  // The roster's generations must be the stored ones exactly, older or newer.
  if (!same_scope || !lists_unrevoked(snapshot, command.own) ||
      !lists_unrevoked(snapshot, {command.peer.device_id, command.peer.endpoint_id, command.peer_generation})) {
    return engine_failure(EngineError::AuthenticationFailed, "roster approval does not match the account trust");
  }
  return save_peer_decision(store, command.peer);
}

JsonResult list_peers(NotebookStore& store) {
  // Every key first: no query stays open while the records are opened.
  ZV_TRY_ASSIGN(const std::vector<std::string> endpoints,
                sql::query_texts(store.db, sql::Sql("SELECT endpoint_id FROM device_peers ORDER BY endpoint_id")));
  Value answer = Value::array();
  for (const std::string& endpoint_id : endpoints) {
    // A row that does not open fails the whole list here, whereas the walk of reconcile passes
    // over it. A row that vanished since the keys were read is simply left out.
    ZV_TRY_ASSIGN(const auto decision, load_peer(store, endpoint_id));
    if (decision) answer.push(peer_decision_value(*decision));
  }
  return answer;
}

// Withdraws the approval of a stored record. A record that would not pass as
// a new decision (a damaged name, say) is still revoked, in place, so that
// one bad row never keeps the account's revocations from taking effect.
EngineResult<void> revoke(NotebookStore& store, PeerDecision decision, const std::string& own_endpoint) {
  // Cleared before the check, so that check_decision judges the decision as it will be stored.
  decision.approved = false;
  if (check_decision(decision, own_endpoint)) return save_peer_decision(store, decision);
  // The direct write below does not go through save_peer_decision, so the revocation is recorded
  // here. An endpoint id that does not parse gets no revocation, but its row is still rewritten.
  if (parse_endpoint_key(decision.endpoint_id)) {
    ZV_TRY(cloud_sync::record_revocation(store, decision.endpoint_id));
  }
  // The row becomes this device's own and loses its trust facts, whoever owned it before.
  return write_peer_row(store, {std::move(decision), own_endpoint, std::nullopt});
}

// One pass over the roster that completes or revokes the approvals lacking an owner or full trust
// facts. It holds references to locals of reconcile and must not outlive that call.
struct Walk {
  NotebookStore& store;
  const CaptureGate& gate;
  const AccountTrustSnapshot& candidate;
  const AccountTrustSnapshot* older_previous;  // the stored snapshot when it is of the older form
  const std::string& own_endpoint;

  // The trust facts that complete an approval given before owners and full
  // facts were recorded; none when the record must be revoked instead.
  std::optional<ApprovalTrust> completion(const StoredPeerDecision& stored) const {
    // Without a snapshot of the older form nothing can vouch for an incomplete approval, so the
    // caller revokes it.
    if (older_previous == nullptr) return std::nullopt;
    const AccountTrustSnapshot& old = *older_previous;
    const PeerDecision& peer = stored.decision;
    // An empty owner means none was recorded and is let through; a different owner is not.
    if (!stored.owner_endpoint_id.empty() && stored.owner_endpoint_id != own_endpoint) return std::nullopt;
    // Looked up with the endpoint this device has now, so an old snapshot that lists this device
    // under another endpoint completes nothing.
    const TrustDevice* old_own = first_unrevoked(old, old.own.device_id, own_endpoint);
    const TrustDevice* old_peer = first_unrevoked(old, peer.device_id, peer.endpoint_id);
    if (old_own == nullptr || old_peer == nullptr) return std::nullopt;
    const std::uint64_t own_generation = old_own->binding.generation;
    const std::uint64_t peer_generation = old_peer->binding.generation;
    // With no recorded facts there is no generation to compare, so the approval is accepted for
    // generation 0 on both sides only. At peer generation 1 it could belong to an earlier binding.
    if (!stored.trust) {
      if (own_generation != 0 || peer_generation != 0) return std::nullopt;
    } else {
      // Recorded facts must agree with the old snapshot. An empty own id counts as not recorded
      // and is filled in by the result; a filled one has to match.
      const ApprovalTrust& t = *stored.trust;
      if (t.service != old.service || t.own_generation != own_generation || t.peer_generation != peer_generation ||
          (!t.own_device_id.empty() && t.own_device_id != old_own->binding.device_id) ||
          (!t.own_endpoint_id.empty() && t.own_endpoint_id != own_endpoint)) {
        return std::nullopt;
      }
    }
    // The new list must still carry both bindings unchanged. A peer that was at 0 and is at 1 in
    // the candidate fails here, though the old snapshot agreed.
    if (candidate.service != old.service || !(candidate.own == old.own) ||
        !lists_unrevoked(candidate, old_own->binding) || !lists_unrevoked(candidate, old_peer->binding)) {
      return std::nullopt;
    }
    return ApprovalTrust{old.service, old_own->binding.device_id, own_endpoint, own_generation, peer_generation};
  }

  EngineResult<void> row(const std::string& endpoint_id, const sql::Bytes& payload) const {
    // A row that does not open is passed over: load_peer fails for it, so it
    // is never trusted, and it must not keep the snapshot from moving on.
    auto opened = open_stored_peer(store, endpoint_id, payload);
    if (!opened) return {};
    StoredPeerDecision& stored = *opened;
    // Complete means owned by this device, with either no trust facts at all or facts that name
    // this device. An own row whose facts have empty own ids is therefore still incomplete.
    const bool complete = stored.owner_endpoint_id == own_endpoint &&
                          (!stored.trust || (!stored.trust->own_device_id.empty() &&
                                             !stored.trust->own_endpoint_id.empty()));
    // Declined rows, rows of another account and complete rows stay byte for byte as they are.
    if (!stored.decision.approved || stored.decision.account_id != candidate.account_id || complete) return {};
    if (auto trust = completion(stored)) {
      stored.owner_endpoint_id = own_endpoint;
      stored.trust = std::move(trust);
      return write_peer_row(store, stored);
    }
    return revoke(store, std::move(stored.decision), own_endpoint);
  }

  // Owned copies of the columns, so they outlast the statement that read them.
  struct PageRow {
    std::int64_t rowid = 0;
    std::string endpoint_id;
    sql::Bytes payload;
  };

  // The rows after `cursor`, by rowid; the statement is done before any
  // row is rewritten.
  EngineResult<std::vector<PageRow>> read_page(std::int64_t cursor) const {
    // Continuing after the last rowid, not by an offset, keeps the place while rows are rewritten.
    // It relies on a rewrite keeping the rowid; a new, higher one would bring the same row round
    // again.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT rowid,endpoint_id,payload FROM device_peers "
                                                  "WHERE rowid>?1 ORDER BY rowid LIMIT ?2")));
    ZV_TRY(sql::bind_parameters(statement, {cursor, static_cast<std::int64_t>(kPageRows)}));
    std::vector<PageRow> page;
    for (;;) {
      ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
      if (!has_row) return page;
      const sql::Row row(statement.handle());
      PageRow& next = page.emplace_back();
      ZV_TRY_ASSIGN(next.rowid, row.integer(0));
      ZV_TRY_ASSIGN(next.endpoint_id, row.text(1));
      ZV_TRY_ASSIGN(next.payload, row.bytes(2));
    }
  }

  EngineResult<void> all_rows() const {
    std::int64_t cursor = 0;
    for (;;) {
      // Checked before each page and each row, so a recording that starts stops the walk at the
      // next step. Rows already rewritten stay rewritten.
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const auto page, read_page(cursor));
      // The walk ends on an empty page, not a short one: 33 rows take a page of 32, a page of 1
      // and one more query that finds nothing.
      if (page.empty()) return {};
      for (const PageRow& next : page) {
        ZV_TRY(gate.check());
        cursor = next.rowid;
        ZV_TRY(row(next.endpoint_id, next.payload));
      }
    }
  }
};

// The stored decision of `endpoint_id`, none without a row or when the row
// does not open (never trusted, see Walk::row).
EngineResult<std::optional<StoredPeerDecision>> stored_peer(NotebookStore& store, const std::string& endpoint_id) {
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                              {endpoint_id})));
  if (!row) return std::optional<StoredPeerDecision>();
  auto opened = open_stored_peer(store, endpoint_id, std::get<0>(*row));
  if (!opened) return std::optional<StoredPeerDecision>();
  return std::optional<StoredPeerDecision>(std::move(*opened));
}

}  // namespace

Decoded<PeerDecision> read_peer_decision(const Value& value) { return kDecisionRecord.read(value); }
Value peer_decision_value(const PeerDecision& decision) { return kDecisionRecord.write(decision); }

Decoded<std::any> read_peer_command(const Value& command) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(command, "op", kPeerOps, /*by_index=*/false, Shapes::ObjectOnly));
  // An unknown "op" has failed in split_variant, so the default stands for the last position,
  // "reconcile". An op added to kPeerOps without its own case would end up there too.
  switch (tagged.variant) {
    case 0:
      return std::any(PeerCommand(actions::Identity{}));
    case 1:
      return std::any(PeerCommand(actions::List{}));
    case 2: {
      ZV_TRY_ASSIGN(actions::Decide decide, kDecideRecord.read(tagged));
      return std::any(PeerCommand(std::move(decide)));
    }
    case 3: {
      ZV_TRY_ASSIGN(actions::DecideFromRoster decide, kDecideFromRosterRecord.read(tagged));
      return std::any(PeerCommand(std::move(decide)));
    }
    default: {
      ZV_TRY_ASSIGN(actions::Reconcile reconcile, kReconcileRecord.read(tagged));
      return std::any(PeerCommand(std::move(reconcile)));
    }
  }
}

EngineResult<std::vector<PeerScope>> reconcile(NotebookStore& store, const AccountTrustSnapshot& candidate) {
  // Taken first, so that during a recording the call ends before the session or the trust file is
  // read.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(const auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::AuthenticationFailed, "no one is signed in");
  // This check and the succession check come before the first write, so a refused candidate leaves
  // the roster and the trust file untouched.
  ZV_TRY(account_trust::check_snapshot(store, candidate, *session));
  ZV_TRY_ASSIGN(const auto previous, account_trust::load_trust(store));
  if (previous) {
    ZV_TRY(account_trust::check_succession(previous->snapshot, candidate));
  }
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  const std::string own_endpoint = identity.endpoint_id();
  const AccountTrustSnapshot* previous_snapshot = previous ? &previous->snapshot : nullptr;

  // The walk gets the stored snapshot only in its older form. The pointer leads into previous,
  // which stays alive until the function returns.
  const Walk walk{store, gate, candidate, previous && previous->older_form ? previous_snapshot : nullptr,
                  own_endpoint};
  ZV_TRY(walk.all_rows());

  // A new generation of this device changes its side of every approval, so a difference here sends
  // all the other devices through the revocation below.
  const std::uint64_t new_own = generation_of(&candidate, session->device_id);
  const std::uint64_t old_own = generation_of(previous_snapshot, session->device_id);
  bool changed = new_own != old_own;
  for (const TrustDevice& device : candidate.devices) {
    ZV_TRY(gate.check());
    if (device.binding.endpoint_id == session->endpoint_id) continue;
    // A peer at 5 in both lists is skipped; 5 against 6 goes on. A device marked revoked is not
    // skipped even when the stored list already says so, and is handled again on each run.
    if (new_own == old_own && !device.revoked &&
        device.binding.generation == generation_of(previous_snapshot, device.binding.device_id)) {
      continue;
    }
    // Recorded even when no row exists for the endpoint. Where a row does exist, rewriting it
    // through revoke records another, so such a device counts twice.
    ZV_TRY(cloud_sync::record_revocation(store, device.binding.endpoint_id));
    changed = true;
    ZV_TRY_ASSIGN(auto stored, stored_peer(store, device.binding.endpoint_id));
    // A row under the same endpoint that belongs to another account is left alone.
    if (stored && stored->decision.account_id == session->account_id) {
      ZV_TRY(revoke(store, std::move(stored->decision), own_endpoint));
    }
  }
  // A pairing in progress survives a run in which no device changed.
  if (changed) {
    ZV_TRY(pairing::clear_pairing_state(store));
  }
  ZV_TRY(gate.check());
  // Stored last on purpose. If it were stored before the revocations and the run then stopped, the
  // next run would compare the candidate with itself, find the generations equal and skip the
  // devices not yet handled.
  ZV_TRY(account_trust::store_snapshot(store, *session, candidate));

  std::vector<PeerScope> approved;
  for (const TrustDevice& device : candidate.devices) {
    if (device.revoked) continue;
    PeerScope scope{candidate.account_id, device.binding.device_id, device.binding.endpoint_id};
    // Asked of the store after all writes, not gathered during the walk, so the answer reflects
    // rows just completed as well as rows just revoked.
    ZV_TRY_ASSIGN(const bool trusted, is_trusted_peer(store, scope));
    if (trusted) approved.push_back(std::move(scope));
  }
  return approved;
}

JsonResult run_command(NotebookStore& store, const PeerCommand& command) {
  Value saved = Value::object();
  saved.set("saved", true);
  switch (command.index()) {
    case 0: {
      ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
      Value answer = Value::object();
      answer.set("endpoint_id", identity.endpoint_id());
      return answer;
    }
    case 1:
      return list_peers(store);
    case 2:
      ZV_TRY(save_peer_decision(store, std::get<actions::Decide>(command).peer));
      return saved;
    case 3:
      ZV_TRY(decide_from_roster(store, std::get<actions::DecideFromRoster>(command)));
      return saved;
    // Index 4, "reconcile", matching the default of read_peer_command.
    default: {
      ZV_TRY_ASSIGN(const auto approved, reconcile(store, std::get<actions::Reconcile>(command).snapshot));
      Value scopes = Value::array();
      for (const PeerScope& scope : approved) scopes.push(peer_scope_to_value(scope));
      Value answer = Value::object();
      answer.set("approved", std::move(scopes));
      return answer;
    }
  }
}

}  // namespace zelvan::peers
