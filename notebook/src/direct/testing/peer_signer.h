// Test support: revisions as the other device of the tests (the identity
// behind desk_peer) signs them, and as a forger might.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "direct/formats.h"
#include "direct/signature.h"
#include "identity/device_identity.h"
#include "json/value.h"
#include "text/base64.h"

namespace zelvan::test_support {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// How a forged revision is signed.
enum class Signing { Proper, EmptyContext, PureEd25519 };

class PeerSigner {
 public:
  PeerSigner() { seed_.fill(9); }
  std::string author() const { return identity().endpoint_id(); }

  // The stored bytes of `revision` (its author filled in when empty).
  std::string sign(direct::RecordRevision revision, Signing signing = Signing::Proper) const {
    const pairing::DeviceIdentity id = identity();
    if (revision.author.empty()) revision.author = id.endpoint_id();
    const std::string body = direct::write_revision(revision).value();
    direct::Signature signature{};
    if (signing == Signing::PureEd25519) {
      std::array<std::uint8_t, 32> public_key{};
      std::array<std::uint8_t, 64> secret{};
      crypto_sign_seed_keypair(public_key.data(), secret.data(), seed_.data());
      crypto_sign_detached(signature.data(), nullptr, bytes_of(body).data(), body.size(), secret.data());
    } else {
      const std::string_view context = signing == Signing::EmptyContext ? "" : direct::kRecordContext;
      signature = direct::sign_record(id, bytes_of(body), context).value();
    }
    return direct::write_signed(body, signature).value();
  }

 private:
  pairing::DeviceIdentity identity() const { return pairing::DeviceIdentity::from_secret(seed_); }
  std::array<std::uint8_t, 32> seed_{};
};

// A task column revision of `id` titled `title`.
inline direct::RecordRevision column_revision(std::string_view id, std::string_view title) {
  const std::string record = R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
                             R"(","status":"todo","position":4096,"archived":false,"created_at_unix_ms":1,)"
                             R"("updated_at_unix_ms":1})";
  direct::RecordRevision revision;
  revision.kind = "task_columns";
  revision.key = {core::json::Value(std::string(id))};
  revision.row = direct::PlainRow{{core::json::Value(std::string(id))}, core::text::encode_base64(bytes_of(record))};
  return revision;
}

// The stored bytes of a format-2 revision (kept, never interpreted) that are
// exactly `size` long; `tag` tells revisions of one size apart.
inline std::string sized_revision(const PeerSigner& signer, std::size_t size, std::string_view tag = "") {
  direct::RecordRevision revision;
  revision.format = 2;
  revision.kind = "later_kind";
  revision.key = {core::json::Value(std::string(tag))};
  revision.row = direct::PlainRow{{}, std::string()};
  const std::size_t bare = signer.sign(revision).size();
  revision.row->payload = std::string(size - bare, 'A');
  return signer.sign(revision);
}

}  // namespace zelvan::test_support
