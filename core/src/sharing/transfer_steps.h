// The records of a transfer between two accounts' devices: the media chunk
// descriptor and the steps of a shared transfer, read strictly wherever they
// come from the other account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::sharing {

using domain::Uuid;

enum class SharedMediaKind : std::uint8_t { AudioPcm16, Attachment };

// One slice of a shared document's media, named by the digest of itself.
struct SharedMediaChunk {
  std::string id;
  Uuid document_id{};
  SharedMediaKind kind = SharedMediaKind::AudioPcm16;
  Uuid source_id{};
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> file_name;
  std::string media_type;
  std::optional<std::uint64_t> start_ns;

  bool operator==(const SharedMediaChunk&) const = default;
};

// Unknown keys refused; the array form carries all ten values.
json::Decoded<SharedMediaChunk> read_media_chunk(const json::Value& value);
json::Value media_chunk_value(const SharedMediaChunk& chunk);
// The steps of a shared transfer, in declared order.
namespace transfer {
struct MediaRegister {
  std::uint64_t version = 0;
  std::vector<SharedMediaChunk> media;
};
struct MediaPrune {
  std::uint64_t version = 0;
};
struct MediaInventory {
  std::uint64_t version = 0;
  std::uint64_t after = 0;
};
struct MediaPart {
  std::uint64_t version = 0;
  std::string id;
  std::uint64_t part = 0;
};
struct MediaBegin {
  std::uint64_t version = 0;
  std::string id;
};
struct MediaReceive {
  std::uint64_t version = 0;
  std::string id;
  std::uint64_t offset = 0;
  std::string data;
};
struct MediaFinish {
  std::uint64_t version = 0;
  std::string id;
};
struct Snapshot {};
struct Part {
  std::uint64_t version = 0;
  std::uint64_t part = 0;
};
struct Begin {
  std::uint64_t version = 0;
  std::uint64_t bytes = 0;
  std::string digest;
};
struct Receive {
  std::uint64_t version = 0;
  std::uint64_t offset = 0;
  std::string data;
};
struct Finish {
  std::uint64_t version = 0;
};
}  // namespace transfer

using SharedTransfer =
    std::variant<transfer::MediaRegister, transfer::MediaPrune, transfer::MediaInventory, transfer::MediaPart,
                 transfer::MediaBegin, transfer::MediaReceive, transfer::MediaFinish, transfer::Snapshot,
                 transfer::Part, transfer::Begin, transfer::Receive, transfer::Finish>;
inline constexpr std::string_view kTransferActions[] = {
    "media_register", "media_prune", "media_inventory", "media_part", "media_begin", "media_receive",
    "media_finish",   "snapshot",    "part",            "begin",      "receive",     "finish"};

// Every member of the action is required; "snapshot" passes over members,
// every other action refuses members it does not name.
json::Decoded<SharedTransfer> read_shared_transfer(const json::Value& value);
// Tagged "action" first, then the members in declared order.
json::Value shared_transfer_value(const SharedTransfer& transfer);

}  // namespace core::sharing
