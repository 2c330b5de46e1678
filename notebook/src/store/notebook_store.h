// The open notebook under its root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "ffi/engine_error.h"
#include "store/open_request.h"

namespace zelvan {

using NotebookKey = std::array<std::uint8_t, 32>;

struct NotebookStore {
  std::filesystem::path root;
  NotebookConfig config;  // the configuration in force
};

namespace store {
// Opens the notebook at `root` with `key`, asking for `requested`.
EngineResult<std::unique_ptr<NotebookStore>> open_store(const std::string& root, const NotebookKey& key,
                                                        const NotebookConfig& requested);
// Empties the scratch folder; the store stays open.
EngineResult<void> cleanup_scratch(NotebookStore& store);
}  // namespace store

}  // namespace zelvan
