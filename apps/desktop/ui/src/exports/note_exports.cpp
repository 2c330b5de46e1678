/*
 * Builds the engine's export commands and copies a rendered file to the path the user chose. A
 * copy pulls byte lists from a stream, cuts them into slices and writes them into a scratch folder
 * inside the target's own directory, then renames the result onto the target. authorizeExport runs
 * before the scratch folder is made, before each slice and before the rename; a refusal is an
 * exception, and unwinding the coroutine frame closes the file and deletes the folder. Afterwards
 * the outcome is recorded first and the rendered file released second, and failures of those two
 * steps are logged or become a warning.
 */
#include "exports/note_exports.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/storage_failure.h"
#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr qsizetype kExportSlice = 65536;

Value exportRequest(Value command) {
  Value request = Value::object();
  request.set("op", "export");
  request.set("command", std::move(command));
  return request;
}

Value action(const char* name) {
  Value command = Value::object();
  command.set("action", name);
  return command;
}

// An absent cursor becomes a null value, so the key is still sent; a cursor of 0 counts as present
// and goes out as 0.
Value optionalCursor(std::optional<std::int64_t> cursor) { return cursor ? Value(*cursor) : Value(); }

// The result refers either into `prepared` or to the shared null value, so `prepared` must outlive
// it. A reply without an "id" is sent on as a null id.
const Value& preparedId(const Value& prepared) {
  static const Value none;
  const Value* id = prepared.is_object() ? prepared.find("id") : nullptr;
  return id ? *id : none;
}

// Gives an empty string when `prepared` is not an object, has no "path", or holds something other
// than text there.
QString preparedPath(const Value& prepared) {
  const Value* path = prepared.is_object() ? prepared.find("path") : nullptr;
  return path && path->is_string() ? QString::fromStdString(path->as_string()) : QString();
}

}  // namespace

// The files of one copy; named, as they live in the copy's coroutine frame.
namespace export_copy {

// Reads errno, so it has to be called straight after the failing system call.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The temporary folder of one copy, deleted with its content when dropped.
class ExportScratch {
 public:
  explicit ExportScratch(const std::filesystem::path& targetFolder) {
    std::string pattern = (targetFolder / ".quadrel-export-XXXXXX").string();
    // mkdtemp writes the real name over the six X characters, so it needs a writable buffer, and
    // `pattern` is the folder's path only after success. On failure the constructor throws and the
    // destructor does not run, so nothing is removed.
    if (!mkdtemp(pattern.data())) throwErrno("the export folder could not be created beside the target");
    folder_ = pattern;
  }
  ExportScratch(const ExportScratch&) = delete;
  ExportScratch& operator=(const ExportScratch&) = delete;
  // Removal errors go into the error code instead of being thrown, because this also runs while a
  // failed copy is unwinding. After a successful rename only the empty folder is left to delete.
  ~ExportScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string content() const { return (folder_ / "content").string(); }

 private:
  std::filesystem::path folder_;
};

// The "content" file of a copy, open for writing; closed when dropped.
class ExportContent {
 public:
  // O_EXCL insists on a new file. Mode 0666 is narrowed by the process's umask and stays with the
  // file through the rename, so the target gets ordinary permissions rather than those of a
  // private temporary file.
  explicit ExportContent(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throwErrno("the export file could not be created");
  }
  ExportContent(const ExportContent&) = delete;
  ExportContent& operator=(const ExportContent&) = delete;
  ~ExportContent() {
    if (fd_ >= 0) ::close(fd_);
  }

  // write may accept fewer bytes than asked: if 40000 of 65536 are taken, the next round offers
  // the remaining 25536. An interrupted call retries from the same position.
  void append(const char* data, qint64 size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, static_cast<size_t>(size));
      if (written < 0) {
        if (errno == EINTR) continue;
        throwErrno("the export file could not be written");
      }
      data += written;
      size -= written;
    }
  }

  // Closing explicitly lets an error reported only at close stop the copy before the rename. The
  // descriptor is set to -1 first, so the destructor does not close it a second time even if this
  // throws. Call it once.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throwErrno("the export file could not be written");
  }

 private:
  int fd_;
};

}  // namespace export_copy

QCoro::Task<> authorizeExport(NotebookApi& backend, ExportAllowed allowed) {
  if (allowed && !allowed()) {
    throw StorageFailure("local_only", "Export is paused by your current privacy or recording choice.");
  }
  co_await backend.callWhile(exportRequest(action("authorize")), allowed);
  // The permission may have changed while the coroutine was suspended, so the answer from before
  // the request is not relied on for what follows.
  if (allowed && !allowed()) throw StorageFailure("local_only", "Export was paused before delivery.");
}

