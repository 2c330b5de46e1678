// Bytes that their consumer pulls one chunk at a time (the export copy writer
// reads its content so): attachment imports read files and clipboard data
// through it, exports read stored attachments through it. A chunk is made
// only when the consumer asks for it; a consumer that stops early drops the
// stream, which releases what it holds.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace zelvan::ui {

// Content in order, one byte list at a time; nothing once it has ended.
// Dropping the stream stops it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual QCoro::Task<std::optional<QByteArray>> read() = 0;
};

// The content of a file, in lists of 64 KiB; a file that cannot be opened or
// read fails the read with std::system_error.
std::unique_ptr<ByteStream> fileByteStream(QString path);
// Bytes held in memory, as one list.
std::unique_ptr<ByteStream> bytesByteStream(QByteArray bytes);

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
