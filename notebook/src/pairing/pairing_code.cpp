/*
 * Turns the sixteen-byte secret into the forms a pairing needs and reads and writes its JSON
 * records. parse_code undoes what display_code and pair_uri produce, while lookup_id and the
 * proofs are one-way digests. proof_text and verify_proof both go through proof_bytes, so a proof
 * made on one device verifies on the other only if both hold the same secret, service, offer, role
 * and peer. No state is kept between calls; temporary copies of the hex digits are wiped before
 * return.
 */
#include "pairing/pairing_code.h"

#include <sodium.h>

#include <cctype>

#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/unicode.h"

namespace zelvan::pairing {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// Both labels are hashed input. Changing one byte changes the ids or proofs, and a device with the
// old label no longer agrees with one that has the new.
constexpr std::string_view kLookupLabel = "quadrel.pairing.lookup.v1";
constexpr std::string_view kTupleLabel = "quadrel.pairing.v1";
// Indexed by the numeric value of ProofRole, so the order must follow the enum: Offer is 0, Claim
// 1, Accept 2.
constexpr std::string_view kRoleNames[] = {"offer", "claim", "accept"};

constexpr Form kExact{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
// Used for the pending state and the receipt, so a member unknown to this code does not make them
// unreadable.
constexpr Form kLenient{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

constexpr auto kScope = peers::kPeerScopeKind;

constexpr auto kOffer = core::json::record<PairingOffer>(
    kExact, field::required("id", &PairingOffer::id, kind::text),
    field::required("issuer", &PairingOffer::issuer, kScope),
    field::required("expires_at_ms", &PairingOffer::expires_at_ms, kind::u64),
    field::required("proof", &PairingOffer::proof, kind::text));

constexpr auto kClaim = core::json::record<PairingClaim>(kExact, field::required("peer", &PairingClaim::peer, kScope),
                                                         field::required("proof", &PairingClaim::proof, kind::text));

// Function wrappers around the records, so that an offer or claim can be nested as a field of the
// view and the pending state.
Decoded<PairingOffer> read_offer_value(const Value& value) { return kOffer.read(value); }
Value write_offer_value(const PairingOffer& offer) { return kOffer.write(offer); }
Decoded<PairingClaim> read_claim_value(const Value& value) { return kClaim.read(value); }
Value write_claim_value(const PairingClaim& claim) { return kClaim.write(claim); }
constexpr auto kOfferKind = kind::custom<PairingOffer>(&read_offer_value, &write_offer_value);
constexpr auto kClaimKind = kind::custom<PairingClaim>(&read_claim_value, &write_claim_value);

// A claim given as null reads as no claim, whereas an empty generations list reads as present and
// empty.
constexpr auto kView = core::json::record<PairingView>(
    kExact, field::required("offer", &PairingView::offer, kOfferKind),
    field::optional("claim", &PairingView::claim, kClaimKind),
    field::optional("accepted", &PairingView::accepted, kind::text),
    field::optional("generations", &PairingView::generations,
                    kind::list(kind::reader<account_trust::TrustBinding>(&account_trust::read_trust_binding))));

// The secret as sixteen integers from 0 to 255.
Decoded<Secret> read_secret(const Value& value) {
  // The size is settled first, so the loop below can index all sixteen elements.
  if (!value.is_array() || value.as_array().size() != kSecretBytes) {
    return core::json::decode_failure("secret: sixteen bytes");
  }
  Secret secret;
  for (std::size_t i = 0; i < kSecretBytes; ++i) {
    const auto byte = value.as_array()[i].to_u64();
    // The range check must precede the narrowing cast, which would turn 256 into 0.
    if (!value.as_array()[i].is_integer() || !byte || *byte > 255) {
      return core::json::decode_failure("secret: byte out of range");
    }
    secret.bytes()[i] = static_cast<std::uint8_t>(*byte);
  }
  return secret;
}
Value write_secret(const Secret& secret) {
  core::json::Array bytes;
  for (const std::uint8_t byte : secret.bytes()) bytes.emplace_back(byte);
  return Value(std::move(bytes));
}

constexpr auto kPending = core::json::record<Pending>(
    kLenient, field::required("secret", &Pending::secret, kind::custom<Secret>(&read_secret, &write_secret)),
    field::required("issuer", &Pending::issuer, kind::boolean),
    field::required("service", &Pending::service, kind::text),
    field::required("offer", &Pending::offer, kOfferKind), field::optional("claim", &Pending::claim, kClaimKind));

constexpr auto kReceipt = core::json::record<Receipt>(
    kLenient, field::required("peer", &Receipt::peer, kScope),
    field::required("expires_at_ms", &Receipt::expires_at_ms, kind::u64));

std::string secret_hex(const Secret& secret) { return core::text::to_hex(secret.bytes()); }

// The tuple a proof covers, as compact JSON.
std::string proof_tuple(std::string_view service, const PairingOffer& offer, ProofRole role,
                        const std::optional<peers::PeerScope>& peer) {
  // An array fixes the order of the elements. A claim and its acceptance carry the same peer, so
  // only the role word keeps one from passing as the other. The offer's own proof is left out,
  // which lets it be computed while that field is still empty.
  core::json::Array tuple{Value(kTupleLabel),
                          Value(kRoleNames[static_cast<std::size_t>(role)]),
                          Value(service),
                          Value(offer.id),
                          peers::peer_scope_to_value(offer.issuer),
                          Value(offer.expires_at_ms),
                          peer ? peers::peer_scope_to_value(*peer) : Value()};
  return *core::json::write(Value(std::move(tuple)));
}

std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> proof_bytes(const Secret& secret, std::string_view service,
                                                                   const PairingOffer& offer, ProofRole role,
                                                                   const std::optional<peers::PeerScope>& peer) {
  const std::string tuple = proof_tuple(service, offer, role, peer);
  crypto_auth_hmacsha256_state state;
  // The multi-part calls take a key length, which a sixteen-byte key needs: the one-shot
  // crypto_auth_hmacsha256 expects 32 bytes.
  crypto_auth_hmacsha256_init(&state, secret.bytes().data(), secret.bytes().size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(tuple.data()), tuple.size());
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state is derived from the key, so it is wiped like the secret itself.
  sodium_memzero(&state, sizeof(state));
  return mac;
}

}  // namespace

// Copies are allowed, and each one wipes its own bytes here.
Secret::~Secret() { core::text::wipe(bytes_.data(), bytes_.size()); }

std::string strip_code_separators(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (const char c : code) {
    // Listed one by one instead of asking isspace, which would also drop a vertical tab. That
    // character stays and makes the hex decoding in parse_code fail.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    out.push_back(c);
  }
  return out;
}

EngineResult<Secret> parse_code(std::string_view text) {
  // Measured before trimming: 86 spaces and a 43-character code make 129 bytes and are refused.
  if (text.size() > kMaxCodeBytes) return engine_failure(EngineError::InvalidConfig, "code too long");
  std::string_view rest = core::text::trim_white_space(text);
  if (rest.starts_with(kPairUriPrefix)) {
    rest.remove_prefix(kPairUriPrefix.size());
  } else if (rest.starts_with(kCodePrefix)) {
    rest.remove_prefix(kCodePrefix.size());
  } else {
    return engine_failure(EngineError::InvalidConfig, "not a pairing code");
  }
  std::string digits = strip_code_separators(rest);
  Secret secret;
  // The digits must fill the secret exactly, so 31 or 33 of them fail just as a letter G does.
  const bool valid = core::text::from_hex(digits, secret.bytes(), core::text::HexCase::Either);
  // Wiped before the result is looked at, so the failure path leaves no digits behind either.
  core::text::wipe(digits);
  if (!valid) return engine_failure(EngineError::InvalidConfig, "not a pairing code");
  return secret;
}

std::string display_code(const Secret& secret) {
  std::string digits = secret_hex(secret);
  std::string code(kCodePrefix);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The prefix already ends in a hyphen, so none comes before digit 0. Seven follow, before
    // digits 4 to 28, giving 4 + 32 + 7 = 43 characters.
    if (i > 0 && i % 4 == 0) code.push_back('-');
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i]))));
  }
  core::text::wipe(digits);
  return code;
}

