// The requests the connectivity library hands the host to run against the
// engine's cloud integrations (the integrations, their credentials and the
// CloudKit token reservations), and the answers the engine gives. The
// engine reads the requests; the connectivity library writes them and
// reads the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account_trust/peer_scope.h"
#include "cloud_sync/credential.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::cloud_sync {

using account_trust::PeerScope;
using domain::Uuid;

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
json::Decoded<CloudKitOutcome> read_outcome(const json::Value& value);
// The outcome as its hash is taken: "kind" first, then, for a "response"
// only, "successor" (null for none). Wipe its strings once written out.
json::Value outcome_to_value(const CloudKitOutcome& outcome);
struct CloudKitReserve {
  PeerScope scope;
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
  PeerScope scope;
  std::uint64_t generation = 0;
  Uuid integration_id{};
  Uuid request_id{};
  std::string grant_id;
  std::uint64_t credential_version = 0;
  CloudKitOutcome outcome;
};

struct CloudKitReject {
  PeerScope scope;
  std::uint64_t generation = 0;
  Uuid integration_id{};
  Uuid request_id{};
  std::string grant_id;
  std::uint64_t credential_version = 0;
};

namespace integration_actions {
struct CleanupRevoked {
  PeerScope scope;
};
struct List {
  PeerScope scope;
};
struct Configure {
  PeerScope scope;
  CloudIntegration integration;
  CloudCredential credential;
};
struct Disable {
  PeerScope scope;
  Uuid integration_id{};
};
struct Credentials {
  PeerScope scope;
  Uuid integration_id{};
};
struct UpdateCredential {
  PeerScope scope;
  Uuid integration_id{};
  CloudCredential credential;
};
}  // namespace integration_actions

using CloudIntegrationCommand =
    std::variant<integration_actions::CleanupRevoked, integration_actions::List, integration_actions::Configure,
                 integration_actions::Disable, integration_actions::Credentials,
                 integration_actions::UpdateCredential, CloudKitReserve, CloudKitSettle, CloudKitReject>;

inline constexpr std::string_view kIntegrationActionNames[] = {
    "cleanup_revoked", "list", "configure", "disable", "credentials", "update_credential", "cloudkit_reserve",
    "cloudkit_settle", "cloudkit_reject"};

// Tagged by "action" (one of the nine texts, or its position 0 to 8) with
// exactly the action's members, each once: an object, or an array of the
// action and its members in the order requesters write them. Ids read in
// any UUID text form; nested records are read strictly.
json::Decoded<CloudIntegrationCommand> read_integrations_command(const json::Value& command);
// "action", then the action's members in declared order.
json::Value integration_command_to_value(const CloudIntegrationCommand& command);

inline constexpr std::string_view kIntegrationReplyResults[] = {
    "cloudkit_reserved", "cloudkit_busy", "cloudkit_settled", "step", "integrations", "credential", "ack"};

// The engine's answer in its object form ("result", then the members in
// declared order), when every member of its result is there with its kind
// and no other ("ack" passes others over): an object, or the array of the
// result and its members in order. Ids are written hyphenated lower-case.
json::Decoded<json::Value> check_integration_reply(const json::Value& value);

// A "cloudkit_reserved" answer, in either form, as its record.
json::Decoded<CloudKitReservation> read_cloudkit_reservation(const json::Value& value);

}  // namespace core::cloud_sync
