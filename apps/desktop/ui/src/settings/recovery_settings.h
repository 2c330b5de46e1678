// The "Recovery" section of the settings: review of saved versions and of
// old server copies, the notebook's recovery key, an encrypted backup file
// of the user's choice, the download of recordings from a previous server,
// and the fixed statements on privacy, the version line and the licences.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "attachments/file_dialogs.h"
#include "devices/sync_conflicts.h"
#include "json/value.h"
#include "settings/notices.h"

class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class ChangeSignal;
class VaultAccess;

// What the section reads and does of the open notebook.
struct RecoverySource {
  // Tells of each change of what the section reads.
  ChangeSignal* changes = nullptr;
  NotebookApi* backend = nullptr;
  std::function<bool()> busy;
  std::function<const core::json::Value&()> settings;
  // Whether "Keep notes on this device" is on.
  std::function<bool()> keepOnDevice;
  // Runs one user operation; refused silently while busy.
  std::function<QCoro::Task<>(std::function<QCoro::Task<>()> operation)> perform;
  // Stops the player and forgets the recording it had loaded.
  std::function<QCoro::Task<>()> releasePlayer;
  // Shows a message in the workspace message area.
  std::function<void(QString message)> showMessage;
  // After a review changed stored versions: raises the revision and
  // reloads; after a recovered version was chosen: reloads the notes.
  std::function<QCoro::Task<>()> versionsChanged;
  std::function<QCoro::Task<>()> refresh;
  // The old server's operations.
  std::function<QCoro::Task<>()> recoverServerCopies;
  std::function<QCoro::Task<>()> disconnectRecovery;
};

// What the review screens opened from the section are given.
struct VersionReviewInputs {
  // Tells of each change of busy.
  ChangeSignal* changes = nullptr;
  // Answers the notebook's busy flag.
  std::function<bool()> busy;
  // Called after each change the review made.
  std::function<QCoro::Task<>()> changed;
};
struct SavedVersionsInputs {
  SyncConflicts* conflicts = nullptr;
  VersionReviewInputs review;
};

struct RecoveryInputs {
  // The file dialogs; none means the system's own.
  FileDialogs* dialogs = nullptr;
  // The folder the notices' files are read from.
  QString dataFolder;
  // The notices registered at start; none means the program's own.
  const app::Notices* notices = nullptr;
  // The old server's operations; unset ones are the notebook's.
  std::function<QCoro::Task<>()> recoverServerCopies;
  std::function<QCoro::Task<>()> disconnectRecovery;
  // Makers of the two review screens; unset ones give the program's own.
  std::function<QWidget*(SavedVersionsInputs)> savedVersions;
  std::function<QWidget*(VersionReviewInputs)> recoveredVersions;
  // Shows a page above the screen; unset shows it as a window of its own.
  std::function<void(QWidget* page)> openPage;
};

class RecoverySettings final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kBackupName = QStringLiteral("quadrel-backup.zelvan");
  static inline const QString kKeyDialogTitle = QStringLiteral("Keep this recovery key private");
  static inline const QString kVersionLine = QStringLiteral("quadrel 0.1 · Local application preview");

  RecoverySettings(RecoverySource source, VaultAccess& vault, RecoveryInputs inputs, QWidget* parent = nullptr);
  // The pages still open go with the section, whose services they use.
  ~RecoverySettings() override;

  // Follows the notebook's busy flag, its settings and keep-on-device;
  // called on each of the notebook's notifications.
  void refresh();

  // The actions of the section's buttons.
  void showRecoveryKey();
  void exportBackup();
  void openLicences();
  void openSavedVersions();
  void openRecoveredVersions();

  // The group of the previous server; null unless "lan" is an object.
  QWidget* legacyGroup() const { return legacy_; }
  // The open key dialog, if any.
  QDialog* keyDialog() const { return keyDialog_; }
  // The pages opened so far that still exist.
  QList<QWidget*> openPages() const;

 private:
  void open(QWidget* page);
  void buildLegacyGroup(QVBoxLayout* column, int at);
  QCoro::Task<> showKey();
  static QCoro::Task<> backup(QPointer<RecoverySettings> section);

  RecoverySource source_;
  VaultAccess& vault_;
  RecoveryInputs inputs_;
  SyncConflicts conflicts_;
  QVBoxLayout* column_ = nullptr;
  QWidget* legacyAnchor_ = nullptr;
  QWidget* legacy_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  std::vector<QWidget*> busyControls_;
  QPointer<QDialog> keyDialog_;
  QList<QPointer<QWidget>> pages_;
};

}  // namespace zelvan::ui
