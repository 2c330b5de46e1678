// The vault gate over the real engine and an in-memory keyring: the first
// start, creation and the first-run flow, a notebook without its key, the
// recovery key's check, and restores of an encrypted backup.
#include "home/vault_gate.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "accessible_names.h"
#include "app/stand_in_services.h"
#include "engine/service_record.h"
#include "engine/waits.h"
#include "fake_file_dialogs.h"
#include "home/home_screen.h"
#include "json/parse.h"
#include "memory_key_storage.h"
#include "notes/workspace_chrome.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/unwritable_folder.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "scripted_recording_session.h"
#include "settings/onboarding_journey.h"
#include "task_wait.h"
#include "vault/vault_access.h"
#include "widget_lookup.h"
#include "widgets/icons.h"
#include "widgets/theme.h"
#include "widgets/workspace_message.h"

using zelvan::testing::wait;
using zelvan::ui::VaultAccess;
using zelvan::ui::VaultGate;
using zelvan::ui::WorkspaceChrome;

namespace vault_gate_fixture {

template <class Done>
bool spinUntil(Done done, int ms = 20'000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QCoro::Task<> finished(QFuture<void> future) { co_await future; }

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The texts of the shown labels under `root`.
QStringList shownTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

QStringList shownButtons(QWidget* root) {
  QStringList names;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(root)) names << desktop_testing::accessibleName(button);
  }
  return names;
}

