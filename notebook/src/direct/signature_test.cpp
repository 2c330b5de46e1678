/*
 * Checks signing and verification against fixed signatures, then against altered inputs,
 * non-canonical scalars, small-order points and oversized contexts. The tests share one identity
 * built from a fixed seed, and since the nonce is derived by hashing rather than drawn at random,
 * the same message and context give the same bytes on each run. Most refusals go through both
 * verification functions, which must agree.
 */
#include "direct/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "text/digest.h"

namespace zelvan::direct {
namespace {

// Reads two digits per byte; an odd last digit is dropped, and std::stoi throws on a pair that
// does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The Ed25519ph key of RFC 8032 section 7.3.
pairing::DeviceIdentity rfc_identity() {
  const auto seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  return pairing::DeviceIdentity::from_secret(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

const std::vector<std::uint8_t> kAbc = {'a', 'b', 'c'};

TEST(PrehashedSignature, MatchesTheKnownAnswers) {
  const pairing::DeviceIdentity identity = rfc_identity();
  // Checked first, so that a wrong seed or key derivation shows up here and not as a puzzling
  // signature mismatch.
  EXPECT_EQ(identity.endpoint_id(), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  struct Case {
    std::string_view context;
    std::string_view signature;
  };
  const Case cases[] = {
      {"",
       "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e63606"
       "2aaad11c2a26083406"},
      {kRecordContext,
       "9ca20ca6ae58eaac7f3032a3222e94dbaf39a49a4fdaf14b8bdd6d159f25c91adce1a97253d32882e4f3426f10029215b4c004284050dc"
       "549935d37356e97b09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context));
    auto signed_abc = sign_record(identity, kAbc, c.context);
    ASSERT_TRUE(signed_abc);
    EXPECT_EQ(core::text::to_hex(*signed_abc), c.signature);
    EXPECT_TRUE(verify_prehashed(identity.public_key(), kAbc, c.context, *signed_abc));
    EXPECT_TRUE(verify_prehashed_by_endpoint(identity.public_key(), kAbc, c.context, *signed_abc));
  }
}

TEST(PrehashedSignature, RefusesWhatDoesNotMatchOrIsNotCanonical) {
  const pairing::DeviceIdentity identity = rfc_identity();
  const Signature good = *sign_record(identity, kAbc, kRecordContext);
  const std::vector<std::uint8_t> other = {'a', 'b', 'd'};
  // A refusal of the signature itself comes from both doors alike.
  const auto verifies = [](const PublicKey& key, std::span<const std::uint8_t> message, std::string_view context,
                           const Signature& signature) {
    // Asks both functions and expects one answer, so it suits only cases where the key itself is a
    // valid point.
    const bool by_endpoint = verify_prehashed_by_endpoint(key, message, context, signature);
    EXPECT_EQ(verify_prehashed(key, message, context, signature), by_endpoint);
    return by_endpoint;
  };
  EXPECT_FALSE(verifies(identity.public_key(), kAbc, "", good)) << "another context";
  EXPECT_FALSE(verifies(identity.public_key(), other, kRecordContext, good)) << "another message";

  // S + L verifies under the group law but is not the canonical scalar.
  Signature wrapped = good;
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to S byte by byte, little-endian. The first byte of S is 0xdc, and 0xdc + 0xed = 0x1c9
  // stores 0xc9 and carries 1; the last becomes 0x09 + 0x10 = 0x19, above the 0x10 of L, so
  // below_order refuses it. Since S is below L, the sum is below 2L and still fits 32 bytes.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = wrapped[32 + i] + order[i] + carry;
    wrapped[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verifies(identity.public_key(), kAbc, kRecordContext, wrapped)) << "S + L";

  // The identity point (order 1) and a point of order 8 as R or as the key.
  const auto neutral = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  const auto order_eight = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  for (const auto& small : {neutral, order_eight}) {
    Signature small_r = good;
    std::copy(small.begin(), small.end(), small_r.begin());
    EXPECT_FALSE(verifies(identity.public_key(), kAbc, kRecordContext, small_r));
    PublicKey small_key{};
    std::copy(small.begin(), small.end(), small_key.begin());
    // Only verify_prehashed is asked, because the endpoint variant takes the key's point as
    // already checked.
    EXPECT_FALSE(verify_prehashed(small_key, kAbc, kRecordContext, good));
  }
}

TEST(PrehashedSignature, RefusesAContextOver255Bytes) {
  const pairing::DeviceIdentity identity = rfc_identity();
  // One byte past the limit is refused, while 255 bytes, the largest length the single length byte
  // can hold, still signs.
  const std::string context(256, 'x');
  auto refused = sign_record(identity, kAbc, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::InvalidConfig);
  EXPECT_TRUE(sign_record(identity, kAbc, std::string(255, 'x')));
}

}  // namespace
}  // namespace zelvan::direct
