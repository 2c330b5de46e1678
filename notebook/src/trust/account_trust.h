// The account trust snapshot: the account service's list of the account's
// devices, each with its key binding and a revocation mark, as last stored
// by reconciliation. It lives sealed in one file per account service and
// account under the notebook root, bound to the signed-in session and this
// device's identity, and answers the trust questions that pairing, the peer
// decision store, fleet pairing and the peer roster ask before they approve
// a peer or use a grant.
//
// Nothing is kept in memory: every operation loads the session, the trust
// file and (where it checks) the device identity afresh. With no session or
// no trust file there is no snapshot; the queries then require nothing of a
// peer unless a trust value was recorded for it earlier.
#pragma once

#include "account_trust/account_device.h"
#include "account_trust/pair_grant.h"
#include "account_trust/trust_snapshot.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account_session/session_store.h"
#include "base/engine_error.h"
#include "json/fields.h"
#include "store/notebook_store.h"
#include "trust/peer_roster.h"
#include "trust/peer_scope.h"

namespace zelvan::account_trust {

using account_session::AccountSession;

// The largest trust file read; one byte more is refused.
inline constexpr std::size_t kMaxTrustFileBytes = 65536;
inline constexpr std::uint8_t kStoredSchemaVersion = 2;
using core::account_trust::kSnapshotVersion;
inline constexpr std::size_t kMaxDevices = 64;
// Binding generations are accepted only below 2^53.
inline constexpr std::uint64_t kGenerationLimit = std::uint64_t{1} << 53;

// The trust roster's records: the core's.
using core::account_trust::TrustBinding;
using core::account_trust::read_trust_binding;
using core::account_trust::trust_binding_value;
using core::account_trust::TrustDevice;
using core::account_trust::AccountTrustSnapshot;
using core::account_trust::read_account_trust_snapshot;
using core::account_trust::account_trust_snapshot_value;

// One device of the account as the account service lists it: the core's record.
using core::account_trust::AccountDevice;
using core::account_trust::account_device_value;
using core::account_trust::read_account_device;

// A loaded snapshot; `older_form` when the file held the bare snapshot
// written before the stored form had a schema version.
struct LoadedTrust {
  AccountTrustSnapshot snapshot;
  bool older_form = false;
};

// The trust file's body as read: the stored form (with its schema version)
// or the bare older form (none).
struct ReadAccountTrust {
  std::optional<std::uint8_t> schema_version;
  AccountTrustSnapshot snapshot;
};

// The stored form first; when that does not read, the bare snapshot.
core::json::Decoded<ReadAccountTrust> read_account_trust(const core::json::Value& value);

// "account-trust-" + hex SHA-256 of url "\n" account_id + ".enc" under the root.
std::filesystem::path trust_file_path(const NotebookStore& store, const AccountSession& session);
// "account-trust:" endpoint_id ":" url ":" account_id.
std::string trust_associated_data(const AccountSession& session);

// The stored snapshot of the signed-in session, checked against it; none
// without a session or a trust file. Failures: the session load's, Io,
// ObjectTooLarge (over 65536 bytes), the vault's, Json (a body that does
// not read), UnsupportedVersion (a schema version other than 2), and those
// of check_snapshot.
EngineResult<std::optional<LoadedTrust>> load_trust(NotebookStore& store);
// The same under `session`, the one account_session::load_session answered
// earlier in the same engine call: it is not opened again.
EngineResult<std::optional<LoadedTrust>> load_trust(NotebookStore& store, const AccountSession& session);

// Whether a snapshot belongs to the session and this device and is well
// formed. AuthenticationFailed for a mismatch, a device count outside 1 to
// 64, a key that is no usable public key, a generation of 2^53 or more,
// a repeated device or endpoint, or no unrevoked entry of this device;
// InvalidIdentifier for a device id that is no UUID; InvalidConfig for an
// endpoint text that is not 64 lower-case hexadecimal digits; the identity
// load's failures.
EngineResult<void> check_snapshot(NotebookStore& store, const AccountTrustSnapshot& snapshot,
                                  const AccountSession& session);

// Replacing `stored` by `candidate`: devices are never dropped nor rebound
// to another endpoint, and generations never go down. AuthenticationFailed
// otherwise.
EngineResult<void> check_succession(const AccountTrustSnapshot& stored, const AccountTrustSnapshot& candidate);

// Seals `candidate` in the stored form and moves it into place through the
// pending file. Json, the vault's failures, Io; a failure leaves the
// previous file in place.
EngineResult<void> store_snapshot(NotebookStore& store, const AccountSession& session,
                                  const AccountTrustSnapshot& candidate);

// No snapshot: true. Otherwise whether the peer is an unrevoked device of
// the snapshot's account.
EngineResult<bool> peer_is_listed(NotebookStore& store, const peers::PeerScope& peer);

// The trust facts an approval of `peer` is given under now: none without a
// snapshot; AuthenticationFailed when this device, the account or the peer
// is not found unrevoked in it.
EngineResult<std::optional<peers::ApprovalTrust>> approval_trust(NotebookStore& store,
                                                                 const peers::PeerScope& peer);

// Whether an approval given under `recorded` (none: no facts were recorded)
// still holds under the stored snapshot. Failures of approval_trust pass.
EngineResult<bool> approval_is_current(NotebookStore& store, const peers::PeerScope& peer,
                                       const std::optional<peers::ApprovalTrust>& recorded);
// The same under the signed-in `session` loaded earlier in the engine call
// (see load_trust).
EngineResult<bool> approval_is_current(NotebookStore& store, const peers::PeerScope& peer,
                                       const std::optional<peers::ApprovalTrust>& recorded,
                                       const AccountSession& session);

// The current bindings of `peers`, in their order; none without a
// snapshot, for no peers, or when every generation is 0. AuthenticationFailed
// when a peer is not an unrevoked device of the snapshot's account.
EngineResult<std::optional<std::vector<TrustBinding>>> peer_bindings(NotebookStore& store,
                                                                     std::span<const peers::PeerScope> peers);

// Whether bindings recorded for `peers` (none: nothing recorded) still
// match peer_bindings. AuthenticationFailed on a mismatch.
EngineResult<void> bindings_are_current(NotebookStore& store, std::span<const peers::PeerScope> peers,
                                        const std::optional<std::vector<TrustBinding>>& recorded);

}  // namespace zelvan::account_trust