// One application data folder with its keyring, and the gates over them.
struct Device {
  QTemporaryDir support;
  // The application data folder the gate is given.
  QString supportFolder = support.path();
  zelvan::testing::MemoryKeyStorage keyring;
  desktop_testing::FakeFileDialogs dialogs;
  zelvan::ui::NativeBindings bindings{zelvan::ui::NativeLibraries{
      QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  channel::FakeClock clock;
  zelvan::testing::ScriptedPlayback playback;
  desktop_testing::ScriptedSession microphone;
  desktop_testing::ScriptedSession desktop;
  // The keyring of the gate, when not `keyring`.
  zelvan::ui::SecureKeyStorage* keys = nullptr;
  QWidget window;
  QPointer<VaultGate> gate;

  Device() {
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(1100, 760);
    new QVBoxLayout(&window);
    window.show();
  }
  ~Device() { close(); }

  QString root() const { return supportFolder + QStringLiteral("/zelvan/vault"); }
  QString notebookFile() const { return root() + QStringLiteral("/notebook.sqlite3"); }

  VaultGate& start() {
    close();
    zelvan::ui::VaultGatePlatform platform;
    platform.keys = keys ? keys : &keyring;
    platform.bindings = &bindings;
    platform.supportFolder = supportFolder;
    platform.dialogs = &dialogs;
    platform.controller.clock = &clock;
    platform.controller.playback = &playback;
    platform.controller.microphoneSession = &microphone;
    platform.controller.desktopSession = &desktop;
    platform.controller.deviceLanguage = QStringLiteral("en-US");
    platform.controller.providerModels = [](zelvan::ui::ServiceRecordPtr calls) {
      return std::make_unique<zelvan::ui::StandInProviderModels>(std::move(calls));
    };
    gate = new VaultGate(std::move(platform), &window);
    window.layout()->addWidget(gate);
    return *gate;
  }
  // Starts and waits for the gate to settle.
  VaultGate& started() {
    VaultGate& shown = start();
    [&] { QVERIFY(spinUntil([&] { return !shown.busy(); })); }();
    return shown;
  }
  void close() {
    if (!gate) return;
    QFuture<void> done = gate->closeNotebook();
    delete gate.data();
    wait(finished(done));
  }
  void press(const QString& name) {
    QAbstractButton* button = desktop_testing::named(gate.data(), name);
    QVERIFY2(button, qPrintable(name + " is not shown: " + shownButtons(gate.data()).join(", ")));
    QVERIFY2(button->isEnabled(), qPrintable(name));
    button->click();
  }
  void enterKey(const QString& key) {
    auto* field = desktop_testing::named<QLineEdit>(gate.data(), VaultGate::kRecoveryKey);
    QVERIFY(field);
    field->setText(key);
  }
  std::string key() const {
    const auto found = keyring.entries.find(VaultAccess::kKeyEntry);
    return found == keyring.entries.end() ? std::string() : found->second;
  }
};

using zelvan::testing::SilentKeyStorage;

// A finished browser sign-in's workspace selection.
core::json::Value selection(const char* account) {
  core::json::Value value = core::json::Value::object();
  value.set("service", "https://accounts.example.org/");
  value.set("account_id", account);
  value.set("existing_identity", false);
  return value;
}
const char* const kAccount = "0f3b6c2a-1d4e-4f5a-8b9c-0123456789ab";

// The failure of a workspace switch: asked by the device sync's poll, or
// of the gate directly.
QCoro::Task<std::optional<QString>> switchFailure(VaultGate& gate, core::json::Value chosen, bool direct = false) {
  auto& sync = static_cast<zelvan::ui::StandInDeviceSync&>(gate.controller()->devices());
  try {
    if (direct) {
      co_await gate.selectAccountWorkspace(&sync, std::move(chosen));
    } else {
      co_await sync.selectWorkspace(std::move(chosen));
    }
  } catch (const zelvan::ui::StorageFailure& failure) {
    co_return std::optional<QString>(failure.message());
  } catch (const std::exception& failure) {
    co_return std::optional<QString>(QString::fromUtf8(failure.what()));
  }
  co_return std::nullopt;
}

// How a switch that the test started, and awaits nowhere, ended.
struct SwitchEnd {
  bool ended = false;
  std::exception_ptr failure;
};

QCoro::Task<> endOf(QCoro::Task<> switching, std::shared_ptr<SwitchEnd> end) {
  try {
    co_await std::move(switching);
  } catch (...) {
    end->failure = std::current_exception();
  }
  end->ended = true;
}

// The workspace that belongs to `kAccount`, and its vault folder.
QString accountWorkspace() {
  return QString::fromStdString(VaultAccess::accountKey("https://accounts.example.org/", kAccount));
}
QString accountVault(const Device& device) {
  return device.support.path() + "/zelvan/accounts/" + accountWorkspace() + "/vault";
}

std::string activeWorkspace(const Device& device) {
  return core::json::parse(device.keyring.entries.at(VaultAccess::kIndexEntry))->find("active")->as_string();
}

// A notebook made and closed on a device of its own: its file and its key.
struct Backup {
  QTemporaryDir folder;
  QString file;
  QString key;
};

}  // namespace vault_gate_fixture

using namespace vault_gate_fixture;

class VaultGateTest : public QObject {
  Q_OBJECT

 private:
  // A notebook made through the gate whose storage then stops its open
  // (`block`): not a lost key. The gate shows `error` and `hint` in place of
  // the engine's `message`, offers no recovery and changes nothing; once
  // `unblock` has run the next start opens the notebook.
  static void storageStopsTheOpen(Device& device, const std::function<bool()>& block,
                                  const std::function<bool()>& unblock, const QString& error, const QString& hint,
                                  const QString& message) {
    std::string key;
    QByteArray notebook;
    createNotebook(device, key, notebook);
    if (QTest::currentTestFailed()) return;
    QVERIFY(block());

    VaultGate& gate = device.started();
    QVERIFY(!gate.controller());
    QCOMPARE(gate.error(), std::optional<QString>(error));
    QCOMPARE(gate.storageHint(), std::optional<QString>(hint));
    const QStringList texts = shownTexts(&gate);
    QVERIFY2(texts.contains(error), qPrintable(texts.join(" | ")));
    QVERIFY(texts.contains(hint));
    QVERIFY(!texts.contains(message));
    QCOMPARE(shownButtons(&gate), QStringList());
    QVERIFY(!desktop_testing::named<QLineEdit>(&gate, VaultGate::kRecoveryKey));
    QCOMPARE(device.key(), key);
    QCOMPARE(fileBytes(device.notebookFile()), notebook);

    QVERIFY(unblock());
    VaultGate& again = device.started();
    QVERIFY(spinUntil([&] { return again.controller() != nullptr; }));
    QVERIFY(!again.error());
    QVERIFY(!again.storageHint());
    QVERIFY(again.journey());
    device.close();
  }

