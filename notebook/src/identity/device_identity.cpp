/*
 * Loads the device's key pair from its sealed file, making the file first when there is none, and
 * lends the secret to a transport constructor. A load reads the file, creates it if absent, then
 * unseals the bytes, checks the plaintext length and derives the public key from the seed. New and
 * stored identities go through the same opening step, so both meet the same checks. Plain copies
 * of the secret made here are tied to a scope or an object that zeroes them at its end.
 */
#include "identity/device_identity.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "identity/side_file.h"
#include "platform/random.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::pairing {
namespace {

// from_secret gives these arrays straight to libsodium, so a size mismatch has to stop the build.
static_assert(kIdentitySecretBytes == crypto_sign_SEEDBYTES);
static_assert(kIdentityPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);

// Overwrites a buffer with zeros when the scope ends, on every path.
class WipeOnExit {
 public:
  WipeOnExit(void* data, std::size_t size) : data_(data), size_(size) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { core::text::wipe(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

// Makes a new identity: random seed, sealed, stored. Answers the sealed
// bytes that were written, so the identity used is the one a later load reads.
EngineResult<std::vector<std::uint8_t>> create_identity_file(const NotebookStore& store) {
  DeviceIdentity::Secret seed;
  // Declared before the seed is filled, so the early returns below wipe it too.
  WipeOnExit wipe_seed(seed.data(), seed.size());
  if (!core::platform::random_bytes(seed)) return engine_failure(EngineError::RandomUnavailable);
  ZV_TRY_ASSIGN(auto sealed, vault::seal_payload(*store.vault, kIdentityAssociatedData, seed));
  // The limit is the one open_device_identity applies, so no file is stored that a later load
  // would refuse for its size.
  ZV_TRY(replace_side_file(store.root / kIdentityFileName, store.root / kIdentityPendingName, sealed,
                           kMaxIdentityFileBytes));
  return sealed;
}

}  // namespace

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
  // Moving a std::array copies it, so the source still holds the secret until it is cleared here.
  core::text::wipe(other.secret_.data(), other.secret_.size());
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  // Without this test a self-move would wipe the secret it had just assigned.
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    core::text::wipe(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { core::text::wipe(secret_.data(), secret_.size()); }

std::string DeviceIdentity::endpoint_id() const { return core::text::to_hex(public_key_); }

DeviceIdentity DeviceIdentity::from_secret(std::span<const std::uint8_t, kIdentitySecretBytes> seed) {
  // The local static runs sodium_init on the first call, and concurrent first calls wait for it.
  static const int ready = sodium_init();
  (void)ready;
  DeviceIdentity identity;
  std::copy(seed.begin(), seed.end(), identity.secret_.begin());
  // libsodium's expanded secret key is the seed followed by the public key;
  // only the public half is kept.
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded;
  WipeOnExit wipe_expanded(expanded.data(), expanded.size());
  crypto_sign_seed_keypair(identity.public_key_.data(), expanded.data(), identity.secret_.data());
  return identity;
}

EngineResult<DeviceIdentity> open_device_identity(const vault::Vault& vault, std::span<const std::uint8_t> sealed) {
  if (sealed.size() > kMaxIdentityFileBytes) return engine_failure(EngineError::AuthenticationFailed);
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain, vault::open_payload(vault, kIdentityAssociatedData, sealed));
  // The fixed-size span below requires exactly this length; building it from another one is
  // undefined behaviour.
  if (plain.size() != kIdentitySecretBytes) return engine_failure(EngineError::AuthenticationFailed);
  return DeviceIdentity::from_secret(std::span<const std::uint8_t, kIdentitySecretBytes>(plain.data(), plain.size()));
}

EngineResult<DeviceIdentity> load_device_identity(NotebookStore& store) {
  if (!store.vault) return engine_failure(EngineError::Conflict, "store has no vault");
  // One byte past the limit is enough to tell an oversized file.
  ZV_TRY_ASSIGN(auto stored, read_side_file(store.root / kIdentityFileName, kMaxIdentityFileBytes + 1));
  // Only a missing file leads here. An existing empty file gives an engaged optional with zero
  // bytes and goes on to be refused.
  if (!stored) {
    ZV_TRY_ASSIGN(stored, create_identity_file(store));
  }
  return open_device_identity(*store.vault, *stored);
}

EngineResult<std::uint64_t> hand_identity(NotebookStore& store, TransportCreate create) {
  if (create == nullptr) return std::uint64_t{0};
  ZV_TRY_ASSIGN(const DeviceIdentity identity, load_device_identity(store));
  DeviceIdentity::Secret handed;
  WipeOnExit wipe_handed(handed.data(), handed.size());
  std::copy(identity.secret().begin(), identity.secret().end(), handed.begin());
  // The result is computed before wipe_handed runs, so `create` sees the secret intact.
  return create(handed.data(), handed.size());
}

}  // namespace zelvan::pairing
