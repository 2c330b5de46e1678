// What both devices of a pairing compute alike: the secret the user carries
// from one screen to the other as a code or a QR text, the lookup id the
// account service files the offer under, the records that travel through
// it, and the proofs that bind an offer, a claim and an acceptance to the
// secret. Nothing here touches a file or a table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_session/account_session.h"
#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "trust/account_trust.h"
#include "trust/peer_scope.h"

namespace zelvan::pairing {

inline constexpr std::size_t kSecretBytes = 16;
inline constexpr std::size_t kMaxCodeBytes = 128;
inline constexpr std::string_view kCodePrefix = "QD1-";
inline constexpr std::string_view kPairUriPrefix = "quadrel://pair/v1/";
inline constexpr std::uint64_t kOfferLifetimeMs = 300000;

// The pairing secret; wiped when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, kSecretBytes>& bytes) : bytes_(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret();
  const std::array<std::uint8_t, kSecretBytes>& bytes() const { return bytes_; }
  std::array<std::uint8_t, kSecretBytes>& bytes() { return bytes_; }
  bool operator==(const Secret&) const = default;

 private:
  std::array<std::uint8_t, kSecretBytes> bytes_{};
};

// The code without the separators people put between its groups: tab, line
// feed, form feed, carriage return, space and hyphen-minus. Every other
// character stays, in order.
std::string strip_code_separators(std::string_view code);

// A typed or scanned code or pair link: at most 128 bytes, white space
// around it, "QD1-" or the link prefix (exact case), then 32 hexadecimal
// digits of either case between any separators. InvalidConfig otherwise.
EngineResult<Secret> parse_code(std::string_view text);
// "QD1-" and the digits in upper case, in eight groups of four.
std::string display_code(const Secret& secret);
// The link prefix and the digits in lower case: the QR code's text.
std::string pair_uri(const Secret& secret);
// SHA-256 of the label, one zero byte and the secret, in lower-case hex.
std::string lookup_id(const Secret& secret);

struct PairingOffer {
  std::string id;
  peers::PeerScope issuer;
  std::uint64_t expires_at_ms = 0;
  std::string proof;
  bool operator==(const PairingOffer&) const = default;
};
struct PairingClaim {
  peers::PeerScope peer;
  std::string proof;
  bool operator==(const PairingClaim&) const = default;
};
// The account service's report of one pairing.
struct PairingView {
  PairingOffer offer;
  std::optional<PairingClaim> claim;
  std::optional<std::string> accepted;
  std::optional<std::vector<account_trust::TrustBinding>> generations;
};
// The pairing this device is running.
struct Pending {
  Secret secret;
  bool issuer = false;
  std::string service;
  PairingOffer offer;
  std::optional<PairingClaim> claim;
};
// A completed pairing.
struct Receipt {
  peers::PeerScope peer;
  std::uint64_t expires_at_ms = 0;
};

// Offer, claim and view refuse members they do not name; the pending state
// passes them over. Every record refuses a member given twice.
core::json::Decoded<PairingOffer> read_offer(const core::json::Value& value);
core::json::Value offer_to_value(const PairingOffer& offer);
core::json::Decoded<PairingView> read_view(const core::json::Value& value);
core::json::Decoded<Pending> read_pending(const core::json::Value& value);
core::json::Value pending_to_value(const Pending& pending);
core::json::Decoded<Receipt> read_receipt(const core::json::Value& value);
core::json::Value receipt_to_value(const Receipt& receipt);

enum class ProofRole : std::uint8_t { Offer, Claim, Accept };

// The proof of one role: HMAC-SHA-256 under the secret of the compact
// seven-element tuple (label, role, service, offer id, issuer, expiry, peer
// or null for an offer), in lower-case hex.
std::string proof_text(const Secret& secret, std::string_view service, const PairingOffer& offer, ProofRole role,
                       const std::optional<peers::PeerScope>& peer);
// AuthenticationFailed unless `proof` is 64 lower-case hex digits equal, in
// constant time, to the proof computed here.
EngineResult<void> verify_proof(const Secret& secret, std::string_view service, const PairingOffer& offer,
                                ProofRole role, const std::optional<peers::PeerScope>& peer, std::string_view proof);

// This device as the session names it.
peers::PeerScope own_scope(const core::account_session::AccountSession& session);

}  // namespace zelvan::pairing