  // A notebook created through the gate and closed: its key and the bytes
  // of its file.
  static void createNotebook(Device& device, std::string& key, QByteArray& notebook) {
    VaultGate& gate = device.started();
    device.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
    key = device.key();
    device.close();
    notebook = fileBytes(device.notebookFile());
  }

  // A notebook made through the gate, copied out once closed.
  // A device with its notebook created and its home shown.
  static void openHome(Device& device) {
    VaultGate& gate = device.started();
    device.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
    device.press(QStringLiteral("Set up later"));
    device.press(QStringLiteral("Record now, continue setup later"));
    QVERIFY(spinUntil([&] { return gate.home() != nullptr; }));
  }

  // The workspace of `kAccount` holds a notebook that does not open, under a
  // key the keyring has.
  static void breakAccountWorkspace(Device& device) {
    const QString target = accountVault(device);
    QVERIFY(QDir().mkpath(target));
    QFile broken(target + "/notebook.sqlite3");
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a notebook");
    device.keyring.entries[VaultAccess::kKeyEntry + "." + accountWorkspace()] = device.key();
  }

  static void makeBackup(Backup& backup) {
    Device maker;
    VaultGate& gate = maker.started();
    maker.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
    backup.key = QString::fromStdString(maker.key());
    maker.close();
    backup.file = backup.folder.filePath("backup.sqlite3");
    QVERIFY(QFile::copy(maker.notebookFile(), backup.file));
  }

 private slots:
  // Before any thread of the tests starts: the threads that open a notebook
  // are to see a folder that a test mounts.
  void initTestCase() { (void)core::platform::testing::UnwritableFolder::private_mounts(); }

