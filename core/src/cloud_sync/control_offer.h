// The records of the cloud links between the user's devices: the control
// offer one device makes another for one cloud integration, the
// acknowledgement that answers it, and the link each side keeps. The
// engine keeps them; the connectivity library carries offers and
// acknowledgements in the replies it hands between devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud_sync/cloud_objects.h"
#include "cloud_sync/credential.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "account_trust/peer_scope.h"

namespace core::cloud_sync {

using account_trust::PeerScope;
using domain::Uuid;

inline constexpr std::uint32_t kOfferVersion = 1;

// What one device hands another to exchange cloud objects through one
// integration: the integration and its credential, a fresh link key with
// its id and two fresh namespaces. The key is secret: wiped on release.
struct CloudControlOffer {
  std::uint32_t version = kOfferVersion;
  CloudIntegration integration;
  PeerScope sender;
  PeerScope recipient;
  Uuid key_id{};
  std::string key;  // 32 bytes, standard base64
  std::string data_namespace;
  std::string receipt_namespace;
  CloudCredential credential;
  std::optional<DirectReceipt> received_direct;

  CloudControlOffer() = default;
  CloudControlOffer(const CloudControlOffer&) = default;
  CloudControlOffer(CloudControlOffer&&) noexcept = default;
  CloudControlOffer& operator=(const CloudControlOffer&) = default;
  CloudControlOffer& operator=(CloudControlOffer&&) noexcept = default;
  ~CloudControlOffer();
};

struct CloudControlAck {
  Uuid integration_id{};
  Uuid key_id{};
  std::optional<DirectReceipt> received_direct;
  bool operator==(const CloudControlAck&) const = default;
};

// One cloud link: outgoing when this device made the offer. Offered
// (outgoing, not active), confirmed (outgoing, active), accepted (incoming,
// active) or revoked (not active, revoked, never used again).
struct Link {
  std::uint64_t revocation_epoch = 0;  // the peer's revocation count when made
  CloudControlOffer offer;
  bool outgoing = false;
  bool active = false;
  bool revoked = false;
};

// The device at the other end of a link.
const PeerScope& link_peer(const Link& link);

// Strict: every member declared and given once; "received_direct" absent or
// null is none; also the array of all ten values. Written with every member
// in declared order. The value holds the key and the credential's tokens:
// wipe its strings once written out.
json::Decoded<CloudControlOffer> read_offer(const json::Value& value);
json::Value offer_to_value(const CloudControlOffer& offer);
// Strict, also the array of the three values.
json::Decoded<CloudControlAck> read_ack(const json::Value& value);
json::Value ack_to_value(const CloudControlAck& ack);
// Undeclared members passed over; "revocation_epoch" absent reads as 0;
// also the array of the five values.
json::Decoded<Link> read_link(const json::Value& value);
json::Value link_to_value(const Link& link);
// The same straight from and to text (json/record.h's read_text, write_text).
bool read_link_text(json::TextCursor& cursor, Link& out);
bool write_link_text(std::string& out, const Link& link);

}  // namespace core::cloud_sync
