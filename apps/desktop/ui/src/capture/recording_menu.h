// The body of the quick recording menu: the running recording or a new
// one, the last recording's note, the controller's progress and the ways
// to the program and its settings.
#pragma once

#include <QScrollArea>
#include <QString>

#include <optional>

#include "capture/capture_snapshot.h"
#include "capture/recording_views.h"
#include "records/note.h"

class QLabel;
class QPushButton;

namespace zelvan::ui {

// The body of the quick recording menu: the capture and the following.
struct HeroCapturePopoverInputs : CaptureSnapshot {
  // The title of the last recording, none before the first one.
  std::optional<QString> lastTitle;
  // The controller's progress text; none when empty.
  std::optional<QString> jobStatus;
  CaptureAction onNewRecording, onStop, onOpenApp, onSettings;
  CaptureAction onOpenLast;
};

class HeroCapturePopover final : public QScrollArea {
  Q_OBJECT

 public:
  explicit HeroCapturePopover(HeroCapturePopoverInputs inputs, QWidget* parent = nullptr);
  void setInputs(HeroCapturePopoverInputs inputs);
  // The whole of what it shows now, at most its maximum width.
  QSize sizeHint() const override;

  static constexpr int kMaxWidth = 340;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  HeroCapturePopoverInputs inputs_;
  QWidget* running_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QPushButton* stop_ = nullptr;
  QLabel* runningState_ = nullptr;
  QPushButton* newRecording_ = nullptr;
  QLabel* noRecording_ = nullptr;
  QPushButton* lastTitle_ = nullptr;
  QLabel* jobStatus_ = nullptr;
};

}  // namespace zelvan::ui
