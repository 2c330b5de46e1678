// The first screen and the root of every later one: while no notebook is
// open it welcomes the user and offers the ways in (create the notebook,
// recover it with its recovery key, restore an encrypted backup); once one
// is open it builds the notebook's controller and shows the first-run flow
// or the home screen in its place. It also exchanges the open notebook for
// another account workspace when a browser sign-in selects one.
//
// Nothing it does writes over an existing "notebook.sqlite3": a notebook is
// created only where none exists, and a restore refuses an existing one and
// tests the backup in "restore-staging" before the copy reaches the root.
#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/controller.h"
#include "home/home_screen.h"
#include "json/value.h"

class QLineEdit;
class QVBoxLayout;

namespace zelvan::ui {

class DeviceSyncService;
class FileDialogs;
class NativeBindings;
class NotebookBackend;
class OnboardingJourney;
class SecureKeyStorage;
class VaultAccess;

// What the gate takes of the platform, and what it hands every controller
// and home screen it builds.
struct VaultGatePlatform {
  // None: the desktop keyring, the installed engine and the platform's
  // application data folder.
  SecureKeyStorage* keys = nullptr;
  NativeBindings* bindings = nullptr;
  QString supportFolder;
  // The restore's file choice; none: the system's dialogs.
  FileDialogs* dialogs = nullptr;
  ControllerPlatform controller;
  HomePlatform home;
  HomePages pages;
  // The first-run flow's devices step over the controller's device sync;
  // none leaves the step empty.
  std::function<QWidget*(NotebookController& controller)> devicesPanel;
};

class VaultGate final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kWelcomeBack = QStringLiteral("Welcome back to your notebook");
  static inline const QString kWelcome = QStringLiteral("Your notes stay on your devices");
  static inline const QString kIntroduction = QStringLiteral(
      "Record, transcribe and write with installed models. An active account connects your devices; our "
      "server introduces addresses while content travels directly.");
  static inline const QString kKeyWarning = QStringLiteral(
      "The notebook is encrypted. Keep a recovery key and an encrypted backup: neither an account password "
      "nor the developer can recover a lost key.");
  static inline const QString kOpening = QStringLiteral("Opening your notebook");
  static inline const QString kCreate = QStringLiteral("Create my private notebook");
  static inline const QString kHint = QStringLiteral(
      "Connecting another device? Create its notebook, then sign in and approve sharing. Encryption is set "
      "up automatically.");
  static inline const QString kRestoreHeading = QStringLiteral("Restore an encrypted backup");
  static inline const QString kRecoveryKey = QStringLiteral("Recovery key");
  static inline const QString kRecover = QStringLiteral("Recover this notebook");
  static inline const QString kRestore = QStringLiteral("Choose encrypted backup and restore");
  static inline const QString kStartFailed =
      QStringLiteral("Secure key storage could not be opened. Your existing vault was not replaced.");
  static inline const QString kActionFailed =
      QStringLiteral("Could not open this notebook. Check the backup and recovery key.");
  static inline const QString kRestoreConflict =
      QStringLiteral("Restore is only allowed into a new notebook. Existing data will not be replaced.");
  static inline const QString kSignInChanged = QStringLiteral("Account sign-in changed");
  static inline const QString kSwitchRolledBack = QStringLiteral(
      "This account could not be opened. Your previous notes are preserved. Please try signing in again.");
  static inline const QString kModelsNote =
      QStringLiteral("Memory is checked before each job. Models never take priority over recording.");
  // The notebook's folder cannot be written (a file system mounted
  // read-only, or a folder the user may no longer write): the key and the
  // notebook are fine, so the gate offers no way in, only the folder.
  static inline const QString kFolderNotWritable = QStringLiteral("The notebook's folder cannot be written");
  static inline const QString kFolderNotWritableHint =
      QStringLiteral("Nothing in it was changed. Allow writing to this folder, then start again.");
  // The disk that holds the notebook has no room left: the key and the
  // notebook are fine, and the notebook opens once there is room.
  static inline const QString kDiskFull = QStringLiteral("The disk that holds the notebook is full");
  static inline const QString kDiskFullHint =
      QStringLiteral("Free some space on the disk that holds %1, then start again.");
  // The notebook's folder has a path longer than the notebook database
  // takes (the engine's limit, in bytes of UTF-8): nothing was made in it.
  static constexpr int kLongestFolderPath = 487;
  static inline const QString kPathTooLong =
      QStringLiteral("The path of the notebook's folder is %1 bytes long; it can be at most %2 bytes");
  static inline const QString kPathTooLongHint = QStringLiteral(
      "Nothing was made in %1. Start the program with a data folder whose path is shorter, then start again.");
  static inline const QString kStagingFolder = QStringLiteral("restore-staging");
  static inline const QString kNotebookFile = QStringLiteral("notebook.sqlite3");

