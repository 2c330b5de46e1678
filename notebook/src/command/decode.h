#pragma once

#include <string_view>

#include "command/command.h"
#include "json/fields.h"

namespace zelvan {

// Reads a command text: one JSON object (or the array form, its first
// element the op name), at most 127 levels deep, "op" exactly once and one
// of the 64, the op's members strictly. Runs before the engine lock is taken
// and touches no engine state; a failure is answered "invalid_request".
core::json::Decoded<Command> decode_command(std::string_view text);

}  // namespace zelvan
