/*
 * Shows one of three views (the gate, the first-run flow or the home) according to controller_,
 * onboarding_ and busy_, and runs the work that moves between them. Operations change those fields
 * first and then call rebuild(), which compares them with what is shown and replaces the view only
 * when it no longer fits. Work started from the gate's buttons goes through run() and action(),
 * which admit one operation at a time and turn a failure into the sentence on the gate;
 * initialize() does the same for the start. The operations are coroutines holding a QPointer and a
 * Lifetime tie, because the widget can be deleted during a wait. Notebooks and controllers opened
 * outside that tie have to be closed explicitly on the paths where the gate has gone or a step has
 * failed.
 */
#include "home/vault_gate.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureInterface>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "attachments/file_dialogs.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "engine/worker_call.h"
#include "local_models/model_setup_status.h"
#include "settings/onboarding_journey.h"
#include "text/secure.h"
#include "vault/vault_access.h"
#include "widgets/appearance_settings.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

namespace zelvan::ui {

namespace {

constexpr int kGateWidth = 560;

// A model card of the first-run flow: title, settings key and description.
struct GateModelCard {
  const char* title;
  const char* description;
  // The name of the entry in the controller's settings that tells whether the model is installed;
  // the card's object name is built from it too.
  const char* key;
};
// Rows are filled by position, so each reads title, description, key in the order the struct
// declares them.
constexpr GateModelCard kGateModelCards[] = {
    {"Whisper", "Transcription", "whisper_path"},
    {"Gemma", "Offline notes", "gemma_path"},
    {"Qwen", "Smaller offline notes model", "qwen_path"},
};

// Counts a setting as held unless it is missing, null or an empty string. So {"whisper_path": ""}
// gives false and the card reads "Setup pending", while a value that is not a string, even false
// or 0, counts as held.
bool holdsSetting(const core::json::Value& settings, const char* key) {
  const core::json::Value* value = settings.is_object() ? settings.find(key) : nullptr;
  if (!value || value->is_null()) return false;
  return !value->is_string() || !value->as_string().empty();
}

QCoro::Task<> awaitShutdown(QFuture<void> done) { co_await done; }

// Takes the futures by value, so the wait runs on its own copy and does not touch the gate, which
// may be deleted meanwhile. Waiting one after another costs no extra time: the shutdowns already
// run, and the whole ends with the slowest. An empty list finishes at once.
QCoro::Task<> awaitAll(std::vector<QFuture<void>> futures, std::shared_ptr<QFutureInterface<void>> finished) {
  for (QFuture<void>& future : futures) co_await future;
  finished->reportFinished();
}

// Keeps a shared object alive through a wait: the coroutine's frame owns one reference and drops
// it only after the future has finished.
template <class Held>
QCoro::Task<> holdUntil(std::shared_ptr<Held> held, QFuture<void> finished) {
  co_await finished;
  held.reset();
}

// The microphone's permission; a platform without a recorder needs none.
QCoro::Task<bool> askMicrophone(AudioRecorder* recorder) {
  if (!recorder) co_return true;
  const bool allowed = co_await recorder->hasPermission();
  co_return allowed;
}

// Copies the chosen backup on a worker; false when it could not be copied.
bool copyBackup(const QString& from, const QString& to) {
  // QFile::copy refuses to write over an existing file, so a copy left in the staging folder by an
  // interrupted restore would make the next one fail.
  QFile::remove(to);
  return QFile::copy(from, to);
}

// The paths are captured by value because the copy runs on another thread and must not reach into
// the restore's own variables.
std::function<bool()> backupCopier(QString from, QString to) {
  return [from, to] { return copyBackup(from, to); };
}

// Moves the tested copy onto the root's notebook file unless one appeared
// there meanwhile: a plain rename would replace it.
void moveIntoPlace(const QString& from, const QString& to) {
  // The encoded names are kept in variables so that the pointers handed to the system call stay
  // valid while it runs.
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  // The kernel checks for the target and renames in one step, so no file can appear between the
  // two. The call fails with EEXIST when the target is there, and both files stay as they were.
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw StorageFailure(QStringLiteral("conflict"), VaultGate::kRestoreConflict);
  throw StorageFailure(QStringLiteral("io"),
                       QStringLiteral("The backup could not be moved into the notebook folder. No data has been "
                                      "replaced."));
}

}  // namespace

// Keeps a controller one turn longer than the switch that let it go: its
// device sync asked for the switch and goes on once the switch answers.
class VaultGate::HeldForOneTurn {
 public:
  explicit HeldForOneTurn(std::shared_ptr<NotebookController> held) : held_(std::move(held)) {}
  HeldForOneTurn(const HeldForOneTurn&) = delete;
  HeldForOneTurn& operator=(const HeldForOneTurn&) = delete;
  ~HeldForOneTurn() {
    // The empty function's only work is its capture: the reference is dropped when the event loop
    // has run it, not while the switch is still unwinding.
    if (held_) nextTurn([held = std::move(held_)] {});
  }

