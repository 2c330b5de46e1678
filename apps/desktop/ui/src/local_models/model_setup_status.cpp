/*
 * Draws the setup banner, a wrapped line of text above an indeterminate bar, from the state of the
 * setup. The constructor connects `changed` to `refresh` and then calls it once, so the banner is
 * right before the first signal. Each refresh reads the whole state again, and a failure goes
 * before a pause, a pause before the running step. The setup is held by reference and must outlive
 * the banner.
 */
#include "local_models/model_setup_status.h"

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "engine/cooperative_work.h"

namespace zelvan::ui {

ModelSetupStatus::ModelSetupStatus(const ModelSetupState& setup, QWidget* parent) : QWidget(parent), setup_(setup) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(6);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  column->addWidget(text_);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);  // indeterminate
  progress_->setTextVisible(false);
  progress_->setAccessibleName(QStringLiteral("Model setup progress"));
  column->addWidget(progress_);
  connect(&setup_, &ModelSetupState::changed, this, &ModelSetupStatus::refresh);
  refresh();
}

QString ModelSetupStatus::shownText() const { return text_->isHidden() ? QString() : text_->text(); }

bool ModelSetupStatus::showsProgress() const { return !progress_->isHidden(); }

void ModelSetupStatus::refresh() {
  const bool running = setup_.running();
  const std::optional<QString> error = setup_.error();
  const CooperativeWork* work = setup_.currentWork();
  const bool paused = work && work->paused();
  const bool shown = running || error;
  // Nothing to say: an element of no size.
  layout()->setContentsMargins(shown ? QMargins(20, 10, 20, 10) : QMargins());
  text_->setVisible(shown);
  progress_->setVisible(running && !paused);
  if (!shown) return;
  QString text;
  if (error)
    text = *error;
  else if (paused)
    text = pausedText();
  else
    text = setup_.status() + QStringLiteral(". You can record and edit now.");
  // Repeated signals with the same text stop here, so a screen reader is told only of real
  // changes.
  if (text != text_->text()) {
    text_->setText(text);
    text_->setAccessibleName(text);
    QAccessibleEvent event(text_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace zelvan::ui
