/*
 * Keeps this device's decisions about other devices, one sealed JSON payload per endpoint id, and
 * answers whether a peer is trusted now. A save checks the form, asks the account trust whether an
 * approved peer is listed or records a revocation, and writes the decision with the deciding
 * endpoint and, for an approval, the trust facts of that moment. A load opens the payload and lets
 * an approval stand only if this device wrote it and its facts are still current. The trust
 * queries go through that load, so the stored flag alone settles nothing.
 */
#include "trust/peer_roster.h"


#include <algorithm>

#include "domain/endpoint_key.h"
#include "domain/ids.h"
#include "json/write.h"
#include "trust/revocations.h"

#include "identity/device_identity.h"
#include "json/record.h"
#include "sql/run.h"
#include "text/digest.h"
#include "text/secure.h"
#include "trust/account_trust.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::peers {

using namespace core::json;

namespace {

// Members not named in a record are passed over, so a payload that carries additional ones still
// opens.
constexpr Form kNamedOnly{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// A payload without the own ids still reads, and the comparison with the snapshot then decides.
// The two generations and the service must be present.
constexpr auto kApprovalTrustRecord = record<ApprovalTrust>(
    kNamedOnly, field::required("service", &ApprovalTrust::service, kind::text),
    field::defaulted("own_device_id", &ApprovalTrust::own_device_id, kind::text),
    field::defaulted("own_endpoint_id", &ApprovalTrust::own_endpoint_id, kind::text),
    field::required("own_generation", &ApprovalTrust::own_generation, kind::u64),
    field::required("peer_generation", &ApprovalTrust::peer_generation, kind::u64));

Decoded<ApprovalTrust> read_approval_trust(const Value& value) { return kApprovalTrustRecord.read(value); }
Value approval_trust_value(const ApprovalTrust& trust) { return kApprovalTrustRecord.write(trust); }

using Stored = StoredPeerDecision;
// The members of the nested decision lie flat beside "owner_endpoint_id" in the JSON. "trust" is
// left out when there is none, as for a rejection.
constexpr auto kStoredDecisionRecord = record<Stored>(
    kNamedOnly, field::required("account_id", inside(&Stored::decision, &PeerDecision::account_id), kind::text),
    field::required("device_id", inside(&Stored::decision, &PeerDecision::device_id), kind::text),
    field::required("endpoint_id", inside(&Stored::decision, &PeerDecision::endpoint_id), kind::text),
    field::required("name", inside(&Stored::decision, &PeerDecision::name), kind::text),
    field::required("approved", inside(&Stored::decision, &PeerDecision::approved), kind::boolean),
    field::defaulted("owner_endpoint_id", &Stored::owner_endpoint_id, kind::text),
    field::optional("trust", &Stored::trust, kind::custom(read_approval_trust, approval_trust_value),
                    Write::OmitWhenNone));

// Counts bytes and not characters: 129 letters of two bytes each make 258 and are too long.
constexpr std::size_t kMaxPeerNameBytes = 256;

}  // namespace

Decoded<StoredPeerDecision> read_stored_peer_decision(const Value& value) {
  if (!value.is_object()) return decode_failure("expected an object");
  // Repeated members count once, the last one, at every depth.
  return kStoredDecisionRecord.read(last_member_wins(value));
}

// Keeps two failures apart: text of the wrong form is InvalidConfig, while well-formed digits that
// give no usable key are AuthenticationFailed.
EngineResult<std::array<std::uint8_t, 32>> parse_endpoint_key(std::string_view endpoint_id) {
  auto key = core::domain::parse_endpoint_key(endpoint_id);
  if (key) return *key;
  if (key.error() == core::domain::EndpointKeyError::NotHex) {
    return engine_failure(EngineError::InvalidConfig, "endpoint id is not 64 lower-case hexadecimal digits");
  }
  return engine_failure(EngineError::AuthenticationFailed, "endpoint id names no usable public key");
}

// The ids are checked first, so a scope with a bad id and a bad endpoint reports
// InvalidIdentifier.
EngineResult<void> check_scope_form(const PeerScope& scope) {
  if (!core::domain::parse_uuid(scope.account_id) || !core::domain::parse_uuid(scope.device_id)) {
    return engine_failure(EngineError::InvalidIdentifier, "scope ids are not UUIDs");
  }
  ZV_TRY(parse_endpoint_key(scope.endpoint_id));
  return {};
}

EngineResult<StoredPeerDecision> open_stored_peer(NotebookStore& store, std::string_view endpoint_id,
                                                  std::span<const std::uint8_t> sealed) {
  // Must stay the same string that write_peer_row seals under, or stored rows no longer open.
  const std::string record_key = "device-peer:" + std::string(endpoint_id);
  ZV_TRY_ASSIGN(StoredPeerDecision stored,
                vault::open_json_as(*store.vault, record_key, sealed, read_stored_peer_decision));
  // The caller chose the row by endpoint id, and load_peer_as builds the trust scope from the ids
  // inside the payload, so the two must name the same endpoint.
  if (stored.decision.endpoint_id != endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "stored peer names another endpoint");
  }
  return stored;
}

