// Where the encrypted notebook of the current account workspace lives, its
// key in the desktop keyring, and the account-workspace index: which
// signed-in account belongs to which local workspace, and which workspace
// opens at start.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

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
  // on the system clock.
  static SecureKeyStorage& keyring();
  // The desktop keyring timed on `clock`, which outlives it.
  static std::unique_ptr<SecureKeyStorage> desktopKeyring(channel::Clock& clock);
};

class VaultAccess {
 public:
  static inline const QString kKeyEntry = QStringLiteral("zelvan.vault.key.v1");
  static inline const QString kIndexEntry = QStringLiteral("zelvan.account.workspaces.v1");
  static inline const QString kLegacy = QStringLiteral("legacy");

  // `supportFolder` is the application data folder; empty for the
  // platform's own.
  explicit VaultAccess(SecureKeyStorage& storage = SecureKeyStorage::keyring(),
                       NativeBindings& bindings = NativeBindings::standard(), QString supportFolder = {});

  // Finds the base folder, writes the index on first use, takes the active
  // workspace and sets the root (created unless `existingOnly`).
  QCoro::Task<> initialize(bool existingOnly = false);

  const QString& workspace() const { return workspace_; }
  const QString& base() const { return base_; }
  const QString& root() const { return root_; }
  QString modelRoot() const;
  QString credentialScope() const;

  // The notebook key (base64 of 32 bytes), made for a notebook that does
  // not exist yet; never for an existing one.
  QCoro::Task<std::string> key();
  QCoro::Task<std::shared_ptr<NotebookBackend>> unlock();
  // Opens only when both the notebook and its key exist.
  QCoro::Task<std::shared_ptr<NotebookBackend>> unlockExisting();
  // Opens with the entered key and, once it has opened, stores it.
  QCoro::Task<std::shared_ptr<NotebookBackend>> recover(QString entered);

  // Binds the account of the engine's stored session to this workspace.
  QCoro::Task<> rememberSession(NotebookApi& backend);
  // Binds the selection's account to this workspace and makes it active.
  QCoro::Task<> activateAccount(core::json::Value selection);
  QCoro::Task<> activateExisting();
  // The workspace that belongs to the selected account, its root created.
  QCoro::Task<std::unique_ptr<VaultAccess>> forAccount(core::json::Value selection);
  QCoro::Task<bool> canClaimWorkspace();

  // The lowercase hexadecimal SHA-256 of URL + "\n" + account id, once
  // both pass their rules; StorageFailure "authentication" otherwise.
  static std::string accountKey(const std::string& service, const std::string& accountId);

 private:
  struct Index {
    std::string active = "legacy";
    std::map<std::string, std::string> accounts;
  };

  QString keyEntry() const;
  QString notebookFile() const;
  QString rootOf(const QString& workspace) const;
  QCoro::Task<Index> index();
  // An index entry's text checked against the rules.
  static Index parseIndex(const std::string& text);
  QCoro::Task<> writeIndex(const Index& index);
  QCoro::Task<> bind(const std::string& service, const std::string& accountId, bool activate);

  SecureKeyStorage& storage_;
  NativeBindings& bindings_;
  QString supportFolder_;
  QString workspace_ = kLegacy;
  QString base_;
  QString root_;
};

// A key as stored or entered, when it is base64 of exactly 32 bytes;
// StorageFailure "invalid_key" otherwise.
void validateKey(const std::string& key);

}  // namespace zelvan::ui
