/*
 * Runs Qt's own file dialogs behind the FileDialogs interface and remembers where the user last
 * chose something. Each method asks DialogFolder for the starting folder, blocks in a static
 * QFileDialog call and records a choice that was not cancelled. standard() returns one shared
 * object, so all of its callers share that memory, which lasts as long as the process.
 */
#include "attachments/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace zelvan::ui {

namespace {

// QFileDialog's own dialogs, which run until the user has chosen; each
// starts where the last choice was made.
class DesktopFileDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, QString title, QString filter) override {
    co_return chosen(QFileDialog::getOpenFileName(parent, title, folder_.start(), filter), false);
  }

  QCoro::Task<QStringList> openFiles(QWidget* parent, QString title, QString filter) override {
    const QStringList paths = QFileDialog::getOpenFileNames(parent, title, folder_.start(), filter);
    if (!paths.isEmpty()) folder_.chose(paths.front(), false);
    co_return paths;
  }

  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, QString title, QString suggestedName) override {
    QString start = suggestedName;
    // "Plan.md" becomes a path in the starting folder; an absolute suggestion is used as it is.
    if (QDir::isRelativePath(start)) start = QDir(folder_.start()).filePath(suggestedName);
    co_return chosen(QFileDialog::getSaveFileName(parent, title, start), false);
  }

  QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) override {
    co_return chosen(QFileDialog::getExistingDirectory(parent, title, folder_.start(), QFileDialog::ShowDirsOnly),
                     true);
  }

 private:
  std::optional<QString> chosen(const QString& path, bool isFolder) {
    // Qt reports a cancelled dialog as an empty path; returning here leaves the remembered folder
    // alone.
    if (path.isEmpty()) return std::nullopt;
    folder_.chose(path, isFolder);
    return path;
  }

  DialogFolder folder_;
};

}  // namespace

QString DialogFolder::start() const {
  // Tested at each call, as the folder may have been deleted or unmounted since.
  if (!last_.isEmpty() && QFileInfo(last_).isDir()) return last_;
  return QDir::homePath();
}

void DialogFolder::chose(const QString& path, bool isFolder) {
  if (path.isEmpty()) return;
  const QFileInfo chosen(path);
  // For a file "/a/b.wav" this keeps "/a"; for a folder "/a/b" it keeps "/a/b".
  last_ = isFolder ? chosen.absoluteFilePath() : chosen.absolutePath();
}

FileDialogs& FileDialogs::standard() {
  static DesktopFileDialogs dialogs;
  return dialogs;
}

}  // namespace zelvan::ui