 private:
  std::shared_ptr<NotebookController> held_;
};

// The pointers left empty in the platform fall back to the shared standard objects. busy_ starts
// as true, so the first rebuild() shows the opening state and run() refuses operations until
// initialize() has ended.
VaultGate::VaultGate(VaultGatePlatform platform, QWidget* parent) : QWidget(parent), platform_(std::move(platform)) {
  SecureKeyStorage& keys = platform_.keys ? *platform_.keys : SecureKeyStorage::keyring();
  // Provider keys are kept where the notebook key is.
  if (!platform_.controller.keyStorage) platform_.controller.keyStorage = &keys;
  NativeBindings& bindings = platform_.bindings ? *platform_.bindings : NativeBindings::standard();
  vault_ = std::make_shared<VaultAccess>(keys, bindings, platform_.supportFolder);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  rebuild();
  // The opening state is painted before the start runs.
  nextTurn([gate = QPointer<VaultGate>(this)] {
    if (gate) runDetached(initialize(gate));
  });
}

// The shutdown begun here outlives the gate: holdUntil() owns the controller and does not refer to
// the widget.
VaultGate::~VaultGate() {
  forgetRecoveryKey();
  (void)closeNotebook();
}

void VaultGate::forgetRecoveryKey() {
  keyText_.fill(QChar(u'\0'));
  keyText_.clear();
  // The field has to be emptied as well, since rebuild() copies its text back into keyText_ and
  // would bring the key back.
  if (keyField_) keyField_->clear();
}

// Can be called more than once: a second call finds no view and no controller and only waits again
// for the shutdowns already listed. The view is deleted before the controller is retired because
// the home and the models panel refer to that controller.
QFuture<void> VaultGate::closeNotebook() {
  // The home shuts its controller down when it goes; the flow leaves that
  // to the gate.
  delete content_;
  content_ = nullptr;
  if (controller_) retire(std::exchange(controller_, nullptr));
  // Nothing may open a notebook from here on: run() returns early while this is set.
  busy_ = true;
  return closed();
}

// While the opening state is shown there is no field, so once the former one is deleted the text
// saved by rebuild() answers instead. This is how unlock() and restore() still read the key after
// action() has replaced the view.
QString VaultGate::recoveryKey() const { return keyField_ ? keyField_->text() : keyText_; }

OnboardingJourney* VaultGate::journey() const { return qobject_cast<OnboardingJourney*>(content_); }
NotebookHome* VaultGate::home() const { return qobject_cast<NotebookHome*>(content_); }

// Covers the shutdowns listed at the time of the call; a controller retired later needs another
// call.
QFuture<void> VaultGate::closed() {
  auto done = std::make_shared<QFutureInterface<void>>();
  done->reportStarted();
  runDetached(awaitAll(shutdowns_, done));
  return done->future();
}

// --- Views ---

void VaultGate::rebuild() {
  // Saves what was typed before the view holding it goes; gateView() puts it into the next field,
  // so a failed attempt does not cost the user the key.
  if (keyField_) keyText_ = keyField_->text();
  QWidget* next = nullptr;
  if (!controller_) {
    next = gateView();
  } else if (onboarding_) {
    next = journey() ? nullptr : journeyView();
  } else {
    // The home of a workspace stays while that workspace is open.
    NotebookHome* shown = home();
    // The root alone does not settle it: another controller can be opened on the same root, and
    // the home holds a reference to the one it was built with.
    if (!shown || shown->property("workspaceRoot").toString() != vault_->root() ||
        &shown->controller() != controller_.get())
      next = homeView();
  }
  if (!next) return;
  // The former view leaves the layout before the next one is shown: for a
  // moment the two would count together towards the window's least height,
  // and the window would grow to it and stay grown.
  if (QWidget* former = std::exchange(content_, next)) {
    layout_->removeWidget(former);
    former->hide();
    // Deleted later rather than now, since a click on one of this view's own buttons can lead here
    // and the button is then still sending its signal.
    former->deleteLater();
  }
  layout_->addWidget(content_);
  content_->show();
}

QWidget* VaultGate::gateView() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("vaultGate"));
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scrolled = new QWidget;
  QVBoxLayout* scrolledColumn = scrollingColumn(scrolled);
  outer->addWidget(scrolled);
  auto* row = new QHBoxLayout;
  scrolledColumn->addLayout(row);
  scrolledColumn->addStretch(1);
  auto* body = new QWidget;
  body->setMaximumWidth(kGateWidth);
  row->addStretch(1);
  // The large stretch gives the body nearly all of the row until it reaches its maximum width, and
  // the outer stretches share the rest. In a row 1000 wide the body takes 560 and about 220 stays
  // on either side.
  row->addWidget(body, 100);
  row->addStretch(1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 48, 24, 48);
  column->setSpacing(16);

  const ThemeColors colours = themeColors(themeBrightness(this).value_or(Brightness::light));
  auto* badge = new QLabel;
  badge->setFixedSize(56, 56);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(makeIcon(Icon::soundWave, colours.onPrimary, 32).pixmap(32, 32));
  badge->setStyleSheet(QStringLiteral("background:%1;border-radius:16px;").arg(colours.primary.name()));
  badge->setAccessibleName(QStringLiteral("quadrel"));
  column->addWidget(badge, 0, Qt::AlignLeft);

  column->addWidget(styledLabel(notebookExists_ ? kWelcomeBack : kWelcome, "headline"));
  column->addWidget(wrappedLabel(kIntroduction));
  column->addWidget(wrappedLabel(kKeyWarning));
  if (error_) {
    QLabel* error = wrappedLabel(*error_);
    error->setObjectName(QStringLiteral("gateError"));
    error->setProperty("tone", QStringLiteral("error"));
    column->addWidget(error);
  }
  // The opening state ends here, without buttons or a key field, so nothing can be started while
  // an operation runs.
  if (busy_) {
    column->addWidget(styledLabel(kOpening, "title"));
    auto* progress = new QProgressBar;
    // A range from 0 to 0 makes the bar show activity without a measure of progress.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setAccessibleName(kOpening);
    column->addWidget(progress);
    return view;
  }
  // A key or a backup would not help: the folder must become writable, or
  // its disk must have room.
  if (storageHint_) {
    column->addWidget(wrappedLabel(*storageHint_));
    return view;
  }
  if (!notebookExists_) {
    QPushButton* create = themedButton(kCreate, "filled");
    connect(create, &QPushButton::clicked, this, [this] {
      // Creating takes the same path as opening: unlock() sees that no notebook exists and treats
      // the one it opens as new.
      run([gate = QPointer<VaultGate>(this)] { return unlock(gate, false); });
    });
    column->addWidget(create);
    column->addWidget(wrappedLabel(kHint, "small"));
    column->addWidget(styledLabel(kRestoreHeading, "title"));
  }
  auto* field = new QLineEdit;
  field->setPlaceholderText(kRecoveryKey);
  field->setAccessibleName(kRecoveryKey);
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  // "•" in place of every character.
  field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  field->setText(keyText_);
  // Set only here, so the pointer is null before the first field is made and again once a replaced
  // one is deleted.
  keyField_ = field;
  column->addWidget(field);
  QPushButton* second = themedButton(notebookExists_ ? kRecover : kRestore, "outlined");
  connect(second, &QPushButton::clicked, this, [this] {
    QPointer<VaultGate> gate(this);
    // Reads the state at the click, as the label did when the view was built: a notebook in the
    // folder is recovered with the key, an empty folder takes a backup.
    if (notebookExists_) {
      run([gate] { return unlock(gate, true); });
    } else {
      run([gate] { return restore(gate); });
    }
  });
  column->addWidget(second);
  return view;
}

