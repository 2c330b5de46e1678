// A dialog that closes once, with the text its save ends with or with none:
// a save finishes it, a cancel closes it without a text. While a save runs,
// a cancel only asks the save to stop; the save then finishes the dialog.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <utility>

namespace zelvan::ui {

class ResultDialog : public QDialog {
 public:
  ~ResultDialog() override { closed_ = true; }

  // The text the dialog closed with; none when closed without a save.
  const std::optional<QString>& result() const { return result_; }
  // Closes without a text; while a save runs, marks the cancel for the save
  // instead and draws the dialog's buttons again.
  virtual void cancel() {
    if (saving_) {
      cancelRequested_ = true;
      refresh();
      return;
    }
    finishWith(std::nullopt);
  }
  // Escape and the window's close both cancel.
  void reject() override { cancel(); }

 protected:
  using QDialog::QDialog;

  // Closes with `result`, accepted with a text and rejected without; the
  // first close holds.
  void finishWith(std::optional<QString> result) {
    if (closed_) return;
    result_ = std::move(result);
    closed_ = true;
    done(result_ ? QDialog::Accepted : QDialog::Rejected);
  }
  // True once the dialog is finished or being destroyed.
  bool closed() const { return closed_; }
  // Draws the state of the dialog's buttons again.
  virtual void refresh() = 0;

  bool saving_ = false;
  bool cancelRequested_ = false;

 private:
  bool closed_ = false;
  std::optional<QString> result_;
};

}  // namespace zelvan::ui
