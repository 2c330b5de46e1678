// Reading the logs that test stand-ins append to while a test runs (the
// logging engine's entries, a stand-in transport's commands, a stand-in
// server's records): only their whole lines, as the writer may be in the
// middle of its next one while the test reads.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

#include "json/parse.h"

namespace desktop_testing {

// The file's whole lines that are not empty, in order, without their line
// feeds; none when it cannot be read.
inline QList<QByteArray> wholeLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray written = file.readAll();
  written.truncate(written.lastIndexOf('\n') + 1);
  QList<QByteArray> lines = written.split('\n');
  lines.removeAll(QByteArray());
  return lines;
}

// The same lines as UTF-8 texts.
inline QStringList wholeLineTexts(const QString& path) {
  QStringList texts;
  for (const QByteArray& line : wholeLines(path)) texts << QString::fromUtf8(line);
  return texts;
}

// The log's entries ({"fn", …}), in order.
inline std::vector<core::json::Value> loggedEntries(const QString& path) {
  std::vector<core::json::Value> entries;
  for (const QByteArray& line : wholeLines(path)) entries.push_back(*core::json::parse(line.toStdString()));
  return entries;
}

// The engine commands of the log's "call" entries, in order.
inline std::vector<core::json::Value> calledCommands(const QString& path) {
  std::vector<core::json::Value> calls;
  for (const core::json::Value& entry : loggedEntries(path)) {
    if (entry.find("fn")->as_string() == "call") calls.push_back(*core::json::parse(entry.find("text")->as_string()));
  }
  return calls;
}

// The engine commands of one "op" in the log, in order.
inline std::vector<core::json::Value> loggedCommands(const QString& path, const std::string& op) {
  std::vector<core::json::Value> found;
  for (core::json::Value& command : calledCommands(path)) {
    const core::json::Value* name = command.find("op");
    if (name != nullptr && name->is_string() && name->as_string() == op) found.push_back(std::move(command));
  }
  return found;
}

}  // namespace desktop_testing