std::string pair_uri(const Secret& secret) {
  std::string digits = secret_hex(secret);
  std::string uri = std::string(kPairUriPrefix) + digits;
  core::text::wipe(digits);
  return uri;
}

std::string lookup_id(const Secret& secret) {
  // The buffer holds the secret, so it is a SecureBytes and not a plain vector.
  core::text::SecureBytes input(kLookupLabel.begin(), kLookupLabel.end());
  input.push_back(0);
  input.insert(input.end(), secret.bytes().begin(), secret.bytes().end());
  return core::text::sha256_hex(std::span<const std::uint8_t>(input.data(), input.size()));
}

Decoded<PairingOffer> read_offer(const Value& value) { return kOffer.read(value); }
Value offer_to_value(const PairingOffer& offer) { return kOffer.write(offer); }
Decoded<PairingView> read_view(const Value& value) { return kView.read(value); }
Decoded<Pending> read_pending(const Value& value) { return kPending.read(value); }
Value pending_to_value(const Pending& pending) { return kPending.write(pending); }
Decoded<Receipt> read_receipt(const Value& value) { return kReceipt.read(value); }
Value receipt_to_value(const Receipt& receipt) { return kReceipt.write(receipt); }

std::string proof_text(const Secret& secret, std::string_view service, const PairingOffer& offer, ProofRole role,
                       const std::optional<peers::PeerScope>& peer) {
  return core::text::to_hex(proof_bytes(secret, service, offer, role, peer));
}

EngineResult<void> verify_proof(const Secret& secret, std::string_view service, const PairingOffer& offer,
                                ProofRole role, const std::optional<peers::PeerScope>& peer, std::string_view proof) {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> given{};
  // No case is passed, so only lower-case digits decode and a proof has a single accepted
  // spelling. Text that does not give exactly 32 bytes fails here too.
  if (!core::text::from_hex(proof, given)) {
    return engine_failure(EngineError::AuthenticationFailed, "proof is not lower-case hex");
  }
  // Recomputed from the caller's offer and peer, so a changed expiry or device id shows as a
  // mismatch.
  const auto expected = proof_bytes(secret, service, offer, role, peer);
  if (sodium_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return engine_failure(EngineError::AuthenticationFailed, "proof does not verify");
  }
  return {};
}

peers::PeerScope own_scope(const core::account_session::AccountSession& session) {
  return peers::PeerScope{session.account_id, session.device_id, session.endpoint_id};
}

}  // namespace zelvan::pairing
