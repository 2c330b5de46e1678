#include "attachments/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace zelvan::ui {

namespace {

std::optional<QString> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path;
}

// QFileDialog's own dialogs, which run until the user has chosen.
class DesktopFileDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, QString title, QString filter) override {
    co_return chosen(QFileDialog::getOpenFileName(parent, title, QString(), filter));
  }

  QCoro::Task<QStringList> openFiles(QWidget* parent, QString title, QString filter) override {
    co_return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
  }

  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, QString title, QString suggestedName) override {
    QString start = suggestedName;
    if (QDir::isRelativePath(start)) {
      start = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(suggestedName);
    }
    co_return chosen(QFileDialog::getSaveFileName(parent, title, start));
  }

  QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) override {
    co_return chosen(QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly));
  }
};

}  // namespace

FileDialogs& FileDialogs::standard() {
  static DesktopFileDialogs dialogs;
  return dialogs;
}

}  // namespace zelvan::ui
