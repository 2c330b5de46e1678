// Where an automation rule delivers: a web hook (its URL and bearer token)
// or a chosen folder. The destination never enters the notebook: it lives
// in the desktop keyring under the rule id and revision, as a small JSON
// document, and the folder is examined afresh at every use.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"

class QWidget;

namespace zelvan::ui {

class FileDialogs;
class SecureKeyStorage;

// A folder that cannot be used now; `code` is "needs_reselect", "busy",
// "unsupported" or "unavailable".
class AutomationFolderAccessException : public std::exception {
 public:
  explicit AutomationFolderAccessException(QString code);
  const QString& code() const { return code_; }
  // The sentence the screens show for the code.
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString code_;
  std::string what_;
};

// A chosen folder: its display name, its kind ("path", or
// "macos_bookmark" from another device) and the path or bookmark.
struct AutomationFolder {
  QString displayName;
  QString kind;
  QString value;

  // Fails with "needs_reselect" unless the map meets the folder rules.
  static AutomationFolder fromJson(const core::json::Value& map);
  core::json::Value toJson() const;
  // Names the folder without its path.
  QString toString() const { return QStringLiteral("AutomationFolder(") + displayName + u')'; }
};

class AutomationDestination {
 public:
  virtual ~AutomationDestination() = default;
  virtual QString kind() const = 0;
  virtual core::json::Value toJson() const = 0;

  // A stored record: "folder", or a web hook when "kind" is absent, null or
  // "webhook"; StorageFailure "destination_unavailable" for another kind.
  static std::shared_ptr<const AutomationDestination> fromJson(const core::json::Value& map);
};

class WebhookDestination final : public AutomationDestination {
 public:
  // StorageFailure "webhook_config" unless the URL and token meet the rules.
  static std::shared_ptr<const WebhookDestination> fromJson(const core::json::Value& map);
  QString kind() const override { return QStringLiteral("webhook"); }
  core::json::Value toJson() const override;
  const QUrl& url() const { return url_; }
  // Exactly as entered; absent when none was given.
  const std::optional<QString>& bearer() const { return bearer_; }

 private:
  WebhookDestination(QUrl url, std::optional<QString> bearer) : url_(std::move(url)), bearer_(std::move(bearer)) {}
  QUrl url_;
  std::optional<QString> bearer_;
};

class FolderDestination final : public AutomationDestination {
 public:
  explicit FolderDestination(AutomationFolder folder) : folder_(std::move(folder)) {}
  QString kind() const override { return QStringLiteral("folder"); }
  core::json::Value toJson() const override;
  const AutomationFolder& folder() const { return folder_; }

 private:
  AutomationFolder folder_;
};

// Whether plain http may reach `host`: "localhost", or a loopback, private
// IPv4 or unique-local IPv6 address literal. Names never are.
bool isLocalWebhookHost(const QString& host);

// The destinations in the keyring, one entry per rule revision:
// "quadrel.webhook.<rule>.<revision>". Keyring failures reach the caller.
class SecureWebhookKeys {
 public:
  explicit SecureWebhookKeys(SecureKeyStorage& storage);

  // Nothing when no entry exists; the record's own failures otherwise.
  QCoro::Task<std::shared_ptr<const AutomationDestination>> read(QString ruleId, std::int64_t revision) const;
  QCoro::Task<> write(QString ruleId, std::int64_t revision, std::shared_ptr<const AutomationDestination> destination) const;
  QCoro::Task<> remove(QString ruleId, std::int64_t revision) const;
  // Every revision of the rule, and no other rule's.
  QCoro::Task<> deleteRule(QString ruleId) const;
  // Every revision of the rule but `revision`.
  QCoro::Task<> deleteOtherRevisions(QString ruleId, std::int64_t revision) const;
  static QString key(const QString& ruleId, std::int64_t revision);

 private:
  // The rule's entries, except the one named `kept`.
  QCoro::Task<> deleteEntries(QString ruleId, std::optional<QString> kept) const;
  SecureKeyStorage& storage_;
};

// The folder picker and the use of a chosen folder on this desktop.
class SystemAutomationFolderAccess {
 public:
  using ParentWindow = std::function<QWidget*()>;
  // What a folder is used for: given its canonical directory.
  using FolderAction = std::function<QCoro::Task<core::json::Value>(QString directory)>;

  SystemAutomationFolderAccess(FileDialogs& dialogs, ParentWindow parent, QString platform = QStringLiteral("linux"));

  // The chosen folder, or nothing when the picker closed without a choice;
  // "busy" while another selection is open anywhere in the program.
  QCoro::Task<std::optional<AutomationFolder>> choose() const;
  // Runs `action` with the folder's directory as it resolves now.
  QCoro::Task<core::json::Value> withFolder(AutomationFolder folder, FolderAction action) const;
  // The existing directory a path designates with every link resolved;
  // "needs_reselect" otherwise.
  static QString canonicalDirectory(const QString& path);

 private:
  void requireDesktop() const;

  FileDialogs& dialogs_;
  ParentWindow parent_;
  QString platform_;
};

}  // namespace zelvan::ui
