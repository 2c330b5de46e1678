/*
 * Loads, checks and replaces the sealed trust snapshot, and answers from it whether a peer is
 * listed and whether an earlier approval or binding still holds. The questions all start at
 * load_trust, which goes from the session to the file path and associated data, opens the body,
 * and checks it before anyone sees it. The lookups behind it rely on that check for unique devices
 * and for this device being listed. store_snapshot runs neither check_snapshot nor
 * check_succession; they are separate calls. A missing snapshot is an empty answer, kept apart
 * from a failure throughout.
 */
#include "trust/account_trust.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "domain/ids.h"
#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::account_trust {

using namespace core::json;
using peers::ApprovalTrust;
using peers::PeerScope;

namespace {

// Strict records: objects only, every member required, unnamed ones refused.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

// The stored form: the snapshot under the file's schema version.
constexpr auto kStoredRecord = record<ReadAccountTrust>(
    kStrict,
    field::required("schema_version", &ReadAccountTrust::schema_version, kind::unsigned_int<std::uint8_t>),
    field::required("snapshot", &ReadAccountTrust::snapshot,
                    kind::custom(read_account_trust_snapshot, account_trust_snapshot_value)));

// Refusals made here share one error code; the detail is what tells them apart.
core::Unexpected<EngineError> untrusted(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// Fails on a bare snapshot, since both members of the stored form are required and others are
// refused. read_account_trust depends on this to recognize the older form.
Decoded<ReadAccountTrust> read_stored_form(const Value& value) { return kStoredRecord.read(value); }

// The first unrevoked device bound to both ids.
const TrustDevice* find_unrevoked(const AccountTrustSnapshot& snapshot, std::string_view device_id,
                                  std::string_view endpoint_id) {
  // Both ids must match in the same entry: one device's id with another's endpoint finds nothing.
  // The pointer is into snapshot.devices and holds only as long as the snapshot does.
  for (const TrustDevice& device : snapshot.devices) {
    if (!device.revoked && device.binding.device_id == device_id && device.binding.endpoint_id == endpoint_id) {
      return &device;
    }
  }
  return nullptr;
}

bool is_listed(const AccountTrustSnapshot& snapshot, const PeerScope& peer) {
  return peer.account_id == snapshot.account_id && find_unrevoked(snapshot, peer.device_id, peer.endpoint_id);
}

EngineResult<ApprovalTrust> trust_under(const AccountTrustSnapshot& snapshot, const PeerScope& peer) {
  // The device id alone is enough here: in a loaded snapshot ids are unique, and the entry with
  // this device's id and endpoint is known to be unrevoked.
  const auto own = std::find_if(snapshot.devices.begin(), snapshot.devices.end(), [&](const TrustDevice& device) {
    return !device.revoked && device.binding.device_id == snapshot.own.device_id;
  });
  if (own == snapshot.devices.end()) return untrusted("this device is not listed");
  if (peer.account_id != snapshot.account_id) return untrusted("peer of another account");
  const TrustDevice* listed = find_unrevoked(snapshot, peer.device_id, peer.endpoint_id);
  if (listed == nullptr) return untrusted("peer is not listed");
  // Takes both generations, so a new key binding on either side makes a recorded approval differ
  // from the current facts.
  ApprovalTrust out;
  out.service = snapshot.service;
  out.own_device_id = own->binding.device_id;
  out.own_endpoint_id = own->binding.endpoint_id;
  out.own_generation = own->binding.generation;
  out.peer_generation = listed->binding.generation;
  return out;
}

}  // namespace

// ---- records ----

Decoded<ReadAccountTrust> read_account_trust(const Value& value) {
  auto stored = read_stored_form(value);
  if (stored) return stored;
  // When neither form reads, the error returned is the one of the bare snapshot, even for a body
  // that was meant as the stored form.
  ZV_TRY_ASSIGN(AccountTrustSnapshot bare, read_account_trust_snapshot(value));
  return ReadAccountTrust{std::nullopt, std::move(bare)};
}

// ---- the trust file ----

std::filesystem::path trust_file_path(const NotebookStore& store, const AccountSession& session) {
  // The digest gives a file name of fixed length whatever characters the url holds. The newline
  // keeps pairs apart: "a" with "bc" and "ab" with "c" would be the same text without it.
  return store.root / ("account-trust-" + core::text::sha256_hex(session.url + "\n" + session.account_id) + ".enc");
}

// Sealing and opening must build the same text, so a change to it makes existing trust files
// unreadable. With the endpoint id in it, a file sealed under another endpoint id does not open.
std::string trust_associated_data(const AccountSession& session) {
  return "account-trust:" + session.endpoint_id + ":" + session.url + ":" + session.account_id;
}

namespace {

// check_snapshot; with `session_of_this_device`, for a session just opened
// under this device's endpoint id, whose identity need not be loaded again.
EngineResult<void> check_snapshot_as(NotebookStore& store, const AccountTrustSnapshot& snapshot,
                                     const AccountSession& session, bool session_of_this_device) {
  // Plain comparisons come first, so a snapshot of another session is refused before the identity
  // is loaded or a key parsed.
  if (snapshot.version != kSnapshotVersion || snapshot.service != session.url ||
      snapshot.account_id != session.account_id || snapshot.own.account_id != session.account_id ||
      snapshot.own.device_id != session.device_id || snapshot.own.endpoint_id != session.endpoint_id) {
    return untrusted("snapshot is not of this session");
  }
  if (!session_of_this_device) {
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
    if (identity.endpoint_id() != session.endpoint_id) return untrusted("session is not this device's");
  }
  // The upper bound also keeps the pairwise search below small: 64 devices make at most 2016
  // pairs.
  if (snapshot.devices.empty() || snapshot.devices.size() > kMaxDevices) return untrusted("device count");

  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    const TrustBinding& binding = snapshot.devices[i].binding;
    if (!core::domain::parse_uuid(binding.device_id)) return engine_failure(EngineError::InvalidIdentifier);
    // The parsed key is not used; the call is made for its failure.
    ZV_TRY(peers::parse_endpoint_key(binding.endpoint_id));
    // The limit itself is refused: 9007199254740991 passes and 9007199254740992 does not.
    if (binding.generation >= kGenerationLimit) return untrusted("generation out of range");
    // Compares with the earlier entries, revoked ones included, so a device cannot be listed once
    // as revoked and once as unrevoked.
    for (std::size_t j = 0; j < i; ++j) {
      if (snapshot.devices[j].binding.device_id == binding.device_id) return untrusted("device listed twice");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (snapshot.devices[j].binding.endpoint_id == binding.endpoint_id) return untrusted("endpoint listed twice");
    }
  }
  // Once this device is revoked, loading fails as a whole, so the trust questions return an error
  // and not "no".
  if (find_unrevoked(snapshot, session.device_id, session.endpoint_id) == nullptr) {
    return untrusted("this device is not listed unrevoked");
  }
  return {};
}

}  // namespace