  void aFirstStartCreatesTheNotebookAndTheFlowLeadsHome() {
    Device device;
    VaultGate& gate = device.start();
    QVERIFY(gate.busy());
    QVERIFY(shownTexts(&gate).contains(VaultGate::kOpening));
    QVERIFY(shownButtons(&gate).filter(VaultGate::kCreate).isEmpty());

    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    const QStringList texts = shownTexts(&gate);
    for (const QString& expected : {VaultGate::kWelcome, VaultGate::kIntroduction, VaultGate::kKeyWarning,
                                    VaultGate::kHint, VaultGate::kRestoreHeading})
      QVERIFY2(texts.contains(expected), qPrintable(expected));
    QVERIFY(!texts.contains(VaultGate::kOpening));
    QCOMPARE(shownButtons(&gate), (QStringList{VaultGate::kCreate, VaultGate::kRestore}));
    auto* field = desktop_testing::named<QLineEdit>(&gate, VaultGate::kRecoveryKey);
    QVERIFY(field);
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QVERIFY(field->inputMethodHints() & Qt::ImhNoPredictiveText);
    QCOMPARE(desktop_testing::unnamedControls(&gate), QStringList());
    QVERIFY(device.key().empty());
    // The badge: an equaliser on a tile in the primary colour.
    QLabel* badge = nullptr;
    for (QLabel* label : gate.findChildren<QLabel*>()) {
      if (label->accessibleName() == QStringLiteral("quadrel") && !label->pixmap().isNull()) badge = label;
    }
    QVERIFY(badge);
    const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(
        zelvan::ui::themeBrightness(&gate).value_or(zelvan::ui::Brightness::light));
    QCOMPARE(badge->pixmap().toImage(),
             zelvan::ui::makeIcon(zelvan::ui::Icon::soundWave, colours.onPrimary, 32).pixmap(32, 32).toImage());

    device.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
    QCOMPARE(device.key().size(), std::size_t(44));
    QVERIFY(QFile::exists(device.notebookFile()));
    QCOMPARE(fileBytes(device.root() + "/onboarding.json"), QByteArray("{\"complete\":false}"));
    QVERIFY(gate.controller());

    // The flow's models panel.
    const QStringList flow = shownTexts(gate.journey()) + [&] {
      QStringList hidden;
      for (QLabel* label : gate.journey()->findChildren<QLabel*>()) hidden << label->text();
      return hidden;
    }();
    for (const QString& expected :
         {QStringLiteral("Whisper"), QStringLiteral("Transcription · Setup pending"), QStringLiteral("Gemma"),
          QStringLiteral("Offline notes · Setup pending"), QStringLiteral("Qwen"),
          QStringLiteral("Smaller offline notes model · Setup pending"), VaultGate::kModelsNote})
      QVERIFY2(flow.contains(expected), qPrintable(expected));

    device.press(QStringLiteral("Set up later"));
    device.press(QStringLiteral("Record now, continue setup later"));
    QVERIFY(spinUntil([&] { return gate.home() != nullptr; }));
    QCOMPARE(fileBytes(device.root() + "/onboarding.json"), QByteArray("{\"complete\":true}"));
    // The window keeps its size: the flow left before the home came, so the
    // two never counted together towards its least height (it grew to
    // 1100x903). Every page keeps it too, and on the smallest desktop-sized
    // window as well, where the sidebar and the title bar show.
    QCoreApplication::processEvents();
    QCOMPARE(device.window.size(), QSize(1100, 760));
    WorkspaceChrome* chrome = gate.home()->chrome();
    for (const QSize size : {QSize(1100, 760), QSize(900, 600)}) {
      device.window.resize(size);
      for (const char* page : {"Settings", "Tasks", "Search", "Devices & Privacy", "Settings", "Library"}) {
        device.press(QString::fromLatin1(page));
        QCoreApplication::processEvents();
        QVERIFY2(device.window.size() == size, qPrintable(QStringLiteral("%1 at %2x%3: %4x%5")
                                                              .arg(QString::fromLatin1(page))
                                                              .arg(size.width())
                                                              .arg(size.height())
                                                              .arg(device.window.width())
                                                              .arg(device.window.height())));
        QVERIFY(chrome->desktopLayout());
        QVERIFY(chrome->sidebar()->isVisible());
        QVERIFY(chrome->titleBar()->isVisible());
      }
    }

    // The next start opens the home at once.
    VaultGate& again = device.start();
    QVERIFY(spinUntil([&] { return again.home() != nullptr; }));
    QVERIFY(!again.onboarding());
    QVERIFY(!again.error());
  }

  // A keyring that has not answered holds the gate in its opening state,
  // with the window turning; when the keyring fails, the gate says so.
  void whileTheKeyringWaitsTheGateShowsItsOpeningState() {
    Device device;
    SilentKeyStorage silent;
    device.keys = &silent;
    VaultGate& gate = device.start();
    QVERIFY(spinUntil([&] { return silent.asked; }));
    bool turned = false;
    zelvan::ui::nextTurn([&turned] { turned = true; });
    QVERIFY(spinUntil([&] { return turned; }));
    QVERIFY(gate.busy());
    QVERIFY(shownTexts(&gate).contains(VaultGate::kOpening));
    auto* progress = gate.findChild<QProgressBar*>();
    QVERIFY(progress && progress->isVisibleTo(&gate));
    QCOMPARE(shownButtons(&gate), QStringList());

    silent.answer.fail(zelvan::ui::SecureStorageError("The keyring did not answer."));
    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    QCOMPARE(gate.error(), std::optional<QString>(VaultGate::kStartFailed));
    QVERIFY(!shownTexts(&gate).contains(VaultGate::kOpening));
    QVERIFY(!QFileInfo::exists(device.notebookFile()));
  }

  // The open notebook's provider key goes to the keyring that holds the
  // notebook key, under the endpoint's entry.
  void aProviderKeyIsKeptBesideTheNotebookKey() {
    Device device;
    openHome(device);
    core::json::Value map = core::json::Value::object();
    map.set("base_url", "https://provider.example/v1");
    map.set("model", "m");
    const auto config = zelvan::ui::ProviderConfig::fromJson(map);
    wait(device.gate->controller()->saveProvider(config, true, QStringLiteral("sk-saved")));
    const auto stored = device.keyring.entries.find(config.credentialKey());
    QVERIFY2(stored != device.keyring.entries.end(), "the keyring holds no entry of the provider");
    QCOMPARE(stored->second, std::string("sk-saved"));
  }

