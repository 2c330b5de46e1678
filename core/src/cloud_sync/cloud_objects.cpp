/*
 * Turns the small cloud records to and from JSON through constant record tables that name each
 * member, its field and its kind. The public functions are mostly thin calls into those tables, so
 * the order of the fields in a table decides both the written order and the meaning of the array
 * form. Garbage objects have two tables over one struct: a lenient one that also takes arrays, and
 * a host one that takes objects only but more spellings of a UUID. Reading checks form, not
 * meaning; a receipt's bounds are a separate check for the caller to make.
 */
#include "cloud_sync/cloud_objects.h"

#include <cctype>

#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"

namespace core::cloud_sync {
namespace {

// Indexed by the enum's value, Delta 0 and Receipt 1, for reading and writing alike. Reordering
// either the names or the enum alone would swap the channels.
constexpr std::string_view kChannelNames[] = {"delta", "receipt"};

constexpr auto kChannel = json::kind::custom<CloudChannel>(
    read_channel, [](const CloudChannel& channel) { return channel_to_value(channel); });

// The empty form allows the array too: [5,10] is sequence 5, offset 10. Both members are of the
// same kind, so swapping these two lines would silently swap the numbers of every array read.
constexpr auto kPositionRecord = json::record_exact<CloudPosition>(
    {}, json::field::required("sequence", &CloudPosition::sequence, json::kind::u64),
    json::field::required("offset", &CloudPosition::offset, json::kind::u64));

constexpr auto kDirectReceiptRecord = json::record_exact<DirectReceipt>(
    {}, json::field::required("sequence", &DirectReceipt::sequence, json::kind::u64),
    json::field::required("revision_id", &DirectReceipt::revision_id, json::kind::text));

constexpr auto kCloudObjectRecord = json::record_exact<CloudObject>(
    {}, json::field::required("integration_id", &CloudObject::integration_id, json::kind::uuid),
    json::field::required("key_id", &CloudObject::key_id, json::kind::uuid),
    json::field::required("namespace", &CloudObject::name_space, json::kind::text),
    json::field::required("channel", &CloudObject::channel, kChannel),
    json::field::required("object_id", &CloudObject::object_id, json::kind::text),
    json::field::required("bytes", &CloudObject::bytes, json::kind::u64),
    json::field::required("uploaded", &CloudObject::uploaded, json::kind::boolean));

// The members of a cloud object without "uploaded". Since unknown and absent members are both
// refused, neither record can be read as the other.
constexpr auto kGcObjectRecord = json::record_exact<CloudGcObject>(
    {}, json::field::required("integration_id", &CloudGcObject::integration_id, json::kind::uuid),
    json::field::required("key_id", &CloudGcObject::key_id, json::kind::uuid),
    json::field::required("namespace", &CloudGcObject::name_space, json::kind::text),
    json::field::required("channel", &CloudGcObject::channel, kChannel),
    json::field::required("object_id", &CloudGcObject::object_id, json::kind::text),
    json::field::required("bytes", &CloudGcObject::bytes, json::kind::u64));


// parse_uuid takes the URN prefix in lower case only.
json::Decoded<domain::Uuid> read_uuid_any_urn_case(const json::Value& value) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Only the URN form has 9 + 36 = 45 characters; the others have 32, 36 or 38. A prefix before 32
  // bare digits makes 41, so it goes on unchanged to read_uuid, which refuses it.
  if (value.is_string() && value.as_string().size() == kUrn.size() + 36) {
    std::string text = value.as_string();
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a byte above 7f may be where char is signed.
      text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    // Catches 45-character texts with some other start, such as "uri:uuid:" before a hyphenated
    // UUID.
    if (!text.starts_with(kUrn)) return json::decode_failure("not a UUID");
    return json::read_uuid(json::Value(std::move(text)));
  }
  return json::read_uuid(value);
}

constexpr auto kHostChannel = json::kind::custom<CloudChannel>(
    read_channel_text, [](const CloudChannel& channel) { return channel_to_value(channel); });
constexpr auto kHostUuid = json::kind::custom<domain::Uuid>(
    read_uuid_any_urn_case, [](const domain::Uuid& id) { return json::Value(domain::format_uuid(id)); });

// Fills the same struct as kGcObjectRecord, so a member added to one table belongs in the other as
// well.
constexpr auto kHostGcObjectRecord = json::record_exact<CloudGcObject>(
    json::Form{json::Shapes::ObjectOnly},
    json::field::required("integration_id", &CloudGcObject::integration_id, kHostUuid),
    json::field::required("key_id", &CloudGcObject::key_id, kHostUuid),
    json::field::required("namespace", &CloudGcObject::name_space, json::kind::text),
    json::field::required("channel", &CloudGcObject::channel, kHostChannel),
    json::field::required("object_id", &CloudGcObject::object_id, json::kind::text),
    json::field::required("bytes", &CloudGcObject::bytes, json::kind::u64));

// Compares exactly, so "Delta" and the empty text give nothing. The index found is the enum's
// value.
std::optional<CloudChannel> channel_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kChannelNames); ++i) {
    if (name == kChannelNames[i]) return static_cast<CloudChannel>(i);
  }
  return std::nullopt;
}

}  // namespace

