// Pair grants: one device of the account states, under its own identity
// key, that two other devices of the account may pair. The signed bytes are
// the grant as this engine writes it (compact, declared key order), so a
// verifier writes the grant it read again and checks the signature over
// that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account_session/account_session.h"
#include "account_trust/pair_grant.h"
#include "base/engine_error.h"
#include "identity/device_identity.h"
#include "json/fields.h"
#include "json/value.h"
#include "trust/account_trust.h"
#include "trust/peer_scope.h"

namespace zelvan::fleet_pairing {

inline constexpr std::string_view kGrantContext = "quadrel.pair-grant.v1";
inline constexpr std::uint64_t kGrantLifetimeMs = 604'800'000;
// How far ahead of the verifier's clock a grant may have been issued.
inline constexpr std::uint64_t kIssueSlackMs = 30'000;

// The core's records, read in the engine's stored form.
using core::account_trust::PairGrant;
using core::account_trust::SignedPairGrant;
using core::account_trust::signed_grant_to_value;

// Both refuse members they do not name and members given twice;
// "generations" absent or null is none, [] an empty list.
inline core::json::Decoded<PairGrant> read_grant(const core::json::Value& value) {
  return core::account_trust::read_grant(value);
}
inline core::json::Decoded<SignedPairGrant> read_signed_grant(const core::json::Value& value) {
  return core::account_trust::read_signed_grant(value);
}
// The signed bytes: compact, keys in declared order, "generations" only
// when there are some.
std::string grant_text(const PairGrant& grant);

EngineResult<SignedPairGrant> sign_grant(const PairGrant& grant, const pairing::DeviceIdentity& identity);
// In order: the id's form, the session's service, the time window, the
// three scopes (forms, this account, three distinct devices), the
// signature's form, then the strict signature check.
EngineResult<void> verify_grant(const SignedPairGrant& signed_grant,
                                const core::account_session::AccountSession& session, std::uint64_t now_ms);

}  // namespace zelvan::fleet_pairing