  void anUnfinishedFlowShowsAgainAfterUnlocking() {
    Device device;
    VaultGate& gate = device.started();
    device.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
    VaultGate& again = device.start();
    QVERIFY(spinUntil([&] { return again.journey() != nullptr; }));
    QVERIFY(again.onboarding());
  }

  // A notebook whose keyring entry is gone: the gate asks for the recovery
  // key and checks it before anything opens or is stored.
  void aNotebookWithoutItsKeyAsksForTheRecoveryKey() {
    Device device;
    VaultGate& first = device.started();
    device.press(VaultGate::kCreate);
    QVERIFY(spinUntil([&] { return first.journey() != nullptr; }));
    const QString key = QString::fromStdString(device.key());
    device.close();
    device.keyring.entries.erase(VaultAccess::kKeyEntry);

    VaultGate& gate = device.started();
    QVERIFY(!gate.controller());
    QVERIFY(gate.notebookExists());
    const QStringList texts = shownTexts(&gate);
    QVERIFY(texts.contains(VaultGate::kWelcomeBack));
    QCOMPARE(gate.error(), std::optional<QString>(QStringLiteral(
                               "This notebook exists, but its key is missing. Enter your recovery key. No data has "
                               "been replaced.")));
    QVERIFY(texts.contains(*gate.error()));
    QCOMPARE(shownButtons(&gate), QStringList{VaultGate::kRecover});
    QCOMPARE(desktop_testing::unnamedControls(&gate), QStringList());

    // Keys that are not 32 bytes of base64 are refused unopened.
    const int writes = device.keyring.writes;
    const QByteArray shortKey = QByteArray(31, '\x07').toBase64();
    for (const QString& entered : {QString::fromLatin1(shortKey), QStringLiteral("not a key")}) {
      device.enterKey(entered);
      device.press(VaultGate::kRecover);
      QVERIFY(spinUntil([&] { return !gate.busy(); }));
      QCOMPARE(gate.error(), std::optional<QString>(QStringLiteral("Recovery keys contain 32 bytes encoded as base64.")));
      QVERIFY(!gate.controller());
      QCOMPARE(device.keyring.writes, writes);
      QVERIFY(device.key().empty());
    }

    device.enterKey(key);
    device.press(VaultGate::kRecover);
    QVERIFY(spinUntil([&] { return gate.controller() != nullptr; }));
    QCOMPARE(device.key(), key.toStdString());
    QVERIFY(gate.journey());
  }

  // A notebook whose folder can no longer be written is not a lost key: the
  // gate names the folder, offers no recovery and changes nothing; once the
  // folder is writable again the next start opens the notebook.
  void aFolderThatCannotBeWrittenIsNamedAndOffersNoRecovery() {
    Device device;
    core::platform::testing::UnwritableFolder folder(device.root().toStdString());
    if (!folder.unavailable().empty()) QSKIP(folder.unavailable().c_str());
    storageStopsTheOpen(device, [&] { return folder.make_read_only(); }, [&] { return folder.make_writable(); },
                        VaultGate::kFolderNotWritable + ": " + device.root(), VaultGate::kFolderNotWritableHint,
                        QStringLiteral("local I/O failed"));
  }

  // Nor is a notebook on a disk that another program filled: the gate says
  // the disk is full and what to do about it.
  void aFullDiskIsNamedAndOffersNoRecovery() {
    Device device;
    core::platform::testing::SmallDisk disk(QFileInfo(device.root()).path().toStdString(), 8 << 20);
    if (!disk.unavailable().empty()) QSKIP(disk.unavailable().c_str());
    storageStopsTheOpen(device, [&] { return disk.fill(); }, [&] { return disk.make_room(); }, VaultGate::kDiskFull,
                        QStringLiteral("Free some space on the disk that holds %1, then start again.").arg(device.root()),
                        QStringLiteral("local database operation failed"));
  }

