// A model file being written under its temporary name: opened for writing
// from the start or for appending, written whole, closed on every path;
// failures carry the operating system's error.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zelvan::ui {

class ModelFileWriter {
 public:
  ModelFileWriter(const QString& path, bool append) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd_ < 0) throw failure(errno);
  }
  ~ModelFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  ModelFileWriter(const ModelFileWriter&) = delete;
  ModelFileWriter& operator=(const ModelFileWriter&) = delete;

  void write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t step = ::write(fd_, bytes.constData() + done, std::size_t(bytes.size() - done));
      if (step < 0 && errno == EINTR) continue;
      if (step < 0) throw failure(errno);
      done += step;
    }
  }
  // Flushes to the disk and closes.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return;
    if (::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      throw failure(error);
    }
    if (::close(fd) != 0) throw failure(errno);
  }

 private:
  std::system_error failure(int code) const { return {code, std::generic_category(), path_.toStdString()}; }

  QString path_;
  int fd_ = -1;
};

}  // namespace zelvan::ui