// The functions handed over capture the vault by shared ownership and the gate by guarded pointer,
// so the flow can call them without keeping the gate alive.
QWidget* VaultGate::journeyView() {
  OnboardingJourney::Inputs inputs;
  VaultPtr vault = vault_;
  inputs.readKey = [vault]() { return vault->key(); };
  AudioRecorder* recorder = platform_.controller.recorder;
  inputs.requestMicrophone = [recorder]() { return askMicrophone(recorder); };
  inputs.finish = [gate = QPointer<VaultGate>(this)]() { return finishOnboarding(gate); };
  inputs.modelsPanel = modelsPanel();
  if (platform_.devicesPanel) inputs.devicesPanel = platform_.devicesPanel(*controller_);
  return new OnboardingJourney(std::move(inputs));
}

QWidget* VaultGate::modelsPanel() {
  auto* panel = new QWidget;
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  auto* setup = new ControllerModelSetup(*controller_, panel);
  column->addWidget(new ModelSetupStatus(*setup, panel));
  auto* cards = new QVBoxLayout;
  column->addLayout(cards);
  column->addWidget(wrappedLabel(kModelsNote, "small"));
  // A plain pointer on purpose: the function is stored in a connection of this same controller,
  // and a shared one there would keep the controller alive for as long as the panel exists.
  NotebookController* controller = controller_.get();
  // Clears and rebuilds all cards from the current settings, so a model installed during the flow
  // changes its card without separate bookkeeping.
  auto fill = [cards, controller, panel] {
    clearLayout(cards);
    const ThemeColors colours = themeColors(themeBrightness(panel).value_or(Brightness::light));
    for (const GateModelCard& card : kGateModelCards) {
      const bool installed = holdsSetting(controller->settings(), card.key);
      auto* frame = new QFrame;
      frame->setProperty("surface", QStringLiteral("card"));
      frame->setObjectName(QStringLiteral("model-") + QString::fromLatin1(card.key));
      auto* row = new QHBoxLayout(frame);
      auto* icon = new QLabel;
      icon->setPixmap(makeIcon(installed ? Icon::checkCircle : Icon::download, colours.primary, 24).pixmap(24, 24));
      row->addWidget(icon);
      auto* lines = new QVBoxLayout;
      lines->addWidget(styledLabel(QString::fromLatin1(card.title), "title"));
      lines->addWidget(styledLabel(QString::fromLatin1(card.description) + QStringLiteral(" · ") +
                                       (installed ? QStringLiteral("Installed") : QStringLiteral("Setup pending")),
                                   "small"));
      row->addLayout(lines, 1);
      cards->addWidget(frame);
    }
  };
  fill();
  // With the panel as the context the connection ends when the panel is deleted, and the function
  // cannot run on a layout that has gone.
  connect(controller_.get(), &NotebookController::changed, panel, fill);
  return panel;
}

