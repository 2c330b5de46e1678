// The one keyboard shortcut that starts a recording from anywhere inside
// the home screen: Control+Shift+R, or Meta+Shift+R. It wraps the home
// screen's content and works while its window is active, wherever the focus
// lies in the window, also before any widget has it.
#pragma once

#include <QWidget>

#include <functional>

class QShortcut;

namespace zelvan::ui {

class RecordingShortcuts final : public QWidget {
  Q_OBJECT

 public:
  // Takes `child` as its content. Every press, key repeats included, calls
  // `onStartRecording` once.
  RecordingShortcuts(std::function<void()> onStartRecording, QWidget* child, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }

 private:
  std::function<void()> onStartRecording_;
  QWidget* child_;
};

}  // namespace zelvan::ui
