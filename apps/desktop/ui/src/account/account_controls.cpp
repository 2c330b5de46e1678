/*
 * Builds the widgets once and afterwards only shows, hides, enables or retitles them. The
 * constructor fills two containers, one for each side of being signed in, registers redraw() with
 * the connection and calls it for the first state. A click starts an operation on the connection
 * and changes no widget itself. What the operation did appears when the connection tells a change
 * and redraw() reads its values again.
 */
#include "account/account_controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <initializer_list>

#include "engine/waits.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

using AccountOperation = std::function<QCoro::Task<>(DeviceSyncService&)>;

// A button that starts one account operation; the operation reports
// through the connection, never to the button.
QPushButton* accountButton(const QString& text, const char* kind, DeviceSyncService& devices,
                           AccountOperation operation, QWidget* parent) {
  QPushButton* button = themedButton(text, kind, parent);
  button->setAccessibleName(text);
  // The button is also the context object, so the handler goes when the button does. The operation
  // is captured by value because the parameter ends with this call; the service is captured by
  // reference and must outlive the button.
  QObject::connect(button, &QPushButton::clicked, button,
                   [&devices, operation]() { runDetached(operation(devices)); });
  return button;
}

// Adding a widget to the layout makes the row its parent. The stretch at the end takes the spare
// width, so the buttons stay together on the left, also when some are hidden.
QWidget* accountRow(std::initializer_list<QWidget*> widgets, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  for (QWidget* widget : widgets) line->addWidget(widget);
  line->addStretch(1);
  return row;
}

}  // namespace

AccountControls::AccountControls(DeviceSyncService& devices, QWidget* parent) : QWidget(parent), devices_(devices) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  account_ = new QWidget(this);
  auto* accountColumn = new QVBoxLayout(account_);
  accountColumn->setContentsMargins(0, 0, 0, 0);
  signedIn_ = styledLabel(QString(), "title", account_);
  signedIn_->setObjectName(QStringLiteral("signed-in-account"));
  accountColumn->addWidget(signedIn_);
  manage_ = accountButton(QStringLiteral("Manage account"), "outlined", devices,
                          &DeviceSyncService::manageAccount, account_);
  setThemedIcon(manage_, Icon::person);
  delete_ = accountButton(QStringLiteral("Delete account\u2026"), "text", devices,
                          &DeviceSyncService::openAccountDeletion, account_);
  accountColumn->addWidget(accountRow({manage_, delete_}, account_));
  column->addWidget(account_);

  signedOut_ = new QWidget(this);
  auto* signedOutColumn = new QVBoxLayout(signedOut_);
  signedOutColumn->setContentsMargins(0, 0, 0, 0);
  signedOutColumn->addWidget(wrappedLabel(kSignInText, nullptr, signedOut_));
  // signInWithBrowser takes a flag, so a lambda fixes it: false here, true for creating an
  // account. Operations without arguments are passed as member pointers.
  signIn_ = accountButton(QStringLiteral("Sign in"), "filled", devices,
                          [](DeviceSyncService& service) { return service.signInWithBrowser(false); }, signedOut_);
  create_ = accountButton(QStringLiteral("Create account"), "outlined", devices,
                          [](DeviceSyncService& service) { return service.signInWithBrowser(true); }, signedOut_);
  continue_ = accountButton(QStringLiteral("Continue sign-in"), "text", devices,
                            &DeviceSyncService::resumeAccountSignIn, signedOut_);
  cancel_ = accountButton(QStringLiteral("Cancel sign-in"), "text", devices,
                          &DeviceSyncService::cancelAccountSignIn, signedOut_);
  signedOutColumn->addWidget(accountRow({signIn_, create_, continue_, cancel_}, signedOut_));
  column->addWidget(signedOut_);

  message_ = wrappedLabel(QString(), nullptr, this);
  message_->setProperty("tone", QStringLiteral("error"));
  column->addWidget(message_);
  error_ = wrappedLabel(QString(), nullptr, this);
  error_->setProperty("tone", QStringLiteral("error"));
  column->addWidget(error_);
  // A child of the whole widget, not of account_, so hiding that container does not hide it and
  // redraw() sets its visibility separately.
  signOut_ = accountButton(QStringLiteral("Sign out on this device"), "text", devices, &DeviceSyncService::signOut,
                           this);
  column->addWidget(signOut_, 0, Qt::AlignLeft);

  // Registered only after every widget exists, since redraw() uses them all. The direct call draws
  // the current state without waiting for a change.
  listener_ = ListenerGuard(devices_, [this]() { redraw(); });
  redraw();
}

void AccountControls::redraw() {
  const bool signedIn = devices_.signedIn();
  const bool authenticating = devices_.authenticating();
  account_->setVisible(signedIn);
  // Also where a page shows the line apart from the account's buttons.
  signedIn_->setVisible(signedIn);
  signedOut_->setVisible(!signedIn);
  const std::optional<QString> email = devices_.accountEmail();
  signedIn_->setText(email ? QStringLiteral("Signed in as ") + *email : QStringLiteral("Signed in"));
  // Recording blocks starting a sign-in but leaves the buttons visible. Continue and cancel depend
  // on authenticating alone.
  const bool mayStart = !authenticating && !devices_.capturing();
  signIn_->setEnabled(mayStart);
  create_->setEnabled(mayStart);
  continue_->setVisible(authenticating);
  cancel_->setVisible(authenticating);
  signOut_->setVisible(signedIn);

  // The local value must stay alive while error is used, because error points into it. A status
  // that is not an object counts as no error.
  const core::json::Value status = devices_.status();
  const core::json::Value* error = status.is_object() ? status.find("error") : nullptr;
  // In this case the error line gives the explanation, and the message is hidden so that the same
  // sentence does not appear twice.
  const bool identity = error != nullptr && error->is_string() && error->as_string() == "device_identity_unavailable";
  const std::optional<QString>& message = devices_.message();
  message_->setText(message.value_or(QString()));
  message_->setVisible(message.has_value() && !identity);
  // A missing or null error and "account_inactive" show nothing. Anything else does, even a value
  // that is not a string: "session_rejected" gives kConnectionFailed.
  const bool failed = error != nullptr && !error->is_null() &&
                      !(error->is_string() && error->as_string() == "account_inactive");
  error_->setText(identity ? DeviceSyncService::kDeviceAccessUnavailable : kConnectionFailed);
  error_->setVisible(failed);
}

}  // namespace zelvan::ui
