/*
 * Turns deltas and receipts into JSON and back, and seals and opens them for one link. Sealing
 * writes the payload and encrypts it under a binding made from the offer and the channel; opening
 * rebuilds the same binding, parses the cleartext, then compares kind, ids and roles with the
 * offer. The slices of an opened delta are not examined at that point: the caller hands them in
 * order to take_fragment, together with a position that starts at the delta's from. That position,
 * owned by the caller, is the only state carried from call to call.
 */
#include "cloud_sync/payload.h"

#include <limits>

#include "json/record.h"
#include "json/tagged.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;

constexpr auto kPeer = peers::kPeerScopeKind;
constexpr auto kPosition =
    kind::custom<CloudPosition>(core::cloud_sync::read_position, core::cloud_sync::position_to_value);
constexpr auto kRevision = kind::custom<sync::RevisionInfo>(sync::read_revision_info, sync::revision_info_to_value);

constexpr auto kFragmentRecord = json::record_exact<Fragment>(
    {}, field::required("sequence", &Fragment::sequence, kind::u64), field::required("id", &Fragment::id, kind::text),
    field::required("bytes", &Fragment::bytes, kind::u64), field::required("offset", &Fragment::offset, kind::u64),
    field::required("data", &Fragment::data, kind::text));
constexpr auto kFragments = kind::list(kind::custom<Fragment>(read_fragment, fragment_to_value));

constexpr auto kDeltaRecord = json::record_exact<Delta>(
    {}, field::required("version", &Delta::version, kind::u32),
    field::required("integration_id", &Delta::integration_id, kind::uuid),
    field::required("key_id", &Delta::key_id, kind::uuid), field::required("sender", &Delta::sender, kPeer),
    field::required("recipient", &Delta::recipient, kPeer), field::required("from", &Delta::from, kPosition),
    field::required("to", &Delta::to, kPosition), field::required("parts", &Delta::parts, kFragments));

constexpr auto kReceiptRecord = json::record_exact<Receipt>(
    {}, field::required("version", &Receipt::version, kind::u32),
    field::required("integration_id", &Receipt::integration_id, kind::uuid),
    field::required("key_id", &Receipt::key_id, kind::uuid), field::required("sender", &Receipt::sender, kPeer),
    field::required("recipient", &Receipt::recipient, kPeer),
    field::required("object_id", &Receipt::object_id, kind::text), field::required("to", &Receipt::to, kPosition));

// Unknown members are ignored here and in the cursor record, while the payload records above keep
// the strict default, so a member added to a delta or receipt makes it unreadable to this reader.
constexpr auto kPendingRecord = json::record_exact<PendingRecord>(
    {.unknown = json::Unknown::Ignore}, field::required("peer", &PendingRecord::peer, kPeer),
    field::required("revision", &PendingRecord::revision, kRevision));

constexpr auto kCursorRecord = json::record_exact<Cursor>({.unknown = json::Unknown::Ignore},
                                                          field::required("sequence", &Cursor::sequence, kind::u64),
                                                          field::required("id", &Cursor::id, kind::text));

// The order matters: read_payload takes index 0 for a delta and everything else for a receipt. The
// words must also match channel_name, which payload_to_value uses to write "kind".
constexpr std::string_view kKinds[] = {"delta", "receipt"};

// The ids and roles of a link's offer.
struct LinkParties {
  Uuid integration_id{};
  Uuid key_id{};
  // References into the offer, so a LinkParties must not outlive the offer it was made from.
  const peers::PeerScope& sender;
  const peers::PeerScope& recipient;
};

LinkParties parties_of(const CloudControlOffer& offer) {
  return {core::domain::parse_uuid(offer.integration.id).value_or(Uuid{}), offer.key_id, offer.sender,
          offer.recipient};
}

