// The system's file dialogs, behind an interface that tests replace: choose
// one file or several to open, the file to save to, or a folder.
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
  // The dialog offers `suggestedName` (a bare name starts in the user's
  // documents folder) and asks before replacing an existing file.
  virtual QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, QString title, QString suggestedName) = 0;
  // The existing folder the user chose, or nothing when they cancelled;
  // the parent window is locked while the picker is open.
  virtual QCoro::Task<std::optional<QString>> chooseFolder(QWidget* parent, QString title) = 0;

  // The dialogs of the desktop.
  static FileDialogs& standard();
};

}  // namespace zelvan::ui
