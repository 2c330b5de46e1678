// CloudKit reservations: one web auth token per iCloud integration, shared
// by the account's devices, handed out under a lease so that no two of them
// spend it at once. A holder settles its reservation with what came of its
// request (a successor token replaces the stored one, a refused token is
// retired), and may later reject a settlement whose token CloudKit refused.
// Every token change raises the credential's version by one. All times are
// the caller's; the engine reads no clock here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/integration_requests.h"
#include "cloud_sync/secrets.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kCloudKitLeaseMs = 90000;

// The outcome and the reservation requests are the core's records.
using core::cloud_sync::CloudKitOutcome;
using core::cloud_sync::CloudKitReject;
using core::cloud_sync::CloudKitReserve;
using core::cloud_sync::CloudKitSettle;
using core::cloud_sync::kOutcomeKindWords;
using core::cloud_sync::OutcomeKind;
using core::cloud_sync::outcome_to_value;
using core::cloud_sync::read_outcome;

// The SHA-256 text of the compact {"kind":...[,"successor":...]} text (a
// "response" always writes its successor, null for none); the text is wiped.
EngineResult<std::string> outcome_hash(const CloudKitOutcome& outcome);

// The fingerprint of `token` under the credential's CloudKit identity;
// authentication_failed for a credential without a CloudKit part.
EngineResult<std::string> encode_reservation_key(const CloudCredential& credential, std::string_view token);

// Each changes the integration's entry in memory and answers its reply:
// {"result":"cloudkit_reserved"|"cloudkit_busy"|"cloudkit_settled", ...},
// members in ascending key order. The reserved reply holds the web auth
// token: wipe its strings once written out. On an error the entry may have
// changed and must not be stored.
JsonResult reserve_cloudkit(Config& entry, const CloudKitReserve& command);
JsonResult settle_cloudkit(Config& entry, const CloudKitSettle& command);
JsonResult reject_cloudkit(Config& entry, const CloudKitReject& command);

// Files the current token's fingerprint among the rejected ones (or, with
// 64 already filed, saturates the recovery and drops every alternate),
// wipes the token, then promotes an alternate.
EngineResult<void> retire_web_auth_token(Config& entry);

// Installs the newest alternate whose token was not retired (wiping the
// token in use), unless the recovery is saturated, discarding retired ones
// on the way; answers whether one was installed. Without a CloudKit part
// the newest alternate is dropped and authentication_failed answered.
EngineResult<bool> promote_alternate(Config& entry);

}  // namespace zelvan::cloud_sync
