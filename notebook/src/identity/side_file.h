// Side files under the notebook root: small files that each hold one sealed
// payload. A side file is written in full under a staging name, flushed to
// the disk and renamed over its final name, so a reader sees either the old
// or the new content, never a mix; a missing file means nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/engine_error.h"

namespace zelvan::pairing {

// Reads at most `limit` bytes from the start of `path`. No file gives
// nothing; any other failure to open or read it is an Io failure.
EngineResult<std::optional<std::vector<std::uint8_t>>> read_side_file(const std::filesystem::path& path,
                                                                     std::size_t limit);

// Writes `bytes` to `pending` (created or truncated, readable by the owner
// only), flushes it to the disk, renames it over `target` and flushes the
// folder so the rename survives a crash. Any failure is an Io failure; the
// pending file is then removed and `target` is left as it was unless the
// rename already happened. A staging path that cannot be opened for
// writing (a folder of that name, say) is left alone.
// `limit` is the most that the file's reader reads: longer `bytes` are
// refused with ObjectTooLarge and nothing is written, so a file is never
// left that its reader refuses.
// With `flush_folder` false the folder is not flushed: for files that can
// be written again when a crash loses the rename.
EngineResult<void> replace_side_file(const std::filesystem::path& target, const std::filesystem::path& pending,
                                     std::span<const std::uint8_t> bytes, std::uint64_t limit,
                                     bool flush_folder = true);

}  // namespace zelvan::pairing
