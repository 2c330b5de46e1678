/*
 * Loads the stored decision about a peer device and tells whether that peer counts as trusted.
 * load_peer checks the endpoint id, finds the row, opens its payload through the vault, decodes
 * the JSON and then tests a stored approval again against this device's identity and the account
 * trust. That second test can turn an approval off but never on. is_trusted_peer builds on the
 * result and also compares account and device.
 */
#include "peers/peer_roster.h"

#include <sodium.h>

#include "account_trust/account_trust.h"
#include "json/parse.h"
#include "json/record.h"
#include "pairing/device_identity.h"
#include "sql/run.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/vault.h"

namespace zelvan::peers {

using namespace core::json;

namespace {

constexpr Form kNamedOnly{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

constexpr auto kApprovalTrustRecord = record<ApprovalTrust>(
    kNamedOnly, field::required("service", &ApprovalTrust::service, kind::text),
    field::defaulted("own_device_id", &ApprovalTrust::own_device_id, kind::text),
    field::defaulted("own_endpoint_id", &ApprovalTrust::own_endpoint_id, kind::text),
    field::required("own_generation", &ApprovalTrust::own_generation, kind::u64),
    field::required("peer_generation", &ApprovalTrust::peer_generation, kind::u64));

Decoded<ApprovalTrust> read_approval_trust(const Value& value) { return kApprovalTrustRecord.read(value); }
Value approval_trust_value(const ApprovalTrust& trust) { return kApprovalTrustRecord.write(trust); }

using Stored = StoredPeerDecision;
// The JSON is flat while the struct nests: inside() reaches through Stored::decision, so the
// decision's members sit beside owner_endpoint_id and trust.
constexpr auto kStoredDecisionRecord = record<Stored>(
    kNamedOnly, field::required("account_id", inside(&Stored::decision, &PeerDecision::account_id), kind::text),
    field::required("device_id", inside(&Stored::decision, &PeerDecision::device_id), kind::text),
    field::required("endpoint_id", inside(&Stored::decision, &PeerDecision::endpoint_id), kind::text),
    field::required("name", inside(&Stored::decision, &PeerDecision::name), kind::text),
    field::required("approved", inside(&Stored::decision, &PeerDecision::approved), kind::boolean),
    field::defaulted("owner_endpoint_id", &Stored::owner_endpoint_id, kind::text),
    field::optional("trust", &Stored::trust, kind::custom(read_approval_trust, approval_trust_value)));

}  // namespace

Decoded<StoredPeerDecision> read_stored_peer_decision(const Value& value) {
  if (!value.is_object()) return decode_failure("expected an object");
  // Repeated members count once, the last one, at every depth.
  return kStoredDecisionRecord.read(last_member_wins(value));
}

EngineResult<std::array<std::uint8_t, 32>> parse_endpoint_key(std::string_view endpoint_id) {
  if (!core::text::is_lower_hex_digest(endpoint_id)) {
    return engine_failure(EngineError::InvalidConfig, "endpoint id is not 64 lower-case hexadecimal digits");
  }
  std::array<std::uint8_t, 32> key{};
  auto nibble = [](char c) -> std::uint8_t {
    // The digest check has left only 0-9 and a-f, and digits sort before letters in ASCII, so one
    // comparison decides: '3' gives 3 and 'f' gives 15. The pair "3f" then becomes 3 << 4 | 15,
    // which is 63.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(nibble(endpoint_id[2 * i]) << 4 | nibble(endpoint_id[2 * i + 1]));
  }
  // sodium_init returns 1 when the library is already set up, so only a negative result counts as
  // failure and repeated calls do no harm.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return engine_failure(EngineError::AuthenticationFailed, "endpoint id names no usable public key");
  }
  return key;
}

EngineResult<std::optional<PeerDecision>> load_peer(NotebookStore& store, std::string_view endpoint_id) {
  // Called for its checks alone; the key is dropped. A malformed id thus fails here instead of
  // looking like an unknown peer, which is the empty optional below.
  ZV_TRY(parse_endpoint_key(endpoint_id));
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                              {endpoint_id})));
  if (!row) return std::optional<PeerDecision>();
  const std::string record_key = "device-peer:" + std::string(endpoint_id);
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, record_key, std::get<0>(*row)));
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), kRecordDepth);
  if (!parsed) return engine_failure(EngineError::Json, "stored peer is not JSON");
  auto stored = read_stored_peer_decision(*parsed);
  // Wiped before the result is tested, so the strings are cleared after a failed read as well.
  wipe_strings(*parsed);
  if (!stored) return engine_failure(EngineError::Json, "stored peer does not read");
  // The payload carries its own endpoint id, so one that sits in another peer's row is an error.
  if (stored->decision.endpoint_id != endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "stored peer names another endpoint");
  }
  if (stored->decision.approved) {
    // Only an approval written by this device whose trust facts still match
    // the stored account trust snapshot stands.
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
    // A decision owned by another endpoint is still returned, only unapproved.
    if (stored->owner_endpoint_id != identity.endpoint_id()) {
      stored->decision.approved = false;
    } else {
      const PeerScope scope{stored->decision.account_id, stored->decision.device_id, stored->decision.endpoint_id};
      ZV_TRY_ASSIGN(stored->decision.approved, account_trust::approval_is_current(store, scope, stored->trust));
    }
  }
  return std::optional<PeerDecision>(std::move(stored->decision));
}

// An unknown peer gives false, while a failed load stays an error. The endpoint is not compared
// here because load_peer has done so. A peer approved as device d1 gives false when asked for as
// d2.
EngineResult<bool> is_trusted_peer(NotebookStore& store, const PeerScope& peer) {
  ZV_TRY_ASSIGN(const auto decision, load_peer(store, peer.endpoint_id));
  return decision.has_value() && decision->approved && decision->account_id == peer.account_id &&
         decision->device_id == peer.device_id;
}

}  // namespace zelvan::peers
