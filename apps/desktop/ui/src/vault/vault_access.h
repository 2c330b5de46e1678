// Where the encrypted notebook of the current account workspace lives, its
// key in the desktop keyring, and the account-workspace index: which
// signed-in account belongs to which local workspace, and which workspace
// opens at start.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <string>

#include "engine/backend.h"
#include "engine/secure_key_storage.h"
#include "json/value.h"

namespace zelvan::ui {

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