EngineResult<std::optional<LoadedTrust>> load_trust(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto session, account_session::load_session(store));
  if (!session) return std::optional<LoadedTrust>();
  return load_trust(store, *session);
}

EngineResult<std::optional<LoadedTrust>> load_trust(NotebookStore& store, const AccountSession& session) {
  // The read may go one byte over the limit, so that the size test can tell a file of exactly
  // 65536 bytes, which is accepted, from a larger one.
  ZV_TRY_ASSIGN(const auto bytes, pairing::read_side_file(trust_file_path(store, session), kMaxTrustFileBytes + 1));
  if (!bytes) return std::optional<LoadedTrust>();
  if (bytes->size() > kMaxTrustFileBytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(auto read,
                vault::open_json_as(*store.vault, trust_associated_data(session), *bytes, read_account_trust));
  // A body without a schema version is the older form and passes; one that names 1 or 3 is
  // refused.
  if (read.schema_version && *read.schema_version != kStoredSchemaVersion) {
    return engine_failure(EngineError::UnsupportedVersion);
  }
  // load_session opened the session under this device's endpoint id and
  // found it named there (here or earlier in the engine call): the
  // identity is not asked again.
  ZV_TRY(check_snapshot_as(store, read.snapshot, session, true));
  return std::optional<LoadedTrust>(LoadedTrust{std::move(read.snapshot), !read.schema_version.has_value()});
}

EngineResult<void> check_snapshot(NotebookStore& store, const AccountTrustSnapshot& snapshot,
                                  const AccountSession& session) {
  return check_snapshot_as(store, snapshot, session, false);
}

EngineResult<void> check_succession(const AccountTrustSnapshot& stored, const AccountTrustSnapshot& candidate) {
  // With no devices stored there is nothing to preserve, so any candidate may follow.
  if (stored.devices.empty()) return {};
  if (candidate.devices.empty()) return untrusted("devices dropped");
  for (const TrustDevice& before : stored.devices) {
    const bool kept =
        std::any_of(candidate.devices.begin(), candidate.devices.end(), [&](const TrustDevice& after) {
          return after.binding.device_id == before.binding.device_id &&
                 after.binding.endpoint_id == before.binding.endpoint_id &&
                 after.binding.generation >= before.binding.generation;
        });
    if (!kept) return untrusted("device dropped, rebound or set back");
  }
  return {};
}

EngineResult<void> store_snapshot(NotebookStore& store, const AccountSession& session,
                                  const AccountTrustSnapshot& candidate) {
  const std::filesystem::path path = trust_file_path(store, session);
  std::filesystem::path pending = path;
  pending += ".pending";  // "….enc" becomes "….enc.pending"

  // Writes the current schema version whatever form was loaded, so storing again turns an older
  // file into the stored form.
  auto text = write(kStoredRecord.write(ReadAccountTrust{kStoredSchemaVersion, candidate}), MemberOrder::Declared);
  if (!text) return engine_failure(EngineError::Json, "snapshot does not write");
  auto sealed = vault::seal_record(*store.vault, trust_associated_data(session), *text);
  // Wiped before the result of sealing is looked at, so the plain text is cleared on the failure
  // path too.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  // The limit is the one load_trust applies when it reads the file back.
  return pairing::replace_side_file(path, pending, *sealed, kMaxTrustFileBytes);
}

// ---- trust questions ----

EngineResult<bool> peer_is_listed(NotebookStore& store, const PeerScope& peer) {
  ZV_TRY_ASSIGN(const auto loaded, load_trust(store));
  // A failed load has already returned above as an error; it does not count as "no snapshot",
  // which would answer true.
  return !loaded || is_listed(loaded->snapshot, peer);
}

EngineResult<std::optional<ApprovalTrust>> approval_trust(NotebookStore& store, const PeerScope& peer) {
  ZV_TRY_ASSIGN(const auto loaded, load_trust(store));
  if (!loaded) return std::optional<ApprovalTrust>();
  ZV_TRY_ASSIGN(ApprovalTrust trust, trust_under(loaded->snapshot, peer));
  return std::optional<ApprovalTrust>(std::move(trust));
}

namespace {

// Whether an approval given under `recorded` holds under the loaded snapshot.
EngineResult<bool> approval_under(const std::optional<LoadedTrust>& loaded, const PeerScope& peer,
                                  const std::optional<ApprovalTrust>& recorded) {
  // An approval with recorded facts stops holding when there is no snapshot to compare them with,
  // for instance after signing out.
  if (!loaded) return !recorded.has_value();
  // Asked before trust_under, which would turn an unlisted peer into a failure where the answer
  // here is a plain false.
  if (!is_listed(loaded->snapshot, peer)) return false;
  ZV_TRY_ASSIGN(const ApprovalTrust current, trust_under(loaded->snapshot, peer));
  // An approval without recorded facts holds only while both generations are 0. Own 0 and peer 1
  // already make it false.
  if (!recorded) return current.own_generation == 0 && current.peer_generation == 0;
  return recorded->own_generation == current.own_generation &&
         recorded->peer_generation == current.peer_generation && recorded->service == current.service &&
         recorded->own_device_id == current.own_device_id && recorded->own_endpoint_id == current.own_endpoint_id;
}

}  // namespace

// One load answers both questions of the rule: is the peer listed, and what
// are the trust facts now.
EngineResult<bool> approval_is_current(NotebookStore& store, const PeerScope& peer,
                                       const std::optional<ApprovalTrust>& recorded) {
  ZV_TRY_ASSIGN(const auto loaded, load_trust(store));
  return approval_under(loaded, peer, recorded);
}

EngineResult<bool> approval_is_current(NotebookStore& store, const PeerScope& peer,
                                       const std::optional<ApprovalTrust>& recorded, const AccountSession& session) {
  ZV_TRY_ASSIGN(const auto loaded, load_trust(store, session));
  return approval_under(loaded, peer, recorded);
}

EngineResult<std::optional<std::vector<TrustBinding>>> peer_bindings(NotebookStore& store,
                                                                     std::span<const PeerScope> peers) {
  using Answer = std::optional<std::vector<TrustBinding>>;
  ZV_TRY_ASSIGN(const auto loaded, load_trust(store));
  if (!loaded) return Answer();
  const AccountTrustSnapshot& snapshot = loaded->snapshot;
  std::vector<TrustBinding> bindings;
  bindings.reserve(peers.size());
  // One unlisted peer fails the whole request, so a returned list has an entry for each peer, at
  // the same index.
  for (const PeerScope& peer : peers) {
    const TrustDevice* device = peer.account_id == snapshot.account_id
                                    ? find_unrevoked(snapshot, peer.device_id, peer.endpoint_id)
                                    : nullptr;
    if (snapshot.devices.empty() || device == nullptr) return untrusted("peer is not listed");
    bindings.push_back(device->binding);
  }
  // Generations 0, 0 and 1 return all three bindings, zeros included; 0, 0 and 0 return none.
  const bool all_zero = std::all_of(bindings.begin(), bindings.end(),
                                    [](const TrustBinding& binding) { return binding.generation == 0; });
  if (all_zero) return Answer();  // also for no peers
  return Answer(std::move(bindings));
}

EngineResult<void> bindings_are_current(NotebookStore& store, std::span<const PeerScope> peers,
                                        const std::optional<std::vector<TrustBinding>>& recorded) {
  ZV_TRY_ASSIGN(const auto current, peer_bindings(store, peers));
  // No current bindings can mean no snapshot or generations that are all 0. Both accept a missing
  // record, or one that names the same peers in the same order at generation 0; a recorded
  // generation of 2 is refused.
  if (!current) {
    if (!recorded) return {};
    if (recorded->size() != peers.size()) return untrusted("recorded bindings do not match");
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const TrustBinding& entry = (*recorded)[i];
      if (entry.device_id != peers[i].device_id || entry.endpoint_id != peers[i].endpoint_id ||
          entry.generation != 0) {
        return untrusted("recorded bindings do not match");
      }
    }
    return {};
  }
  // Compares whole lists, so order and length count. Once a current generation is above 0, a
  // missing record no longer passes.
  if (!recorded || *recorded != *current) return untrusted("recorded bindings are not current");
  return {};
}


}  // namespace zelvan::account_trust
