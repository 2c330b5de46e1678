// The peer roster as far as the other modules ask it: the stored decision
// about one peer device (table device_peers, keyed by endpoint id, each row
// sealed under "device-peer:" + endpoint id) and whether a peer is trusted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account_session/account_session.h"
#include "base/engine_error.h"
#include "json/fields.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::peers {

// The account trust facts an approval was given under.
struct ApprovalTrust {
  std::string service;
  std::string own_device_id;    // empty when absent
  std::string own_endpoint_id;  // empty when absent
  std::uint64_t own_generation = 0;
  std::uint64_t peer_generation = 0;
};

// The user's decision about one peer device.
struct PeerDecision {
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
  std::string name;
  bool approved = false;
};

// The stored form: the decision, the device that wrote it and the trust
// facts of an approval (none when there were none).
struct StoredPeerDecision {
  PeerDecision decision;
  std::string owner_endpoint_id;  // empty when absent
  std::optional<ApprovalTrust> trust;
};

// Members by name only; unknown members are passed over; a repeated member
// of the stored decision counts once (the last), while a repeat inside
// "trust" is refused.
core::json::Decoded<StoredPeerDecision> read_stored_peer_decision(const core::json::Value& value);

// The Ed25519 public key an endpoint id names: 64 lower-case hexadecimal
// digits (else InvalidConfig) of a valid curve point that is not of small
// order (else AuthenticationFailed).
EngineResult<std::array<std::uint8_t, 32>> parse_endpoint_key(std::string_view endpoint_id);
// The forms of a device's scope: the account and device ids are UUIDs (else
// InvalidIdentifier), then the endpoint key as parse_endpoint_key reads it.
EngineResult<void> check_scope_form(const PeerScope& scope);

// The stored decision about the peer at `endpoint_id`, none when the roster
// holds none, with "approved" re-evaluated: only a record written by this
// device whose approval is still current keeps it.
EngineResult<std::optional<PeerDecision>> load_peer(NotebookStore& store, std::string_view endpoint_id);

// Opens and reads a sealed roster row of `endpoint_id`. Json for a record
// that does not read, AuthenticationFailed for one naming another endpoint,
// the vault's failures.
EngineResult<StoredPeerDecision> open_stored_peer(NotebookStore& store, std::string_view endpoint_id,
                                                  std::span<const std::uint8_t> sealed);

// The checks of a decision before it is stored, in this order: the endpoint
// key (parse_endpoint_key's failures), the account and device ids
// (InvalidIdentifier), a name of 1 to 256 bytes and an endpoint other than
// `own_endpoint_id` (InvalidConfig).
EngineResult<void> check_decision(const PeerDecision& decision, std::string_view own_endpoint_id);

// Stores the user's decision about a peer device as its roster row, checks
// in this order: the endpoint key (parse_endpoint_key's failures), the
// account and device ids (InvalidIdentifier), the name of 1 to 256 bytes and
// an endpoint other than this device's (InvalidConfig). An approval needs
// the account trust to list the peer (else AuthenticationFailed) and keeps
// the trust facts it was given under; a decline first counts a revocation
// of the endpoint for cloud sharing. An existing row keeps its rowid; only
// its payload is replaced. Opens no transaction: it runs inside the
// caller's when there is one.
EngineResult<void> save_peer_decision(NotebookStore& store, const PeerDecision& decision);

// Seals `stored` and writes it as its endpoint's roster row (inserted, or
// the payload of the existing row replaced). No check of its own.
EngineResult<void> write_peer_row(NotebookStore& store, const StoredPeerDecision& stored);

// True exactly when the roster holds an approved peer under the scope's
// endpoint id whose account id and device id are the scope's. A failure to
// read the stored peer is returned as it is.
EngineResult<bool> is_trusted_peer(NotebookStore& store, const PeerScope& peer);
// The same for a caller that loaded the signed-in account session earlier
// in the same engine call (account_session::load_session, which checks it
// against this device's identity): neither is loaded again.
EngineResult<bool> is_trusted_peer(NotebookStore& store, const PeerScope& peer,
                                   const core::account_session::AccountSession& signed_in);

}  // namespace zelvan::peers
