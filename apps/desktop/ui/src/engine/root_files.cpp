/*
 * Replaces small files whole and lets the saves of one owner run in order. writeRootFile checks
 * the name, hands the disk work to the global thread pool and awaits its errno, which it turns
 * into an exception. SaveChain links steps through latches: each step waits for the latch of the
 * one before it and opens its own when it ends, failed or not.
 */
#include "engine/root_files.h"

#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

#include "engine/backend.h"
#include "platform/file_io.h"

namespace zelvan::ui {

namespace {

// A slash or ".." would lead out of the folder, and a zero character would cut the path short in
// c_str().
bool plainFileName(const QString& name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// The disk work of one write: 0, or the errno of the step that failed.
int writeThroughPending(const std::string& folder, const std::string& target, const std::string& pending,
                        const QByteArray& bytes) {
  // O_TRUNC clears whatever an interrupted write left under the pending name.
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  bool written = core::platform::write_all(fd, std::span(data, static_cast<std::size_t>(bytes.size()))) &&
                 core::platform::sync_file(fd);
  // errno is read before close, which may overwrite it.
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // Renamed only after the flush, so the final name never points at bytes still unwritten.
  if (error == 0 && ::rename(pending.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(pending.c_str());
    return error;
  }
  // The rename itself reaches the disk with the folder; the file is already
  // in place, so a folder that cannot be flushed is not a failed write.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    core::platform::sync_file(folderFd);
    ::close(folderFd);
  }
  return 0;
}

// Given to Port::open as a function; its value reads as an errno, so writeRootFile would throw on
// it.
int unansweredWrite() { return EIO; }

// Starts the write on a worker thread; its result arrives on the main worker.
OneShot<int> startWrite(std::string folder, std::string target, QByteArray bytes) {
  auto opened = Port<int>::open(unansweredWrite);
  // Shared so that copies of the pool's task all use one port.
  auto job = std::make_shared<Port<int>>(std::move(opened.first));
  QThreadPool::globalInstance()->start([job, folder = std::move(folder), target = std::move(target), bytes] {
    job->send(writeThroughPending(folder, target, target + ".pending", bytes));
  });
  return opened.second;
}

}  // namespace

QCoro::Task<> writeRootFile(QString root, QString name, QByteArray bytes) {
  if (!plainFileName(name)) throw std::invalid_argument("Not a plain file name: " + name.toStdString());
  const std::string target = (root + "/" + name).toStdString();
  const OneShot<int> result = startWrite(root.toStdString(), target, std::move(bytes));
  const int error = co_await result;
  if (error != 0) throw std::system_error(error, std::generic_category(), "Could not write " + target);
}

QCoro::Task<> SaveChain::then(Step step) {
  // The new latch is put in place before the first wait, so a step queued meanwhile lines up
  // behind this one.
  const std::optional<Latch> previous = std::exchange(last_, Latch());
  Latch done = *last_;
  if (previous) co_await *previous;
  // The failure is held back until the latch is open; otherwise the next step would wait forever.
  std::exception_ptr failure;
  try {
    co_await step();
  } catch (...) {
    failure = std::current_exception();
  }
  done.open();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> SaveChain::save(QString root, QString name, QByteArray bytes) {
  return then(std::bind(writeRootFile, std::move(root), std::move(name), std::move(bytes)));
}

QCoro::Task<> SaveChain::settled() {
  if (!last_) co_return;
  // A copy, because last_ changes when more steps are queued; those are not waited for.
  const Latch last = *last_;
  co_await last;
}

}  // namespace zelvan::ui
