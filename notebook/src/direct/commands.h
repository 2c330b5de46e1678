// The family "direct": requests another device sent to this one over the
// peer transport, tagged "action". Every action but "shared" is served
// only to a trusted peer; members an action does not use are passed over.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cloud_sync/cloud_command.h"
#include "ffi/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "peers/peer_scope.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::direct {

namespace actions {
struct Shared {
  core::sharing::SharedScope scope;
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

core::json::Decoded<RecordCommand> decode_record_command(const core::json::Value& command);
// The family reader; the std::any holds a RecordCommand.
core::json::Decoded<std::any> read_record_command(const core::json::Value& command);

// Runs one command for `peer` and answers its RecordReply ("result" and at
// most one more member). "shared" is the sharing transfer's and never
// reaches this handler.
JsonResult run_command(NotebookStore& store, const peers::PeerScope& peer, const RecordCommand& command);

}  // namespace zelvan::direct
