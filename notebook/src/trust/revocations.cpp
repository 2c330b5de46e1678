/*
 * Keeps the revocation counters as one sealed JSON object in a side file, mapping endpoint ids to
 * counts. Loading limits the file size, opens the seal with this device's endpoint id and checks
 * each entry before a map is returned. Recording loads that map, raises one counter, then seals
 * and replaces the whole file, so the limits enforced on writing have to stay within those
 * accepted on reading.
 */
#include "trust/revocations.h"

#include <limits>

#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {

using namespace core::json;

namespace {

std::string associated_data(std::string_view own_endpoint_id) {
  return std::string(kRevocationsAssociatedDataPrefix) + std::string(own_endpoint_id);
}

// The stored file's bytes, none when it does not exist.
EngineResult<std::optional<std::vector<std::uint8_t>>> read_revocations_file(const NotebookStore& store) {
  // Asking for one byte beyond the limit makes an oversized file detectable: 1048576 bytes pass,
  // 1048577 are refused.
  ZV_TRY_ASSIGN(auto bytes, pairing::read_side_file(store.root / kRevocationsFileName, kMaxRevocationsFileBytes + 1));
  if (bytes && bytes->size() > kMaxRevocationsFileBytes) return engine_failure(EngineError::ObjectTooLarge);
  return bytes;
}

EngineResult<Revocations> open_revocations(const NotebookStore& store, std::span<const std::uint8_t> sealed,
                                           std::string_view own_endpoint_id) {
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, associated_data(own_endpoint_id), sealed));
  const auto parsed = parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed || !parsed->is_object()) return engine_failure(EngineError::Json, "revocations are not a map");
  const Object& members = parsed->as_object();
  if (members.size() > kMaxRevokedDevices) {
    return engine_failure(EngineError::AuthenticationFailed, "too many revoked devices");
  }
  Revocations revocations;
  for (const Member& member : members) {
    // A string such as "1" is not an integer and -1 has no unsigned value, so both leave `count`
    // empty. This runs before the key check, so an entry wrong in both ways reports Json.
    const auto count = member.value.is_integer() ? member.value.to_u64() : std::nullopt;
    if (!count) return engine_failure(EngineError::Json, "revocation counter is not a number");
    if (!core::text::is_lower_hex_digest(member.name)) {
      return engine_failure(EngineError::AuthenticationFailed, "revoked device is no endpoint id");
    }
    // emplace keeps the first entry on a repeat, so without this test a second count for the same
    // device would be dropped silently.
    if (!revocations.emplace(member.name, *count).second) {
      return engine_failure(EngineError::Json, "revoked device listed twice");
    }
  }
  return revocations;
}

}  // namespace

EngineResult<Revocations> load_revocations(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto bytes, read_revocations_file(store));
  // Returning before the identity is loaded means a notebook without a list needs no identity to
  // answer.
  if (!bytes) return Revocations();
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  return open_revocations(store, *bytes, identity.endpoint_id());
}

EngineResult<Revocations> load_revocations(NotebookStore& store, std::string_view own_endpoint_id) {
  ZV_TRY_ASSIGN(const auto bytes, read_revocations_file(store));
  if (!bytes) return Revocations();
  return open_revocations(store, *bytes, own_endpoint_id);
}

EngineResult<void> record_revocation(NotebookStore& store, std::string_view endpoint_id) {
  // A malformed key would make the whole list unreadable.
  if (!core::text::is_lower_hex_digest(endpoint_id)) {
    return engine_failure(EngineError::InvalidConfig, "endpoint id is not 64 lower-case hexadecimal digits");
  }
  // A list that does not load ends the call here, so a damaged file is never replaced by a fresh
  // one that has lost its counters.
  ZV_TRY_ASSIGN(Revocations revocations, load_revocations(store));
  const auto found = revocations.find(endpoint_id);
  if (found != revocations.end()) {
    // Incrementing the largest value would wrap to 0, which reads as never revoked.
    if (found->second == std::numeric_limits<std::uint64_t>::max()) {
      return engine_failure(EngineError::ObjectTooLarge, "revocation counter at its limit");
    }
    ++found->second;
  } else {
    // The cap concerns new devices only: with 4096 listed, a device already among them can still
    // be counted.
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
  auto sealed = vault::seal_record(*store.vault, associated_data(identity.endpoint_id()), *text);
  // Wiped before the result of sealing is looked at, so the plaintext is cleared on failure too.
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  return pairing::replace_side_file(store.root / kRevocationsFileName, store.root / kRevocationsPendingName, *sealed,
                                   kMaxRevocationsFileBytes);
}

std::uint64_t revocation_epoch(const Revocations& revocations, std::string_view endpoint_id) {
  const auto found = revocations.find(endpoint_id);
  return found == revocations.end() ? 0 : found->second;
}

}  // namespace zelvan::cloud_sync
