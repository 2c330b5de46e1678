// The saved passages a generated task was taken from: per passage its
// recording, time range, text and whether it can still be opened, with
// controls that open the passage or play its segment through the actions
// of the screen that hosts the board. The dialog only reads.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

#include "json/value.h"
#include "records/source_attribution.h"
#include "tasks/tasks.h"

class QVBoxLayout;

namespace zelvan::ui {

class TaskSourcesDialog final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 600;

  // Answers the sources of the task: "items", "attribution" and "scope".
  using Loader = std::function<QCoro::Task<core::json::Value>()>;
  // Takes a source reference: the item's "source" with the task's note.
  using SourceAction = std::function<void(core::json::Value reference)>;

  // Without `onPlaySource` no segment can be played.
  TaskSourcesDialog(NoteTask task, Loader loader, SourceAction onOpenSource, SourceAction onPlaySource,
                    QWidget* parent = nullptr);
  ~TaskSourcesDialog() override;

  // Runs the loader (again), dropping what an earlier run answers later.
  QCoro::Task<> load();
  // Every key of the item's source, with "document_id" the task's note
  // (null without one).
  core::json::Value source(const AttributedSource& item) const;

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void redraw();
  QWidget* block(const AttributedSource& item, QWidget* parent);

  NoteTask task_;
  Loader loader_;
  SourceAction onOpenSource_;
  SourceAction onPlaySource_;
  bool started_ = false;
  bool loading_ = false;
  bool failed_ = false;
  std::optional<SourceAttribution> result_;
  int run_ = 0;
  QVBoxLayout* content_ = nullptr;
};

}  // namespace zelvan::ui
