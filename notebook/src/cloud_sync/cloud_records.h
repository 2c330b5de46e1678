// The records the engine keeps sealed in its cloud tables: the entry of
// each outgoing object, of each object being received, of each object taken
// in, of each object that may be deleted from the cloud, and the progress of
// each link. All are lenient: members they do not declare are passed over
// when read and not written back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud_sync/cloud_objects.h"
#include "json/fields.h"
#include "sync/revision_info.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudGcObject;
using core::cloud_sync::CloudObject;
using core::cloud_sync::CloudPosition;
using core::cloud_sync::DirectReceipt;

// An object queued for upload (cloud_outbox).
struct ObjectMeta {
  CloudObject object;
  CloudPosition from;  // (0, 0) for a receipt
  CloudPosition to;
  std::vector<sync::RevisionInfo> records;  // empty for a receipt
  bool acknowledged = false;
  bool superseded_by_direct = false;  // absent reads as false
  bool operator==(const ObjectMeta&) const = default;
};

// An object being received (cloud_incoming).
struct IncomingMeta {
  core::domain::Uuid integration_id{};
  core::domain::Uuid key_id{};
  CloudChannel channel = CloudChannel::Delta;
  peers::PeerScope peer;
  std::string object_id;
  std::uint64_t bytes = 0;
  bool operator==(const IncomingMeta&) const = default;
};

// An object taken in completely (cloud_seen).
struct Seen {
  IncomingMeta incoming;
  std::vector<sync::RevisionInfo> records;
  CloudPosition to;
  std::optional<std::string> receipt;
  std::optional<std::string> receipt_retry;  // the receipt's sealed bytes, base64
  bool operator==(const Seen&) const = default;
};

// An object that may be deleted from the cloud (cloud_garbage).
struct GarbageMeta {
  CloudGcObject object;
  std::string delta_id;
  CloudPosition to;
  bool operator==(const GarbageMeta&) const = default;
};

// How far a link's deltas are prepared, uploaded and acknowledged
// (cloud_progress); a link without a row has all three at (0, 0).
struct Progress {
  CloudPosition prepared;
  CloudPosition uploaded;
  CloudPosition acknowledged;
  std::optional<DirectReceipt> direct_ack;
  bool operator==(const Progress&) const = default;
};

// Each reads an object (undeclared members passed over, repeated ones
// refused) or the array of its values in declared order, and writes every
// member in declared order, an absent optional one as null. Array forms:
// ObjectMeta 5 or 6 values, IncomingMeta 6, Seen 4 or 5, GarbageMeta 3,
// Progress 3 or 4.
core::json::Decoded<ObjectMeta> read_object_meta(const core::json::Value& value);
core::json::Value object_meta_to_value(const ObjectMeta& meta);
core::json::Decoded<IncomingMeta> read_incoming_meta(const core::json::Value& value);
core::json::Value incoming_meta_to_value(const IncomingMeta& meta);
core::json::Decoded<Seen> read_seen(const core::json::Value& value);
core::json::Value seen_to_value(const Seen& seen);
core::json::Decoded<GarbageMeta> read_garbage_meta(const core::json::Value& value);
core::json::Value garbage_meta_to_value(const GarbageMeta& meta);
core::json::Decoded<Progress> read_progress(const core::json::Value& value);
core::json::Value progress_to_value(const Progress& progress);

}  // namespace zelvan::cloud_sync
