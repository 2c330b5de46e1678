// Model files for the tests of model installation: made-up bytes, their
// digest, files written with their folders, the file objects that the
// runtime manifest and custom entries list, and JSON written with single
// quotes, which reads better inside C++ strings.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <string_view>
#include <utility>

#include "json/parse.h"
#include "json/value.h"

namespace zelvan::testing {

// `size` bytes that differ with `seed`.
inline QByteArray modelBytes(qsizetype size, char seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 % 251);
  return bytes;
}

inline QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline void writeModelFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
}

inline QByteArray readModelFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// {"file", "sha256", "bytes", "role", "url"} of `bytes`.
inline core::json::Value modelFileObject(const QString& name, const QByteArray& bytes, const QString& role,
                                         const QString& url) {
  core::json::Value file = core::json::Value::object();
  file.set("file", name.toStdString());
  file.set("sha256", sha256Hex(bytes).toStdString());
  file.set("bytes", std::int64_t(bytes.size()));
  file.set("role", role.toStdString());
  file.set("url", url.toStdString());
  return file;
}

// A runtime manifest listing one model with these file objects.
inline core::json::Value runtimeManifest(const QString& id, const QString& label, core::json::Value files) {
  core::json::Value model = core::json::Value::object();
  model.set("id", id.toStdString());
  model.set("label", label.toStdString());
  model.set("files", std::move(files));
  core::json::Value models = core::json::Value::array();
  models.push(std::move(model));
  core::json::Value manifest = core::json::Value::object();
  manifest.set("schema", 1);
  manifest.set("models", std::move(models));
  return manifest;
}

// JSON text with ' for ".
inline core::json::Value quotedJson(QByteArray text) {
  text.replace('\'', '"');
  auto value = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())));
  if (!value) qFatal("bad fixture JSON: %s", text.constData());
  return std::move(*value);
}

}  // namespace zelvan::testing