  // A data folder so deep that the notebook's folder path is longer than the
  // notebook database takes: the gate says how long it is and how long it
  // may be, and nothing is left in the folder. One byte less opens.
  void aNotebookFolderPathTooLongIsNamedAndLeavesNothing() {
    for (const int over : {1, 0}) {
      Device device;
      QString support = device.support.path();
      const int target = VaultGate::kLongestFolderPath + over - int(QStringLiteral("/zelvan/vault").size());
      while (support.size() < target) {
        const int room = target - int(support.size()) - 1;
        const int part = std::min(100, room) - (room - std::min(100, room) == 1 ? 1 : 0);
        support += "/" + QString(part, QLatin1Char('d'));
      }
      device.supportFolder = support;
      QCOMPARE(int(device.root().toUtf8().size()), VaultGate::kLongestFolderPath + over);
      VaultGate& gate = device.started();
      device.press(VaultGate::kCreate);
      if (over == 0) {
        QVERIFY(spinUntil([&] { return gate.journey() != nullptr; }));
        continue;
      }
      QVERIFY(spinUntil([&] { return !gate.busy() && gate.error(); }));
      QVERIFY(!gate.controller());
      const QString error = QStringLiteral("The path of the notebook's folder is 488 bytes long; it can be at most 487 bytes");
      QCOMPARE(gate.error(), std::optional<QString>(error));
      const QString hint = QStringLiteral("Nothing was made in %1. Start the program with a data folder whose path is "
                                          "shorter, then start again.")
                               .arg(device.root());
      QCOMPARE(gate.storageHint(), std::optional<QString>(hint));
      const QStringList texts = shownTexts(&gate);
      QVERIFY2(texts.contains(error) && texts.contains(hint), qPrintable(texts.join(" | ")));
      QVERIFY(!texts.contains(QStringLiteral("local I/O failed")));
      QCOMPARE(shownButtons(&gate), QStringList());
      QVERIFY(!QFileInfo::exists(device.root()) || QDir(device.root()).isEmpty());
    }
  }

  // An account index that cannot be read stops the start before the
  // notebook's folder is known: the gate says so, and each of its actions
  // then fails with the same message, writing nowhere, while the notebook
  // and its key stay as they were.
  void aDamagedAccountIndexLeavesTheActionsNoFolder_data() {
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QString>("action");
    const QByteArray account = QByteArray(64, 'a');
    const QByteArray other = QByteArray(64, 'b');
    const std::pair<const char*, QByteArray> indexes[] = {
        {"two accounts on legacy",
         "{\"active\":\"legacy\",\"accounts\":{\"" + account + "\":\"legacy\",\"" + other + "\":\"legacy\"}}"},
        {"invalid JSON", "{\"active\":\"legacy\",\"accounts\":"},
        {"an empty text", ""},
    };
    for (const auto& [name, index] : indexes) {
      for (const QString& action : {VaultGate::kCreate, VaultGate::kRestore})
        QTest::addRow("%s, %s", name, qPrintable(action)) << index << action;
    }
  }
  void aDamagedAccountIndexLeavesTheActionsNoFolder() {
    QFETCH(QByteArray, index);
    QFETCH(QString, action);
    Backup backup;
    makeBackup(backup);
    if (QTest::currentTestFailed()) return;
    Device device;
    std::string key;
    QByteArray notebook;
    createNotebook(device, key, notebook);
    if (QTest::currentTestFailed()) return;
    device.keyring.entries[VaultAccess::kIndexEntry] = index.toStdString();
    // Every file and folder under a folder, with its size.
    const auto listing = [](const QString& folder) {
      QStringList found;
      QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QFileInfo info(it.next());
        found << info.filePath() + " " + QString::number(info.isDir() ? 0 : info.size());
      }
      found.sort();
      return found;
    };
    const QStringList support = listing(device.supportFolder);
    const QStringList top = QDir::root().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QStringList here = QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QString unreadable = zelvan::ui::StorageFailure::workspacesUnreadable().message();

