// The record commands: what the connectivity library asks of the engine
// for another device over the peer transport, tagged "action"; members an
// action does not use are passed over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cloud_sync/sync_command.h"
#include "json/fields.h"
#include "json/value.h"
#include "sharing/shared_scope.h"
#include "sharing/transfer_steps.h"

namespace core::direct_records {

namespace actions {
struct Shared {
  sharing::SharedScope scope;
  sharing::SharedTransfer command;
};
struct ChangeHint {};
struct Cloud {
  cloud_sync::CloudCommand command;
};
struct Flush {};
struct Project {};
struct Inventory {
  std::uint64_t after = 0;
};
struct Part {
  std::string id;
  std::uint64_t part = 0;
};
struct Begin {
  std::string id;
  std::uint64_t bytes = 0;
};
struct Receive {
  std::string id;
  std::uint64_t offset = 0;
  std::string data;
};
struct Finish {
  std::string id;
};
struct Cursor {};
struct Advance {
  std::uint64_t sequence = 0;
  std::string id;
};
}  // namespace actions

// In declared order: the variant's index is the action's position.
using RecordCommand =
    std::variant<actions::Shared, actions::ChangeHint, actions::Cloud, actions::Flush, actions::Project,
                 actions::Inventory, actions::Part, actions::Begin, actions::Receive, actions::Finish,
                 actions::Cursor, actions::Advance>;

// The longest "receive" piece: 43692 characters carry at most 32769 bytes.
inline constexpr std::size_t kMaxReceiveCharacters = 43692;

inline constexpr std::string_view kRecordActions[] = {"shared", "change_hint", "cloud",   "flush",
                                                      "project", "inventory",   "part",    "begin",
                                                      "receive", "finish",      "cursor",  "advance"};

// An object only; "action" by name.
json::Decoded<RecordCommand> decode_record_command(const json::Value& command);

}  // namespace core::direct_records
