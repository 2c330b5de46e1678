#include "automations/automation_destinations.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <climits>
#include <cstdlib>
#include <vector>

#include "attachments/file_dialogs.h"
#include "engine/storage_failure.h"
#include "json/parse.h"
#include "json/write.h"
#include "vault/vault_access.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kKeyPrefix = QStringLiteral("quadrel.webhook.");
constexpr qsizetype kUrlLimit = 4096;
constexpr qsizetype kBearerLimit = 16384;
constexpr qsizetype kDisplayNameLimit = 255;
constexpr qsizetype kPathLimit = 32768;
constexpr qsizetype kBookmarkTextLimit = 87384;
constexpr qsizetype kBookmarkByteLimit = 65536;

// Set while a folder picker is open anywhere in the program.
bool folderSelectionOpen = false;

StorageFailure webhookConfig() {
  return {QStringLiteral("webhook_config"),
          QStringLiteral("Use an HTTPS webhook URL, or an HTTP address on this machine or LAN.")};
}

[[noreturn]] void needsReselect() { throw AutomationFolderAccessException(QStringLiteral("needs_reselect")); }

const Value* member(const Value& map, std::string_view key) { return map.is_object() ? map.find(key) : nullptr; }

std::optional<QString> textMember(const Value& map, std::string_view key) {
  const Value* value = member(map, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

bool validDisplayName(const QString& name) {
  if (name.trimmed().isEmpty()) return false;
  const QList<uint> points = name.toUcs4();
  if (points.size() > kDisplayNameLimit) return false;
  for (uint point : points) {
    if (point <= 0x1F || point == 0x7F) return false;
  }
  return true;
}

// An absolute path without NUL within the length limit.
bool validPath(const QString& path) {
  return !path.isEmpty() && path.size() <= kPathLimit && path.startsWith(u'/') && !path.contains(QChar(u'\0'));
}

bool validBookmark(const QString& text) {
  if (text.size() > kBookmarkTextLimit) return false;
  const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
  return !decoded.decoded.isEmpty() && decoded.decoded.size() <= kBookmarkByteLimit;
}

}  // namespace

AutomationFolderAccessException::AutomationFolderAccessException(QString code)
    : code_(std::move(code)), what_(toString().toStdString()) {}

QString AutomationFolderAccessException::toString() const {
  if (code_ == u"needs_reselect") return QStringLiteral("Choose the export folder again to restore access.");
  if (code_ == u"busy") return QStringLiteral("Another folder selection or export is still in progress.");
  if (code_ == u"unsupported") return QStringLiteral("Folder exports are available on desktop devices.");
  return QStringLiteral("The export folder could not be accessed. Please try again.");
}

AutomationFolder AutomationFolder::fromJson(const Value& map) {
  const auto kind = textMember(map, "kind");
  const auto displayName = textMember(map, "display_name");
  if (!kind || !displayName || !validDisplayName(*displayName)) needsReselect();
  if (*kind == u"path") {
    const auto path = textMember(map, "path");
    if (!path || member(map, "bookmark") != nullptr || path->isEmpty() || path->size() > kPathLimit ||
        path->contains(QChar(u'\0'))) {
      needsReselect();
    }
    return {*displayName, *kind, *path};
  }
  if (*kind == u"macos_bookmark") {
    const auto bookmark = textMember(map, "bookmark");
    if (!bookmark || member(map, "path") != nullptr || !validBookmark(*bookmark)) needsReselect();
    return {*displayName, *kind, *bookmark};
  }
  needsReselect();
}

Value AutomationFolder::toJson() const {
  Value map = Value::object();
  map.set("kind", kind.toStdString());
  map.set("display_name", displayName.toStdString());
  map.set(kind == u"path" ? "path" : "bookmark", value.toStdString());
  return map;
}

std::shared_ptr<const AutomationDestination> AutomationDestination::fromJson(const Value& map) {
  const Value* kind = member(map, "kind");
  if (kind == nullptr || kind->is_null() || (kind->is_string() && kind->as_string() == "webhook")) {
    return WebhookDestination::fromJson(map);
  }
  if (kind->is_string() && kind->as_string() == "folder") {
    const Value* folder = member(map, "folder");
    if (folder == nullptr || !folder->is_object()) needsReselect();
    return std::make_shared<FolderDestination>(AutomationFolder::fromJson(*folder));
  }
  throw StorageFailure(QStringLiteral("destination_unavailable"), QStringLiteral("Choose the automation destination again."));
}

bool isLocalWebhookHost(const QString& host) {
  if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  if (!address.setAddress(host)) return false;
  if (address.isLoopback()) return true;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    return address.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8) ||
           address.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12) ||
           address.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
  }
  return address.protocol() == QAbstractSocket::IPv6Protocol &&
         address.isInSubnet(QHostAddress(QStringLiteral("fc00::")), 7);
}

std::shared_ptr<const WebhookDestination> WebhookDestination::fromJson(const Value& map) {
  const auto text = textMember(map, "url");
  if (!text || text->size() > kUrlLimit) throw webhookConfig();
  const QUrl url(*text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment() ||
      url.toString(QUrl::FullyEncoded).size() > kUrlLimit) {
    throw webhookConfig();
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != u"https" && !(scheme == u"http" && isLocalWebhookHost(url.host()))) throw webhookConfig();
  std::optional<QString> bearer;
  if (const Value* token = member(map, "bearer"); token != nullptr) {
    if (!token->is_string()) throw webhookConfig();
    bearer = QString::fromStdString(token->as_string());
    if (bearer->size() > kBearerLimit || bearer->contains(u'\r') || bearer->contains(u'\n')) throw webhookConfig();
  }
  return std::shared_ptr<const WebhookDestination>(new WebhookDestination(url, std::move(bearer)));
}