  // Starts at once: finds the workspace and opens an existing notebook.
  explicit VaultGate(VaultGatePlatform platform, QWidget* parent = nullptr);
  ~VaultGate() override;

  // The state.
  bool busy() const { return busy_; }
  bool notebookExists() const { return notebookExists_; }
  bool onboarding() const { return onboarding_; }
  const std::optional<QString>& error() const { return error_; }
  // What to do about the storage that stopped the last open (a folder that
  // cannot be written, a full disk), if that is what failed: no key or
  // backup would help, so the gate offers none.
  const std::optional<QString>& storageHint() const { return storageHint_; }
  NotebookController* controller() const { return controller_.get(); }
  VaultAccess& vault() const { return *vault_; }
  QString recoveryKey() const;

  // What is shown: the gate itself, the first-run flow or the home screen.
  QWidget* content() const { return content_; }
  OnboardingJourney* journey() const;
  NotebookHome* home() const;

  // The workspace selector handed to every controller's device sync: opens
  // the workspace of the account a browser sign-in selected. Fails with a
  // StorageFailure "state" "Account sign-in changed" when it may not.
  QCoro::Task<> selectAccountWorkspace(DeviceSyncService* asking, core::json::Value selection);

  // Lets the open notebook go (its screen and controller) and answers
  // closed(): the window's close waits for it.
  QFuture<void> closeNotebook();

  // The shutdowns of the controllers the gate has let go, the open one
  // included once the gate is gone; completes when all have finished.
  QFuture<void> closed();

 private:
  class HeldForOneTurn;
  using ControllerPtr = std::shared_ptr<NotebookController>;
  using VaultPtr = std::shared_ptr<VaultAccess>;

  void rebuild();
  // The entered key leaves memory once a notebook is open, and with the gate.
  void forgetRecoveryKey();
  QWidget* gateView();
  QWidget* journeyView();
  QWidget* modelsPanel();
  QWidget* homeView();
  void run(std::function<QCoro::Task<>()> operation);
  void retire(ControllerPtr controller);
  ControllerPtr makeController(std::shared_ptr<NotebookBackend> backend, const VaultPtr& vault);

  static QCoro::Task<> initialize(QPointer<VaultGate> gate);
  static QCoro::Task<> action(QPointer<VaultGate> gate, std::function<QCoro::Task<>()> operation);
  static QCoro::Task<> unlock(QPointer<VaultGate> gate, bool useRecovery);
  static QCoro::Task<> restore(QPointer<VaultGate> gate);
  static QCoro::Task<> finishOnboarding(QPointer<VaultGate> gate);
  static QCoro::Task<> switchWorkspace(QPointer<VaultGate> gate, DeviceSyncService* asking,
                                       core::json::Value selection);
  static void diagnose(const std::exception_ptr& failure);
  // The sentence shown for a failed operation, and what the engine's cause
  // of a storage failure says of the notebook's folder.
  void fail(const std::optional<QString>& error, const QString& cause);
  // Whether `controller` is still the open one and `asking` does not capture.
  bool unchanged(const ControllerPtr& controller, DeviceSyncService* asking) const;

  VaultGatePlatform platform_;
  VaultPtr vault_;
  ControllerPtr controller_;
  std::optional<QString> error_;
  std::optional<QString> storageHint_;
  bool busy_ = true;
  bool notebookExists_ = false;
  bool onboarding_ = false;
  // The controllers let go whose shutdowns still run.
  std::vector<QFuture<void>> shutdowns_;

  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QLineEdit> keyField_;
  QString keyText_;
};

}  // namespace zelvan::ui
