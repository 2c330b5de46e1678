// The legacy recovery command: inspecting a server head, setting its version
// aside, paging through what was set aside, showing one beside the note
// here, and keeping it as a copy or dismissing it. Every action gives way to
// a capture that takes priority, at its start and between objects.
#pragma once

#include "base/engine_error.h"
#include "legacy_recovery/legacy_records.h"
#include "store/notebook_store.h"

namespace zelvan::legacy_recovery {

inline constexpr std::int64_t kMaxArchiveEntries = 4096;
inline constexpr std::uint64_t kMaxHeadBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxStoredBytes = 4ull << 30;
inline constexpr std::uint64_t kMaxStoredObjects = 131072;
inline constexpr std::size_t kListPage = 20;

JsonResult run_command(NotebookStore& store, const LegacyRecoveryCommand& command);

}  // namespace zelvan::legacy_recovery