// Compares a delta with the offer in the offer's own roles and bounds the number of parts to 1
// through 16. The positions and the contents of the parts are not looked at here.
EngineResult<void> check_delta(const Delta& delta, const LinkParties& link) {
  if (delta.version != 1 || delta.integration_id != link.integration_id || delta.key_id != link.key_id ||
      delta.sender != link.sender || delta.recipient != link.recipient || delta.parts.empty() ||
      delta.parts.size() > kMaxFragments) {
    return refuse();
  }
  return {};
}

// A receipt travels against the offer's direction, so its sender must be the offer's recipient and
// its recipient the offer's sender. The acknowledged object id and position are not compared here,
// since the offer does not hold them.
EngineResult<void> check_receipt(const Receipt& receipt, const LinkParties& link) {
  if (receipt.version != 1 || receipt.integration_id != link.integration_id || receipt.key_id != link.key_id ||
      receipt.sender != link.recipient || receipt.recipient != link.sender) {
    return refuse();
  }
  return {};
}

}  // namespace

FragmentWiper::~FragmentWiper() {
  // Walks the parts as they are at destruction, so fragments added after the wiper was made are
  // covered too. The delta must outlive the wiper, and parts moved out of it beforehand are not
  // reached.
  for (Fragment& fragment : delta_.parts) core::text::wipe(fragment.data);
}

json::Decoded<Fragment> read_fragment(const json::Value& value) { return kFragmentRecord.read(value); }
json::Value fragment_to_value(const Fragment& fragment) { return kFragmentRecord.write(fragment); }

EngineResult<core::text::SecureBytes> take_fragment(const Fragment& fragment, CloudPosition& at,
                                                   std::uint64_t max_object_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping for a huge limit. With max_object_bytes 1048576 an entry may
  // have 2 * 1048576 + 65536 = 2162688 bytes.
  const std::uint64_t max_entry_bytes =
      max_object_bytes > (kMax - 65536) / 2 ? kMax : 2 * max_object_bytes + 65536;
  // These bounds hold whatever the walk's position is. An offset below bytes keeps the subtraction
  // further down from wrapping and makes the expected length at least 1; the cap on the text
  // limits the work before anything is decoded.
  if (!core::text::is_lower_hex_digest(fragment.id) || fragment.sequence < 1 ||
      fragment.sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      fragment.bytes < 1 || fragment.bytes > max_entry_bytes || fragment.offset % kPieceBytes != 0 ||
      fragment.offset >= fragment.bytes || fragment.data.size() > kMaxFragmentText) {
    return engine_failure(EngineError::InvalidConfig, "fragment out of its bounds");
  }
  // Within the same entry the slice must start exactly where the last one ended; a later entry
  // must start at 0. From {1, 32768}, sequence 1 at offset 32768 and sequence 2 at offset 0 both
  // pass, but sequence 1 at 0 is a repeat and is refused. Sequences may skip numbers.
  if (fragment.sequence < at.sequence || fragment.offset != (fragment.sequence == at.sequence ? at.offset : 0)) {
    return refuse("fragment out of order");
  }
  auto bytes = core::text::decode_base64_secure(fragment.data);
  // A full piece except at the end of the entry: 70000 bytes at offset 65536 leave 4464.
  const std::uint64_t expected = std::min<std::uint64_t>(fragment.bytes - fragment.offset, kPieceBytes);
  if (!bytes || bytes->size() != expected) return refuse("fragment data of another length");
  // Moved only once the slice has passed every check, so a refused fragment leaves the position as
  // it was.
  at = {fragment.sequence, fragment.offset + expected};
  return std::move(*bytes);
}

json::Decoded<Payload> read_payload(const json::Value& value) {
  ZV_TRY_ASSIGN(const json::Tagged tagged, json::split_variant(value, "kind", kKinds, /*by_index=*/false));
  if (tagged.variant == 0) {
    ZV_TRY_ASSIGN(Delta delta, kDeltaRecord.read(tagged));
    return Payload(std::move(delta));
  }
  ZV_TRY_ASSIGN(Receipt receipt, kReceiptRecord.read(tagged));
  return Payload(std::move(receipt));
}

