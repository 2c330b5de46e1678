/*
 * Locates the folder that holds the desktop AI runtime and loads its manifest into a JSON value.
 * The lookup and the reading are plain synchronous functions; the coroutines around them never
 * suspend, so their file work runs on the calling thread. A root named in the settings is returned
 * without the manifest check that the bundled lookup makes, so a folder without one shows up only
 * when the manifest is read.
 */
#include "desktop_ai_install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <system_error>

#include "json/parse.h"

namespace zelvan::ui {

namespace {

bool holdsManifest(const QString& folder) { return QFileInfo(QDir(folder).filePath("manifest.json")).isFile(); }

}  // namespace

std::optional<QString> DesktopAiInstaller::bundledRootBeside(const QString& programFolder) {
  const QString fromEnvironment = qEnvironmentVariable(kDesktopAiRootVariable);
  if (!fromEnvironment.isEmpty() && holdsManifest(fromEnvironment)) return fromEnvironment;
  const QString beside = QDir(programFolder).filePath("desktop_ai");
  if (holdsManifest(beside)) return beside;
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> DesktopAiInstaller::bundledRoot() {
  co_return bundledRootBeside(QCoreApplication::applicationDirPath());
}

core::json::Value DesktopAiInstaller::readManifest(const QString& root) {
  QFile file(QDir(root).filePath("manifest.json"));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  // Checked before reading so that an oversized file is not loaded. The read below asks for one
  // byte past the limit, so a file that grew in between gives 262145 bytes and fails the second
  // check instead of being cut short unnoticed.
  if (file.size() > kDesktopManifestMaxBytes) throw FormatError("Model manifest too large");
  const QByteArray text = file.read(kDesktopManifestMaxBytes + 1);
  if (file.error() != QFileDevice::NoError) {
    throw std::system_error(std::make_error_code(std::errc::io_error), file.errorString().toStdString());
  }
  if (text.size() > kDesktopManifestMaxBytes) throw FormatError("Model manifest too large");
  auto parsed = core::json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!parsed) throw FormatError("Invalid JSON in the desktop model manifest");
  core::json::Value manifest = std::move(*parsed);
  const core::json::Value* schema = manifest.is_object() ? manifest.find("schema") : nullptr;
  const core::json::Value* models = manifest.is_object() ? manifest.find("models") : nullptr;
  if (schema == nullptr || schema->to_i64() != 1 || models == nullptr || !models->is_array()) {
    throw FormatError("Invalid desktop model manifest");
  }
  return manifest;
}

QCoro::Task<core::json::Value> DesktopAiInstaller::manifest(QString root) { co_return readManifest(root); }

QCoro::Task<std::optional<QString>> desktopAiRoot(core::json::Value settings) {
  const core::json::Value* recorded = settings.is_object() ? settings.find("desktop_ai_root") : nullptr;
  // Empty text counts as not set and falls through to the bundled folder.
  if (recorded != nullptr && recorded->is_string() && !recorded->as_string().empty()) {
    co_return QString::fromStdString(recorded->as_string());
  }
  co_return co_await DesktopAiInstaller::bundledRoot();
}

}  // namespace zelvan::ui
