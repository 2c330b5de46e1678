// What a desktop model job may leave behind: a server process still
// running, and its "quadrel-llama-" folders.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace zelvan::testing {

// Whether a process runs whose command line names this text.
inline bool processNaming(const QString& needle) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    entry.toLongLong(&number);
    if (!number) continue;
    QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle.toUtf8())) return true;
  }
  return false;
}

// The model jobs' folders in `parent`.
inline QStringList llamaFolders(const QString& parent) {
  return QDir(parent).entryList({QStringLiteral("quadrel-llama-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace zelvan::testing