json::Value payload_to_value(const Payload& payload) {
  // The record writes only the variant's own fields. They are then moved behind "kind" in declared
  // order, which is also the order the array form is read in.
  json::Value fields = std::holds_alternative<Delta>(payload) ? kDeltaRecord.write(std::get<Delta>(payload))
                                                              : kReceiptRecord.write(std::get<Receipt>(payload));
  json::Object out;
  out.reserve(fields.as_object().size() + 1);
  out.push_back(json::Member{"kind", json::Value(core::cloud_sync::channel_name(channel_of(payload)))});
  for (json::Member& member : fields.as_object()) out.push_back(std::move(member));
  return json::Value(std::move(out));
}

json::Decoded<PendingRecord> read_pending_record(const json::Value& value) { return kPendingRecord.read(value); }
json::Value pending_record_to_value(const PendingRecord& record) { return kPendingRecord.write(record); }

json::Decoded<Cursor> read_cursor(const json::Value& value) { return kCursorRecord.read(value); }
json::Value cursor_to_value(const Cursor& cursor) { return kCursorRecord.write(cursor); }

EngineResult<vault::Vault> decode_link_key(std::string_view key_text) {
  const auto key = core::text::decode_base64_secure(key_text);
  // The length has to be checked before the span is built, because a fixed-extent span over a
  // shorter buffer would be undefined behaviour.
  if (!key || key->size() != vault::kKeyBytes) return refuse();
  return vault::Vault(std::span<const std::uint8_t, vault::kKeyBytes>(key->data(), vault::kKeyBytes),
                      kMaxPayloadBytes, kPayloadCompressionLevel);
}

// Sealing and opening must produce the same bytes, so changing a part or its order makes objects
// sealed earlier impossible to open. The offer's roles are used for receipts as well, although a
// receipt's own sender is the offer's recipient.
std::string payload_binding(const CloudControlOffer& offer, CloudChannel channel) {
  const LinkParties link = parties_of(offer);
  std::string out = "quadrel.cloud.v1";
  const auto add = [&out](std::string_view part) {
    out += ':';
    out += part;
  };
  add(core::domain::format_uuid(link.integration_id));
  add(core::domain::format_uuid(link.key_id));
  add(link.sender.account_id);
  add(link.sender.device_id);
  add(link.sender.endpoint_id);
  add(link.recipient.device_id);
  add(link.recipient.endpoint_id);
  add(core::cloud_sync::channel_name(channel));
  return out;
}

CloudChannel channel_of(const Payload& payload) {
  return std::holds_alternative<Delta>(payload) ? CloudChannel::Delta : CloudChannel::Receipt;
}

EngineResult<sql::Bytes> seal_cloud_payload(const vault::Vault& link_key, const CloudControlOffer& link,
                                            const Payload& payload) {
  return vault::seal_json(link_key, payload_binding(link, channel_of(payload)), payload_to_value(payload));
}

EngineResult<Payload> open_cloud_payload(const vault::Vault& link_key, const CloudControlOffer& link, CloudChannel channel,
                                         std::span<const std::uint8_t> sealed) {
  // Authentication comes before parsing: read_payload sees only cleartext that was sealed under
  // this key and binding.
  ZV_TRY_ASSIGN(Payload payload, vault::open_json_as(link_key, payload_binding(link, channel), sealed, read_payload));
  // The binding proves which channel the object was sealed for, not what was put inside. A receipt
  // sealed under the delta binding gets this far and is stopped here.
  if (channel_of(payload) != channel) return refuse();
  if (const auto* delta = std::get_if<Delta>(&payload)) {
    ZV_TRY(check_delta(*delta, parties_of(link)));
  } else {
    ZV_TRY(check_receipt(std::get<Receipt>(payload), parties_of(link)));
  }
  return payload;
}

}  // namespace zelvan::cloud_sync
