// The Recovery section over a controller of the real engine: the old
// server's group, the recovery key dialog, the encrypted backup written to
// the chosen file, the review pages and the licence page.
#include "settings/recovery_settings.h"

#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "app/stand_in_services.h"
#include "devices/legacy_recovery_screen.h"
#include "fake_file_dialogs.h"
#include "home/screen_inputs.h"
#include "json/parse.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "settings_fixture.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::EngineNotebook;
using desktop_testing::FakeFileDialogs;
using zelvan::testing::wait;
using zelvan::ui::RecoveryInputs;
using zelvan::ui::RecoverySettings;

namespace recovery_fixture {

using desktop_testing::json;

// A file that cannot be opened reads as empty, just like an empty file, so a caller comparing two
// files must also check that one has content.
QByteArray contentOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ops of the engine's commands, "export" ones with their action.
QStringList opsOf(const std::vector<Value>& commands) {
  // Keeps the order in which the commands were sent. For example,
  // {"op":"export","command":{"action":"authorize"}} becomes "export.authorize" and
  // {"op":"snapshot"} stays "snapshot". Each command must have an "op", which is read without a
  // check.
  QStringList ops;
  for (const Value& command : commands) {
    QString op = QString::fromStdString(command.find("op")->as_string());
    if (const Value* inner = command.find("command"); inner && inner->is_object() && inner->find("action"))
      op += "." + QString::fromStdString(inner->find("action")->as_string());
    ops << op;
  }
  return ops;
}

// Names only, with folders and hidden entries included, so that a leftover temporary file beside
// an export would show up.
QStringList filesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

}  // namespace recovery_fixture

