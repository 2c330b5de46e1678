// The way to the system's battery settings for a platform that may stop
// long local processing when the application leaves the foreground. The
// notice shows itself only when the platform says for certain that
// background processing is not allowed; this desktop cannot tell, so here
// it stays an empty element.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "generation/processing_lifetime.h"

class QPushButton;

namespace zelvan::ui {

class ProcessingBackgroundNotice final : public QWidget {
  Q_OBJECT

 public:
  // `clock` times the message shown when the settings cannot be opened.
  ProcessingBackgroundNotice(ProcessingLifetime& lifetime, channel::Clock& clock, QWidget* parent = nullptr);

  // The last answer; none until the first one.
  std::optional<bool> answer() const { return answer_; }
  QPushButton* button() const { return button_; }
  // Opens the dialog that the button opens.
  void explain();

  static constexpr channel::Clock::Duration kMessageShown = std::chrono::seconds(4);

 private:
  void ask();
  void refresh();
  QCoro::Task<> askLifetime();
  QCoro::Task<> openSettings();

  ProcessingLifetime& lifetime_;
  channel::Clock& clock_;
  std::optional<bool> answer_;
  QPushButton* button_;
};

}  // namespace zelvan::ui