// Takes only the two declared values, as the value is used as an index without a check.
std::string_view channel_name(CloudChannel channel) { return kChannelNames[static_cast<std::size_t>(channel)]; }

json::Decoded<CloudPosition> read_position(const json::Value& value) { return kPositionRecord.read(value); }
json::Value position_to_value(const CloudPosition& position) { return kPositionRecord.write(position); }

json::Decoded<CloudChannel> read_channel(const json::Value& value) {
  std::optional<CloudChannel> channel;
  if (value.is_string()) {
    channel = channel_named(value.as_string());
  } else if (value.is_object() && value.as_object().size() == 1 && value.as_object().front().value.is_null()) {
    channel = channel_named(value.as_object().front().name);
  }
  if (!channel) return json::decode_failure("expected \"delta\" or \"receipt\"");
  return *channel;
}
json::Value channel_to_value(CloudChannel channel) { return json::Value(channel_name(channel)); }
// Turns away everything but text first, so the one-member object form of read_channel is never
// reached from here.
json::Decoded<CloudChannel> read_channel_text(const json::Value& value) {
  if (!value.is_string()) return json::decode_failure("expected \"delta\" or \"receipt\"");
  return read_channel(value);
}

json::Decoded<DirectReceipt> read_direct_receipt(const json::Value& value) { return kDirectReceiptRecord.read(value); }
json::Value direct_receipt_to_value(const DirectReceipt& receipt) { return kDirectReceiptRecord.write(receipt); }
// No receipt counts as valid. The upper bound keeps the sequence within a signed 64-bit integer:
// 2^63 - 1 passes and 2^63 does not. The 1 is widened before the shift, as shifting a plain int
// that far is undefined.
bool is_valid_direct_receipt(const std::optional<DirectReceipt>& receipt) {
  if (!receipt) return true;
  return receipt->sequence >= 1 && receipt->sequence < (std::uint64_t{1} << 63) &&
         text::is_lower_hex_digest(receipt->revision_id);
}
bool read_direct_receipt_text(json::TextCursor& cursor, DirectReceipt& out) {
  return kDirectReceiptRecord.read_text(cursor, out);
}
bool write_direct_receipt_text(std::string& out, const DirectReceipt& receipt) {
  return kDirectReceiptRecord.write_text(receipt, out);
}

// Owns its message, so the wipe reaches the strings of this value only; a caller that passes a
// copy still has its own to wipe. The text must be made before the wipe, and it holds the same
// secrets in the clear. It is empty if the writer gives no text.
std::string cloud_message_text(json::Value message) {
  std::string text = json::write_secret(message).value_or(std::string());
  json::wipe_strings(message);
  return text;
}

json::Decoded<CloudObject> read_cloud_object(const json::Value& value) { return kCloudObjectRecord.read(value); }
json::Value cloud_object_to_value(const CloudObject& object) { return kCloudObjectRecord.write(object); }

json::Decoded<CloudGcObject> read_gc_object(const json::Value& value) { return kGcObjectRecord.read(value); }
json::Value gc_object_to_value(const CloudGcObject& object) { return kGcObjectRecord.write(object); }
json::Decoded<CloudGcObject> read_host_gc_object(const json::Value& value) { return kHostGcObjectRecord.read(value); }

}  // namespace core::cloud_sync
