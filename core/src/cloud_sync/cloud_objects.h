// The small records every cloud object carries: a position in a link's
// outgoing stream of direct records, the channel an object travels on, a
// receipt of the direct channel, and a stored cloud object as reported.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/text_cursor.h"
#include "json/value.h"

namespace core::cloud_sync {

// `offset` bytes into the direct-log entry `sequence`; ordered by sequence,
// then offset.
struct CloudPosition {
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const CloudPosition&) const = default;
};

// Deltas carry direct records; receipts acknowledge a delta.
enum class CloudChannel : std::uint8_t { Delta, Receipt };

// The newest direct-log entry a peer confirmed over the direct channel.
struct DirectReceipt {
  std::uint64_t sequence = 0;
  std::string revision_id;
  bool operator==(const DirectReceipt&) const = default;
};

// One stored cloud object as the engine reports it.
struct CloudObject {
  domain::Uuid integration_id{};
  domain::Uuid key_id{};
  std::string name_space;  // the link's data or receipt namespace
  CloudChannel channel = CloudChannel::Delta;
  std::string object_id;  // SHA-256 of the sealed object
  std::uint64_t bytes = 0;
  bool uploaded = false;
  bool operator==(const CloudObject&) const = default;
};

// An object that may be deleted from the cloud.
struct CloudGcObject {
  domain::Uuid integration_id{};
  domain::Uuid key_id{};
  std::string name_space;
  CloudChannel channel = CloudChannel::Delta;
  std::string object_id;
  std::uint64_t bytes = 0;
  bool operator==(const CloudGcObject&) const = default;
};

std::string_view channel_name(CloudChannel channel);

// Both members exactly once, nothing else; or [sequence, offset].
json::Decoded<CloudPosition> read_position(const json::Value& value);
json::Value position_to_value(const CloudPosition& position);
// "delta" or "receipt", case counting, or an object whose only member is
// one of them holding null. Written as the text.
json::Decoded<CloudChannel> read_channel(const json::Value& value);
json::Value channel_to_value(CloudChannel channel);
// "delta" or "receipt" as text only: the form of the cloud messages.
json::Decoded<CloudChannel> read_channel_text(const json::Value& value);
// Strict, "sequence" then "revision_id"; also the array of the two.
json::Decoded<DirectReceipt> read_direct_receipt(const json::Value& value);
json::Value direct_receipt_to_value(const DirectReceipt& receipt);
// Whether a receipt may be relied on: none, or a sequence from 1 below
// 2^63 and a revision id of 64 lower-case hexadecimal digits. The reader
// does not apply it; the records that carry a receipt are checked with it.
bool is_valid_direct_receipt(const std::optional<DirectReceipt>& receipt);
// The same straight from and to text (json/record.h's read_text, write_text).
bool read_direct_receipt_text(json::TextCursor& cursor, DirectReceipt& out);
bool write_direct_receipt_text(std::string& out, const DirectReceipt& receipt);
// The receipt as a member of the records that carry one.
inline constexpr auto kDirectReceiptKind = json::kind::custom<DirectReceipt>(
    &read_direct_receipt, &direct_receipt_to_value, &read_direct_receipt_text, &write_direct_receipt_text);
// The compact text of a cloud message that holds no float, its strings
// wiped once written: a message may carry a key or a credential.
std::string cloud_message_text(json::Value message);

// Strict; members in declared order, also as arrays.
json::Decoded<CloudObject> read_cloud_object(const json::Value& value);
json::Value cloud_object_to_value(const CloudObject& object);
json::Decoded<CloudGcObject> read_gc_object(const json::Value& value);
json::Value gc_object_to_value(const CloudGcObject& object);
// The garbage record as the host hands it over in its cloud replies: an
// object only, its members in any order, the channel as its text only, the
// UUIDs in any of their four text forms (the URN prefix in either case).
json::Decoded<CloudGcObject> read_host_gc_object(const json::Value& value);

}  // namespace core::cloud_sync
