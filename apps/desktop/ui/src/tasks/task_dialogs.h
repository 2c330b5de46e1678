// The two dialogs of the task board. The task editor creates a task or
// changes its title, owner and due date, saving only what changed with the
// value it started from; when the engine refuses because the task changed
// meanwhile, it shows the saved version beside the draft and lets the user
// keep the draft against it. The filters dialog picks the board's owner,
// unassigned and due filters at once and sends nothing itself.
#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/storage_scheduler.h"
#include "tasks/tasks.h"
#include "widgets/guarded_dialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zelvan::ui {

class TaskEditor final : public GuardedDialog {
  Q_OBJECT

 public:
  // The due date picker's range.
  static QDate firstDueDate() { return QDate(2000, 1, 1); }
  static QDate lastDueDate() { return QDate(2100, 1, 1); }

  // Edits `task`, or creates one in the note `documentId` (none for no
  // note) when no task is given.
  TaskEditor(std::shared_ptr<NotebookApi> backend, channel::Clock& clock, std::optional<NoteTask> task,
             std::optional<QString> documentId, QWidget* parent = nullptr);
  ~TaskEditor() override;

  // Opens the editor over `parent`, modal; true after a save, false after
  // "Cancel", none when it was closed another way.
  static QCoro::Task<std::optional<bool>> ask(QWidget* parent, std::shared_ptr<NotebookApi> backend,
                                              channel::Clock& clock, std::optional<NoteTask> task,
                                              std::optional<QString> documentId);

  // The text trimmed, none when that is empty.
  static std::optional<QString> optional(const QString& text);

  // Saves the draft; bound to "Save".
  QCoro::Task<> save();
  // Keeps the draft against the saved version shown after a conflict:
  // untouched fields take the saved values.
  void review();
  // Opens the calendar; a picked date replaces the due field.
  QCoro::Task<> chooseDueDate();

  bool saving() const { return saving_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<NoteTask>& baseline() const { return baseline_; }
  const std::optional<NoteTask>& currentlySaved() const { return saved_; }
  const OneShot<std::optional<bool>>& answer() const { return answer_; }

  void done(int result) override;

 protected:
  bool locked() const override { return saving_; }

 private:
  void redraw();

  std::shared_ptr<NotebookApi> backend_;
  channel::Clock& clock_;
  std::optional<QString> documentId_;
  std::optional<NoteTask> baseline_;
  std::optional<NoteTask> saved_;
  std::optional<QString> message_;
  bool saving_ = false;
  std::optional<bool> result_;
  OneShot<std::optional<bool>> answer_;
  QPlainTextEdit* title_ = nullptr;
  QLineEdit* owner_ = nullptr;
  QLineEdit* due_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QLabel* savedLabel_ = nullptr;
  QPushButton* keepDraft_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

// What the filters dialog closes with.
struct TaskFilterChoice {
  QString due;
  QString owner;
  bool unassigned = false;
};

class TaskFiltersDialog final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kOwnerLength = 256;

  TaskFiltersDialog(QString owner, QString due, bool unassigned, QWidget* parent = nullptr);
  ~TaskFiltersDialog() override;

  // Opens the dialog over `parent`; the choice, or none after "Cancel" or
  // any other way of closing.
  static QCoro::Task<std::optional<TaskFilterChoice>> ask(QWidget* parent, QString owner, QString due,
                                                          bool unassigned);

  const OneShot<std::optional<TaskFilterChoice>>& answer() const { return answer_; }

  void done(int result) override;

 private:
  void finish(std::optional<TaskFilterChoice> choice);

  std::optional<TaskFilterChoice> choice_;
  OneShot<std::optional<TaskFilterChoice>> answer_;
  QLineEdit* owner_ = nullptr;
  QCheckBox* unassigned_ = nullptr;
  QComboBox* due_ = nullptr;
};

}  // namespace zelvan::ui
