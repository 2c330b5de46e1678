// Sealed payloads: the one stored form of every record the engine keeps.
//
// A record's bytes are compressed into one zstd frame, then encrypted and
// authenticated with XChaCha20-Poly1305 under the notebook key. The
// associated data names the record ("<kind>:<id>", or a bare word for the
// meta rows), so a payload copied into another row does not open there.
//
//   offset  size  content
//   0       4     "ZVP1"
//   4       24    nonce, fresh random bytes for every seal
//   28      n     ciphertext of the zstd frame
//   28 + n  16    Poly1305 tag
//
// Opening is safe on untrusted bytes: the length is checked before any
// cryptography, the magic before decryption, and decompression never
// produces more than max_object_bytes + 1 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "text/secure.h"

namespace zelvan::vault {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMagicBytes = 4;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kHeaderBytes = kMagicBytes + kNonceBytes;   // 28
inline constexpr std::size_t kOverheadBytes = kHeaderBytes + kTagBytes;  // 44
// What a sealed payload may carry beyond max_object_bytes.
inline constexpr std::uint64_t kSealedSlackBytes = 65536;
inline constexpr std::array<std::uint8_t, kMagicBytes> kMagic = {'Z', 'V', 'P', '1'};

// The largest sealed payload a vault accepts: max_object_bytes + 65536,
// saturating at the largest 64-bit value.
std::uint64_t max_sealed_bytes(std::uint64_t max_object_bytes);

// The notebook key with the two configuration values that bound and shape
// its payloads. One per open notebook; the key bytes are overwritten with
// zeros when the vault is dropped, replaced or moved from.
class Vault {
 public:
  // compression_level is the zstd level, 1 to 9; the notebook configuration
  // is validated before a vault is built from it.
  Vault(std::span<const std::uint8_t, kKeyBytes> key, std::uint64_t max_object_bytes,
        std::int32_t compression_level);
  ~Vault();

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&& other) noexcept;

  std::span<const std::uint8_t, kKeyBytes> key() const { return key_; }
  std::uint64_t max_object_bytes() const { return max_object_bytes_; }
  std::int32_t compression_level() const { return compression_level_; }

 private:
  std::array<std::uint8_t, kKeyBytes> key_;
  std::uint64_t max_object_bytes_;
  std::int32_t compression_level_;
};

// Seals `plaintext` for the record named by `associated_data`.
// Failures: object_too_large (plaintext longer than max_object_bytes),
// storage_failure (compressor), random_unavailable (no nonce),
// authentication_failed (encryption).
EngineResult<std::vector<std::uint8_t>> seal_payload(const Vault& vault,
                                                     std::string_view associated_data,
                                                     std::span<const std::uint8_t> plaintext);

// Opens a payload sealed for `associated_data`; the plaintext comes back in
// a buffer that is wiped over its whole capacity when released.
// Failures: object_too_large (sealed length out of bounds, or content
// longer than max_object_bytes), unsupported_version (not the magic),
// authentication_failed (wrong key, wrong associated data, altered bytes),
// storage_failure (the decrypted bytes are not a complete zstd stream).
EngineResult<core::text::SecureBytes> open_payload(const Vault& vault,
                                                   std::string_view associated_data,
                                                   std::span<const std::uint8_t> sealed);

}  // namespace zelvan::vault
