// This device's identity: an Ed25519 key pair made the first time anything
// asks for it and kept, sealed under the notebook key, in
// "device-identity.enc" under the notebook root. Its public key in
// lower-case hexadecimal is the device's endpoint id.
//
// Nothing keeps the identity between engine calls: every use loads the file
// again, and every copy of the secret is overwritten with zeros when it is
// released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace zelvan::pairing {

inline constexpr std::string_view kIdentityFileName = "device-identity.enc";
inline constexpr std::string_view kIdentityPendingName = "device-identity.enc.pending";
// The sealed file's associated data: a fixed text, no kind or id appended.
inline constexpr std::string_view kIdentityAssociatedData = "local-device-identity";
// The largest identity file accepted; one byte more is refused.
inline constexpr std::size_t kMaxIdentityFileBytes = 256;
inline constexpr std::size_t kIdentitySecretBytes = 32;
inline constexpr std::size_t kIdentityPublicKeyBytes = 32;

// The 32-byte Ed25519 secret seed with the public key derived from it.
// Movable, not copyable; the secret is wiped when the value is released or
// moved from.
class DeviceIdentity {
 public:
  using Secret = std::array<std::uint8_t, kIdentitySecretBytes>;
  using PublicKey = std::array<std::uint8_t, kIdentityPublicKeyBytes>;

  DeviceIdentity(DeviceIdentity&& other) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();

  // For signing code and the transport handover only.
  std::span<const std::uint8_t, kIdentitySecretBytes> secret() const { return secret_; }
  const PublicKey& public_key() const { return public_key_; }
  // The public key as 64 lower-case hexadecimal digits, first byte first.
  std::string endpoint_id() const;

  // Derives the key pair from a 32-byte seed (RFC 8032). The seed is copied;
  // the caller wipes its own copy.
  static DeviceIdentity from_secret(std::span<const std::uint8_t, kIdentitySecretBytes> seed);

 private:
  DeviceIdentity() = default;

  Secret secret_{};
  PublicKey public_key_{};
};

// Opens the sealed content of an identity file. Failures:
// authentication_failed for 257 bytes or more, a payload that does not open
// under the vault's key, or a plaintext that is not exactly 32 bytes; the
// vault's own failures otherwise (unsupported_version, object_too_large...).
EngineResult<DeviceIdentity> open_device_identity(const vault::Vault& vault, std::span<const std::uint8_t> sealed);

// Loads the identity of the open notebook, making and storing it when
// "device-identity.enc" does not exist; an existing file is never changed.
// Failures: Io (the file exists but cannot be opened or read; the new file
// cannot be written, flushed or moved into place), random_unavailable (no
// random bytes for a new identity), and those of open_device_identity.
EngineResult<DeviceIdentity> load_device_identity(NotebookStore& store);

// The function that turns the identity secret into a transport: called with
// a pointer to the 32 secret bytes and the length 32; what it returns is
// passed back unchanged (0 meaning failure to the caller of the handover).
using TransportCreate = std::uint64_t (*)(const std::uint8_t* secret, std::size_t length);

// Hands the identity secret to `create` without it reaching anyone else:
// loads the identity, calls `create` with a private copy of the secret,
// wipes the copy and the identity, and answers what `create` returned. A
// null `create` answers 0 without loading anything. The caller holds the
// engine lock for the whole call; `create` must not call back into the engine.
EngineResult<std::uint64_t> hand_identity(NotebookStore& store, TransportCreate create);

}  // namespace zelvan::pairing
