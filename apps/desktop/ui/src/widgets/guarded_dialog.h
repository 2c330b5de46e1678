// The dialogs that cannot close while they change something: a guarded
// dialog refuses every way of closing while it is locked; an answering one
// completes with whether it made its change, and keeps a failed change's
// message in the dialog for the user to try again.
#pragma once

#include <QDialog>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

#include "engine/storage_scheduler.h"

namespace zelvan::ui {

// A dialog that refuses every way of closing while `locked`.
class GuardedDialog : public QDialog {
 public:
  using QDialog::QDialog;
  void reject() override;

 protected:
  virtual bool locked() const = 0;
  void closeEvent(QCloseEvent* event) override;
};

// A guarded dialog that answers true once it has made its change, false
// when cancelled or taken away.
class AnsweringDialog : public GuardedDialog {
 public:
  using GuardedDialog::GuardedDialog;
  ~AnsweringDialog() override;

  // Opens the dialog and completes with its answer; the dialog goes then.
  static QCoro::Task<bool> ask(AnsweringDialog* dialog);
  const OneShot<bool>& answer() const { return answer_; }
  bool moving() const { return moving_; }
  const std::optional<QString>& error() const { return error_; }
  void done(int result) override;

 protected:
  bool locked() const override { return moving_; }
  // Called once the dialog is open.
  virtual void opened() {}
  // Draws the dialog's state again.
  virtual void redraw() = 0;
  // Awaits the move the dialog started (`moving_` set): closes with true
  // after it, or shows its failure and lets the user try again.
  QCoro::Task<> finishChange(QCoro::Task<> change);

  OneShot<bool> answer_;
  bool moving_ = false;
  std::optional<QString> error_;
};

// A failed request of a notebook dialog as the dialog shows it.
QString notebookFailureText(std::exception_ptr failure);

}  // namespace zelvan::ui
