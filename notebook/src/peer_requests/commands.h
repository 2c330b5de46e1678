// The family "direct": requests another device sent to this one over the
// peer transport, tagged "action". Every action but "shared" is served
// only to a trusted peer; members an action does not use are passed over.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/engine_error.h"
#include "cloud_sync/cloud_command.h"
#include "direct_records/record_command.h"
#include "json/fields.h"
#include "json/value.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::direct {

// The commands are the core's records.
namespace actions = core::direct_records::actions;
using core::direct_records::decode_record_command;
using core::direct_records::kMaxReceiveCharacters;
using core::direct_records::RecordCommand;

// The family reader; the std::any holds a RecordCommand.
core::json::Decoded<std::any> read_record_command(const core::json::Value& command);

// Runs one command for `peer` and answers its RecordReply ("result" and at
// most one more member). "shared" is the sharing transfer's and never
// reaches this handler.
JsonResult run_command(NotebookStore& store, const peers::PeerScope& peer, const RecordCommand& command);

}  // namespace zelvan::direct