using namespace recovery_fixture;

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Each test builds its own EngineNotebook, so no settings, keys or commands
// carry over from one to the next.
class RecoverySettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Covers each kind of value "lan" may take. The list row matters because it holds a
  // valid-looking connection and still must not count; the empty object must.
  void theOldServerGroup_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no lan") << "{}" << false;
    QTest::newRow("null") << R"({"lan":null})" << false;
    QTest::newRow("text") << R"({"lan":"old.example"})" << false;
    QTest::newRow("list") << R"({"lan":[{"url":"old.example"}]})" << false;
    QTest::newRow("object") << R"({"lan":{"url":"old.example"}})" << true;
    QTest::newRow("empty object") << R"({"lan":{}})" << true;
  }
  void theOldServerGroup() {
    QFETCH(QString, settings);
    QFETCH(bool, shown);
    EngineNotebook notebook;
    QStringList calls;
    RecoveryInputs inputs;
    inputs.recoverServerCopies = [&calls]() -> QCoro::Task<> {
      calls << "recover";
      co_return;
    };
    inputs.disconnectRecovery = [&calls]() -> QCoro::Task<> {
      calls << "disconnect";
      co_return;
    };
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    // The notebook starts without a connection, so a group seen later can only come from the
    // change signal.
    QVERIFY(!section.legacyGroup());
    // No refresh() is called here: the section has to follow the controller's notification by
    // itself.
    notebook.controller->settingsChanged(json(qPrintable(settings)));
    QCOMPARE(section.legacyGroup() != nullptr, shown);
    // Rows without a group end here; the rest reads the group's contents.
    if (!shown) return;
    QCOMPARE(section.legacyGroup()->objectName(), QStringLiteral("legacy-recovery"));
    auto* group = static_cast<zelvan::ui::ExpandableGroup*>(section.legacyGroup());
    QCOMPARE(group->header()->text(), QStringLiteral("Recover old server recordings"));
    group->setExpanded(true);
    QStringList texts;
    for (QLabel* label : group->findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Download existing copies from the previous Zelvan server"));
    QVERIFY(texts.contains("Saved recovery connection"));
    QAbstractButton* download = desktop_testing::named(group, "Download old recordings");
    QAbstractButton* remove = desktop_testing::named(group, "Remove recovery connection");
    QVERIFY(download && remove);
    download->click();
    remove->click();
    // The operations given in the inputs ran, not the notebook's own. They contain no wait, so
    // both are done when the clicks return.
    QCOMPARE(calls, (QStringList{"recover", "disconnect"}));

    // Keeping notes on this device stops only the download.
    auto& devices = dynamic_cast<zelvan::ui::StandInDeviceSync&>(notebook.controller->devices());
    devices.keepsOnDevice = true;
    section.refresh();
    QVERIFY(!download->isEnabled());
    QVERIFY(remove->isEnabled());
    devices.keepsOnDevice = false;
    // The connection went away.
    notebook.controller->settingsChanged(json("{}"));
    // The group was deleted while the signal was handled, so group, download and remove point to
    // freed widgets from here on.
    QVERIFY(!section.legacyGroup());
  }

  void theRecoveryKeyDialog() {
    EngineNotebook notebook;
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, {});
    zelvan::ui::applyTheme(&section, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    // Needed: showKey() opens no dialog for a section that is not visible.
    section.show();
    // Taken from the keyring entry itself, so the dialog is compared with what is stored and not
    // with what the vault returns.
    const std::string stored = notebook.keys.entries.at(zelvan::ui::VaultAccess::kKeyEntry);
    desktop_testing::named(&section, "Show recovery key")->click();
    // The key is read in a coroutine; this lets it finish before the dialog is looked up.
    QCoreApplication::processEvents();
    QDialog* dialog = section.keyDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), RecoverySettings::kKeyDialogTitle);
    auto* key = dialog->findChild<QLineEdit*>(QStringLiteral("recoveryKey"));
    QVERIFY(key);
    const QString shown = QString::fromStdString(stored);
    QCOMPARE(key->text(), shown);
    QVERIFY(key->isReadOnly());
    // Style and font are applied when a widget is polished, so this makes sure that the font read
    // next is the final one.
    key->ensurePolished();
    QCOMPARE(key->font().family(), QString::fromLatin1(zelvan::ui::kMonoFamily));
    // The whole key has to fit, so that a user copying it by hand does not miss characters
    // scrolled out of view.
    QVERIFY(key->width() >= key->fontMetrics().horizontalAdvance(shown));
    // A screen reader reads the key as text, and the part that is selected.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(key);
    QCOMPARE(read->text(QAccessible::Name), QStringLiteral("Recovery key"));
    QAccessibleTextInterface* text = read->textInterface();
    QVERIFY(text);
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // The end offset is exclusive: 4 to 12 selects the eight characters at positions 4 to 11,
    // hence mid(4, 8) below.
    text->setSelection(0, 4, 12);
    QCOMPARE(key->selectedText(), shown.mid(4, 8));
    int from = 0, to = 0;
    text->selection(0, &from, &to);
    QCOMPARE(std::pair(from, to), std::pair(4, 12));
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Anyone with this key and your encrypted backup can read your notebook. Store it "
                           "separately from the backup, preferably in your password manager. Losing both device key "
                           "access and this recovery key loses the notebook."));
    QVERIFY(desktop_testing::unnamedControls(dialog).isEmpty());
    desktop_testing::named(dialog, "I have saved it safely")->click();
    // The dialog deletes itself on closing, and that deletion may still be pending. The section's
    // pointer turns null only once the object is gone.
    QCoreApplication::processEvents();
    QVERIFY(!section.keyDialog());
  }

  // The first two rows make reading the key fail. In the third the key can be read, and only the
  // section's visibility stops the dialog.
  void noKeyDialog_data() {
    QTest::addColumn<bool>("entryMissing");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("the key entry is missing") << true << false;
    QTest::newRow("the keyring is locked") << false << false;
    QTest::newRow("the section is not shown") << false << true;
  }
  void noKeyDialog() {
    QFETCH(bool, entryMissing);
    QFETCH(bool, hidden);
    EngineNotebook notebook;
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, {});
    section.show();
    if (entryMissing) {
      notebook.keys.entries.clear();
    } else if (!hidden) {
      notebook.keys.broken = true;
    }
    // Shown first and then hidden, as when the user leaves the screen. The action is then called
    // directly, so it is the check after the wait that is tested.
    if (hidden) section.hide();
    section.showRecoveryKey();
    QCoreApplication::processEvents();
    QVERIFY(!section.keyDialog());
    // A null keyDialog() alone would also fit a dialog that was created but not recorded, so the
    // section's children are searched as well.
    QVERIFY(section.findChildren<QDialog*>().isEmpty());
  }

  // Authorised, then the snapshot, then the dialog: the chosen file holds
  // the snapshot's bytes and nothing else is left beside it.
  void theBackupThroughTheEngine() {
    EngineNotebook notebook;
    QTemporaryDir destination;
    FakeFileDialogs dialogs;
    RecoveryInputs inputs;
    inputs.dialogs = &dialogs;
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    section.show();
    // Puts a note into the notebook, so that the snapshot is taken of one with content.
    wait(notebook.backend->call(json(R"({"op":"create","title":"Kept","now_ms":1700000000000})")));
    desktop_testing::named(&section, "Export encrypted backup")->click();
    // The click returns while the export is still running, and the notebook counts as busy until
    // it ends.
    QVERIFY(notebook.controller->busy());
    // No answer is queued, so the dialog stays open and the commands sent before it can be
    // checked. The time limit keeps a stuck export from hanging the test.
    QVERIFY(desktop_testing::runUntil([&dialogs] { return dialogs.open(); }, std::chrono::seconds(20)));
    QStringList ops = opsOf(notebook.commands());
    const qsizetype authorized = ops.indexOf("export.authorize");
    QVERIFY(authorized >= 0);
    // The index must be exactly one higher: no other command may come between the authorisation
    // and the snapshot.
    QCOMPARE(ops.indexOf("snapshot"), authorized + 1);
    QCOMPARE(dialogs.requests().size(), std::size_t(1));
    QCOMPARE(dialogs.requests()[0].kind, QStringLiteral("save"));
    QCOMPARE(dialogs.requests()[0].detail, RecoverySettings::kBackupName);

    const QString target = destination.filePath(RecoverySettings::kBackupName);
    dialogs.answer(target);
    QVERIFY(notebook.untilIdle());
    // The message says where the backup went.
    QCOMPARE(notebook.controller->message(), std::optional<QString>("Encrypted backup saved to " + target + "."));
    // The engine writes its snapshot below the vault's root, and the file is still there after the
    // export, so the chosen file can be compared with it.
    const QString scratch = QDir(notebook.vault.root()).filePath(QStringLiteral("scratch"));
    const QStringList snapshots = QDir(scratch).entryList({QStringLiteral("*.zelvan")}, QDir::Files);
    QCOMPARE(snapshots.size(), 1);
    const QByteArray snapshot = contentOf(QDir(scratch).filePath(snapshots[0]));
    // Without this, two unreadable files would compare as equal, since both read as empty.
    QVERIFY(snapshot.size() > 0);
    QCOMPARE(contentOf(target), snapshot);
    // Compares the complete listing, so a partial or temporary file left next to the backup fails
    // the test.
    QCOMPARE(filesIn(destination.path()), QStringList{RecoverySettings::kBackupName});
  }

  // Three ways to end without a file: after the dialog, before the snapshot, and between the two.
  // An empty message means that none may be shown, as neither cancelling nor leaving is an error.
  void aBackupThatWritesNothing_data() {
    QTest::addColumn<bool>("keepOnDevice");
    QTest::addColumn<bool>("leave");
    QTest::addColumn<QString>("message");
    QTest::newRow("cancelled dialog") << false << false << QString();
    QTest::newRow("notes kept on this device")
        << true << false << "Export is paused by your current privacy or recording choice.";
    QTest::newRow("screen left during the snapshot") << false << true << QString();
  }
  void aBackupThatWritesNothing() {
    QFETCH(bool, keepOnDevice);
    QFETCH(bool, leave);
    QFETCH(QString, message);
    EngineNotebook notebook;
    QTemporaryDir destination;
    FakeFileDialogs dialogs;
    // An answer without a path is a cancelled dialog. It is queued in each row, although only the
    // first gets as far as asking.
    dialogs.queue(std::nullopt);
    RecoveryInputs inputs;
    inputs.dialogs = &dialogs;
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    section.show();
    dynamic_cast<zelvan::ui::StandInDeviceSync&>(notebook.controller->devices()).keepsOnDevice = keepOnDevice;
    section.exportBackup();
    // exportBackup() has returned at its first real wait, so the section is hidden while the
    // operation is under way.
    if (leave) section.hide();
    QVERIFY(notebook.untilIdle());
    QCOMPARE(notebook.controller->message().value_or(QString()), message);
    // Only the cancelled row opens the dialog: one request there, none in the two others.
    QCOMPARE(dialogs.requests().size(), std::size_t(keepOnDevice || leave ? 0 : 1));
    QVERIFY(filesIn(destination.path()).isEmpty());
    const QStringList ops = opsOf(notebook.commands());
    // Leaving the screen does not prevent the snapshot, because visibility is checked only after
    // it. Keeping notes on the device does, because authorisation comes first.
    QCOMPARE(ops.contains("snapshot"), !keepOnDevice);
  }

  // Replaces both screen makers to catch what the section hands them, then calls those functions
  // to see that they reach the notebook.
  void theReviewPages() {
    EngineNotebook notebook;
    // Optional, so that a maker that was never called can be told from one given empty inputs.
    std::optional<zelvan::ui::SavedVersionsInputs> saved;
    std::optional<zelvan::ui::VersionReviewInputs> recovered;
    QList<QWidget*> opened;
    RecoveryInputs inputs;
    inputs.savedVersions = [&saved](zelvan::ui::SavedVersionsInputs given) {
      saved = std::move(given);
      return new QWidget;
    };
    inputs.recoveredVersions = [&recovered](zelvan::ui::VersionReviewInputs given) {
      recovered = std::move(given);
      return new QWidget;
    };
    // Only collects the pages. They have no parent, so the test deletes them itself.
    inputs.openPage = [&opened](QWidget* page) { opened << page; };
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    desktop_testing::named(&section, "Review saved versions")->click();
    desktop_testing::named(&section, "Review recovered versions")->click();
    QCOMPARE(opened.size(), 2);
    QVERIFY(saved && saved->conflicts);
    // The page must listen to the very signal the section uses, so the pointers are compared.
    QCOMPARE(saved->review.changes, static_cast<zelvan::ui::ChangeSignal*>(notebook.controller.get()));
    QVERIFY(!saved->review.busy());
    const std::int64_t revision = notebook.controller->revision();
    // The two callbacks differ in the revision: starting at r, the saved versions' one raises it
    // to r + 1, and the recovered versions' one below leaves it at r + 1.
    wait(saved->review.changed());
    QCOMPARE(notebook.controller->revision(), revision + 1);
    QVERIFY(recovered && !recovered->busy());
    wait(recovered->changed());
    QCOMPARE(notebook.controller->revision(), revision + 1);
    // The saved versions' service reaches the engine.
    const Value page = wait(saved->conflicts->list(Value(), [] { return true; }, false));
    QVERIFY(page.is_object());
    // The section holds these pages by QPointer, so its destructor finds them null and does not
    // delete them again.
    qDeleteAll(opened);
  }

  // Unless told otherwise the section opens the review of recovered
  // versions over the notebook, which has none yet.
  void theRecoveredVersionsReview() {
    EngineNotebook notebook;
    QList<QWidget*> opened;
    RecoveryInputs inputs;
    inputs.openPage = [&opened](QWidget* page) { opened << page; };
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    desktop_testing::named(&section, "Review recovered versions")->click();
    QCOMPARE(opened.size(), 1);
    // With no maker given, the section must build its own screen; a page of another class gives
    // null here.
    auto* review = qobject_cast<zelvan::ui::LegacyRecoveryScreen*>(opened[0]);
    QVERIFY(review != nullptr);
    review->show();
    // The list is loaded through the engine after the page is shown, so the text is polled for
    // rather than read once.
    QTRY_VERIFY(desktop_testing::shownTexts(review).contains(QStringLiteral("No recovered versions need review.")));
    qDeleteAll(opened);
  }

  void theLicencePage() {
    EngineNotebook notebook;
    QTemporaryDir data;
    app::Notices notices;
    // Fills a list of the test's own with the notices the program registers at start. It is
    // declared before the section and so outlives it and the page.
    app::registerStartNotices(notices);
    QStringList texts;
    for (std::size_t i = 0; i < notices.entries().size(); ++i) {
      const QString path = data.filePath(QString::fromStdString(notices.entries()[i].assetFile));
      // A notice's file may lie in a subfolder, which has to exist before the file can be written.
      QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      // Each file gets a text with its own number, such as "Notice 0 text" for the first, so that
      // a page showing the wrong file is noticed.
      texts << QStringLiteral("Notice %1 text").arg(i);
      file.write(texts.last().toUtf8());
    }
    QList<QWidget*> opened;
    RecoveryInputs inputs;
    inputs.dataFolder = data.path();
    inputs.notices = &notices;
    inputs.openPage = [&opened](QWidget* page) { opened << page; };
    RecoverySettings section(zelvan::ui::recoverySource(*notebook.controller), notebook.vault, inputs);
    QStringList labels;
    for (QLabel* label : section.findChildren<QLabel*>()) labels << label->text();
    QVERIFY(labels.contains(RecoverySettings::kVersionLine));
    desktop_testing::named(&section, "Open-source licenses")->click();
    QCOMPARE(opened.size(), 1);
    auto* page = qobject_cast<QWidget*>(opened[0]);
    QCOMPARE(page->windowTitle(), QStringLiteral("quadrel"));
    auto* list = page->findChild<QListWidget*>();
    // The count and the names at both ends are fixed here, so registering, removing or reordering
    // notices means changing these lines and the loop below.
    QCOMPARE(list->count(), 9);
    QCOMPARE(list->item(0)->text(), QStringLiteral("IBM Plex"));
    QCOMPARE(list->item(8)->text(), QStringLiteral("Asio, libsodium"));
    auto* licence = static_cast<app::LicencePage*>(page);
    for (int i = 0; i < 9; ++i) {
      licence->select(i);
      // Row i must show the file written for entry i, which ties the order of the list to that of
      // the registered notices.
      QCOMPARE(licence->shownText(), texts[i]);
    }
    QVERIFY(desktop_testing::named(page, "About Qt"));
    QVERIFY(desktop_testing::unnamedControls(page).isEmpty());
    // Deleted before the section, the notices and the data folder go out of scope.
    delete page;
  }
};

ZELVAN_QT_TEST_MAIN(RecoverySettingsTest)
#include "recovery_settings_test.moc"
