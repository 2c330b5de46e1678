/*
 * Keeps a sealed side file that maps a revoked device's endpoint id to a counter, and applies that
 * list to the cloud secrets. record_revocation loads the whole list, raises one counter and
 * replaces the file. apply_revocations compares the counters with those stored in links and
 * grantors when they were made, and ends what no longer matches.
 */
#include "cloud_sync/revocations.h"

#include <algorithm>
#include <limits>

#include "json/parse.h"
#include "json/write.h"
#include "pairing/device_identity.h"
#include "pairing/side_file.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {

using namespace core::json;

namespace {

// Ties the sealed list to this device's endpoint id; loading and recording must build the same
// text or the file does not open.
std::string associated_data(const pairing::DeviceIdentity& identity) {
  return std::string(kRevocationsAssociatedDataPrefix) + identity.endpoint_id();
}

}  // namespace

EngineResult<Revocations> load_revocations(NotebookStore& store) {
  // Reading one byte past the limit tells a file that is exactly full from one that is too large.
  ZV_TRY_ASSIGN(const auto bytes,
                pairing::read_side_file(store.root / kRevocationsFileName, kMaxRevocationsFileBytes + 1));
  // Without a file no device has been recorded, so the list is empty and this is no error.
  if (!bytes) return Revocations();
  if (bytes->size() > kMaxRevocationsFileBytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, associated_data(identity), *bytes));
  const auto parsed = parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed || !parsed->is_object()) return engine_failure(EngineError::Json, "revocations are not a map");
  const Object& members = parsed->as_object();
  if (members.size() > kMaxRevokedDevices) {
    return engine_failure(EngineError::AuthenticationFailed, "too many revoked devices");
  }
  Revocations revocations;
  for (const Member& member : members) {
    // A negative number has no unsigned value and is refused like a text or a fraction.
    const auto count = member.value.is_integer() ? member.value.to_u64() : std::nullopt;
    if (!count) return engine_failure(EngineError::Json, "revocation counter is not a number");
    if (!core::text::is_lower_hex_digest(member.name)) {
      return engine_failure(EngineError::AuthenticationFailed, "revoked device is no endpoint id");
    }
    // A repeated name fails the load, so no choice between two counters is made silently.
    if (!revocations.emplace(member.name, *count).second) {
      return engine_failure(EngineError::Json, "revoked device listed twice");
    }
  }
  return revocations;
}

// A first revocation stores 1, the next one for the same device 2. If the present list does not
// load, the error returns before anything is written, so an unreadable file is not replaced by a
// shorter list.
EngineResult<void> record_revocation(NotebookStore& store, std::string_view endpoint_id) {
  // A malformed key would make the whole list unreadable.
  if (!core::text::is_lower_hex_digest(endpoint_id)) {
    return engine_failure(EngineError::InvalidConfig, "endpoint id is not 64 lower-case hexadecimal digits");
  }
  ZV_TRY_ASSIGN(Revocations revocations, load_revocations(store));
  const auto found = revocations.find(endpoint_id);
  if (found != revocations.end()) {
    // Adding one here would wrap to 0, the value revocation_epoch gives for a device that was not
    // revoked.
    if (found->second == std::numeric_limits<std::uint64_t>::max()) {
      return engine_failure(EngineError::ObjectTooLarge, "revocation counter at its limit");
    }
    ++found->second;
  } else {
    // The cap holds for new devices only; a listed one can still be raised when the list is full.
    // load_revocations refuses a longer list.
    if (revocations.size() >= kMaxRevokedDevices) {
      return engine_failure(EngineError::ObjectTooLarge, "too many revoked devices");
    }
    revocations.emplace(std::string(endpoint_id), 1);
  }

  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  Value map = Value::object();
  for (const auto& [endpoint, count] : revocations) map.set(endpoint, count);
  auto text = write(map);
  if (!text) return engine_failure(EngineError::Json, "revocations do not write");
  auto sealed = vault::seal_payload(*store.vault, associated_data(identity),
                                    {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  // Wiped before the seal result is looked at, so the plain text goes on failure too.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  return pairing::replace_side_file(store.root / kRevocationsFileName, store.root / kRevocationsPendingName, *sealed);
}

// An unlisted device counts as 0, so a link made at 0 stays valid until the first revocation.
std::uint64_t revocation_epoch(const Revocations& revocations, std::string_view endpoint_id) {
  const auto found = revocations.find(endpoint_id);
  return found == revocations.end() ? 0 : found->second;
}

EngineResult<void> apply_revocations(NotebookStore& store, Secrets& record) {
  ZV_TRY_ASSIGN(const Revocations revocations, load_revocations(store));
  const auto moved_on = [&revocations](const CloudKitGrantor& grantor) {
    // Any difference counts, not just a higher counter: a grantor stored at 1 has moved on when
    // the list says 2, and also when it has no entry and gives 0.
    return revocation_epoch(revocations, grantor.device.endpoint_id) != grantor.revocation_epoch;
  };
  for (auto& entry : record.links) {
    Link& link = entry.second;
    if (revocation_epoch(revocations, link_peer(link).endpoint_id) != link.revocation_epoch) {
      link.active = false;
      link.revoked = true;
    }
  }
  for (auto& entry : record.integrations) {
    Config& config = entry.second;
    auto& alternates = config.cloudkit_recovery.alternates;
    // Alternates are judged by their own grantors, whatever becomes of the integration's main
    // token.
    alternates.erase(std::remove_if(alternates.begin(), alternates.end(),
                                    [&moved_on](const CloudKitAlternate& a) { return moved_on(a.grantor); }),
                     alternates.end());
    // An integration without a grantor stays enabled; only its alternates are filtered.
    if (config.cloudkit_grantor && moved_on(*config.cloudkit_grantor)) {
      config.integration.enabled = false;
      alternates.clear();
      if (config.cloudkit_journal) reset_journal(*config.cloudkit_journal);
    }
  }
  return {};
}

}  // namespace zelvan::cloud_sync
