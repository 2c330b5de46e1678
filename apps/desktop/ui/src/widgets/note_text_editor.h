// The one dialog of the system for typing or changing a single text: a
// heading, the starting text, one line or several, and the save action that
// stores the result. It closes with true only after the save action
// succeeded; a failure stays inside the dialog with the typed text.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "engine/storage_scheduler.h"
#include "widgets/guarded_dialog.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zelvan::ui {

class NoteTextEditor final : public GuardedDialog {
  Q_OBJECT

 public:
  // Stores the text; completes normally on success, fails otherwise.
  using Save = std::function<QCoro::Task<>(QString text)>;

  NoteTextEditor(QString title, QString initialText, bool multiline, Save onSave, QWidget* parent = nullptr);
  ~NoteTextEditor() override;

  // Opens the dialog over `parent` and completes with its answer: true
  // after a successful save, false after "Cancel", none when it was closed
  // another way or taken away with its parent.
  static QCoro::Task<std::optional<bool>> ask(QWidget* parent, QString title, QString initialText, bool multiline,
                                              Save onSave);

  // Runs the save action once at a time: bound to "Save" and, for a single
  // line, to Enter.
  QCoro::Task<> save();

  QString text() const;
  bool saving() const { return saving_; }
  const std::optional<QString>& error() const { return error_; }
  // The answer once the dialog has closed.
  const OneShot<std::optional<bool>>& answer() const { return answer_; }

  void done(int result) override;

 protected:
  bool locked() const override { return saving_; }

 private:
  void startSave();
  void refresh();
  void fitLines();

  Save onSave_;
  bool multiline_;
  bool saving_ = false;
  std::optional<QString> error_;
  std::optional<bool> result_;
  OneShot<std::optional<bool>> answer_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* lines_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

}  // namespace zelvan::ui
