// The user interface's one failure value: a stable code that callers branch
// on and a sentence that screens show unchanged. Engine error envelopes
// become one; services raise their own; coroutines rethrow it at co_await.
#pragma once

#include <QString>

#include <exception>
#include <string>

#include "json/value.h"

namespace zelvan::ui {

class StorageFailure : public std::exception {
 public:
  // The engine's cause of a storage failure at open whose notebook folder
  // cannot be written: the key and the notebook are not at fault.
  static inline const QString kReadOnlyFolder = QStringLiteral("read_only_folder");
  // The engine's cause of a storage failure at open on a disk without room.
  static inline const QString kStorageFull = QStringLiteral("storage_full");
  // The engine's cause of a storage failure at open whose notebook folder has
  // a path too long for the notebook database; nothing was made in it.
  static inline const QString kPathTooLong = QStringLiteral("path_too_long");

  StorageFailure(QString code, QString message, QString cause = {})
      : code_(std::move(code)),
        message_(std::move(message)),
        cause_(std::move(cause)),
        what_(message_.toStdString()) {}

  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  // What the engine tells apart within the code; empty for most failures.
  const QString& cause() const { return cause_; }
  const char* what() const noexcept override { return what_.c_str(); }

  // The failures of the engine-access core.
  static StorageFailure closed() { return {"closed", "Notebook is locked."}; }
  static StorageFailure cancelled() { return {"cancelled", "Queued work was cancelled."}; }
  static StorageFailure nativeFailure() { return {"native_failure", "Native storage operation failed."}; }
  static StorageFailure identityUnavailable() {
    return {"identity_unavailable", "Device identity could not be opened."};
  }
  // The failures of vault access: the key lookup, the account-workspace
  // index, key validation, account key derivation and binding, restore.
  static StorageFailure recoveryKeyMissing() {
    return {"recovery_required",
            "This notebook exists, but its key is missing. Enter your recovery key. No data has been replaced."};
  }
  static StorageFailure workspacesUnreadable() {
    return {"recovery_required", "Account workspaces could not be read. Your saved notes have not been replaced."};
  }
  static StorageFailure invalidKey() { return {"invalid_key", "Recovery keys contain 32 bytes encoded as base64."}; }
  static StorageFailure workspaceUnverified() {
    return {"authentication", "The account workspace could not be verified."};
  }
  static StorageFailure otherAccount() {
    return {"authentication", "This local workspace belongs to another account."};
  }

 private:
  QString code_;
  QString message_;
  QString cause_;
  std::string what_;
};

// The sentence a screen shows for a failure: the storage failure's own,
// else the screen's fallback.
inline QString storageFailureMessage(std::exception_ptr failure, const QString& otherwise) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    return storage.message();
  } catch (...) {
    return otherwise;
  }
}

// The envelope of a failure as the engine writes one:
// {"ok": false, "error": {"code", "message", optional "cause"}}.
inline core::json::Value failureEnvelope(const StorageFailure& failure) {
  core::json::Value error = core::json::Value::object();
  if (!failure.cause().isEmpty()) error.set("cause", failure.cause().toStdString());
  error.set("code", failure.code().toStdString());
  error.set("message", failure.message().toStdString());
  core::json::Value envelope = core::json::Value::object();
  envelope.set("ok", false);
  envelope.set("error", std::move(error));
  return envelope;
}

}  // namespace zelvan::ui
