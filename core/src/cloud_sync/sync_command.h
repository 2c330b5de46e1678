// The cloud commands: what the connectivity library asks of the engine on
// behalf of another of the user's devices, inside the direct command
// "cloud". An object tagged by "action" (the action's members beside it),
// or an array of the action and its members in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud_sync/cloud_objects.h"
#include "cloud_sync/control_offer.h"
#include "domain/ids.h"
#include "json/fields.h"

namespace core::cloud_sync {


namespace cloud_actions {
struct ControlList {};
struct ControlOffer {
  Uuid integration_id{};
};
struct ControlAccept {
  CloudControlOffer offer;
};
struct ControlConfirm {
  CloudControlAck ack;
};
struct Links {};
struct Status {
  Uuid integration_id{};
};
struct Prepare {
  Uuid integration_id{};
};
struct Outgoing {
  Uuid integration_id{};
};
struct Read {
  Uuid integration_id{};
  std::string object_id;
  std::uint64_t offset = 0;
};
struct Uploaded {
  Uuid integration_id{};
  std::string object_id;
};
struct ReceiveBegin {
  Uuid integration_id{};
  Uuid key_id{};
  CloudChannel channel = CloudChannel::Delta;
  std::string object_id;
  std::uint64_t bytes = 0;
};
struct ReceivePart {
  Uuid integration_id{};
  std::string object_id;
  std::uint64_t offset = 0;
  std::string data;
};
struct ReceiveCancel {
  Uuid integration_id{};
  std::string object_id;
};
struct ReceiveFinish {
  Uuid integration_id{};
  std::string object_id;
};
struct Apply {
  Uuid integration_id{};
};
struct CollectReady {
  Uuid integration_id{};
};
struct Collect {
  Uuid integration_id{};
  std::string object_id;
};
struct ReconcileDirect {
  Uuid integration_id{};
  std::uint64_t limit = 0;
};
struct ReplayKnownDelta {
  Uuid integration_id{};
  Uuid key_id{};
  std::string object_id;
  std::uint64_t bytes = 0;
};
struct MaintenanceReceipts {
  Uuid integration_id{};
  std::optional<std::uint64_t> after;  // none: from the start
  std::uint64_t limit = 0;
};
struct GarbageList {
  Uuid integration_id{};
  std::optional<std::uint64_t> after;  // none: from the start
  std::uint64_t limit = 0;
};
struct GarbageAuthorize {
  Uuid integration_id{};
  std::string object_id;
};
struct GarbageDeleted {
  Uuid integration_id{};
  std::string object_id;
};
}  // namespace cloud_actions

// In declared order: the variant's index is the action's position.
using CloudCommand =
    std::variant<cloud_actions::ControlList, cloud_actions::ControlOffer, cloud_actions::ControlAccept,
                 cloud_actions::ControlConfirm, cloud_actions::Links, cloud_actions::Status, cloud_actions::Prepare,
                 cloud_actions::Outgoing, cloud_actions::Read, cloud_actions::Uploaded, cloud_actions::ReceiveBegin,
                 cloud_actions::ReceivePart, cloud_actions::ReceiveCancel, cloud_actions::ReceiveFinish,
                 cloud_actions::Apply, cloud_actions::CollectReady, cloud_actions::Collect,
                 cloud_actions::ReconcileDirect, cloud_actions::ReplayKnownDelta,
                 cloud_actions::MaintenanceReceipts, cloud_actions::GarbageList, cloud_actions::GarbageAuthorize,
                 cloud_actions::GarbageDeleted>;

inline constexpr std::string_view kCloudActions[] = {
    "control_list", "control_offer",   "control_accept", "control_confirm",  "links",
    "status",       "prepare",         "outgoing",       "read",             "uploaded",
    "receive_begin", "receive_part",   "receive_cancel", "receive_finish",   "apply",
    "collect_ready", "collect",        "reconcile_direct", "replay_known_delta", "maintenance_receipts",
    "garbage_list", "garbage_authorize", "garbage_deleted"};

// "control_list" and "links" pass over every other member (their array
// form holds the action alone); every other action takes exactly its own
// members, each once, all required but "after" (absent or null: none).
// Integers in digits only, "channel" as its text exactly or the object of
// that one key holding null. Only the forms are read here: value ranges are
// the handler's.
json::Decoded<CloudCommand> read_cloud_command(const json::Value& value);
// "action" first, then the members in declared order, UUIDs lower-case and
// hyphenated, "after" null when none. The value of a "control_accept"
// holds the offer's key and credential: wipe its strings once written out.
json::Value cloud_command_to_value(const CloudCommand& command);
// The same as compact text (the bytes of a message).
std::string cloud_command_text(const CloudCommand& command);

}  // namespace core::cloud_sync
