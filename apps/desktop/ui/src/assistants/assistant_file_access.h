// What the assistant features write outside the notebook (client settings,
// connection receipts, private profiles) goes through here: paths with a
// link anywhere in them are refused, a file is replaced in one atomic step
// only while it still holds what the caller read, and files and folders are
// made the current user's alone.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <string>

#include "engine/storage_failure.h"

namespace zelvan::ui {

class AssistantFileAccess {
 public:
  // The system calls that change files, replaceable by tests. `rename`
  // moves `from` to `to`, over an existing file when `replacing` is true
  // and never over one otherwise; each answers 0 or -1 as the system does.
  struct SystemCalls {
    int (*rename)(const char* from, const char* to, bool replacing);
    int (*chmod)(const char* path, mode_t mode);
    int (*chown)(const char* path, uid_t owner, gid_t group);
  };
  static SystemCalls systemCalls();

  static constexpr qint64 kTargetLimit = 1048576;

  static StorageFailure unsafePath() {
    return {"unsafe_path", "This assistant settings location uses a link. Choose its real local configuration file."};
  }
  static StorageFailure clientMissing() {
    return {"client_missing", "Open the assistant once, then retry connecting it."};
  }
  static StorageFailure configurationChanged() {
    return {"configuration_changed",
            "The assistant settings changed while connecting. Retry; your changes were preserved."};
  }
  static StorageFailure configurationBusy() {
    return {"configuration_busy", "Close the assistant settings window and retry connecting."};
  }
  static StorageFailure permissions() {
    return {"permissions",
            "Could not protect the assistant connection. Check access to your local app settings and retry."};
  }

  explicit AssistantFileAccess(SystemCalls calls = systemCalls()) : calls_(calls) {}

  // The operating system this access is built for.
  static QString system() { return QStringLiteral("linux"); }

  // Completes when neither the absolute form of `path` nor any folder above
  // it is a symbolic link; fails "unsafe_path" otherwise.
  QCoro::Task<> rejectLinks(QString path) const;
  // Puts `content` into `file` through a temporary file beside it, only
  // while the file still holds `expected` (none: no file). With `isPrivate`
  // an existing target is made the user's alone first.
  QCoro::Task<> replace(QString file, std::string content, std::optional<std::string> expected,
                        bool isPrivate = false) const;
  // Makes the file or folder at `path` the current user's alone.
  QCoro::Task<> protect(QString path) const;

  // The synchronous steps of the three operations.
  void checkNoLinks(const QString& path) const;
  void replaceNow(const QString& file, const std::string& content, const std::optional<std::string>& expected,
                  bool isPrivate) const;
  void protectNow(const QString& path) const;

 private:
  SystemCalls calls_;
};

}  // namespace zelvan::ui