QWidget* VaultGate::homeView() {
  auto* home = new NotebookHome(*controller_, vault_.get(), platform_.home, platform_.pages);
  // Noted on the widget for rebuild(), which compares it with the vault's root to decide whether
  // this home may stay.
  home->setProperty("workspaceRoot", vault_->root());
  return home;
}

// --- Operations ---

void VaultGate::run(std::function<QCoro::Task<>()> operation) {
  // A second click during an operation is dropped, not queued. action() sets the flag before its
  // first wait, which closes the gap between two clicks.
  if (busy_) return;
  runDetached(action(this, std::move(operation)));
}

void VaultGate::diagnose(const std::exception_ptr& failure) {
#ifndef NDEBUG
  if (wait_parts::cancelledWork(failure)) return;
  qDebug().noquote() << "Vault operation failed: " + wait_parts::failureKind(failure);
#else
  (void)failure;
#endif
}

// A known storage cause takes precedence over the given sentence and also sets the hint that makes
// gateView() leave out the key and backup controls. With neither a cause nor a sentence, as after
// a success, nothing changes.
void VaultGate::fail(const std::optional<QString>& error, const QString& cause) {
  const QString folder = QDir::toNativeSeparators(vault_->root());
  if (cause == StorageFailure::kReadOnlyFolder) {
    storageHint_ = kFolderNotWritableHint;
    error_ = kFolderNotWritable + QStringLiteral(": ") + folder;
  } else if (cause == StorageFailure::kStorageFull) {
    storageHint_ = kDiskFullHint.arg(folder);
    error_ = kDiskFull;
  } else if (cause == StorageFailure::kPathTooLong) {
    // The limit counts bytes, not characters: a path of 480 characters of which ten are "é" takes
    // 490 bytes in UTF-8 and is over 487. The path is made absolute and cleaned first, so "." and
    // doubled separators do not count.
    const auto bytes = QDir::cleanPath(QFileInfo(vault_->root()).absoluteFilePath()).toUtf8().size();
    storageHint_ = kPathTooLongHint.arg(folder);
    error_ = kPathTooLong.arg(bytes).arg(kLongestFolderPath);
  } else if (error) {
    error_ = error;
  }
}