Value WebhookDestination::toJson() const {
  Value map = Value::object();
  map.set("kind", "webhook");
  map.set("url", url_.toString(QUrl::FullyEncoded).toStdString());
  if (bearer_) map.set("bearer", bearer_->toStdString());
  return map;
}

Value FolderDestination::toJson() const {
  Value map = Value::object();
  map.set("kind", "folder");
  map.set("folder", folder_.toJson());
  return map;
}

SecureWebhookKeys::SecureWebhookKeys(SecureKeyStorage& storage) : storage_(storage) {}

QString SecureWebhookKeys::key(const QString& ruleId, std::int64_t revision) {
  return kKeyPrefix + ruleId + u'.' + QString::number(revision);
}

QCoro::Task<std::shared_ptr<const AutomationDestination>> SecureWebhookKeys::read(QString ruleId,
                                                                                  std::int64_t revision) const {
  const std::optional<std::string> stored = co_await storage_.read(key(ruleId, revision));
  if (!stored) co_return std::shared_ptr<const AutomationDestination>();
  const auto parsed = core::json::parse(*stored);
  if (!parsed || !parsed->is_object()) {
    throw StorageFailure(QStringLiteral("destination_unavailable"),
                         QStringLiteral("Choose the automation destination again."));
  }
  std::shared_ptr<const AutomationDestination> destination = AutomationDestination::fromJson(*parsed);
  co_return destination;
}

QCoro::Task<> SecureWebhookKeys::write(QString ruleId, std::int64_t revision,
                                       std::shared_ptr<const AutomationDestination> destination) const {
  const auto text = core::json::write(destination->toJson());
  if (!text) throw StorageFailure::nativeFailure();
  co_await storage_.write(key(ruleId, revision), *text);
}

QCoro::Task<> SecureWebhookKeys::remove(QString ruleId, std::int64_t revision) const {
  co_await storage_.remove(key(ruleId, revision));
}

QCoro::Task<> SecureWebhookKeys::deleteRule(QString ruleId) const { return deleteEntries(std::move(ruleId), {}); }

QCoro::Task<> SecureWebhookKeys::deleteOtherRevisions(QString ruleId, std::int64_t revision) const {
  QString kept = key(ruleId, revision);
  return deleteEntries(std::move(ruleId), std::move(kept));
}

QCoro::Task<> SecureWebhookKeys::deleteEntries(QString ruleId, std::optional<QString> kept) const {
  const QString prefix = kKeyPrefix + ruleId + u'.';
  const std::vector<QString> names = co_await storage_.names();
  for (const QString& name : names) {
    if (name.startsWith(prefix) && name != kept) co_await storage_.remove(name);
  }
}

SystemAutomationFolderAccess::SystemAutomationFolderAccess(FileDialogs& dialogs, ParentWindow parent, QString platform)
    : dialogs_(dialogs), parent_(std::move(parent)), platform_(std::move(platform)) {}

void SystemAutomationFolderAccess::requireDesktop() const {
  if (platform_ != u"linux" && platform_ != u"windows" && platform_ != u"macos") {
    throw AutomationFolderAccessException(QStringLiteral("unsupported"));
  }
}

QString SystemAutomationFolderAccess::canonicalDirectory(const QString& path) {
  if (!validPath(path)) needsReselect();
  const QByteArray native = QFile::encodeName(path);
  char resolved[PATH_MAX];
  if (::realpath(native.constData(), resolved) == nullptr) needsReselect();
  const QString canonical = QFile::decodeName(resolved);
  if (!validPath(canonical) || !QFileInfo(canonical).isDir()) needsReselect();
  return canonical;
}

namespace {

// The folder the user picked, examined while the selection flag is held.
AutomationFolder pickedFolder(const QString& chosen) {
  const QString canonical = SystemAutomationFolderAccess::canonicalDirectory(chosen);
  QString name = QFileInfo(QDir::cleanPath(chosen)).fileName();
  if (name.isEmpty() || name == u"/") name = QStringLiteral("Export folder");
  Value map = Value::object();
  map.set("kind", "path");
  map.set("path", canonical.toStdString());
  map.set("display_name", name.toStdString());
  return AutomationFolder::fromJson(map);
}

}  // namespace

// Named, not file-local: a coroutine frame holds it.
namespace folder_choice {

struct SelectionFlag {
  SelectionFlag() { folderSelectionOpen = true; }
  ~SelectionFlag() { folderSelectionOpen = false; }
  SelectionFlag(const SelectionFlag&) = delete;
  SelectionFlag& operator=(const SelectionFlag&) = delete;
};

}  // namespace folder_choice

using folder_choice::SelectionFlag;

QCoro::Task<std::optional<AutomationFolder>> SystemAutomationFolderAccess::choose() const {
  requireDesktop();
  if (folderSelectionOpen) throw AutomationFolderAccessException(QStringLiteral("busy"));
  const SelectionFlag flag;
  std::optional<QString> chosen;
  try {
    chosen = co_await dialogs_.chooseFolder(parent_ ? parent_() : nullptr,
                                            QStringLiteral("Choose the folder for note exports"));
  } catch (const AutomationFolderAccessException&) {
    throw;
  } catch (...) {
    throw AutomationFolderAccessException(QStringLiteral("unavailable"));
  }
  if (!chosen) co_return std::nullopt;
  co_return pickedFolder(*chosen);
}

QCoro::Task<Value> SystemAutomationFolderAccess::withFolder(AutomationFolder folder, FolderAction action) const {
  requireDesktop();
  if (folder.kind != u"path") needsReselect();
  const QString directory = canonicalDirectory(folder.value);
  co_return co_await action(directory);
}

}  // namespace zelvan::ui
