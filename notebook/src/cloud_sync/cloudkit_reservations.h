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

#include "cloud_sync/secrets.h"
#include "domain/ids.h"
#include "ffi/engine_error.h"
#include "json/fields.h"
#include "peers/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kCloudKitLeaseMs = 90000;

enum class OutcomeKind : std::uint8_t { Response, AuthenticationRejected, NotSent, Uncertain };
inline constexpr std::string_view kOutcomeKindWords[] = {"response", "authentication_rejected", "not_sent",
                                                         "uncertain"};

// What came of the request made under a reservation. The successor is a
// secret: wiped when the record is released.
struct CloudKitOutcome {
  OutcomeKind kind = OutcomeKind::NotSent;
  std::optional<std::string> successor;  // "response" only

  CloudKitOutcome() = default;
  CloudKitOutcome(const CloudKitOutcome&) = default;
  CloudKitOutcome(CloudKitOutcome&&) noexcept = default;
  CloudKitOutcome& operator=(const CloudKitOutcome&) = default;
  CloudKitOutcome& operator=(CloudKitOutcome&&) noexcept = default;
  ~CloudKitOutcome();
};

// An object whose "kind" is one of the four words, exactly. A "response"
// holds at most "successor" beside it (a string, or null for none); the
// other kinds pass every other member over.
core::json::Decoded<CloudKitOutcome> read_outcome(const core::json::Value& value);
// The outcome as its hash is taken: "kind" first, then, for a "response"
// only, "successor" (null for none). Wipe its strings once written out.
core::json::Value outcome_to_value(const CloudKitOutcome& outcome);
// The SHA-256 text of the compact {"kind":...[,"successor":...]} text (a
// "response" always writes its successor, null for none); the text is wiped.
EngineResult<std::string> outcome_hash(const CloudKitOutcome& outcome);

// The fingerprint of `token` under the credential's CloudKit identity;
// authentication_failed for a credential without a CloudKit part.
EngineResult<std::string> encode_reservation_key(const CloudCredential& credential, std::string_view token);

struct CloudKitReserve {
  peers::PeerScope scope;
  Uuid integration_id{};
  std::string grant_id;
  std::uint64_t credential_version = 0;
  Uuid request_id{};
  std::string container;
  std::string environment;
  std::string api_token_sha256;
  std::uint64_t now_ms = 0;
};

struct CloudKitSettle {
  peers::PeerScope scope;
  std::uint64_t generation = 0;
  Uuid integration_id{};
  Uuid request_id{};
  std::string grant_id;
  std::uint64_t credential_version = 0;
  CloudKitOutcome outcome;
};

struct CloudKitReject {
  peers::PeerScope scope;
  std::uint64_t generation = 0;
  Uuid integration_id{};
  Uuid request_id{};
  std::string grant_id;
  std::uint64_t credential_version = 0;
};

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
