/*
 * Shows the recording controls in a scrollable popover: the running recording or a button to start
 * one, then the last note, a job status and links into the app. The constructor creates the
 * widgets once, and refresh() then sets their visibility, text and enabled state from inputs_, the
 * one state everything is drawn from. New inputs replace the whole struct and refresh again.
 * Clicks go straight to the callbacks in inputs_. Colours come from the surroundings, so a change
 * of parent rebuilds the style sheet.
 */
#include "capture/recording_menu.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "capture/recording_view_parts.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

using namespace recording_view_parts;

HeroCapturePopover::HeroCapturePopover(HeroCapturePopoverInputs inputs, QWidget* parent)
    : QScrollArea(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePopover"));
  setMaximumWidth(kMaxWidth);
  // The keyboard goes to its controls, never to the area around them.
  setFocusPolicy(Qt::NoFocus);
  // Lets the content follow the width of the popover, so its wrapped text fits without the
  // horizontal scroll bar turned off below.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setProperty("surface", QStringLiteral("none"));
  QVBoxLayout* column = columnOf(content, 16, 10);

  auto* running = new QFrame(content);
  running->setProperty("captureRole", QStringLiteral("tint"));
  running_ = running;
  QVBoxLayout* runningColumn = columnOf(running, 12, 6);
  auto* runningRow = new QHBoxLayout;
  dot_ = new StateDot(running);
  runningRow->addWidget(dot_);
  elapsed_ = new ElapsedLabel(22, running);
  runningRow->addWidget(elapsed_, 1);
  stop_ = themedButton(kStop, "record", running);
  stop_->setProperty("captureRole", QStringLiteral("record"));
  // The callback is looked up at the click, so one replaced through setInputs() takes effect
  // without connecting again. The other buttons work the same way.
  connect(stop_, &QPushButton::clicked, this, [this] { call(inputs_.onStop); });
  runningRow->addWidget(stop_);
  runningColumn->addLayout(runningRow);
  runningState_ = new QLabel(running);
  runningState_->setProperty("captureRole", QStringLiteral("state"));
  runningColumn->addWidget(runningState_);
  column->addWidget(running);

  // Has no text yet; refresh() chooses it at the end of the constructor.
  newRecording_ = themedButton(QString(), "record", content);
  newRecording_->setProperty("captureRole", QStringLiteral("record"));
  setThemedIcon(newRecording_, Icon::record);
  connect(newRecording_, &QPushButton::clicked, this, [this] { call(inputs_.onNewRecording); });
  column->addWidget(newRecording_);

  auto* caption = new QLabel(QStringLiteral("LAST NOTE"), content);
  caption->setProperty("captureRole", QStringLiteral("caption"));
  column->addWidget(caption);
  noRecording_ = mutedLabel(QStringLiteral("No saved recording yet."), content);
  column->addWidget(noRecording_);
  lastTitle_ = themedButton(QString(), "text", content);
  lastTitle_->setObjectName(QStringLiteral("lastNote"));
  lastTitle_->setStyleSheet(QStringLiteral("text-align: left;"));
  connect(lastTitle_, &QPushButton::clicked, this, [this] { call(inputs_.onOpenLast); });
  column->addWidget(lastTitle_);
  jobStatus_ = new QLabel(content);
  jobStatus_->setObjectName(QStringLiteral("jobStatus"));
  jobStatus_->setProperty("captureRole", QStringLiteral("well"));
  jobStatus_->setWordWrap(true);
  column->addWidget(jobStatus_);
  auto* links = new QHBoxLayout;
  auto* openApp = themedButton(QStringLiteral("Open quadrel"), "text", content);
  connect(openApp, &QPushButton::clicked, this, [this] { call(inputs_.onOpenApp); });
  links->addWidget(openApp);
  auto* settings = themedButton(QStringLiteral("Settings"), "text", content);
  connect(settings, &QPushButton::clicked, this, [this] { call(inputs_.onSettings); });
  links->addWidget(settings);
  links->addStretch(1);
  column->addLayout(links);
  column->addStretch(1);
  // The content was made without a parent; from here the scroll area owns it.
  setWidget(content);
  setStyleSheet(captureSheet(CaptureColors::around(this)));
  refresh();
}