// Opens a notebook only if its file is found; otherwise it ends with the welcome and its choices.
// After a successful unlock() the closing rebuild() finds the right view in place and leaves it.
QCoro::Task<> VaultGate::initialize(QPointer<VaultGate> gate) {
  const Lifetime life(gate);
  life.check();
  VaultPtr vault = gate->vault_;
  std::optional<QString> error;
  QString cause;
  std::exception_ptr failure;
  try {
    co_await life(vault->initialize());
    co_await life(AppearancePreferences::instance().load(vault->root()));
    // Has to be known before unlock(), which takes a missing notebook for a new one and would
    // start the first-run flow.
    gate->notebookExists_ = QFileInfo::exists(vault->root() + QLatin1Char('/') + kNotebookFile);
    if (gate->notebookExists_) co_await life(unlock(gate, false));
  } catch (const StorageFailure& storage) {
    failure = std::current_exception();
    error = storage.message();
    cause = storage.cause();
  } catch (...) {
    failure = std::current_exception();
    error = kStartFailed;
  }
  if (failure) diagnose(failure);
  // The gate may have gone during a wait, and from here on its fields are written.
  if (!life) co_return;
  gate->fail(error, cause);
  gate->busy_ = false;
  gate->rebuild();
}

// The operation is a parameter by value, so the function and its captures live in this coroutine's
// frame until the work is done.
QCoro::Task<> VaultGate::action(QPointer<VaultGate> gate, std::function<QCoro::Task<>()> operation) {
  const Lifetime life(gate);
  life.check();
  gate->busy_ = true;
  gate->error_.reset();
  gate->rebuild();
  std::optional<QString> error;
  QString cause;
  try {
    // A start that failed before it found the workspace's folder left the
    // actions none to work in: the start's step runs again first, and
    // while it fails, with the start's message, no action runs.
    if (gate->vault_->root().isEmpty()) {
      VaultPtr vault = gate->vault_;
      co_await life(vault->initialize());
      // The folder may turn out to hold a notebook after all. A click on create then opens it as
      // an existing one, and a restore is refused.
      gate->notebookExists_ = QFileInfo::exists(vault->root() + QLatin1Char('/') + kNotebookFile);
    }
    co_await life(operation());
  } catch (const StorageFailure& storage) {
    diagnose(std::current_exception());
    error = storage.message();
    cause = storage.cause();
  } catch (...) {
    diagnose(std::current_exception());
    error = kActionFailed;
  }
  if (!life) co_return;
  gate->fail(error, cause);
  gate->busy_ = false;
  gate->rebuild();
}

