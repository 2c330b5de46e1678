// Ed25519ph signatures with a context (RFC 8032: SHA-512 pre-hash, the
// domain prefix with flag 1), built on libsodium's group operations, and
// verified strictly: S below the group order, R and A canonical points of
// the main subgroup and not of small order, R recomputed byte for byte.
// Record revisions and pair grants are signed this way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "identity/device_identity.h"

namespace zelvan::direct {

// The context of record revisions (17 bytes).
inline constexpr std::string_view kRecordContext = "xrtmdtg.mgxnus.u3";
inline constexpr std::size_t kSignatureBytes = 64;
using Signature = std::array<std::uint8_t, kSignatureBytes>;
using PublicKey = std::array<std::uint8_t, 32>;

// Signs `message` with the 32-byte seed and its public key under `context`.
// A context over 255 bytes is invalid_config.
EngineResult<Signature> sign_prehashed(std::span<const std::uint8_t, 32> seed, const PublicKey& public_key,
                                       std::span<const std::uint8_t> message, std::string_view context);
// True when `signature` is this key's signature of `message` under `context`.
bool verify_prehashed(const PublicKey& public_key, std::span<const std::uint8_t> message, std::string_view context,
                      const Signature& signature);
// The same for a key that peers::parse_endpoint_key has just answered (it
// made the same check of the key's point, which is not made again).
bool verify_prehashed_by_endpoint(const PublicKey& endpoint_key, std::span<const std::uint8_t> message,
                                  std::string_view context, const Signature& signature);

// The device identity's signature of `message`.
EngineResult<Signature> sign_record(const pairing::DeviceIdentity& identity, std::span<const std::uint8_t> message,
                                    std::string_view context);

}  // namespace zelvan::direct
