/*
 * Turns control offers, acknowledgements and links into JSON and back, as a json::Value or
 * straight as text. One constexpr record per type lists the members, and the public functions only
 * forward to it, so both routes follow the same list. The link record nests the offer through the
 * offer's own four functions.
 */
#include "cloud_sync/control_offer.h"

#include "json/record.h"
#include "text/secure.h"

namespace core::cloud_sync {
namespace {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;

// Offers and acknowledgements refuse a member the record does not declare.
constexpr json::Form kStrict{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};
// Only the outer link is lenient. The offer inside it still goes through kOfferRecord, so an
// undeclared member there is refused.
constexpr json::Form kLenient{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore};

constexpr auto kPeer = account_trust::kPeerScopeKind;
constexpr auto kReceipt = kDirectReceiptKind;
constexpr auto kIntegration = kIntegrationKind;
constexpr auto kCredential = kCredentialKind;

// The order here is the written order and the order of the array form, so moving a line changes
// what an array means. The version is read as a plain number and the key as plain text; neither is
// judged here.
constexpr auto kOfferRecord = json::record_exact<CloudControlOffer>(
    kStrict, field::required("version", &CloudControlOffer::version, kind::u32),
    field::required("integration", &CloudControlOffer::integration, kIntegration),
    field::required("sender", &CloudControlOffer::sender, kPeer),
    field::required("recipient", &CloudControlOffer::recipient, kPeer),
    field::required("key_id", &CloudControlOffer::key_id, kind::uuid),
    field::required("key", &CloudControlOffer::key, kind::text),
    field::required("data_namespace", &CloudControlOffer::data_namespace, kind::text),
    field::required("receipt_namespace", &CloudControlOffer::receipt_namespace, kind::text),
    field::required("credential", &CloudControlOffer::credential, kCredential),
    field::optional("received_direct", &CloudControlOffer::received_direct, kReceipt));

constexpr auto kAckRecord = json::record_exact<CloudControlAck>(
    kStrict, field::required("integration_id", &CloudControlAck::integration_id, kind::uuid),
    field::required("key_id", &CloudControlAck::key_id, kind::uuid),
    field::optional("received_direct", &CloudControlAck::received_direct, kReceipt));

bool read_offer_text(json::TextCursor& cursor, CloudControlOffer& out) { return kOfferRecord.read_text(cursor, out); }
bool write_offer_text(std::string& out, const CloudControlOffer& offer) { return kOfferRecord.write_text(offer, out); }

constexpr auto kLinkRecord = json::record_exact<Link>(
    kLenient, field::defaulted("revocation_epoch", &Link::revocation_epoch, kind::u64),
    field::required("offer", &Link::offer,
                    kind::custom<CloudControlOffer>(read_offer, offer_to_value, read_offer_text, write_offer_text)),
    field::required("outgoing", &Link::outgoing, kind::boolean),
    field::required("active", &Link::active, kind::boolean), field::required("revoked", &Link::revoked, kind::boolean));

}  // namespace

// Only the link key is wiped here; the credential member wipes its own tokens when it is destroyed
// after this body.
CloudControlOffer::~CloudControlOffer() { core::wipe_text(key); }

// The result refers into the link, so it must not outlive it.
const PeerScope& link_peer(const Link& link) {
  return link.outgoing ? link.offer.recipient : link.offer.sender;
}

json::Decoded<CloudControlOffer> read_offer(const json::Value& value) { return kOfferRecord.read(value); }
json::Value offer_to_value(const CloudControlOffer& offer) { return kOfferRecord.write(offer); }
json::Decoded<CloudControlAck> read_ack(const json::Value& value) { return kAckRecord.read(value); }
json::Value ack_to_value(const CloudControlAck& ack) { return kAckRecord.write(ack); }
json::Decoded<Link> read_link(const json::Value& value) { return kLinkRecord.read(value); }
json::Value link_to_value(const Link& link) { return kLinkRecord.write(link); }
bool read_link_text(json::TextCursor& cursor, Link& out) { return kLinkRecord.read_text(cursor, out); }
bool write_link_text(std::string& out, const Link& link) { return kLinkRecord.write_text(link, out); }

}  // namespace core::cloud_sync