VaultGate::ControllerPtr VaultGate::makeController(std::shared_ptr<NotebookBackend> backend, const VaultPtr& vault) {
  auto controller = std::make_shared<NotebookController>(std::move(backend), vault->root(), vault->credentialScope(),
                                                         vault->modelRoot(), platform_.controller);
  QPointer<VaultGate> gate(this);
  // If the gate has gone by the time a sign-in asks, the guarded pointer is null and
  // switchWorkspace() refuses. The claim test below holds the vault this controller was made with,
  // which stays right after the gate has moved to another.
  controller->devices().setWorkspaceSelector([gate](DeviceSyncService* asking, core::json::Value selection) {
    return switchWorkspace(gate, asking, std::move(selection));
  });
  controller->devices().setClaimTest([vault]() { return vault->canClaimWorkspace(); });
  return controller;
}

QCoro::Task<> VaultGate::selectAccountWorkspace(DeviceSyncService* asking, core::json::Value selection) {
  return switchWorkspace(this, asking, std::move(selection));
}

// Asked again after a wait, during which the notebook can have been closed or exchanged or a
// recording begun.
bool VaultGate::unchanged(const ControllerPtr& controller, DeviceSyncService* asking) const {
  return controller_ == controller && !asking->capturing();
}

QCoro::Task<> VaultGate::switchWorkspace(QPointer<VaultGate> gate, DeviceSyncService* asking, core::json::Value selection) {
  const StorageFailure refused(QStringLiteral("state"), kSignInChanged);
  // Only the device sync of the open controller may ask, and not while a recording runs or starts,
  // because the switch shuts that controller down.
  if (!gate || !gate->controller_ || asking != &gate->controller_->devices() ||
      gate->controller_->capture().active() || gate->controller_->capture().starting())
    throw refused;
  // Until the open workspace is let go, the switch ends at a wait once the
  // gate has gone. From then on it goes on whether or not the gate lives,
  // so that the workspace let go is shut down and the one it opens closed
  // again; what it does to the gate waits through the tie or reads it first.
  const Lifetime life(gate);
  const ControllerPtr previous = gate->controller_;
  const HeldForOneTurn asked(previous);
  const VaultPtr previousVault = gate->vault_;
  std::unique_ptr<VaultAccess> made = co_await life(previousVault->forAccount(selection));
  const VaultPtr target(std::move(made));
  if (!gate->unchanged(previous, asking)) throw refused;
  if (target->root() == previousVault->root()) {
    // The account belongs to the open workspace, or claims it.
    co_await life(previous->devices().adoptBrowserLogin(asking, selection));
    co_await life(target->activateAccount(selection));
    co_return;
  }
  std::unique_ptr<AccountWorkspaceLogin> login;
  ControllerPtr next;
  bool previousClosed = false;
  std::exception_ptr failure;
  try {
    (void)co_await life(target->key());
    if (!gate->unchanged(previous, asking)) throw refused;
    // The login is taken out of the old device sync because it has to outlive that controller; the
    // new one adopts it below.
    login = co_await life(asking->detachBrowserLogin(selection));
    // The gate shows its opening state while the workspaces change; the
    // home goes with every dialog and page it had opened.
    const QPointer<NotebookHome> formerHome = gate->home();
    gate->controller_.reset();
    gate->busy_ = true;
    gate->error_.reset();
    gate->rebuild();
    // The home is deleted later, at a turn of the event loop at its own
    // depth, or with the gate: its controller lives as long as it does.
    if (formerHome) QObject::connect(formerHome, &QObject::destroyed, formerHome, [held = previous] {});
    co_await afterOneTurn();
    // Set before the wait, so that a shutdown that fails also leads to the previous notebook being
    // opened again.
    previousClosed = true;
    co_await awaitShutdown(previous->shutdown());
    std::shared_ptr<NotebookBackend> backend = co_await target->unlock();
    // The notebook was opened outside the tie, and no controller owns it yet, so it is closed here
    // directly.
    if (!life) {
      co_await backend->close();
      throw StorageFailure::closed();
    }
    next = gate->makeController(backend, target);
    core::json::Value command = core::json::Value::object();
    command.set("op", "settings");
    const core::json::Value settings = co_await backend->call(std::move(command));
    const core::json::Value* direct = settings.is_object() ? settings.find("direct") : nullptr;
    // Stays empty unless the settings hold an object under "direct"; the device sync is then
    // initialised without one.
    std::optional<core::json::Value> given;
    if (direct && direct->is_object()) given = *direct;
    co_await next->devices().initialize(std::move(given), false);
    co_await next->devices().adoptWorkspaceLogin(*login);
    co_await next->initialize(true);
    co_await target->activateAccount(selection);
    co_await AppearancePreferences::instance().load(target->root());
    // No wait separates these assignments, so no other event sees the new vault beside the old
    // state. rebuild() then shows the home, since the first-run flow is switched off.
    if (life) {
      gate->vault_ = target;
      gate->controller_ = next;
      gate->onboarding_ = false;
      gate->notebookExists_ = true;
      gate->busy_ = false;
      gate->rebuild();
    } else {
      co_await awaitShutdown(next->shutdown());
    }
    login->close();
  } catch (...) {
    // A handler may not contain co_await, so the exception is kept and the undoing, which has to
    // wait for shutdowns, follows after the block.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (next) {
    try {
      // A failed sign-out is only logged, as the half-opened controller must still be shut down
      // before the previous notebook comes back.
      co_await next->devices().signOut();
    } catch (...) {
      logCaught();
    }
    co_await awaitShutdown(next->shutdown());
  }
  if (life) {
    // Put back first because unlock() opens whatever vault the gate holds.
    gate->vault_ = previousVault;
    co_await life(previousVault->activateExisting());
    // If the previous notebook was shut down it is opened anew and the message appears in it; if
    // it was never let go, refreshing the view is enough.
    if (previousClosed) {
      co_await life(unlock(gate, false));
      if (gate->controller_) gate->controller_->showMessage(kSwitchRolledBack);
    } else {
      gate->busy_ = false;
      gate->rebuild();
    }
  }
  if (login) login->close();
  // The device sync that asked learns of the failure even when the previous notebook is open
  // again.
  std::rethrow_exception(failure);
}

