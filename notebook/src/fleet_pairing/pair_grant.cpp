/*
 * Signs pair grants with a device's identity key and verifies them against a session and a clock.
 * Both directions go through grant_text, so a change in how a grant is written would invalidate
 * signatures already made. Verification stops at the first failure and leaves the signature for
 * last.
 */
#include "fleet_pairing/pair_grant.h"

#include <array>
#include <limits>

#include "direct/signature.h"
#include "domain/ids.h"
#include "json/write.h"
#include "text/digest.h"
#include "trust/peer_roster.h"

namespace zelvan::fleet_pairing {
namespace {

using peers::PeerScope;

EngineResult<void> refuse(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// The three parties: valid forms, this account, three distinct devices.
EngineResult<void> check_parties(const PairGrant& grant, const std::string& account_id) {
  const PeerScope* parties[] = {&grant.issuer, &grant.left, &grant.right};
  for (std::size_t i = 0; i < 3; ++i) {
    const PeerScope& scope = *parties[i];
    ZV_TRY(peers::check_scope_form(scope));
    if (scope.account_id != account_id) return refuse("grant party of another account");
    // Each party is compared with those before it, which covers all three pairs. Sharing either
    // the device id or the endpoint is enough to refuse.
    for (std::size_t j = 0; j < i; ++j) {
      if (parties[j]->device_id == scope.device_id || parties[j]->endpoint_id == scope.endpoint_id) {
        return refuse("grant names one device twice");
      }
    }
  }
  return {};
}

// The span only borrows the string, which must outlive its use; a temporary lasts until the end of
// the full call expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string grant_text(const PairGrant& grant) { return *core::json::write(core::account_trust::grant_to_value(grant)); }

EngineResult<SignedPairGrant> sign_grant(const PairGrant& grant, const pairing::DeviceIdentity& identity) {
  const std::string text = grant_text(grant);
  ZV_TRY_ASSIGN(const direct::Signature signature, direct::sign_record(identity, bytes_of(text), kGrantContext));
  return SignedPairGrant{grant, core::text::to_hex(signature)};
}

EngineResult<void> verify_grant(const SignedPairGrant& signed_grant,
                                const core::account_session::AccountSession& session, std::uint64_t now_ms) {
  const PairGrant& grant = signed_grant.grant;
  if (!core::domain::parse_uuid(grant.id)) return engine_failure(EngineError::InvalidIdentifier, "grant id");
  if (grant.service != session.url) return refuse("grant of another service");
  // Clamped because the sum could wrap: a clock 10 below the maximum would give 29,989 and make
  // current grants look issued in the future.
  const std::uint64_t latest_issue =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kIssueSlackMs ? std::numeric_limits<std::uint64_t>::max()
                                                                         : now_ms + kIssueSlackMs;
  // The comparison of expiry with issue must come before the subtraction, which is unsigned and
  // would wrap.
  if (grant.issued_at_ms > latest_issue || grant.expires_at_ms <= now_ms || grant.expires_at_ms <= grant.issued_at_ms ||
      grant.expires_at_ms - grant.issued_at_ms > kGrantLifetimeMs) {
    return refuse("grant outside its time window");
  }
  ZV_TRY(check_parties(grant, session.account_id));
  direct::Signature signature{};
  if (!core::text::from_hex(signed_grant.signature, signature)) return refuse("malformed grant signature");
  // The key comes from the grant itself, so success proves who signed, not that this notebook
  // trusts the issuer.
  ZV_TRY_ASSIGN(const direct::PublicKey key, peers::parse_endpoint_key(grant.issuer.endpoint_id));
  if (!direct::verify_prehashed(key, bytes_of(grant_text(grant)), kGrantContext, signature)) {
    return refuse("grant signature does not verify");
  }
  return {};
}

}  // namespace zelvan::fleet_pairing
