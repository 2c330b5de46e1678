// Where the assistant bridge program lies: beside the running program.
#pragma once

#include <QString>

#include <optional>

namespace zelvan::ui {

// "quadrel_mcp" in the folder of the running program (links resolved), when
// that file exists. Never throws.
std::optional<QString> assistantBridge();

}  // namespace zelvan::ui
