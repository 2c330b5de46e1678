// What travels in a cloud object between two of the user's devices: a
// delta, which carries slices of the sender's direct-record log, or a
// receipt, which acknowledges one delta. The payload is sealed under the
// link's own key, bound to the link and the channel by its associated data,
// and checked against the link when it is opened, before anything of it is
// used; a delta's fragments are checked one by one as they are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "cloud_sync/cloud_objects.h"
#include "cloud_sync/cloud_store.h"
#include "cloud_sync/control_records.h"
#include "json/fields.h"
#include "sql/value.h"
#include "sync/revision_info.h"
#include "text/secure.h"
#include "trust/peer_scope.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {

using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudPosition;
using core::domain::Uuid;

// One slice of one direct-log entry.
struct Fragment {
  std::uint64_t sequence = 0;
  std::string id;
  std::uint64_t bytes = 0;   // the whole entry
  std::uint64_t offset = 0;  // of the slice, a multiple of 32768
  std::string data;          // the slice, standard base64
  bool operator==(const Fragment&) const = default;
};

struct Delta {
  std::uint32_t version = 1;
  Uuid integration_id{};
  Uuid key_id{};
  peers::PeerScope sender;     // the offer's sender
  peers::PeerScope recipient;  // the offer's recipient
  CloudPosition from;
  CloudPosition to;
  std::vector<Fragment> parts;
  bool operator==(const Delta&) const = default;
};

struct Receipt {
  std::uint32_t version = 1;
  Uuid integration_id{};
  Uuid key_id{};
  peers::PeerScope sender;     // the offer's recipient, who acknowledges
  peers::PeerScope recipient;  // the offer's sender, whose delta it was
  std::string object_id;       // of the acknowledged delta
  CloudPosition to;            // that delta's end
  bool operator==(const Receipt&) const = default;
};

using Payload = std::variant<Delta, Receipt>;

// A delta's fragments carry direct-log content: their text is wiped when
// the wiper goes, on every path.
class FragmentWiper {
 public:
  explicit FragmentWiper(Delta& delta) : delta_(delta) {}
  FragmentWiper(const FragmentWiper&) = delete;
  FragmentWiper& operator=(const FragmentWiper&) = delete;
  ~FragmentWiper();

 private:
  Delta& delta_;
};

// A direct-log entry that arrived in deltas and waits to be applied.
struct PendingRecord {
  peers::PeerScope peer;
  sync::RevisionInfo revision;
  bool operator==(const PendingRecord&) const = default;
};

// The last direct-log entry received from a peer over the direct channel.
struct Cursor {
  std::uint64_t sequence = 0;
  std::string id;
  bool operator==(const Cursor&) const = default;
};

inline constexpr std::uint64_t kMaxPayloadBytes = 983040;
inline constexpr std::int32_t kPayloadCompressionLevel = 3;
inline constexpr std::size_t kMaxFragmentText = 43692;  // base64 of 32768 bytes
inline constexpr std::size_t kMaxFragments = 16;

// Strict five members, or the array of the five.
core::json::Decoded<Fragment> read_fragment(const core::json::Value& value);
core::json::Value fragment_to_value(const Fragment& fragment);
// Tagged by "kind" (wherever it stands), or an array of the kind and the
// variant's fields; every field required, nothing else.
core::json::Decoded<Payload> read_payload(const core::json::Value& value);
// "kind" first, then the variant's fields in declared order.
core::json::Value payload_to_value(const Payload& payload);
// Both members required, others passed over; also [peer, revision].
core::json::Decoded<PendingRecord> read_pending_record(const core::json::Value& value);
core::json::Value pending_record_to_value(const PendingRecord& record);
// Both members required, others passed over; also [sequence, id].
core::json::Decoded<Cursor> read_cursor(const core::json::Value& value);
core::json::Value cursor_to_value(const Cursor& cursor);

// The vault of a link: its key text decoded as canonical standard base64 of
// exactly 32 bytes (else authentication_failed), at most 983040 bytes of
// cleartext, compression level 3. The decoded bytes are wiped.
EngineResult<vault::Vault> decode_link_key(std::string_view key_text);

// What a payload is bound to is the link's offer, in its own roles.
// "quadrel.cloud.v1:" then the integration id, the key id, the sender's
// three ids, the recipient's device and endpoint ids and the channel,
// joined by ":".
std::string payload_binding(const CloudControlOffer& link, CloudChannel channel);

// The channel a payload travels on.
CloudChannel channel_of(const Payload& payload);

// Seals the payload's compact JSON on its channel of the link.
EngineResult<sql::Bytes> seal_cloud_payload(const vault::Vault& link_key, const CloudControlOffer& link,
                                            const Payload& payload);

// Opens an object that arrived on `channel` of the link and checks the
// payload against the link before anything of it is used: cleartext that is
// not a payload is a JSON failure; any broken rule, like the wrong key or
// binding, the wrong parties or a delta of no or more than 16 fragments,
// authentication_failed. A delta's fragments are checked as they are taken.
EngineResult<Payload> open_cloud_payload(const vault::Vault& link_key, const CloudControlOffer& link, CloudChannel channel,
                                         std::span<const std::uint8_t> sealed);

// Takes the next fragment of a delta, whose walk stands at `at` (the
// delta's `from` for the first): its own bounds (entries up to
// 2 * max_object_bytes + 65536 bytes; else invalid_config), then its place
// right after `at` and its data, exactly as long as its place says (else
// authentication_failed). Answers the decoded slice and moves `at` past it.
EngineResult<core::text::SecureBytes> take_fragment(const Fragment& fragment, CloudPosition& at,
                                                   std::uint64_t max_object_bytes);

}  // namespace zelvan::cloud_sync