QCoro::Task<> saveExportCopy(NotebookApi& backend, std::unique_ptr<ExportStream> stream, QString target,
                             ExportAllowed allowed) {
  co_await authorizeExport(backend, allowed);
  const std::filesystem::path targetPath(QFile::encodeName(target).toStdString());
  std::filesystem::path folder = targetPath.parent_path();
  // A bare name such as "note.md" has an empty parent path; "." keeps the scratch folder in the
  // directory the rename will use. rename cannot move a file across file systems.
  if (folder.empty()) folder = ".";
  export_copy::ExportScratch scratch(folder);
  const std::string content = scratch.content();
  {
    export_copy::ExportContent file(content);
    for (;;) {
      std::optional<QByteArray> bytes = co_await stream->read();
      // Only a missing value ends the stream. An empty byte list runs the slice loop zero times,
      // asks for no authorization and reading goes on.
      if (!bytes) break;
      // A list of 131077 bytes becomes slices of 65536, 65536 and 5, each behind its own
      // authorization.
      for (qsizetype offset = 0; offset < bytes->size(); offset += kExportSlice) {
        co_await authorizeExport(backend, allowed);
        file.append(bytes->constData() + offset, std::min(kExportSlice, bytes->size() - offset));
      }
    }
    stream.reset();
    file.close();
  }
  co_await authorizeExport(backend, allowed);
  // rename swaps the finished file in as one step, so the target holds either its old content or
  // the complete new one.
  if (std::rename(content.c_str(), targetPath.c_str()) != 0) {
    export_copy::throwErrno("the export file could not be put in place");
  }
}

QCoro::Task<Value> NoteExports::call(Value command) {
  co_return co_await backend_.call(exportRequest(std::move(command)));
}

QCoro::Task<Value> NoteExports::options(QString documentId, std::optional<std::int64_t> after) {
  Value command = action("options");
  command.set("document_id", documentId.toStdString());
  command.set("after", optionalCursor(after));
  command.set("limit", 50);
  // This function is no coroutine, so its locals end at the return; the command is moved into
  // call's by-value parameter and lives on in that coroutine's frame.
  return call(std::move(command));
}

QCoro::Task<Value> NoteExports::history(std::optional<std::int64_t> before, std::optional<QString> documentId) {
  Value command = action("history");
  command.set("before", optionalCursor(before));
  command.set("document_id", documentId ? Value(documentId->toStdString()) : Value());
  return call(std::move(command));
}

QCoro::Task<Value> NoteExports::prepare(Value selection) {
  // Authorization comes before the render request, so a refusal means nothing is rendered and
  // there is nothing to release.
  co_await authorizeExport(backend_, allowed_);
  Value command = action("render");
  command.set("selection", std::move(selection));
  command.set("now_ms", clock_.wallMs());
  co_return co_await call(std::move(command));
}

QCoro::Task<ExportDelivery> NoteExports::save(Value prepared, QString target) {
  // co_await is not allowed inside a catch handler, so the exception is kept here and the clean-up
  // requests run after the handler has ended.
  std::exception_ptr copyFailure;
  try {
    co_await saveExportCopy(backend_, fileByteStream(preparedPath(prepared)), target, allowed_);
  } catch (...) {
    copyFailure = std::current_exception();
  }
  if (copyFailure) {
    // Each request has its own try: a failed record does not skip the release, and neither failure
    // replaces the copy's exception.
    try {
      co_await finish(prepared, "failed", "Chosen folder");
    } catch (...) {
      logCaught();
    }
    try {
      co_await release(prepared);
    } catch (...) {
      logCaught();
    }
    std::rethrow_exception(copyFailure);
  }
  co_return co_await recordDelivery(std::move(prepared), "saved", "Chosen folder");
}

QCoro::Task<ExportDelivery> NoteExports::cancel(Value prepared) {
  return recordDelivery(std::move(prepared), "cancelled", "Export cancelled");
}

QCoro::Task<> NoteExports::release(Value prepared) {
  Value command = action("release");
  command.set("id", preparedId(prepared));
  co_await call(std::move(command));
}

QCoro::Task<> NoteExports::finish(Value prepared, QString outcome, QString destination) {
  Value command = action("finish");
  command.set("id", preparedId(prepared));
  command.set("outcome", outcome.toStdString());
  command.set("destination", destination.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_await call(std::move(command));
}

// Expects the delivery itself to be settled: a failure of either request is turned into text and
// the outcome is returned unchanged. `prepared` is copied into both calls because both need its
// id.
QCoro::Task<ExportDelivery> NoteExports::recordDelivery(Value prepared, QString outcome, QString destination) {
  QStringList warnings;
  try {
    co_await finish(prepared, outcome, destination);
  } catch (...) {
    warnings << "The " + outcome + " result could not be recorded in sharing history.";
  }
  try {
    co_await release(prepared);
  } catch (...) {
    warnings << QStringLiteral("Temporary export cleanup will run when the notebook closes or reopens.");
  }
  ExportDelivery delivery;
  delivery.outcome = outcome;
  if (!warnings.isEmpty()) delivery.warning = warnings.join(' ');
  co_return delivery;
}

}  // namespace zelvan::ui
