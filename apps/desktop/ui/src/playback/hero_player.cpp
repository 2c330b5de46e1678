#include "playback/hero_player.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace player_parts {

const QString kPause = QStringLiteral("Pause playback");
const QString kPlay = QStringLiteral("Play recording");
const QString kTools = QStringLiteral("Recording and playback tools");

// The slider as assistive technology reads it: its value text and its
// description are the spoken position (the desktop's bridge passes on the
// description, not the value text), its numbers the slider's milliseconds.
class SliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit SliderAccessible(PlayerSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return slider()->spokenValue();
    return QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant& value) override { slider()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return slider()->maximum(); }
  QVariant minimumValue() const override { return slider()->minimum(); }
  QVariant minimumStepSize() const override { return slider()->singleStep(); }

 private:
  PlayerSlider* slider() const { return static_cast<PlayerSlider*>(widget()); }
};

QAccessibleInterface* sliderAccessible(const QString&, QObject* object) {
  if (auto* slider = dynamic_cast<PlayerSlider*>(object)) return new SliderAccessible(slider);
  return nullptr;
}

void setIconButton(QPushButton* button, const QString& tooltip, Icon icon) {
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  setThemedIcon(button, icon);
}

QPushButton* iconButton(const char* kind, QWidget* parent) {
  auto* button = themedButton(QString(), kind, parent);
  button->setProperty("iconOnly", true);
  button->setIconSize({20, 20});
  return button;
}

// Calls one of the player's actions on a copy of it: an action may hand the
// player new inputs, which replace the one that is running.
template <class Action, class... Arguments>
void callKept(const Action& action, Arguments... arguments) {
  if (const Action kept = action) kept(arguments...);
}

}  // namespace player_parts

PlayerSlider::PlayerSlider(QWidget* parent) : SeekSlider(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(player_parts::sliderAccessible);
    return true;
  }();
  (void)installed;
  setAccessibleName(QStringLiteral("Playback position"));
}

void PlayerSlider::setSpokenValue(const QString& value) {
  if (value == spokenValue_) return;
  spokenValue_ = value;
  setAccessibleDescription(value);
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(this, value);
    QAccessible::updateAccessibility(&event);
  }
}

HeroPlayer::HeroPlayer(HeroPlayerInputs inputs, QWidget* parent) : QFrame(parent), inputs_(std::move(inputs)) {
  using namespace player_parts;
  setObjectName(QStringLiteral("persistent-note-player"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* rule = new QFrame(this);
  rule->setObjectName(QStringLiteral("playerRule"));
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  rule->setBackgroundRole(QPalette::Dark);  // the theme's outline colour
  column->addWidget(rule);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  column->addLayout(row);

  toggle_ = iconButton("filled", this);
  setIconButton(toggle_, kPlay, Icon::play);
  connect(toggle_, &QPushButton::clicked, this, [this] {
    // Steps still waiting to seek give way to the press: a pause holds
    // where the audio is, a play starts where the steps stopped.
    if (steps_->isActive()) {
      if (!inputs_.playing) {
        endDrag();
        return;
      }
      dropSteps();
      refresh();
    }
    player_parts::callKept(inputs_.onToggle);
  });
  row->addWidget(toggle_);
  position_ = new QLabel(this);
  position_->setObjectName(QStringLiteral("position"));
  position_->setProperty("textStyle", QStringLiteral("tabular"));
  row->addWidget(position_);
  slider_ = new PlayerSlider(this);
  slider_->setSingleStep(5000);
  slider_->setPageStep(15000);
  connect(slider_, &QSlider::sliderMoved, this, [this](int value) { dragTo(value); });
  connect(slider_, &QSlider::sliderReleased, this, [this] { endDrag(); });
  // Steps of the keyboard or of assistive technology move the thumb as a
  // drag does, and play from where they stop once they pause: a held key
  // steps many times a second, and each seek restarts the output. A click
  // on the groove is a drag of no length (SeekSlider).
  steps_ = new QTimer(this);
  steps_->setSingleShot(true);
  steps_->setInterval(kStepsPause);
  connect(steps_, &QTimer::timeout, this, [this] {
    if (!slider_->isSliderDown()) endDrag();
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (refreshing_ || slider_->isSliderDown()) return;
    dragTo(value);
    steps_->start();
  });
  row->addWidget(slider_, 1);
  length_ = styledLabel(QString(), "small", this);
  length_->setObjectName(QStringLiteral("length"));
  length_->setProperty("textStyle", QStringLiteral("tabular"));
  row->addWidget(length_);
  tools_ = iconButton("text", this);
  setIconButton(tools_, kTools, Icon::tune);
  connect(tools_, &QPushButton::clicked, this, [this] {
    player_parts::callKept(inputs_.onTools);
  });
  row->addWidget(tools_);
  refresh();
}

void HeroPlayer::setInputs(HeroPlayerInputs inputs) {
  // Playing stopped (a Pause pressed elsewhere): steps still waiting to
  // seek would start it again.
  if (inputs_.playing && !inputs.playing && steps_->isActive()) dropSteps();
  inputs_ = std::move(inputs);
  refresh();
}

void HeroPlayer::dropSteps() {
  steps_->stop();
  dragValue_.reset();
}

double HeroPlayer::maximum(std::int64_t durationMs) {
  return durationMs >= 1 ? static_cast<double>(durationMs) : 1.0;
}

std::int64_t HeroPlayer::wholeMs(double value) { return static_cast<std::int64_t>(std::llround(value)); }

double HeroPlayer::shownValue() const {
  // A thumb held without moving shows where it is held, as it does moved.
  const double value = dragValue_              ? *dragValue_
                       : slider_->isSliderDown() ? static_cast<double>(slider_->value())
                                                 : static_cast<double>(inputs_.positionMs);
  return std::clamp(value, 0.0, maximum(inputs_.durationMs));
}

void HeroPlayer::dragTo(double valueMs) {
  dragValue_ = valueMs;
  refresh();
}

void HeroPlayer::endDrag() {
  steps_->stop();
  if (!dragValue_) {
    // Let go where it was taken: the thumb follows the player again.
    refresh();
    return;
  }
  const double value = std::clamp(*dragValue_, 0.0, maximum(inputs_.durationMs));
  dragValue_.reset();
  refresh();
  player_parts::callKept(inputs_.onSeek, wholeMs(value));
}

void HeroPlayer::refresh() {
  using namespace player_parts;
  refreshing_ = true;
  if (inputs_.playing != playingShown_) {
    playingShown_ = inputs_.playing;
    setIconButton(toggle_, playingShown_ ? kPause : kPlay, playingShown_ ? Icon::pause : Icon::play);
  }
  toggle_->setEnabled(static_cast<bool>(inputs_.onToggle));
  const double shown = shownValue();
  const QString positionText = formatTime(wholeMs(shown));
  const QString lengthText = formatTime(inputs_.durationMs);
  position_->setText(positionText);
  length_->setText(lengthText);
  const double top = std::min(maximum(inputs_.durationMs), static_cast<double>(INT_MAX));
  slider_->setMaximum(static_cast<int>(top));
  // The thumb stays with the user's hand while the slider is held.
  if (!slider_->isSliderDown()) slider_->setValue(static_cast<int>(std::min(shown, top)));
  slider_->setEnabled(static_cast<bool>(inputs_.onSeek));
  slider_->setSpokenValue(positionText + QStringLiteral(" of ") + lengthText);
  refreshing_ = false;
}

}  // namespace zelvan::ui
