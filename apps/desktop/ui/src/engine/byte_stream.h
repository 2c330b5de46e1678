// Bytes that their consumer pulls one chunk at a time (ExportStream of the
// export copy writer): attachment imports read files and clipboard data
// through it, exports read stored attachments through it. A chunk is made
// only when the consumer asks for it; a consumer that stops early drops the
// stream, which releases what it holds.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <optional>
#include <utility>

#include "exports/note_exports.h"

namespace zelvan::ui {

using ByteStream = ExportStream;

// The bytes of one buffer in chunks of a fixed size.
class BufferByteStream final : public ByteStream {
 public:
  BufferByteStream(QByteArray bytes, qsizetype chunkSize)
      : bytes_(std::move(bytes)), chunk_(std::max<qsizetype>(chunkSize, 1)) {}

  QCoro::Task<std::optional<QByteArray>> read() override {
    if (offset_ >= bytes_.size()) co_return std::nullopt;
    const qsizetype size = std::min(chunk_, bytes_.size() - offset_);
    std::optional<QByteArray> chunk(bytes_.mid(offset_, size));
    offset_ += size;
    co_return chunk;
  }

 private:
  QByteArray bytes_;
  qsizetype chunk_;
  qsizetype offset_ = 0;
};

}  // namespace zelvan::ui
