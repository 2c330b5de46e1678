/*
 * Shows a button that leads to the battery settings, but only after the platform has answered that
 * background work is not allowed. Construction and each return to the active state run ask(),
 * whose task stores the answer in answer_; refresh() then derives visibility and margins from it.
 * A click opens the dialog of explain(), and accepting that starts openSettings(), which falls
 * back to a written path when the settings do not open.
 */
#include "generation/processing_background_notice.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/lifetime.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

ProcessingBackgroundNotice::ProcessingBackgroundNotice(ProcessingLifetime& lifetime, channel::Clock& clock,
                                                       QWidget* parent)
    : QWidget(parent), lifetime_(lifetime), clock_(clock) {
  auto* column = new QVBoxLayout(this);
  button_ = themedButton(QStringLiteral("Keep processing in background"), "text", this);
  setThemedIcon(button_, Icon::batterySaver);
  column->addWidget(button_, 0, Qt::AlignLeft);
  connect(button_, &QPushButton::clicked, this, &ProcessingBackgroundNotice::explain);
  // Each return to the foreground asks again.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) ask();
  });
  // answer_ is still empty here, so this hides the button and drops the margins until a reply
  // arrives.
  refresh();
  ask();
}

void ProcessingBackgroundNotice::ask() { runDetached(askLifetime()); }

QCoro::Task<> ProcessingBackgroundNotice::askLifetime() {
  const Lifetime life(this);
  // Awaiting through `life` keeps the lines below from running on a notice deleted meanwhile. If
  // two asks overlap, the one that finishes last sets answer_.
  const std::optional<bool> answer = co_await life(lifetime_.backgroundAllowed());
  answer_ = answer;
  refresh();
}

void ProcessingBackgroundNotice::refresh() {
  // An empty optional does not equal false, so "cannot tell" hides the button just as true does.
  // Testing !answer_ would show it for the unknown case.
  const bool shown = answer_ == false;
  button_->setVisible(shown);
  layout()->setContentsMargins(shown ? QMargins(16, 0, 16, 12) : QMargins());
}

void ProcessingBackgroundNotice::explain() {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAttribute(Qt::WA_WindowPropagation);
  const QString title = QStringLiteral("Keep processing in the background");
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styledLabel(title, "title", dialog));
  auto* text = new QLabel(
      QStringLiteral(
          "Your phone may pause local processing when you leave quadrel. In the app\u2019s Battery settings, "
          "allow background activity or choose Unrestricted. This can use more battery while a job runs."),
      dialog);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* notNow = themedButton(QStringLiteral("Not now"), "text");
  QPushButton* open = themedButton(QStringLiteral("Open battery settings"), "text");
  buttons->addButton(notNow, QDialogButtonBox::RejectRole);
  buttons->addButton(open, QDialogButtonBox::AcceptRole);
  connect(notNow, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(open, &QPushButton::clicked, dialog, &QDialog::accept);
  column->addWidget(buttons);
  connect(dialog, &QDialog::accepted, this, [this] { runDetached(openSettings()); });
  // open() returns at once, so the outcome arrives through the accepted signal. The dialog is a
  // child of the notice and goes with it.
  dialog->open();
}

QCoro::Task<> ProcessingBackgroundNotice::openSettings() {
  const Lifetime life(this);
  const bool opened = co_await life(lifetime_.openBatterySettings());
  // The hint needs a notice on screen, so a failure that arrives after it was hidden stays silent.
  if (opened || !isVisible()) co_return;
  showTransientMessage(this, QStringLiteral("Open Android Settings \u2192 Apps \u2192 quadrel \u2192 Battery."),
                       clock_, kMessageShown);
}

}  // namespace zelvan::ui
