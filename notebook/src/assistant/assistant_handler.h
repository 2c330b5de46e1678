// The handler of op "assistant": the management actions, and the client
// actions that carry a token (tools, authorize, call). A call runs one tool
// for the client's grant; a writing call keeps a receipt, sealed under
// "assistant-receipt:<client>:<request>", in the same savepoint as its
// change, so a call repeated under the same request id answers the first
// result and writes nothing again.
#pragma once

#include <cstdint>

#include "assistant/assistant_records.h"
#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "store/notebook_store.h"

namespace zelvan::assistant {

JsonResult run_command(NotebookStore& store, const AssistantCommand& command);

// The largest canonical text of a writing call.
inline constexpr std::size_t kMaxCallBytes = 131072;

// The reading tools for an authorized grant; `snapshot` is the gate taken
// after the grant check. A writing tool is invalid_config.
JsonResult run_read_tool(NotebookStore& store, const StoredGrant& client, const AssistantTool& tool,
                         const CaptureGate& snapshot);
// A writing tool with its receipt (see above).
JsonResult run_write_tool(NotebookStore& store, const StoredGrant& client, const Uuid& request_id,
                          const AssistantTool& tool, std::int64_t now_ms, const CaptureGate& snapshot);

}  // namespace zelvan::assistant
