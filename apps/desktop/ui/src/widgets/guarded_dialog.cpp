/*
 * Holds dialogs open while a change runs and turns their closing into one awaited answer. While
 * moving_ is set, reject, closeEvent and done all refuse. finishChange awaits the change: success
 * closes through done, which completes the answer that ask waits for, while a failure unlocks the
 * dialog and shows its message.
 */
#include "widgets/guarded_dialog.h"

#include <QCloseEvent>
#include <QPointer>

#include <utility>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"

namespace zelvan::ui {

QString notebookFailureText(std::exception_ptr failure) {
  return storageFailureMessage(std::move(failure),
                               QStringLiteral("Could not save this change. Your notes are unchanged."));
}

void GuardedDialog::reject() {
  if (locked()) return;
  QDialog::reject();
}

void GuardedDialog::closeEvent(QCloseEvent* event) {
  if (locked()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

AnsweringDialog::~AnsweringDialog() {
  // Taken away unanswered: false, once the dialog has gone.
  completeLater(answer_, false);
}

void AnsweringDialog::done(int result) {
  if (locked()) return;
  QDialog::done(result);
  answer_.complete(result == QDialog::Accepted);
}

QCoro::Task<> AnsweringDialog::finishChange(QCoro::Task<> change) {
  const Lifetime life(this, [this] { return !answer_.done(); });
  std::exception_ptr failure;
  try {
    co_await life(std::move(change));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  // Unlocked first, because done returns at once while moving_ is set.
  moving_ = false;
  if (!failure) {
    done(QDialog::Accepted);
    co_return;
  }
  error_ = notebookFailureText(failure);
  redraw();
}

QCoro::Task<bool> AnsweringDialog::ask(AnsweringDialog* dialog) {
  const QPointer<AnsweringDialog> guard(dialog);
  // Copied out because the dialog may be destroyed during the wait; its destructor then answers
  // false.
  const OneShot<bool> answer = dialog->answer();
  dialog->open();
  dialog->opened();
  const bool result = co_await answer;
  if (guard) guard->deleteLater();
  co_return result;
}

}  // namespace zelvan::ui
