// The account part of the devices screen: while signed out, signing in or
// creating an account in the system browser, and continuing or cancelling
// a sign-in under way; while signed in, who is signed in and the account
// website's pages; what the last sign-in left to say; and signing out on
// this device, a button the screen may move to the end of its device list.
// It keeps no state of its own: every change the device connection tells
// redraws it from the connection's values.
#pragma once

#include <QWidget>

#include "engine/change_notifier.h"
#include "engine/device_sync_service.h"

class QLabel;
class QPushButton;

namespace zelvan::ui {

class AccountControls final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kSignInText = QStringLiteral(
      "Sign in or create an account in your browser. When you\u2019re done, you\u2019ll return here automatically.");
  static inline const QString kConnectionFailed =
      QStringLiteral("We couldn\u2019t finish connecting. Try signing in again. Your local notes are safe.");

  explicit AccountControls(DeviceSyncService& devices, QWidget* parent = nullptr);

  // Shown while signed in, with the key "signed-in-account".
  QLabel* signedInLine() const { return signedIn_; }
  QPushButton* manageButton() const { return manage_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* signInButton() const { return signIn_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* cancelButton() const { return cancel_; }
  // "Sign out on this device", shown while signed in.
  QPushButton* signOutButton() const { return signOut_; }
  // The connection's message, then the text of its status error.
  QLabel* messageLine() const { return message_; }
  QLabel* errorLine() const { return error_; }

 private:
  void redraw();

  DeviceSyncService& devices_;
  QWidget* account_;
  QLabel* signedIn_;
  QPushButton* manage_;
  QPushButton* delete_;
  QWidget* signedOut_;
  QPushButton* signIn_;
  QPushButton* create_;
  QPushButton* continue_;
  QPushButton* cancel_;
  QLabel* message_;
  QLabel* error_;
  QPushButton* signOut_;
  // Last: removed first, before the widgets it redraws.
  ListenerGuard listener_;
};

}  // namespace zelvan::ui
