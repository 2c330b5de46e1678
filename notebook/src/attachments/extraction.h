// The handler of the "extraction" family. The on-device extractor is not
// present on this platform: text enters the cache only through imported
// pages, each checked against the attachment's bytes, its block and the
// pages already cached. All of it yields to recording.
#pragma once

#include <optional>
#include <string_view>

#include "attachments/attachment_text.h"
#include "attachments/extraction_command.h"

namespace zelvan::attachment_extraction {

inline constexpr std::string_view kEngineId = "poppler_tesseract_v1";
inline constexpr std::uint64_t kMaxInputBytes = 32ull << 20;
inline constexpr std::uint32_t kMaxPages = 200;
inline constexpr std::size_t kMaxPageBytes = 131'072;
inline constexpr std::size_t kMaxTextBytes = 1 << 20;

JsonResult run_command(NotebookStore& store, const ExtractionCommand& command);

// {"asset_id", "cache", "reason", "state"}: the state follows from the
// reason when one is given, else from the cache.
JsonResult extraction_status(NotebookStore& store, const Uuid& asset_id, std::optional<std::string_view> reason);

// One page of the on-device extractor for a desktop job: invalid_config for
// a language or page out of range, else "unavailable" on this platform.
JsonResult local_page_step(std::string_view language, std::uint32_t page);

}  // namespace zelvan::attachment_extraction
