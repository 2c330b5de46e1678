// The document as pages of text for assistants: the content walk feeds a
// TextChunks, which cuts every block's text into pieces of at most 16,384
// bytes (never inside a UTF-8 character) and keeps one page of them.
#pragma once

#include <cstdint>

#include "exports/export_sink.h"
#include "json/value.h"

namespace zelvan::exports {

class TextChunks final : public ExportSink {
 public:
  static constexpr std::size_t kPieceBytes = 16384;
  // Passes over the first `skip` pieces, then keeps at most `limit`.
  TextChunks(std::uint64_t skip, std::uint64_t limit) : skip_(skip), limit_(limit) {}

  EngineResult<void> write_block(ExportBlock block) override;
  bool is_full() const override { return chunks_.size() >= limit_; }
  std::uint64_t blocks_written() const override { return chunks_.size(); }

  // The block objects with "text_offset" and "text_complete", in order.
  const core::json::Array& chunks() const { return chunks_; }
  // Pieces met so far, passed over or kept: the offset of the next page.
  std::uint64_t counter() const { return counter_; }

 private:
  core::json::Array chunks_;
  std::uint64_t skip_;
  std::uint64_t limit_;
  std::uint64_t counter_ = 0;
};

}  // namespace zelvan::exports
