// The persistent player strip under a recording: play or pause, the
// position, a position slider, the length and the way to the recording's
// tools. It shows the controller's playback state and holds nothing of its
// own but the slider's value while the user drags or steps it.
#pragma once

#include <QFrame>
#include <QSlider>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "widgets/controls.h"

class QLabel;
class QPushButton;
class QTimer;

namespace zelvan::ui {

struct HeroPlayerInputs {
  std::int64_t durationMs = 0;
  // 0 when another note's audio is loaded.
  std::int64_t positionMs = 0;
  // This recording is the one playing.
  bool playing = false;
  // None while the controller is busy or the recording has no length.
  std::function<void()> onToggle;
  std::function<void(std::int64_t)> onSeek;
  std::function<void()> onTools;
};

// The position slider, which reads as "position of length".
class PlayerSlider final : public SeekSlider {
 public:
  explicit PlayerSlider(QWidget* parent = nullptr);
  QString spokenValue() const { return spokenValue_; }
  void setSpokenValue(const QString& value);

 private:
  QString spokenValue_;
};

class HeroPlayer final : public QFrame {
  Q_OBJECT

 public:
  explicit HeroPlayer(HeroPlayerInputs inputs, QWidget* parent = nullptr);
  // Shows new inputs; a drag or a burst of steps under way keeps its value.
  void setInputs(HeroPlayerInputs inputs);

  // The slider's maximum: the length, at least 1.
  static double maximum(std::int64_t durationMs);
  // A slider value to the nearest millisecond, halves away from zero.
  static std::int64_t wholeMs(double value);

  // How long steps of the slider pause before the player seeks to them.
  static constexpr std::chrono::milliseconds kStepsPause{300};

  // The drag: every move, then the release, which seeks once.
  void dragTo(double valueMs);
  void endDrag();
  std::optional<double> dragValue() const { return dragValue_; }
  // The value shown: the drag's, else the position, within the slider.
  double shownValue() const;

  QPushButton* toggle() const { return toggle_; }
  PlayerSlider* slider() const { return slider_; }
  QLabel* position() const { return position_; }
  QLabel* length() const { return length_; }
  QPushButton* tools() const { return tools_; }

 private:
  void refresh();
  // Forgets steps still waiting to seek, and their value.
  void dropSteps();

  HeroPlayerInputs inputs_;
  std::optional<double> dragValue_;
  QPushButton* toggle_ = nullptr;
  QLabel* position_ = nullptr;
  PlayerSlider* slider_ = nullptr;
  QLabel* length_ = nullptr;
  QPushButton* tools_ = nullptr;
  QTimer* steps_ = nullptr;
  bool playingShown_ = false;
  bool refreshing_ = false;
};

}  // namespace zelvan::ui