void HeroCapturePopover::setInputs(HeroCapturePopoverInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

QSize HeroCapturePopover::sizeHint() const {
  // What it shows at the width it asks for, and not the scroll area's hint,
  // which keeps the content's first size and caps it.
  const QWidget* content = widget();
  const int frame = 2 * frameWidth();
  // The cap is the maximum width set in the constructor. The height must be worked out from this
  // capped width, because wrapped text grows taller as it gets narrower.
  const int width = std::min(content->sizeHint().width() + frame, maximumWidth());
  // The frame is taken off the width before asking the content and added back to the height below,
  // since the content only fills the inside.
  const int height =
      content->hasHeightForWidth() ? content->heightForWidth(width - frame) : content->sizeHint().height();
  return {width, height + frame};
}

void HeroCapturePopover::changeEvent(QEvent* event) {
  QScrollArea::changeEvent(event);
  // Setting the style sheet brings a change event of its own, but of another type, so this does
  // not call itself again.
  if (event->type() == QEvent::ParentChange) {
    setStyleSheet(captureSheet(CaptureColors::around(this)));
    // The dot is given its colour directly and not through the style sheet, so it needs a refresh
    // to pick up the new surroundings.
    refresh();
  }
}

void HeroCapturePopover::refresh() {
  const CaptureColors colors = CaptureColors::around(this);
  running_->setVisible(inputs_.active);
  newRecording_->setVisible(!inputs_.active);
  // The running widgets are updated only while they are shown; when idle they keep their old
  // values, hidden, until the next recording refreshes them.
  if (inputs_.active) {
    static_cast<StateDot*>(dot_)->set(!inputs_.paused, colors.recording);
    static_cast<ElapsedLabel*>(elapsed_)->showTime(inputs_.elapsedMs);
    const QString stopText = inputs_.stopping ? kSaving : kStop;
    if (stop_->text() != stopText) stop_->setText(stopText);
    // Disabled while stopping, so a second click cannot ask for another stop.
    stop_->setEnabled(!inputs_.stopping);
    // The saved duration is separate from the elapsed time above, as it tells how much audio is
    // already stored.
    setTextOnce(runningState_, (inputs_.paused ? kPaused : kRecording) + QStringLiteral(" \u00b7 saved audio ") +
                                   formatTime(inputs_.savedDurationMs));
  }
  const QString text = inputs_.starting ? QStringLiteral("Starting\u2026") : kNewRecording;
  if (newRecording_->text() != text) newRecording_->setText(text);
  newRecording_->setEnabled(!inputs_.active && inputs_.canRecord && !inputs_.starting);
  noRecording_->setVisible(!inputs_.lastTitle);
  lastTitle_->setVisible(inputs_.lastTitle.has_value());
  // Starts from disabled, and is enabled below only when there is both a title and a callback to
  // open it.
  lastTitle_->setEnabled(false);
  if (inputs_.lastTitle) {
    const QString& title = *inputs_.lastTitle;
    // The width left for the title: 16 on each side, as given to the content's column, and a
    // further 24 come off the maximum width.
    const int room = kMaxWidth - 2 * 16 - 24;
    lastTitle_->setText(elideToLines(title, lastTitle_->font(), room, 2));
    // The visible text may be cut to two lines, so the full title is kept as the accessible name.
    lastTitle_->setAccessibleName(title);
    lastTitle_->setEnabled(static_cast<bool>(inputs_.onOpenLast));
  }
  // An empty status counts as none, so no empty box is drawn.
  const bool status = inputs_.jobStatus && !inputs_.jobStatus->isEmpty();
  jobStatus_->setVisible(status);
  if (status) setTextOnce(jobStatus_, *inputs_.jobStatus);
}

}  // namespace zelvan::ui