namespace {

// load_peer, under the signed-in session the caller loaded in this engine
// call; without one, this device's endpoint id is loaded from its identity
// (and the session by the trust check) when an approval needs them.
EngineResult<std::optional<PeerDecision>> load_peer_as(NotebookStore& store, std::string_view endpoint_id,
                                                       const core::account_session::AccountSession* signed_in) {
  // A malformed id is an error, while a well-formed one without a row gives an empty optional.
  ZV_TRY(parse_endpoint_key(endpoint_id));
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                              {endpoint_id})));
  if (!row) return std::optional<PeerDecision>();
  ZV_TRY_ASSIGN(auto stored, open_stored_peer(store, endpoint_id, std::get<0>(*row)));
  // A stored rejection is returned as it is, without loading the identity or the trust snapshot.
  if (stored.decision.approved) {
    // Only an approval written by this device whose trust facts still match
    // the stored account trust snapshot stands.
    std::string loaded;
    // A view into the session or into the string above, which is declared outside the branch
    // because identity ends with it.
    std::string_view own_endpoint_id;
    if (signed_in != nullptr) {
      own_endpoint_id = signed_in->endpoint_id;
    } else {
      ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
      loaded = identity.endpoint_id();
      own_endpoint_id = loaded;
    }
    // Lowers the flag in the returned decision only; the row keeps what was saved.
    if (stored.owner_endpoint_id != own_endpoint_id) {
      stored.decision.approved = false;
    } else {
      const PeerScope scope{stored.decision.account_id, stored.decision.device_id, stored.decision.endpoint_id};
      if (signed_in != nullptr) {
        // A failed trust check ends the load with its error and is not turned into "not approved".
        ZV_TRY_ASSIGN(stored.decision.approved,
                      account_trust::approval_is_current(store, scope, stored.trust, *signed_in));
      } else {
        ZV_TRY_ASSIGN(stored.decision.approved, account_trust::approval_is_current(store, scope, stored.trust));
      }
    }
  }
  return std::optional<PeerDecision>(std::move(stored.decision));
}

// The endpoint needs no comparison here, since the decision was looked up by it. The same endpoint
// under another account or device id is not trusted.
bool is_trusted(const std::optional<PeerDecision>& decision, const PeerScope& peer) {
  return decision.has_value() && decision->approved && decision->account_id == peer.account_id &&
         decision->device_id == peer.device_id;
}

}  // namespace

EngineResult<std::optional<PeerDecision>> load_peer(NotebookStore& store, std::string_view endpoint_id) {
  return load_peer_as(store, endpoint_id, nullptr);
}

