// The file dialogs of the tests: every request is logged, and answered with
// the next queued answer, or held until the test answers it.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "attachments/file_dialogs.h"
#include "engine/storage_scheduler.h"

namespace desktop_testing {

class FakeFileDialogs final : public zelvan::ui::FileDialogs {
 public:
  struct Request {
    QString kind;    // "open", "open several", "save" or "folder"
    QString title;
    QString detail;  // the filter, or the suggested name
  };

  QCoro::Task<std::optional<QString>> openFile(QWidget*, QString title, QString filter) override {
    return ask({"open", std::move(title), std::move(filter)});
  }
  // Several files: the next queued list, else none chosen.
  QCoro::Task<QStringList> openFiles(QWidget*, QString title, QString filter) override {
    requests_.push_back({"open several", std::move(title), std::move(filter)});
    QStringList answer;
    if (!queuedLists_.empty()) {
      answer = std::move(queuedLists_.front());
      queuedLists_.pop_front();
    }
    return chosenFiles(std::move(answer));
  }
  QCoro::Task<std::optional<QString>> saveFile(QWidget*, QString title, QString suggestedName) override {
    return ask({"save", std::move(title), std::move(suggestedName)});
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString title) override {
    return ask({"folder", std::move(title), QString()});
  }

  // The answer of a later request: a path, or nothing for a cancelled dialog.
  void queue(std::optional<QString> answer) { queued_.push_back(std::move(answer)); }
  // The answer of a later request for several files.
  void queueFiles(QStringList answer) { queuedLists_.push_back(std::move(answer)); }
  // Answers the request that is held.
  void answer(std::optional<QString> answer) {
    if (!held_) throw std::logic_error("no file dialog is open");
    std::exchange(held_, std::nullopt)->complete(std::move(answer));
  }
  bool open() const { return held_.has_value(); }
  const std::vector<Request>& requests() const { return requests_; }

 private:
  QCoro::Task<std::optional<QString>> ask(Request request) {
    requests_.push_back(std::move(request));
    if (!queued_.empty()) {
      std::optional<QString> answer = std::move(queued_.front());
      queued_.pop_front();
      co_return answer;
    }
    zelvan::ui::OneShot<std::optional<QString>> reply;
    held_ = reply;
    co_return co_await reply;
  }

  static QCoro::Task<QStringList> chosenFiles(QStringList files) { co_return files; }

  std::vector<Request> requests_;
  std::deque<std::optional<QString>> queued_;
  std::deque<QStringList> queuedLists_;
  std::optional<zelvan::ui::OneShot<std::optional<QString>>> held_;
};

}  // namespace desktop_testing