void VaultGate::retire(ControllerPtr controller) {
  // The shutdown starts before the reference is moved away, and its future goes to both closed()
  // and the coroutine that keeps the controller.
  QFuture<void> done = controller->shutdown();
  shutdowns_.push_back(done);
  // The controller lives until its shutdown has finished.
  runDetached(holdUntil(std::move(controller), done));
}

QCoro::Task<> VaultGate::unlock(QPointer<VaultGate> gate, bool useRecovery) {
  const Lifetime life(gate);
  life.check();
  VaultPtr vault = gate->vault_;
  // Decided before the first wait, from the state the operation began with. A recovery never
  // counts as new, so it does not force the first-run flow.
  const bool newNotebook = !gate->notebookExists_ && !useRecovery;
  // Not through the tie: the notebook it opens is closed below once the
  // gate has gone.
  std::shared_ptr<NotebookBackend> backend;
  if (useRecovery) {
    const QString entered = gate->recoveryKey();
    backend = co_await vault->recover(entered);
  } else {
    backend = co_await vault->unlock();
  }
  bool onboarding = false;
  if (newNotebook) {
    try {
      // Records that the first-run flow is not finished. If the write fails the notebook still
      // opens and the flow is still shown this time.
      co_await writeOnboardingFile(vault->root(), false);
    } catch (...) {
      logCaught();
    }
    onboarding = true;
  } else {
    onboarding = onboardingPending(vault->root());
  }
  ControllerPtr controller;
  std::exception_ptr failure;
  try {
    co_await life(vault->rememberSession(*backend));
    controller = gate->makeController(backend, vault);
    co_await life(controller->initialize());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Once a controller exists it is shut down as a whole; before that the opened notebook has no
    // other owner and is closed directly.
    if (controller) {
      co_await awaitShutdown(controller->shutdown());
    } else {
      co_await backend->close();
    }
    std::rethrow_exception(failure);
  }
  // Nothing waits from here to the end, so the new controller, the flags and the view change
  // together.
  gate->controller_ = std::move(controller);
  gate->forgetRecoveryKey();
  gate->notebookExists_ = true;
  gate->onboarding_ = onboarding;
  gate->error_.reset();
  gate->storageHint_.reset();
  gate->busy_ = false;
  gate->rebuild();
}

