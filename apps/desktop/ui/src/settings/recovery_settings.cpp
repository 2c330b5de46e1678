/*
 * Builds the recovery section of the settings and keeps its buttons in step with the open
 * notebook. The constructor lays out the fixed rows and subscribes refresh() to the notebook's
 * change signal; refresh() then enables controls and adds or drops the old server's group. Review
 * and licence pages pass through open(), which records them so that the destructor can delete
 * those still alive. The key dialog and the backup are coroutines that check after a wait whether
 * the section still exists and is visible. A backup goes through authorisation, snapshot, file
 * dialog and copy in that order, inside the notebook's perform().
 */
#include "settings/recovery_settings.h"

#include <algorithm>

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "devices/legacy_recovery_screen.h"
#include "devices/sync_conflicts_screen.h"
#include "engine/change_signal.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_exports.h"
#include "vault/vault_access.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

namespace zelvan::ui {

using core::json::Value;

namespace recovery_parts {

const QString kIntroduction = QStringLiteral(
    "An encrypted backup plus the recovery key can restore your notebook on a fresh installation. For direct "
    "device sync, sign in to the same account in Devices & privacy; each device keeps its own storage key. Keep "
    "recovery keys separate from backups.");
const QString kLegacyText = QStringLiteral(
    "This is a one-way import. It does not upload notes, run AI, or change your device sync preference. Keep the "
    "old server until you have checked your recovered recordings.");
const QString kPrivacy = QStringLiteral(
    "Audio, transcripts, notes, revisions, and model settings are encrypted on disk. Opaque IDs, file sizes, and "
    "timestamps used by the filesystem remain observable. Playback and local ASR create a private temporary WAV; "
    "it is cleaned on the next operation or launch. Explicit exports are plaintext unless you choose an encrypted "
    "backup. An unlocked or compromised device can access decrypted content.");
const QString kConsent = QStringLiteral(
    "Recording requires participant consent where applicable. This app records the microphone; it does not bypass "
    "mobile call-audio restrictions.");
// The dialog's test compares this text word for word, so the two change together.
const QString kKeyText = QStringLiteral(
    "Anyone with this key and your encrypted backup can read your notebook. Store it separately from the backup, "
    "preferably in your password manager. Losing both device key access and this recovery key loses the notebook.");

// Only the type of "lan" counts: {"lan":{}} is a connection, while a missing entry, null, a string
// or a list is not. Settings that are not an object give false without a lookup.
bool hasLegacyConnection(const Value& settings) {
  const Value* lan = settings.is_object() ? settings.find("lan") : nullptr;
  return lan && lan->is_object();
}

// Content may leave the device while "Keep notes on this device" is off.
ExportAllowed backupAllowed(const RecoverySource& source) {
  // Holds a copy of the keepOnDevice function, not its answer, so each call sees the switch as it
  // stands then, even if it was flipped while the file dialog was open.
  return [keepOnDevice = source.keepOnDevice] { return !keepOnDevice(); };
}

Value snapshotCommand() {
  Value command = Value::object();
  command.set("op", "snapshot");
  return command;
}

// Takes the snapshot's file path from the engine's reply. A reply that is no object, or a path
// that is missing, not a string or empty, throws, which ends the backup before a file dialog
// opens.
QString snapshotPath(const Value& reply) {
  const Value* path = reply.is_object() ? reply.find("path") : nullptr;
  if (!path || !path->is_string() || path->as_string().empty()) {
    throw StorageFailure("invalid_response", "The backup copy could not be made.");
  }
  return QString::fromStdString(path->as_string());
}

QPushButton* iconButton(const QString& text, Icon icon, QWidget* parent) {
  QPushButton* button = themedButton(text, "outlined", parent);
  setThemedIcon(button, icon);
  return button;
}

// The review of saved versions over what the section hands its maker.
QWidget* savedVersionsScreen(SavedVersionsInputs saved) {
  // The conflicts pointer leads to a member of the section, so the screen must not outlive it; the
  // section's destructor sees to that.
  VersionReviewSetup setup;
  setup.conflicts = saved.conflicts;
  setup.changes = saved.review.changes;
  setup.paused = saved.review.busy;
  return new SyncConflictsScreen(std::move(setup), std::move(saved.review.changed));
}

// The review of recovered versions over the notebook's engine.
QWidget* recoveredVersionsScreen(VersionReviewInputs review, NotebookApi& backend) {
  RecoveredVersionsSetup setup;
  setup.review = std::make_shared<LegacyRecoveryReview>(backend);
  setup.changes = review.changes;
  setup.busy = std::move(review.busy);
  setup.refresh = std::move(review.changed);
  return new LegacyRecoveryScreen(std::move(setup));
}

VersionReviewInputs reviewInputs(const RecoverySource& source, std::function<QCoro::Task<>()> changed) {
  VersionReviewInputs review;
  review.changes = source.changes;
  review.busy = source.busy;
  review.changed = std::move(changed);
  return review;
}

}  // namespace recovery_parts

using namespace recovery_parts;

// source.backend must not be null, since conflicts_ is built from it. It is read from source_,
// because the parameter has been moved from by then; this relies on source_ being declared before
// conflicts_.
RecoverySettings::RecoverySettings(RecoverySource source, VaultAccess& vault, RecoveryInputs inputs,
                                   QWidget* parent)
    : QWidget(parent), source_(std::move(source)), vault_(vault), inputs_(std::move(inputs)),
      conflicts_(*source_.backend) {
  setObjectName(QStringLiteral("recoverySettings"));
  // Each operation falls back on its own, so a caller may replace one and keep the notebook's
  // other. The group's buttons later call these through inputs_ without a further check.
  if (!inputs_.recoverServerCopies) inputs_.recoverServerCopies = source_.recoverServerCopies;
  if (!inputs_.disconnectRecovery) inputs_.disconnectRecovery = source_.disconnectRecovery;
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  const int gap = int(workspaceGap(this, 12));
  column_->setSpacing(gap);
  column_->addWidget(divider(Qt::Horizontal, this));

  QPushButton* saved = pageRow(Icon::history, QStringLiteral("Review saved versions"),
                               QStringLiteral("Resolve different edits or recover an earlier version"), this);
  connect(saved, &QPushButton::clicked, this, &RecoverySettings::openSavedVersions);
  column_->addWidget(saved);
  column_->addWidget(styledLabel(QStringLiteral("Recovery and backup"), "title", this));
  column_->addWidget(wrappedLabel(kIntroduction, nullptr, this));
  QPushButton* key = iconButton(QStringLiteral("Show recovery key"), Icon::key, this);
  connect(key, &QPushButton::clicked, this, &RecoverySettings::showRecoveryKey);
  QPushButton* backup = iconButton(QStringLiteral("Export encrypted backup"), Icon::backup, this);
  connect(backup, &QPushButton::clicked, this, &RecoverySettings::exportBackup);
  for (QPushButton* button : {key, backup}) column_->addWidget(button, 0, Qt::AlignLeft);
  QPushButton* recovered = pageRow(Icon::restorePage, QStringLiteral("Review recovered versions"),
                                   QStringLiteral("Compare old server copies with your current versions"), this);
  connect(recovered, &QPushButton::clicked, this, &RecoverySettings::openRecoveredVersions);
  column_->addWidget(recovered);
  // The licences button is left out, as reading them does not touch the notebook; it stays enabled
  // during an operation.
  busyControls_ = {saved, key, backup, recovered};
  legacyAnchor_ = recovered;

  column_->addWidget(divider(Qt::Horizontal, this));
  column_->addWidget(styledLabel(QStringLiteral("Privacy boundaries"), "title", this));
  column_->addWidget(wrappedLabel(kPrivacy, nullptr, this));
  column_->addWidget(wrappedLabel(kConsent, nullptr, this));
  column_->addWidget(styledLabel(kVersionLine, "small", this));
  QPushButton* licences = themedButton(QStringLiteral("Open-source licenses"), "text", this);
  connect(licences, &QPushButton::clicked, this, &RecoverySettings::openLicences);
  column_->addWidget(licences, 0, Qt::AlignLeft);
  connect(source_.changes, &ChangeSignal::changed, this, &RecoverySettings::refresh);
  // The signal reports only later changes, so the first state is read here. It comes after the
  // layout, because refresh() needs busyControls_ and legacyAnchor_.
  refresh();
}

// Pages may have been given another parent by openPage, or hang from the top-level window, so Qt's
// deletion of children would not reach them. They go in the destructor's body, while conflicts_
// and the other members still exist.
RecoverySettings::~RecoverySettings() { qDeleteAll(openPages()); }

// Safe to repeat: the group is built or deleted only when the presence of a connection changes, so
// an unrelated notification leaves an existing group, and its expanded state, alone.
void RecoverySettings::refresh() {
  const bool busy = source_.busy();
  for (QWidget* control : busyControls_) control->setEnabled(!busy);
  const bool legacy = hasLegacyConnection(source_.settings());
  if (legacy && !legacy_) {
    // The position is looked up rather than fixed, so the group lands right below the "Review
    // recovered versions" row even if rows are added above it.
    buildLegacyGroup(column_, column_->indexOf(legacyAnchor_) + 1);
  } else if (!legacy && legacy_) {
    // The two buttons are children of the group and die with it, so their pointers are cleared
    // too; the block below must not reach them.
    delete std::exchange(legacy_, nullptr);
    download_ = disconnect_ = nullptr;
  }
  if (legacy_) {
    // Downloading needs both an idle notebook and keep-on-device off. Removing the connection
    // needs only the idle notebook.
    download_->setEnabled(!busy && !source_.keepOnDevice());
    disconnect_->setEnabled(!busy);
  }
}

void RecoverySettings::buildLegacyGroup(QVBoxLayout* column, int at) {
  auto* group = new ExpandableGroup(QStringLiteral("Recover old server recordings"),
                                    QStringLiteral("Download existing copies from the previous Zelvan server"), false,
                                    this);
  group->setObjectName(QStringLiteral("legacy-recovery"));
  QVBoxLayout* content = group->content();
  content->addWidget(wrappedLabel(kLegacyText, nullptr, group));
  content->addWidget(styledLabel(QStringLiteral("Saved recovery connection"), "label", group));
  download_ = iconButton(QStringLiteral("Download old recordings"), Icon::download, group);
  connect(download_, &QPushButton::clicked, this, [this] { runDetached(inputs_.recoverServerCopies()); });
  content->addWidget(download_, 0, Qt::AlignLeft);
  disconnect_ = themedButton(QStringLiteral("Remove recovery connection"), "text", group);
  connect(disconnect_, &QPushButton::clicked, this, [this] { runDetached(inputs_.disconnectRecovery()); });
  content->addWidget(disconnect_, 0, Qt::AlignLeft);
  column->insertWidget(at, group);
  // A widget created under a parent that is already visible starts hidden. During construction
  // this only marks the group to appear along with the section.
  group->show();
  legacy_ = group;
}

// pages_ is not pruned: a page deleted elsewhere leaves a null QPointer behind, which is skipped
// here.
QList<QWidget*> RecoverySettings::openPages() const {
  QList<QWidget*> pages;
  for (const QPointer<QWidget>& page : pages_) {
    if (page) pages << page;
  }
  return pages;
}

// The page is recorded before it is handed on, so it is covered by the destructor whichever way it
// is shown.
void RecoverySettings::open(QWidget* page) {
  pages_ << page;
  if (inputs_.openPage) {
    inputs_.openPage(page);
    return;
  }
  page->setAttribute(Qt::WA_DeleteOnClose);
  // Makes the page a window of its own that still belongs to the section's window. Changing the
  // parent hides a widget, so show() has to follow.
  page->setParent(window(), Qt::Window);
  page->show();
}

void RecoverySettings::openSavedVersions() {
  if (source_.busy()) return;
  SavedVersionsInputs saved;
  saved.conflicts = &conflicts_;
  // This review ends in versionsChanged, which raises the notebook's revision; the recovered
  // versions use refresh, which does not.
  saved.review = reviewInputs(source_, source_.versionsChanged);
  open(inputs_.savedVersions ? inputs_.savedVersions(std::move(saved)) : savedVersionsScreen(std::move(saved)));
}

void RecoverySettings::openRecoveredVersions() {
  if (source_.busy()) return;
  VersionReviewInputs review = reviewInputs(source_, source_.refresh);
  open(inputs_.recoveredVersions ? inputs_.recoveredVersions(std::move(review))
                                 : recoveredVersionsScreen(std::move(review), *source_.backend));
}

void RecoverySettings::openLicences() {
  // Notices given by the caller are used by reference, so they have to outlive the page.
  const app::Notices& notices = inputs_.notices ? *inputs_.notices : app::Notices::shared();
  auto* page = new app::LicencePage(notices, inputs_.dataFolder.toStdString());
  page->setObjectName(QStringLiteral("licences"));
  if (!notices.entries().empty()) page->select(0);
  open(page);
}

void RecoverySettings::showRecoveryKey() {
  if (source_.busy()) return;
  runDetached(showKey());
}

QCoro::Task<> RecoverySettings::showKey() {
  const Lifetime life(this);
  std::string key;
  // Read straight, not through the tie, so that no other frame holds a copy
  // of the key.
  try {
    key = co_await vault_.key();
  } catch (...) {
    logCaught();
    co_return;  // a notebook whose key is missing shows nothing
  }
  // The section may have been deleted or hidden during the wait. The lifetime is tested first,
  // because isVisible() on a deleted section would touch freed memory.
  if (!life || !isVisible()) co_return;
  auto* dialog = new QDialog(this);
  // Closing deletes the dialog, and keyDialog_, being a QPointer, then turns null by itself.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(kKeyDialogTitle);
  dialog->setAccessibleName(kKeyDialogTitle);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(wrappedLabel(kKeyText, nullptr, dialog));
  QLineEdit* shown = readOnlyText(QStringLiteral("Recovery key"), dialog);
  shown->setObjectName(QStringLiteral("recoveryKey"));
  shown->setText(QString::fromStdString(key));
  column->addWidget(shown);
  QPushButton* done = themedButton(QStringLiteral("I have saved it safely"), "filled", dialog);
  QObject::connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
  column->addWidget(done, 0, Qt::AlignRight);
  // Has to follow setText(), which works from its own converted copy; cleared earlier, the field
  // would show no key.
  std::fill(key.begin(), key.end(), '\0');
  keyDialog_ = dialog;
  // open() returns at once, so this coroutine ends while the dialog is still on screen.
  dialog->open();
}

void RecoverySettings::exportBackup() {
  if (source_.busy()) return;
  QPointer<RecoverySettings> section(this);
  // The operation may start or go on after the section is gone, so it gets a QPointer instead of
  // this. The lambda is not a coroutine itself; the pointer is copied into backup()'s own frame.
  runDetached(source_.perform([section] { return backup(section); }));
}

QCoro::Task<> RecoverySettings::backup(QPointer<RecoverySettings> section) {
  // Its waits go not through the tie: the operation this runs in would show
  // the tie's end as a failed operation.
  const Lifetime life(section);
  if (!life) co_return;
  // A copy, so that the callbacks and the backend pointer can still be reached after a wait during
  // which the section was deleted.
  const RecoverySource source = section->source_;
  FileDialogs& dialogs = section->inputs_.dialogs ? *section->inputs_.dialogs : FileDialogs::standard();
  const ExportAllowed allowed = backupAllowed(source);
  // Comes before the snapshot: with keep-on-device on, the operation fails here and no copy of the
  // notebook is made.
  co_await authorizeExport(*source.backend, allowed);
  co_await source.releasePlayer();
  const Value command = snapshotCommand();
  const Value reply = co_await source.backend->call(command);
  const QString path = snapshotPath(reply);
  // Leaving the screen during the snapshot ends the export quietly, without a dialog over some
  // other screen. The snapshot itself has been made by then.
  if (!life || !section->isVisible()) co_return;
  const QString title = QStringLiteral("Export encrypted backup");
  const std::optional<QString> target = co_await dialogs.saveFile(section, title, kBackupName);
  if (!target) co_return;
  // The permission is handed over again as a function, since the dialog may have stayed open for
  // long. The section is not checked before this: once a file is chosen the copy goes ahead, and
  // only the message is dropped if the section is gone.
  co_await saveExportCopy(*source.backend, fileByteStream(path), *target, allowed);
  // Said where the backup went: nothing else shows that it was written.
  if (life)
    source.showMessage(QStringLiteral("Encrypted backup saved to %1.").arg(QDir::toNativeSeparators(*target)));
}

}  // namespace zelvan::ui
