// The pill that the desktop's recording panel collapses to while a recording
// runs.
#pragma once

#include <QFrame>

#include <cstdint>

#include "capture/recording_views.h"

class QLabel;
class QPushButton;

namespace zelvan::ui {

// The desktop panel collapsed while a recording runs.
struct HeroCapturePillInputs {
  bool paused = false;
  bool stopping = false;
  std::int64_t elapsedMs = 0;
  CaptureAction onExpand;
  CaptureAction onStop;
};

class HeroCapturePill final : public QFrame {
  Q_OBJECT

 public:
  explicit HeroCapturePill(HeroCapturePillInputs inputs, QWidget* parent = nullptr);
  void setInputs(HeroCapturePillInputs inputs);

  QPushButton* body() const { return body_; }
  QPushButton* stop() const { return stop_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  HeroCapturePillInputs inputs_;
  QPushButton* body_ = nullptr;
  QWidget* dot_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QLabel* state_ = nullptr;
  QPushButton* stop_ = nullptr;
};

}  // namespace zelvan::ui
