#include "engine/byte_stream.h"

#include <QFile>

#include <system_error>

namespace zelvan::ui {

namespace {

constexpr qsizetype kFileChunk = 65536;

class FileByteStream final : public ByteStream {
 public:
  explicit FileByteStream(QString path) : file_(std::move(path)) {}

  QCoro::Task<std::optional<QByteArray>> read() override {
    if (!file_.isOpen() && !file_.open(QIODevice::ReadOnly)) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "the rendered export could not be opened: " + file_.errorString().toStdString());
    }
    QByteArray bytes = file_.read(kFileChunk);
    if (bytes.isEmpty()) {
      if (file_.error() != QFileDevice::NoError || !file_.atEnd()) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "the rendered export could not be read: " + file_.errorString().toStdString());
      }
      co_return std::nullopt;
    }
    co_return std::optional<QByteArray>(std::move(bytes));
  }

 private:
  QFile file_;
};

class WholeByteStream final : public ByteStream {
 public:
  explicit WholeByteStream(QByteArray bytes) : bytes_(std::move(bytes)) {}

  QCoro::Task<std::optional<QByteArray>> read() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return std::optional<QByteArray>(std::move(bytes_));
  }

 private:
  QByteArray bytes_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ByteStream> fileByteStream(QString path) { return std::make_unique<FileByteStream>(std::move(path)); }

std::unique_ptr<ByteStream> bytesByteStream(QByteArray bytes) {
  return std::make_unique<WholeByteStream>(std::move(bytes));
}

}  // namespace zelvan::ui
