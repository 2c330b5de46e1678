/*
 * Cuts each block's text into pieces and stores those that fall on the requested page. One counter
 * runs over the pieces of all blocks, so a page can begin or end inside a block.
 */
#include "exports/chunked_text.h"

#include <algorithm>

#include "exports/render.h"
#include "text/utf8.h"

namespace zelvan::exports {

EngineResult<void> TextChunks::write_block(ExportBlock block) {
  const std::string text = std::move(block.text);
  std::size_t start = 0;
  // The end is tested only after a piece is handled, so an empty text still yields one complete
  // piece.
  for (;;) {
    if (is_full()) return {};
    std::size_t end = std::min(text.size(), start + kPieceBytes);
    while (end < text.size() && end > start && core::text::is_utf8_continuation(text[end])) --end;
    // A run of continuation bytes longer than a piece: cut it anyway.
    if (end == start) end = std::min(text.size(), start + kPieceBytes);
    if (counter_ < skip_) {
      ++counter_;
    } else {
      block.text = text.substr(start, end - start);
      core::json::Value chunk = block_to_value(block);
      chunk.set("text_offset", static_cast<std::uint64_t>(start));
      chunk.set("text_complete", end == text.size());
      chunks_.push_back(std::move(chunk));
      ++counter_;
    }
    if (end == text.size()) return {};
    start = end;
  }
}

}  // namespace zelvan::exports