QCoro::Task<> VaultGate::restore(QPointer<VaultGate> gate) {
  const Lifetime life(gate);
  life.check();
  FileDialogs& dialogs = gate->platform_.dialogs ? *gate->platform_.dialogs : FileDialogs::standard();
  const std::optional<QString> chosen = co_await life(dialogs.openFile(gate, kRestoreHeading, QString()));
  // A cancelled dialog is no failure: action() then shows the gate again without an error.
  if (!chosen) co_return;
  VaultPtr vault = gate->vault_;
  NativeBindings& bindings = gate->platform_.bindings ? *gate->platform_.bindings : NativeBindings::standard();
  const QString root = vault->root();
  // The staging folder lies inside the root so that the tested copy can be moved by a rename,
  // which does not work across file systems.
  const QString staging = root + QLatin1Char('/') + kStagingFolder;
  const QString copy = staging + QLatin1Char('/') + kNotebookFile;
  std::exception_ptr failure;
  try {
    if (!QDir().mkpath(staging))
      throw StorageFailure(QStringLiteral("io"), QStringLiteral("The restore folder could not be created."));
    // Spares the copy and the test when a notebook is already there; moveIntoPlace() checks again
    // at the move itself.
    if (QFileInfo::exists(root + QLatin1Char('/') + kNotebookFile))
      throw StorageFailure(QStringLiteral("conflict"), kRestoreConflict);
    const bool copied = co_await life(onShortLivedWorker<bool>(backupCopier(*chosen, copy)));
    if (!copied)
      throw StorageFailure(QStringLiteral("io"), QStringLiteral("The backup file could not be read."));
    // A key pasted with a space or line break around it is still accepted by this test.
    std::string key = gate->recoveryKey().trimmed().toStdString();
    // Not through the tie: the tested copy is closed even once the gate has gone.
    std::shared_ptr<NotebookBackend> tested = co_await NotebookBackend::open(staging, key, bindings);
    core::wipe_text(key);
    // Closed before the move, so the file is not renamed under an open database.
    co_await life(tested->close());
    moveIntoPlace(copy, root + QLatin1Char('/') + kNotebookFile);
    // Set before unlock(): if that fails, the backup is already in place and the gate must offer
    // to recover it, not to create or restore.
    gate->notebookExists_ = true;
    co_await life(unlock(gate, true));
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, and touches only a local path, so it does not depend on
  // the gate still being there.
  if (QFileInfo::exists(staging)) QDir(staging).removeRecursively();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> VaultGate::finishOnboarding(QPointer<VaultGate> gate) {
  const Lifetime life(gate);
  life.check();
  const QString root = gate->vault_->root();
  // The file is written before the flag changes: if the write fails the exception leaves the flow
  // on screen, and the step can be tried again.
  co_await life(writeOnboardingFile(root, true));
  gate->onboarding_ = false;
  gate->rebuild();
}

}  // namespace zelvan::ui
