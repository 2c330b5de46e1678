// A stream of bytes that its consumer pulls one chunk at a time: attachment
// imports read files and clipboard data through it, exports read stored
// attachments through it. A chunk is made only when the consumer asks for
// it; a consumer that stops before the end cancels the stream, which then
// releases what it holds.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace zelvan::ui {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk (never empty), or none at the end. After none or a
  // failure the consumer does not ask again.
  virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
  // The consumer stops early; later calls of next give none.
  virtual void cancel() {}
};

// The bytes of one buffer in chunks of a fixed size.
class BufferByteStream final : public ByteStream {
 public:
  BufferByteStream(QByteArray bytes, qsizetype chunkSize) : bytes_(std::move(bytes)), chunk_(std::max<qsizetype>(chunkSize, 1)) {}

  QCoro::Task<std::optional<QByteArray>> next() override {
    if (offset_ >= bytes_.size()) co_return std::nullopt;
    const qsizetype size = std::min(chunk_, bytes_.size() - offset_);
    QByteArray chunk = bytes_.mid(offset_, size);
    offset_ += size;
    co_return chunk;
  }
  void cancel() override { offset_ = bytes_.size(); }

 private:
  QByteArray bytes_;
  qsizetype chunk_;
  qsizetype offset_ = 0;
};

}  // namespace zelvan::ui