    VaultGate& gate = device.started();
    QCOMPARE(gate.error(), std::optional<QString>(unreadable));
    if (action == VaultGate::kRestore) {
      device.enterKey(backup.key);
      device.dialogs.queue(backup.file);
    }
    device.press(action);
    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    QCOMPARE(gate.error(), std::optional<QString>(unreadable));
    QVERIFY(shownTexts(&gate).contains(unreadable));
    QVERIFY(!gate.controller());
    QCOMPARE(QDir::root().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), top);
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), here);
    QCOMPARE(listing(device.supportFolder), support);
    QCOMPARE(fileBytes(device.notebookFile()), notebook);
    QCOMPARE(device.key(), key);
    QCOMPARE(QByteArray::fromStdString(device.keyring.entries.at(VaultAccess::kIndexEntry)), index);
  }

  void aRestoreTestsTheBackupBeforeItReachesTheNotebook() {
    Backup backup;
    makeBackup(backup);
    if (QTest::currentTestFailed()) return;

    Device device;
    VaultGate& gate = device.started();
    const QString staging = device.root() + "/restore-staging";

    // A cancelled dialog changes nothing.
    device.dialogs.queue(std::nullopt);
    device.press(VaultGate::kRestore);
    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    QVERIFY(!gate.error());
    QVERIFY(!QFileInfo::exists(staging));
    QCOMPARE(device.dialogs.requests().size(), std::size_t(1));

    // A wrong key fails with the engine's message, leaving nothing behind.
    device.enterKey(QString::fromLatin1(QByteArray(32, '\x01').toBase64()));
    device.dialogs.queue(backup.file);
    device.press(VaultGate::kRestore);
    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    QVERIFY(gate.error());
    QVERIFY(*gate.error() != VaultGate::kActionFailed);
    QVERIFY(!QFileInfo::exists(device.notebookFile()));
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(device.key().empty());
    QVERIFY(!gate.controller());

    // A notebook that appeared meanwhile is never replaced.
    {
      QFile appeared(device.notebookFile());
      QVERIFY(appeared.open(QIODevice::WriteOnly));
      appeared.write("someone else's notebook");
    }
    device.enterKey(backup.key);
    device.dialogs.queue(backup.file);
    device.press(VaultGate::kRestore);
    QVERIFY(spinUntil([&] { return !gate.busy(); }));
    QCOMPARE(gate.error(), std::optional<QString>(VaultGate::kRestoreConflict));
    QCOMPARE(fileBytes(device.notebookFile()), QByteArray("someone else's notebook"));
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(QFile::remove(device.notebookFile()));

    // The right key opens the restored notebook and keeps the key.
    device.enterKey(QStringLiteral("  ") + backup.key + QStringLiteral("\n"));
    device.dialogs.queue(backup.file);
    device.press(VaultGate::kRestore);
    QVERIFY(spinUntil([&] { return gate.controller() != nullptr; }));
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(QFileInfo::exists(device.notebookFile()));
    QCOMPARE(device.key(), backup.key.toStdString());
  }

  // The device sync's workspace selector, called as a finished browser
  // sign-in selects an account: refused while a recording starts or runs,
  // and a target that does not open brings the previous notebook back.
  void aWorkspaceSwitchWaitsForNoRecordingAndRollsBack() {
    Device device;
    openHome(device);
    if (QTest::currentTestFailed()) return;
    VaultGate& gate = *device.gate;
    zelvan::ui::NotebookController* opened = gate.controller();

    device.microphone.gate.emplace();
    zelvan::ui::runDetached(opened->startRecording());
    QVERIFY(spinUntil([&] { return opened->capture().starting(); }));
    QCOMPARE(wait(switchFailure(gate, selection(kAccount), true)), std::optional<QString>(VaultGate::kSignInChanged));
    QCOMPARE(gate.controller(), opened);
    QVERIFY(gate.home());
    device.microphone.gate->open();
    QVERIFY(spinUntil([&] { return opened->capture().active(); }));
    QCOMPARE(wait(switchFailure(gate, selection(kAccount), true)), std::optional<QString>(VaultGate::kSignInChanged));
    // The device sync itself cancels a sign-in that finishes during a capture.
    QCOMPARE(wait(switchFailure(gate, selection(kAccount))), std::optional<QString>());
    wait(opened->stopRecording());
    QVERIFY(spinUntil([&] { return !opened->capture().active() && !opened->busy(); }));

    breakAccountWorkspace(device);
    if (QTest::currentTestFailed()) return;
    const QString target = accountVault(device);
    const QString root = gate.vault().root();

    QVERIFY(wait(switchFailure(gate, selection(kAccount))).has_value());
    QVERIFY(spinUntil([&] { return gate.home() != nullptr && !gate.busy(); }));
    QVERIFY(gate.controller() != opened);
    QCOMPARE(gate.vault().root(), root);
    QCOMPARE(gate.controller()->message(), std::optional<QString>(VaultGate::kSwitchRolledBack));
    QVERIFY(spinUntil([&] { return gate.home()->message() != nullptr; }));
    QVERIFY(gate.home()->message()->shownText().startsWith(QStringLiteral("This account could not be opened.")));
    QCOMPARE(activeWorkspace(device), std::string("legacy"));
    QCOMPARE(fileBytes(target + "/notebook.sqlite3"), QByteArray("not a notebook"));
    auto& sync = static_cast<zelvan::ui::StandInDeviceSync&>(gate.controller()->devices());
    QVERIFY(sync.workspaceSelector());
  }

  // A switch whose target does not open brings the previous workspace back,
  // waiting on the keyring as it writes that workspace back as the active
  // one; the window may close meanwhile and take the gate with it. A gate
  // that stays ends on the previous notebook's home, as ever; one that went
  // is touched no more, and the switch still ends, its sign-in let go.
  void aRollbackWaitingOnTheKeyringTouchesNoGateThatWent_data() {
    QTest::addColumn<bool>("gateGoes");
    QTest::newRow("the gate stays") << false;
    QTest::newRow("the gate goes") << true;
  }
  void aRollbackWaitingOnTheKeyringTouchesNoGateThatWent() {
    QFETCH(bool, gateGoes);
    Device device;
    openHome(device);
    breakAccountWorkspace(device);
    if (QTest::currentTestFailed()) return;
    VaultGate& gate = *device.gate;
    const QString root = gate.vault().root();
    auto& sync = static_cast<zelvan::ui::StandInDeviceSync&>(gate.controller()->devices());
    const std::shared_ptr<int> logins = sync.openLogins;

    device.keyring.holdWrites.emplace();
    const auto end = std::make_shared<SwitchEnd>();
    zelvan::ui::runDetached(endOf(sync.selectWorkspace(selection(kAccount)), end));
    QVERIFY(spinUntil([&] { return !device.keyring.heldWrites.isEmpty(); }));
    QCOMPARE(device.keyring.heldWrites, QStringList{VaultAccess::kIndexEntry});
    QVERIFY(!end->ended);
    QVERIFY(gate.busy());
    QVERIFY(!gate.controller());

    if (gateGoes) delete device.gate.data();
    device.keyring.holdWrites->open();
    QVERIFY(spinUntil([&] { return end->ended; }));
    QVERIFY(end->failure);
    QCOMPARE(*logins, 0);
    QCOMPARE(activeWorkspace(device), std::string("legacy"));
    QCOMPARE(fileBytes(accountVault(device) + "/notebook.sqlite3"), QByteArray("not a notebook"));
    if (gateGoes) return;

    QVERIFY(spinUntil([&] { return gate.home() != nullptr && !gate.busy(); }));
    QCOMPARE(gate.vault().root(), root);
    QVERIFY(!gate.error());
    QCOMPARE(gate.controller()->message(), std::optional<QString>(VaultGate::kSwitchRolledBack));
  }
};

ZELVAN_QT_TEST_MAIN(VaultGateTest)
#include "vault_gate_test.moc"
