// Reading a capture back while it runs: one journalled part at a time for
// live transcription, or the reader's situation ("waiting", "paused",
// "ended", "pruned"), and the admission budget of the live speech model.
// After a capture ends, its last parts are read from the tail the open
// store keeps in memory.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <variant>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/resources.h"
#include "store/notebook_store.h"

namespace zelvan::live_capture {

inline constexpr std::string_view kLiveCaptureActions[] = {"read", "budget"};

struct Read {
  std::string id;  // checked as a UUID by the handler
  std::uint64_t sequence = 0;
};
struct Budget {
  core::processing_devices::InferenceResources resources;
  std::uint64_t model_bytes = 0;
  bool running = false;
};

struct LiveCaptureCommand {
  std::variant<Read, Budget> action;
};

// Strict reading: the action by name or position, object or array form;
// unlisted members passed over, repeated or ill-typed ones refused.
core::json::Decoded<LiveCaptureCommand> decode_live_capture_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a LiveCaptureCommand.
core::json::Decoded<std::any> read_live_capture_command(const core::json::Value& command);

JsonResult run_command(NotebookStore& store, const LiveCaptureCommand& command);

}  // namespace zelvan::live_capture
