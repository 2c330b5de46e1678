// The editor shown once a recording was saved: the user titles the note the
// engine made for it, files it in a notebook, then opens the note or is
// done. The title and the notebook live in the engine; the editor keeps the
// note as last read and the text being typed. Its own requests run one at a
// time: while one runs the field is read-only and every button disabled.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class SavedRecordingEditor final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kSaveFailed = QStringLiteral("Could not save. Your title is still here.");

  struct Inputs {
    std::shared_ptr<NotebookApi> backend;
    channel::Clock* clock = nullptr;
    QString recordingId;
    // Opens the note with this document id.
    std::function<void(QString documentId)> onOpen;
    std::function<void()> onDone;
    // Told the note's new title after a rename.
    std::function<void(QString title)> onRenamed;
    // Told after the note was filed in another notebook.
    std::function<void()> onFiled;
  };

  // Loads the note on the next turn of the event loop.
  explicit SavedRecordingEditor(Inputs inputs, QWidget* parent = nullptr);
  ~SavedRecordingEditor() override;

  // The note of the recording, then the notebooks.
  QCoro::Task<> load();
  // Saves a changed title; answers whether the caller may go on.
  QCoro::Task<bool> save();
  // Saves, then moves the note to the notebook chosen in the move dialog.
  QCoro::Task<> move();
  QCoro::Task<> finish(bool open);

  QString typedTitle() const;
  const std::optional<core::json::Value>& document() const { return document_; }
  const QString& notebookName() const { return notebookName_; }
  const std::optional<QString>& error() const { return error_; }
  bool saving() const { return saving_; }

 protected:
  // Enter in the title field submits it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool titleChanged() const;
  void redraw();
  void fitTitle();
  void refreshControls();
  void showFailure(std::exception_ptr failure);

  Inputs inputs_;
  std::optional<core::json::Value> document_;
  QString notebookName_ = QStringLiteral("Unfiled");
  std::optional<QString> error_;
  bool saving_ = false;
  QVBoxLayout* column_ = nullptr;
  QPlainTextEdit* title_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* notebookButton_ = nullptr;
  QPushButton* doneButton_ = nullptr;
  QPushButton* openButton_ = nullptr;
  QLabel* errorLabel_ = nullptr;
};

}  // namespace zelvan::ui
