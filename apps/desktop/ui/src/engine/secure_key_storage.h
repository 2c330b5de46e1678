// Secret text entries kept by name in a secure key storage, the desktop
// keyring first among them, and the failure of the storage itself.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/src/clock.h"

namespace zelvan::ui {

// The secure key storage itself failed: no keyring service, no default
// collection, a locked one, or a refused read or write. Not a
// StorageFailure, so that the vault gate shows its own sentence.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text entries of the secure key storage, by name. A missing entry reads
// as nothing; every failure of the storage throws SecureStorageError.
class SecureKeyStorage {
 public:
  virtual ~SecureKeyStorage() = default;
  virtual QCoro::Task<std::optional<std::string>> read(QString name) = 0;
  virtual QCoro::Task<> write(QString name, std::string value) = 0;
  // Deletes the entry; a missing one is no failure.
  virtual QCoro::Task<> remove(QString name) = 0;
  // The names of all entries, in the storage's order.
  virtual QCoro::Task<std::vector<QString>> names() = 0;

  // How long the desktop keyring may take to answer one call before the
  // operation fails with SecureStorageError.
  static constexpr std::chrono::milliseconds kKeyringAnswerLimit{30'000};

  // The desktop keyring (Secret Service) under the service "zelvan", timed
  // on the system clock; both are made in vault/vault_access.cpp.
  static SecureKeyStorage& keyring();
  // The desktop keyring timed on `clock`, which outlives it.
  static std::unique_ptr<SecureKeyStorage> desktopKeyring(channel::Clock& clock);
};

}  // namespace zelvan::ui
