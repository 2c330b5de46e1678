/*
 * Signs and verifies messages by hashing them with SHA-512 first and doing the Ed25519 arithmetic
 * directly on libsodium's scalars and points. Signing calls challenge twice: once over the secret
 * prefix for the nonce r, then over R and the public key for k, and it stores R followed by S = r
 * + k*s mod L. Verification rebuilds k from the same inputs and checks that S*B - k*A gives R
 * again. Both sides must feed the hash in exactly the same order, so a change to hash_domain or
 * challenge changes what counts as a valid signature.
 */
#include "direct/signature.h"

#include <sodium.h>

#include <cstring>

#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::direct {
namespace {

constexpr std::string_view kDomain = "SigEd25519 no Ed25519 collisions";

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, index 31, down, and the first byte that differs
// decides. A top byte of 0x0f is below 0x10 and answers true at once; 0x19 answers false. A scalar
// equal to L runs through the loop and is refused.
bool below_order(const std::uint8_t* scalar) {
  for (int i = 31; i >= 0; --i) {
    if (scalar[i] < kOrder[static_cast<std::size_t>(i)]) return true;
    if (scalar[i] > kOrder[static_cast<std::size_t>(i)]) return false;
  }
  return false;
}

void hash_domain(crypto_hash_sha512_state& state, std::string_view context) {
  // The length has to fit one byte, so callers refuse contexts over 255 bytes first; 256 would be
  // written as 0. The 17-byte record context gives {1, 17}.
  const std::uint8_t flag_and_length[2] = {1, static_cast<std::uint8_t>(context.size())};
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(kDomain.data()), kDomain.size());
  crypto_hash_sha512_update(&state, flag_and_length, 2);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(context.data()), context.size());
}

// SHA-512 of the domain, the parts and the pre-hashed message, reduced mod L.
void challenge(std::uint8_t out[32], std::string_view context, const std::uint8_t* first, std::size_t first_size,
               const std::uint8_t* second, std::size_t second_size, const std::uint8_t prehash[64]) {
  crypto_hash_sha512_state state;
  hash_domain(state, context);
  crypto_hash_sha512_update(&state, first, first_size);
  // The nonce hash has a single part, the secret prefix, and passes null here; the k hash passes R
  // and then the public key.
  if (second != nullptr) crypto_hash_sha512_update(&state, second, second_size);
  crypto_hash_sha512_update(&state, prehash, 64);
  std::uint8_t digest[64];
  crypto_hash_sha512_final(&state, digest);
  crypto_core_ed25519_scalar_reduce(out, digest);
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&state, sizeof state);
}

}  // namespace

EngineResult<Signature> sign_prehashed(std::span<const std::uint8_t, 32> seed, const PublicKey& public_key,
                                       std::span<const std::uint8_t> message, std::string_view context) {
  if (context.size() > 255) return engine_failure(EngineError::InvalidConfig, "context over 255 bytes");
  if (sodium_init() < 0) return engine_failure(EngineError::RandomUnavailable, "sodium");
  std::uint8_t prehash[64];
  crypto_hash_sha512(prehash, message.data(), message.size());

  std::uint8_t expanded[64];
  crypto_hash_sha512(expanded, seed.data(), seed.size());
  // Clamping clears the low three bits and the top bit and sets bit 254, so the last byte ends up
  // between 0x40 and 0x7f. That is above L, hence the reduction below.
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // The reduction reads 64 bytes, so the 32-byte scalar is widened with zeros, which in
  // little-endian leaves its value unchanged.
  std::uint8_t wide[64] = {};
  std::memcpy(wide, expanded, 32);
  std::uint8_t secret_scalar[32];
  crypto_core_ed25519_scalar_reduce(secret_scalar, wide);

  std::uint8_t nonce[32];
  challenge(nonce, context, expanded + 32, 32, nullptr, 0, prehash);
  Signature signature{};
  std::uint8_t* r_point = signature.data();
  std::uint8_t* s_scalar = signature.data() + 32;
  // A failure is only remembered here, so that the secrets below are wiped before the function
  // returns on either path.
  const bool made = crypto_scalarmult_ed25519_base_noclamp(r_point, nonce) == 0;
  std::uint8_t k[32];
  challenge(k, context, r_point, 32, public_key.data(), public_key.size(), prehash);
  std::uint8_t product[32];
  crypto_core_ed25519_scalar_mul(product, k, secret_scalar);
  crypto_core_ed25519_scalar_add(s_scalar, nonce, product);

  sodium_memzero(expanded, sizeof expanded);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(secret_scalar, sizeof secret_scalar);
  sodium_memzero(nonce, sizeof nonce);
  sodium_memzero(product, sizeof product);
  // A zero nonce cannot come from SHA-512 in practice; refuse it rather
  // than hand out a signature that reveals the key.
  if (!made) return engine_failure(EngineError::AuthenticationFailed, "degenerate nonce");
  return signature;
}

namespace {

bool verify_with(const PublicKey& public_key, std::span<const std::uint8_t> message, std::string_view context,
                 const Signature& signature, bool key_checked) {
  // A context that is too long or a libsodium that does not start answers false, just as a wrong
  // signature does.
  if (context.size() > 255 || sodium_init() < 0) return false;
  const std::uint8_t* r_point = signature.data();
  const std::uint8_t* s_scalar = signature.data() + 32;
  if (!below_order(s_scalar)) return false;
  // Canonical, on the curve, in the main subgroup and not of small order.
  if (!key_checked && crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return false;
  if (crypto_core_ed25519_is_valid_point(r_point) != 1) return false;

  std::uint8_t prehash[64];
  crypto_hash_sha512(prehash, message.data(), message.size());
  std::uint8_t k[32];
  challenge(k, context, r_point, 32, public_key.data(), public_key.size(), prehash);
  std::uint8_t s_base[32];
  std::uint8_t k_key[32];
  std::uint8_t recomputed[32];
  // From S = r + k*s follows S*B - k*A = r*B, which is R when the key, message and context are
  // those that were signed.
  if (crypto_scalarmult_ed25519_base_noclamp(s_base, s_scalar) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(k_key, k, public_key.data()) != 0) return false;
  if (crypto_core_ed25519_sub(recomputed, s_base, k_key) != 0) return false;
  return sodium_memcmp(recomputed, r_point, 32) == 0;
}

}  // namespace

bool verify_prehashed(const PublicKey& public_key, std::span<const std::uint8_t> message, std::string_view context,
                      const Signature& signature) {
  return verify_with(public_key, message, context, signature, false);
}

// Skips only the check of the key's point; S and R are examined as in verify_prehashed.
bool verify_prehashed_by_endpoint(const PublicKey& endpoint_key, std::span<const std::uint8_t> message,
                                  std::string_view context, const Signature& signature) {
  return verify_with(endpoint_key, message, context, signature, true);
}

EngineResult<Signature> sign_record(const pairing::DeviceIdentity& identity, std::span<const std::uint8_t> message,
                                    std::string_view context) {
  return sign_prehashed(identity.secret(), identity.public_key(), message, context);
}


}  // namespace zelvan::direct
