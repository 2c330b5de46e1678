// The system's file dialogs, behind an interface that tests replace: choose
// one file or several to open, the file to save to, or a folder. Every
// dialog of the program starts in the folder the user chose last, or in
// the home folder before any choice (never in the program's working
// folder).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace zelvan::ui {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // The file the user chose to open, or nothing when they cancelled.
  // `filter` is in Qt's form, e.g. "Recordings (*.wav)"; empty for any file.
  virtual QCoro::Task<std::optional<QString>> openFile(QWidget* parent, QString title, QString filter) = 0;
  // The files the user chose to open, in their order; none when they
  // cancelled. Only the names are taken: no content is read.
  virtual QCoro::Task<QStringList> openFiles(QWidget* parent, QString title, QString filter) = 0;
  // The file the user chose to save to, or nothing when they cancelled.
  // The dialog offers `suggestedName` (a bare name in the starting folder)
  // and asks before replacing an existing file.
  virtual QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, QString title, QString suggestedName) = 0;
  // The existing folder the user chose, or nothing when they cancelled;
  // the parent window is locked while the picker is open.
  virtual QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) = 0;

  // The dialogs of the desktop.
  static FileDialogs& standard();
};

// Where the file dialogs start: the folder of the last choice while it is
// still there, else the home folder.
class DialogFolder {
 public:
  QString start() const;
  // A chosen file's folder, or a chosen folder itself, becomes the start.
  void chose(const QString& path, bool isFolder);

 private:
  QString last_;
};

}  // namespace zelvan::ui
