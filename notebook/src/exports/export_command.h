// The "export" command family: "authorize" and "render" (behind the
// keep-on-device gate and the capture gate), "finish", "release", "history"
// and "cleanup". A render writes one file into the scratch exports area and
// records it in the history only once the file is complete; a failed render
// leaves neither file nor history entry.
#pragma once

#include "base/engine_error.h"
#include "exports/export_records.h"
#include "store/notebook_store.h"

namespace zelvan::exports {

inline constexpr std::size_t kMaxDestinationBytes = 512;
inline constexpr std::size_t kMaxTitleCharacters = 512;
inline constexpr std::uint64_t kMaxLimit = 100;

JsonResult run_command(NotebookStore& store, const ExportCommand& command);

}  // namespace zelvan::exports