// An empty own_endpoint_id switches the last check off, because an endpoint that passed the parse
// has 64 digits and cannot equal it.
EngineResult<void> check_decision(const PeerDecision& decision, std::string_view own_endpoint_id) {
  ZV_TRY(parse_endpoint_key(decision.endpoint_id));
  if (!core::domain::parse_uuid(decision.account_id) || !core::domain::parse_uuid(decision.device_id)) {
    return engine_failure(EngineError::InvalidIdentifier, "peer account or device id");
  }
  if (decision.name.empty() || decision.name.size() > kMaxPeerNameBytes) {
    return engine_failure(EngineError::InvalidConfig, "peer name must be 1 to 256 bytes");
  }
  if (decision.endpoint_id == own_endpoint_id) {
    return engine_failure(EngineError::InvalidConfig, "a device decides nothing about itself");
  }
  return {};
}

EngineResult<void> save_peer_decision(NotebookStore& store, const PeerDecision& decision) {
  // The key, ids and name are checked before the identity is loaded.
  ZV_TRY(check_decision(decision, {}));
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  const std::string own_endpoint = identity.endpoint_id();
  // Repeats the checks with the real endpoint, which is what refuses a decision about this device
  // itself.
  ZV_TRY(check_decision(decision, own_endpoint));
  const PeerScope scope{decision.account_id, decision.device_id, decision.endpoint_id};
  if (decision.approved) {
    // Asked for approvals only: a peer the account does not list can still be rejected.
    ZV_TRY_ASSIGN(const bool listed, account_trust::peer_is_listed(store, scope));
    if (!listed) return engine_failure(EngineError::AuthenticationFailed, "peer is not listed by the account");
  } else {
    // The revocation counts before the row changes: cloud sharing with the
    // device stops even when the save fails later.
    ZV_TRY(cloud_sync::record_revocation(store, decision.endpoint_id));
  }

  // The own endpoint is stored as the owner, and load_peer_as later compares it before it lets an
  // approval stand.
  StoredPeerDecision stored{decision, own_endpoint, std::nullopt};
  if (decision.approved) {
    // Stays empty when there is no snapshot. Such an approval holds as long as approval_is_current
    // accepts missing facts.
    ZV_TRY_ASSIGN(stored.trust, account_trust::approval_trust(store, scope));
  }
  return write_peer_row(store, stored);
}

// Writes what it is given without checking it; save_peer_decision does the checks before it calls
// this.
EngineResult<void> write_peer_row(NotebookStore& store, const StoredPeerDecision& stored) {
  Value value = kStoredDecisionRecord.write(stored);
  auto text = write(value);
  if (!text) return engine_failure(EngineError::Json, "stored peer does not write");
  const std::string& endpoint_id = stored.decision.endpoint_id;
  auto sealed = vault::seal_record(*store.vault, "device-peer:" + endpoint_id, *text);
  // Wiped before the result of the sealing is looked at, so the plaintext is cleared on the
  // failure path too.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  // The row keeps its rowid: only the payload of an existing row changes.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO device_peers(endpoint_id,payload) VALUES(?1,?2) "
                               "ON CONFLICT(endpoint_id) DO UPDATE SET payload=excluded.payload"),
                      {endpoint_id, *sealed}));
  return {};
}

EngineResult<bool> is_trusted_peer(NotebookStore& store, const PeerScope& peer) {
  ZV_TRY_ASSIGN(const auto decision, load_peer_as(store, peer.endpoint_id, nullptr));
  return is_trusted(decision, peer);
}

// Takes the session's endpoint as this device's own without comparing it with the identity, so the
// session must be the one loaded from this store in the same engine call.
EngineResult<bool> is_trusted_peer(NotebookStore& store, const PeerScope& peer,
                                   const core::account_session::AccountSession& signed_in) {
  ZV_TRY_ASSIGN(const auto decision, load_peer_as(store, peer.endpoint_id, &signed_in));
  return is_trusted(decision, peer);
}

}  // namespace zelvan::peers
