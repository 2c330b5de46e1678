// The "AI assistants" panel and its access dialog over the assistants
// service in a home folder of their own: a scripted engine for the rules of
// the cards, the buttons and the undoing of failed saves, and the real
// engine with the real bridge program for a whole connection of Hermes.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

#include "app/stand_in_services.h"
#include "assistants/assistant_connections_view.h"
#include "assistants/assistants.h"
#include "assistants/yaml_edit.h"
#include "engine/waits.h"
#include "event_pump.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "watched_api.h"

using core::json::Value;
using desktop_testing::pumpUntil;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::AssistantAccessDialog;
using zelvan::ui::AssistantAccessInputs;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantConnectionsInputs;
using zelvan::ui::AssistantConnectionsView;
using zelvan::ui::AssistantService;
using zelvan::ui::DeviceIdentity;
using zelvan::ui::Records;
using zelvan::ui::StorageFailure;

namespace assistant_view_fixture {

// The scripted engine always makes its grant under this id, so a test knows beforehand which
// profile and receipt files to look for.
const QString kPanelGrant = QStringLiteral("3d9e5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
const QString kForeignGrant = QStringLiteral("4e9e5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
// The comment line, the second server and the key after the server list are there for the byte
// comparisons: an undo or a disconnect that rewrote the YAML with the same meaning but lost any of
// them, or their order, would fail.
const QByteArray kHermesConfig = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n";

Value viewJson(std::string_view text) { return FakeNotebookApi::json(text); }

// A file that cannot be opened reads as empty bytes, the same as an empty file, so tests that care
// whether a file is there ask QFileInfo::exists instead.
QByteArray viewFileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QFile does not create missing folders, so the path is made first. Existing content is truncated,
// which lets a test replace the settings that the rig wrote.
void writeViewFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// The shared pointer is taken by value so that the coroutine's frame keeps the notes alive even
// when the caller's lambda or the rig's own pointer is gone. An empty optional means that listing
// fails; an empty Records means that there are no notes.
QCoro::Task<Records> scriptedNotes(std::shared_ptr<std::optional<Records>> notes) {
  if (!*notes) throw StorageFailure("storage_failure", "Notes are unavailable.");
  co_return Records(**notes);
}

// Lets the views show the controls they have just placed.
void settleView() {
  for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  // A rebuild in the last turn shows its new widgets on a later one.
  QCoreApplication::sendPostedEvents();
}

// The default type finds push buttons and check boxes alike; anything that may not be a button is
// asked for as QWidget. The pointers found hold only until a view draws itself anew, so tests look
// controls up again after a change or keep them in a QPointer.
template <class T = QAbstractButton>
QList<T*> allNamed(QWidget* root, const QString& name) {
  settleView();
  QList<T*> found;
  for (T* widget : root->findChildren<T*>()) {
    // isVisibleTo asks whether the widget would be seen if the root were shown, so the search also
    // works on a panel that a test never shows.
    if (widget->isVisibleTo(root) && widget->accessibleName() == name) found << widget;
  }
  return found;
}

// With several controls of one name this gives the first in child order, and nullptr when there is
// none. A test that clicks the result directly relies on the control being there.
template <class T = QAbstractButton>
T* viewControl(QWidget* root, const QString& name) {
  const QList<T*> found = allNamed<T>(root, name);
  return found.isEmpty() ? nullptr : found.first();
}

// Each entry is the whole text of one label, so contains() on the list asks for an exact line and
// not for a part of one.
QStringList viewTexts(QWidget* root) {
  settleView();
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

// False means either disabled or absent. A test that has to tell the two apart also asks
// viewControl for the same name.
bool enabledControl(QWidget* root, const QString& name) {
  QAbstractButton* control = viewControl(root, name);
  return control && control->isEnabled();
}

// The panel's inputs and the service over an engine, in a home folder
// whose Hermes settings list another server.
struct PanelRig {
  // The order of the members matters: home and folder are computed from dir, so dir comes first.
  // Members are destroyed in reverse, so the service goes before the notes, the clock and finally
  // the folder with its files.
  QTemporaryDir dir;
  QString home = dir.filePath("home");
  QString folder = dir.filePath("notebook/assistant-profiles");
  channel::FakeClock clock;
  // This one value drives every gate: the service's own check, the panel's availability and
  // reason, and the dialog's permission. Empty means that setup is allowed. An open view is told
  // of a new value by emitting changes.changed().
  std::optional<QString> paused;
  // The views get this through a lambda that reads it at each call, so a test can change the
  // account while a save is under way and the dialog sees a different identity from the one it
  // opened with.
  DeviceIdentity identity{QStringLiteral("account"), QStringLiteral("device")};
  std::shared_ptr<std::optional<Records>> notes = std::make_shared<std::optional<Records>>(
      Records{viewJson(R"({"id":"n1","title":"Standup"})"), viewJson(R"({"id":"n2","title":"Review"})")});
  zelvan::ui::IntegrationChanges changes;
  std::unique_ptr<AssistantService> service;

  // HOME is the only variable in the environment given to the service and points into the
  // temporary folder, where the Hermes settings are written first. The lambdas hold this, so a rig
  // must stay where it was built.
  explicit PanelRig(zelvan::ui::NotebookApi& api) {
    writeViewFile(hermesFile(), kHermesConfig);
    service = std::make_unique<AssistantService>(
        api, [this]() { return !paused; }, folder, clock, zelvan::ui::AssistantFileAccess(),
        zelvan::ui::AssistantConnections::Environment{{QStringLiteral("HOME"), home}},
        []() { return std::optional<QString>(QStringLiteral(QUADREL_MCP_PROGRAM)); });
  }
  // The shutdown is awaited while all members still exist. The tests declare the engine before the
  // rig and the views after it, so the engine is still there for the shutdown and the views have
  // already gone.
  ~PanelRig() { wait(service->shutdown()); }
  QString hermesFile() const { return home + "/.hermes/config.yaml"; }
  // The path is absolute because the test with the real engine compares it with the argument that
  // the Hermes entry passes to the bridge.
  QString profile(const QString& id) const { return QDir(folder).absoluteFilePath(id + ".json"); }
  // Receipts lie in the same folder as the profiles and also end in .json; the "connection-"
  // prefix is what tells them apart when the folder is listed.
  QString receipt(const QString& id) const { return QDir(folder).filePath("connection-hermes-" + id + ".json"); }

  // All but the note lister refer back to the rig, so a panel built from these inputs must not
  // outlive it. The lister holds its own share of the notes.
  AssistantConnectionsInputs inputs() {
    AssistantConnectionsInputs inputs;
    inputs.assistants = service.get();
    auto shared = notes;
    inputs.view.listDocuments = [shared] { return scriptedNotes(shared); };
    inputs.view.changes = &changes;
    inputs.view.available = [this] { return !paused; };
    inputs.view.pausedReason = [this] { return paused; };
    inputs.view.identity = [this] { return identity; };
    return inputs;
  }
  // The inputs for a dialog opened without a panel around it. They read the same rig values as
  // inputs(), so a change of the paused reason, the identity or the notes reaches either view in
  // the same way.
  AssistantAccessInputs dialogInputs(std::optional<Value> grant) {
    AssistantAccessInputs inputs;
    inputs.assistants = service.get();
    inputs.client = AssistantClient::hermes;
    inputs.grant = std::move(grant);
    auto shared = notes;
    inputs.readNotes = [shared] { return scriptedNotes(shared); };
    inputs.changes = &changes;
    inputs.pausedReason = [this] { return paused; };
    inputs.identity = [this] { return identity; };
    inputs.allowed = [this] { return !paused; };
    return inputs;
  }
  // A shown panel whose first load has ended.
  std::unique_ptr<AssistantConnectionsView> panel() {
    auto view = std::make_unique<AssistantConnectionsView>(inputs());
    view->show();
    // "Check connections" becoming enabled marks the end of the load. A wait that runs out is not
    // reported here; the test then fails at its own first check.
    pumpUntil([&view] { return enabledControl(view.get(), "Check connections"); });
    return view;
  }
  std::unique_ptr<AssistantAccessDialog> dialog(std::optional<Value> grant = std::nullopt) {
    auto dialog = std::make_unique<AssistantAccessDialog>(dialogInputs(std::move(grant)));
    dialog->show();
    // "Cancel" shows that the dialog has drawn its controls, and the missing "Loading notes" that
    // the note list has arrived or failed. Tests that open a dialog this way can therefore look
    // for note boxes or the error text at once.
    pumpUntil([&dialog] { return viewControl(dialog.get(), "Cancel") && !viewControl<QWidget>(dialog.get(), "Loading notes"); });
    return dialog;
  }
};

// The scripted engine's grant object.
Value panelGrant(const QString& id, const QString& name, bool enabled, const std::string& scope,
                 const std::string& permissions) {
  Value grant = Value::object();
  grant.set("id", id.toStdString());
  grant.set("name", name.toStdString());
  grant.set("scope", viewJson(scope));
  grant.set("permissions", viewJson(permissions));
  grant.set("enabled", enabled);
  return grant;
}

// All five permissions are spelled out, although the labels also accept fewer, because this text
// is compared with the full object that the dialog builds and with the requests that reach the
// engine.
const char* const kReadOnly = R"({"read":true,"transcript":false,"personal":false,"write":false,"create_notes":false})";

// A scripted engine that makes the grant kPanelGrant and lists `grants`.
struct ScriptedEngine {
  FakeNotebookApi api;
  // Pushing a grant here changes nothing for the engine by itself: list() has to be called
  // afterwards to put the new listing in place.
  Value grants = Value::array();

  // The answers are fixed. The made grant is disabled and covers all notes whatever was asked for,
  // and a revoke does not take anything out of `grants`, so a later listing still shows a revoked
  // grant.
  ScriptedEngine() {
    Value made = Value::object();
    made.set("grant", panelGrant(kPanelGrant, "Hermes", false, R"({"kind":"all_notes"})", kReadOnly));
    made.set("token", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcd");
    api.answer("assistant", "grant", std::move(made));
    api.answer("assistant", "revoke", viewJson(R"({"revoked":true})"));
    api.answer("assistant", "update", viewJson(R"({"updated":true})"));
    list();
  }
  // The engine lists the grant that it makes, from now on.
  void listMade() {
    // Connecting a client lists the grants between making one and enabling it, as the calls
    // expected in aFailedSaveUndoesWhatItDid_data show. A test that goes as far as enabling
    // therefore needs the made grant in the listing.
    grants.push(panelGrant(kPanelGrant, "Hermes", false, R"({"kind":"all_notes"})", kReadOnly));
    list();
  }
  void list() {
    Value listing = Value::object();
    listing.set("grants", grants);
    listing.set("unreadable", 0);
    api.answer("assistant", "list", std::move(listing));
  }
};

}  // namespace assistant_view_fixture

using namespace assistant_view_fixture;

// Nothing is shared between the tests: each builds what it needs as locals, the engine first, then
// the rig, then the view, so that they are taken down in the opposite order.
class AssistantConnectionsViewTest : public QObject {
  Q_OBJECT

 private slots:
  void grantLinesTellStateScopeAndPermissions_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("status");  // -1 none, 0 not connected, 1 connected
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("permissions");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("access");
    QTest::newRow("enabled, unverified") << true << -1 << R"({"kind":"all_notes"})" << kReadOnly
                                         << "Access enabled · connection not verified" << "All notes · Read access";
    // One id gives the singular "1 selected note"; the next rows, with two ids and none, give the
    // plural.
    QTest::newRow("paused, unverified") << false << -1 << R"({"kind":"documents","ids":["a"]})"
                                        << R"({"read":true,"write":true})"
                                        << "Access paused · connection not verified"
                                        << "1 selected note · Read and task edits";
    QTest::newRow("configured") << true << 1 << R"({"kind":"documents","ids":["a","b"]})"
                                << R"({"read":true,"write":true,"create_notes":true})" << "Configured"
                                << "2 selected notes · Read, task edits and new notes";
    // Empty permissions still read as "Read access", so reading is not taken from the "read"
    // member, and an empty id list counts as "0 selected notes" rather than as all notes.
    QTest::newRow("configured, paused") << false << 1 << R"({"kind":"documents","ids":[]})" << R"({})"
                                        << "Configured · access paused" << "0 selected notes · Read access";
    // Creating notes without a "write" member still tells of task edits, since the one includes
    // the other. The grant is enabled here, yet the line speaks only of the missing connection.
    QTest::newRow("not configured") << true << 0 << R"({"kind":"all_notes"})" << R"({"create_notes":true})"
                                    << "Connection not configured" << "All notes · Read, task edits and new notes";
  }
  void grantLinesTellStateScopeAndPermissions() {
    QFETCH(bool, enabled);
    QFETCH(int, status);
    QFETCH(QString, scope);
    QFETCH(QString, permissions);
    QFETCH(QString, state);
    QFETCH(QString, access);
    const Value grant =
        panelGrant(kPanelGrant, "Hermes", enabled, scope.toStdString(), permissions.toStdString());
    // Only the third member follows the row: 1 gives true and 0 gives false. For -1 the value is
    // built but not used, because the call below passes nullptr in its place.
    zelvan::ui::AssistantConnectionStatus known{true, true, status == 1, QString()};
    QCOMPARE(zelvan::ui::assistant_labels::stateLine(grant, status < 0 ? nullptr : &known), state);
    QCOMPARE(zelvan::ui::assistant_labels::accessLine(grant), access);
  }

  // The texts expected are those of a system on which Claude Desktop cannot be connected, so this
  // test fits Linux and not macOS or Windows.
  void withoutGrantsEachCardOffersItsClient() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    auto view = rig.panel();
    const QStringList texts = viewTexts(view.get());
    QVERIFY(texts.contains("AI assistants"));
    QVERIFY(texts.contains("Ready to connect."));
    QVERIFY(texts.contains("Claude Desktop connection is available on macOS and Windows."));
    QVERIFY(texts.contains("For local Work and Codex chats on this computer. ChatGPT web and cloud chats require a "
                           "separate connection."));
    QVERIFY(enabledControl(view.get(), "Connect Hermes"));
    // The button must be there and be disabled. The next check alone would also pass if the card
    // had no button at all.
    QVERIFY(viewControl(view.get(), "Connect Claude Desktop"));
    QVERIFY(!enabledControl(view.get(), "Connect Claude Desktop"));
    QVERIFY(!enabledControl(view.get(), "Connect ChatGPT desktop / Codex"));
    QVERIFY(!viewControl(view.get(), "Disconnect"));
  }

  void thePanelReadsWhicheverAssistantsServiceItIsGiven() {
    auto record = std::make_shared<zelvan::ui::ServiceRecord>();
    zelvan::ui::StandInAssistants standIn(record, QStringLiteral("/profiles"));
    AssistantConnectionsInputs inputs;
    inputs.assistants = &standIn;
    AssistantConnectionsView view(inputs);
    view.show();
    QVERIFY(pumpUntil([&view] { return enabledControl(&view, "Check connections"); }));
    // The whole record is compared, so the panel has to load exactly once: the list first, then
    // one status for each client in this order, with no other call to the service.
    QCOMPARE(record->calls, (std::vector<QString>{"Assistants.created", "Assistants.list",
                                                   "Assistants.connectionStatus hermes",
                                                   "Assistants.connectionStatus claude",
                                                   "Assistants.connectionStatus codex"}));
    // No client is usable through the stand-in, and it has no text to show.
    QVERIFY(viewControl(&view, "Connect Hermes"));
    QVERIFY(!enabledControl(&view, "Connect Hermes"));
    QVERIFY(!viewTexts(&view).contains(zelvan::ui::StandIn::standInFailure().message()));
  }

  void grantsSitInTheCardOfTheirClientOrInOneOfTheirOwn() {
    ScriptedEngine engine;
    // The grant's name decides its card: "Claude Desktop" is a client's name, so the grant takes
    // the place of that card's offer to connect, while "Elsewhere" matches no client and gets a
    // card under its own name.
    engine.grants.push(
        panelGrant(kPanelGrant, "Claude Desktop", true, R"({"kind":"documents","ids":["n1"]})", kReadOnly));
    engine.grants.push(panelGrant(kForeignGrant, "Elsewhere", true, R"({"kind":"documents","ids":["n1","n2"]})",
                                  R"({"read":true,"write":true})"));
    engine.list();
    PanelRig rig(engine.api);
    auto view = rig.panel();
    QVERIFY(!viewControl(view.get(), "Connect Claude Desktop"));
    const QStringList texts = viewTexts(view.get());
    QVERIFY(texts.contains("1 selected note · Read access"));
    QVERIFY(texts.contains("2 selected notes · Read and task edits"));
    QVERIFY(texts.contains("Elsewhere"));
    // The Claude grant has its own Connect (disabled here), the other only
    // pause and disconnect.
    QCOMPARE(allNamed(view.get(), "Connect").size(), 1);
    QVERIFY(!viewControl(view.get(), "Connect")->isEnabled());
    QCOMPARE(allNamed(view.get(), "Pause access").size(), 2);
    QCOMPARE(allNamed(view.get(), "Disconnect").size(), 2);
    QVERIFY(enabledControl(view.get(), "Connect Hermes"));

    // Disconnecting the grant without a client revokes it.
    engine.api.clearLog();
    // The card of the grant without a client comes after the clients' cards, so its button is the
    // last one. The id in the request checked below proves that the right grant was meant.
    allNamed(view.get(), "Disconnect").last()->click();
    QVERIFY(pumpUntil([&] { return viewTexts(view.get()).contains("Assistant access disconnected."); }));
    // Only the first request is looked at, because the panel may ask the engine for more once the
    // change is done.
    QCOMPARE(engine.api.names().first(), QString("assistant/revoke"));
    QVERIFY(FakeNotebookApi::same(engine.api.requests().front(),
                                  R"({"op":"assistant","command":{"action":"revoke","id":")" +
                                      kForeignGrant.toStdString() + R"("}})"));
  }

  // The notebook tells of its changes many times a second while it works:
  // the access dialog keeps its controls through those that change nothing
  // it shows, so that a press on "Connect" is not lost; a new paused
  // reason is shown, and what may be done follows it.
  void theAccessDialogKeepsItsControlsThroughChangesOfNothing() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    auto dialog = rig.dialog();
    // A QPointer turns null when its button is deleted, so comparing it with a fresh lookup shows
    // both that the button survived and that no second one has replaced it.
    const QPointer<QAbstractButton> connect = viewControl(dialog.get(), "Connect");
    const QPointer<QAbstractButton> note = viewControl(dialog.get(), "Standup");
    QVERIFY(connect && note);
    emit rig.changes.changed();
    QCOMPARE(viewControl(dialog.get(), "Connect"), connect.data());
    QCOMPARE(viewControl(dialog.get(), "Standup"), note.data());
    note->click();
    QVERIFY(connect->isEnabled());
    // The note stays selected, so the paused reason alone is what turns "Connect" off here.
    rig.paused = QStringLiteral("Assistant setup pauses while recording. Your audio keeps recording.");
    emit rig.changes.changed();
    QVERIFY(viewTexts(dialog.get()).contains(*rig.paused));
    QVERIFY(!enabledControl(dialog.get(), "Connect"));
  }

  void whileRecordingOnlyPauseAndDisconnectStayEnabled() {
    ScriptedEngine engine;
    engine.grants.push(panelGrant(kPanelGrant, "Hermes", true, R"({"kind":"all_notes"})", kReadOnly));
    engine.list();
    PanelRig rig(engine.api);
    auto view = rig.panel();
    // Checked before the pause, so that the same button found disabled below can only be due to
    // the paused reason.
    QVERIFY(enabledControl(view.get(), "Connect"));
    rig.paused = QStringLiteral("Assistant setup pauses while recording. Your audio keeps recording.");
    emit rig.changes.changed();
    QVERIFY(viewTexts(view.get()).contains(*rig.paused));
    QVERIFY(!enabledControl(view.get(), "Connect"));
    QVERIFY(!enabledControl(view.get(), "Connect ChatGPT desktop / Codex"));
    QVERIFY(enabledControl(view.get(), "Pause access"));
    QVERIFY(enabledControl(view.get(), "Disconnect"));

    engine.api.clearLog();
    // The service was built with a check that now answers false, and this request must get through
    // all the same: taking access away is not held back by a recording.
    viewControl(view.get(), "Pause access")->click();
    QVERIFY(pumpUntil([&] { return viewTexts(view.get()).contains("Assistant access paused."); }));
    // The update carries the scope and the permissions as they were listed, with only "enabled"
    // changed. Leaving either out or sending a default would alter what the grant allows once it
    // is enabled again.
    QVERIFY(FakeNotebookApi::same(
        engine.api.requests().front(),
        R"({"op":"assistant","command":{"action":"update","id":")" + kPanelGrant.toStdString() +
            R"(","scope":{"kind":"all_notes"},"permissions":)" + kReadOnly + R"(,"enabled":false}})"));
  }

  // While a recording holds priority the engine lists no grants; pausing
  // still takes effect, says so and shows the grant paused.
  void pausingWhileARecordingHoldsPriorityTakesEffectAndSaysSo() {
    desktop_testing::EngineNote note;
    PanelRig rig(*note.backend);
    const Value scope = viewJson(R"({"kind":"all_notes"})");
    // The grant is made through the service under a name that belongs to no client, so its card
    // shows the "not verified" line. The update that follows enables it, because "Pause access" is
    // not offered for a paused grant.
    const Value made = wait(rig.service->grant(QStringLiteral("Made elsewhere"), viewJson(kReadOnly), scope));
    const QString id = QString::fromStdString(made.find("id")->as_string());
    wait(rig.service->update(id, true, viewJson(kReadOnly), scope));
    auto view = rig.panel();
    QVERIFY(enabledControl(view.get(), "Pause access"));

    note.backend->reserveCapture(true);
    rig.paused = QStringLiteral("Assistant setup pauses while recording. Your audio keeps recording.");
    emit rig.changes.changed();
    const QPointer<QAbstractButton> pause = viewControl(view.get(), "Pause access");
    // Every part the recording saves notifies the host: the button the user
    // is pressing stays.
    emit rig.changes.changed();
    // Had the second notice drawn the panel anew, the pointer would be null and the user's press
    // would have landed on a button that no longer exists.
    QVERIFY(pause && pause->isVisibleTo(view.get()));
    pause->click();
    QVERIFY(pumpUntil([&] { return viewTexts(view.get()).contains("Assistant access paused."); }));
    // This line cannot come from a new listing, which the engine does not give now. The panel has
    // to mark the grant paused by itself.
    QVERIFY(viewTexts(view.get()).contains("Access paused · connection not verified"));
    QVERIFY(!viewControl(view.get(), "Pause access"));
    QVERIFY(!viewControl<QWidget>(view.get(), "Loading assistant connections"));
    QVERIFY(enabledControl(view.get(), "Disconnect"));

    // With the priority given back the engine lists again, which shows that the pause was stored
    // and not just drawn.
    note.backend->reserveCapture(false);
    const Value listed = wait(rig.service->list());
    QCOMPARE(*listed.find("grants")->as_array().at(0).find("enabled"), Value(false));
  }

  void aLoadEndingAfterThePanelIsGoneChangesNothing() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    // Without a scripted answer the request is held until the test releases it. The constructor
    // starts the first load on its own, hence the one held request.
    engine.api.forget("assistant", "list");
    auto view = std::make_unique<AssistantConnectionsView>(rig.inputs());
    QCOMPARE(engine.api.held().size(), std::size_t(1));
    view.reset();
    engine.api.release("assistant", "list", viewJson(R"({"grants":[],"unreadable":0})"));
    // There is no result to compare. These turns let the load resume after its panel was
    // destroyed, and the test passes if that does no harm.
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
  }

  void onlyTheLatestLoadShowsItsResult() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    engine.api.forget("assistant", "list");
    auto view = std::make_unique<AssistantConnectionsView>(rig.inputs());
    // This is the second load; the constructor began the first. Both are held, and answering the
    // later one first puts the older answer last.
    zelvan::ui::runDetached(view->load());
    const std::vector<std::size_t> held = engine.api.held();
    QCOMPARE(held.size(), std::size_t(2));
    engine.api.release(held[1], viewJson(R"({"grants":[],"unreadable":0})"));
    QVERIFY(pumpUntil([&] { return enabledControl(view.get(), "Connect Hermes"); }));
    Value stale = Value::object();
    Value grants = Value::array();
    grants.push(panelGrant(kPanelGrant, "Hermes", true, R"({"kind":"all_notes"})", kReadOnly));
    stale.set("grants", std::move(grants));
    engine.api.release(held[0], std::move(stale));
    // Nothing is expected to happen, so there is no condition to wait for; a fixed number of turns
    // gives the stale answer time to arrive. If it were taken, its grant would bring a
    // "Disconnect" button.
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents();
    QVERIFY(!viewControl(view.get(), "Disconnect"));
  }

  void connectWaitsForNotesOrTheFutureOnes() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    *rig.notes = Records{};
    auto dialog = rig.dialog();
    QCOMPARE(dialog->windowTitle(), QString("Connect Hermes"));
    QVERIFY(viewTexts(dialog.get()).contains("There are no notes yet. You can choose access to future notes."));
    // An empty note list is not a failure, but with nothing selected the scope would cover
    // nothing, so "Connect" waits until future notes are chosen.
    QVERIFY(!enabledControl(dialog.get(), "Connect"));
    viewControl(dialog.get(), "All current and future notes")->click();
    QVERIFY(enabledControl(dialog.get(), "Connect"));

    *rig.notes = Records{viewJson(R"({"id":"n1","title":"Standup"})")};
    // A new dialog is needed for the changed notes, since the first has already loaded its empty
    // list.
    auto second = rig.dialog();
    QVERIFY(!enabledControl(second.get(), "Connect"));
    viewControl(second.get(), "Standup")->click();
    QVERIFY(enabledControl(second.get(), "Connect"));
    QCOMPARE(second->scope(), viewJson(R"({"kind":"documents","ids":["n1"]})"));
    viewControl(second.get(), "All current and future notes")->click();
    // Choosing all notes disables the single boxes but leaves their ticks, so the earlier
    // selection is not lost from view.
    QVERIFY(!viewControl(second.get(), "Standup")->isEnabled());
    QVERIFY(viewControl<QCheckBox>(second.get(), "Standup")->isChecked());
  }

  // The two permissions depend on each other in one direction each: turning on new notes turns on
  // task edits, and turning off task edits turns off new notes. The dialog so never ends up with
  // new notes but no task edits.
  void creatingNotesAndTaskEditsGoTogether() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    auto dialog = rig.dialog();
    QCheckBox* create = viewControl<QCheckBox>(dialog.get(), "Allow creating new notes");
    create->click();
    QVERIFY(viewControl<QCheckBox>(dialog.get(), "Allow creating and updating tasks")->isChecked());
    QCOMPARE(dialog->permissions(),
             viewJson(R"({"read":true,"transcript":false,"personal":false,"write":true,"create_notes":true})"));
    viewControl(dialog.get(), "Allow creating and updating tasks")->click();
    QVERIFY(!viewControl<QCheckBox>(dialog.get(), "Allow creating new notes")->isChecked());
    QCOMPARE(dialog->permissions(), viewJson(kReadOnly));
  }

  void notesThatCannotBeLoadedOfferARetry() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    const Records kept = **rig.notes;
    // The arrow matters: this empties the optional that the lister shares, which makes listing
    // fail. Resetting the pointer itself would leave the lister without the change.
    rig.notes->reset();
    auto dialog = rig.dialog();
    QVERIFY(viewTexts(dialog.get()).contains("Notes could not be loaded. Access has not changed."));
    QVERIFY(!enabledControl(dialog.get(), "Connect"));
    *rig.notes = kept;
    viewControl(dialog.get(), "Retry")->click();
    QVERIFY(pumpUntil([&] { return viewControl(dialog.get(), "Standup") != nullptr; }));
  }

  // Each row stops the save at a later or earlier point and names every engine call up to the end
  // of the undo. The last call is a revoke in each, since in each the grant had already been made.
  void aFailedSaveUndoesWhatItDid_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("message");
    QTest::newRow("entry cannot be written")
        << "entry" << QStringList{"assistant/grant", "assistant/list", "assistant/list", "assistant/revoke"}
        << "The assistant settings could not be read as UTF-8. Nothing was replaced.";
    // No listing follows the grant here: the changed identity is noticed as soon as the grant
    // arrives, before the client's file is touched. The revoke is still sent, although setup is no
    // longer allowed.
    QTest::newRow("setup paused before the entry")
        << "identity" << QStringList{"assistant/grant", "assistant/revoke"} << AssistantAccessDialog::kPaused;
    QTest::newRow("enabling refused")
        << "update"
        << QStringList{"assistant/grant", "assistant/list", "assistant/list", "assistant/update", "assistant/revoke"}
        << "The store refused.";
  }
  void aFailedSaveUndoesWhatItDid() {
    QFETCH(QString, failure);
    QFETCH(QStringList, calls);
    QFETCH(QString, message);
    ScriptedEngine engine;
    engine.listMade();
    PanelRig rig(engine.api);
    QByteArray original = kHermesConfig;
    // The byte 0xFF cannot occur in UTF-8, so reading the settings fails after the grant was made.
    // The file must then be left with that very byte in it.
    if (failure == "entry") original = "mcp_servers:\n  other: \xff\n";
    writeViewFile(rig.hermesFile(), original);
    if (failure == "update") engine.api.refuse("assistant", "update", StorageFailure("storage_failure", "The store refused."));
    if (failure == "identity") {
      // Holding the answer keeps the save waiting in the middle of making the grant, which gives
      // the test a moment in which to change the account.
      engine.api.forget("assistant", "grant");
    }
    auto dialog = rig.dialog();
    viewControl(dialog.get(), "All current and future notes")->click();
    viewControl(dialog.get(), "Connect")->click();
    if (failure == "identity") {
      QVERIFY(pumpUntil([&] { return !engine.api.held().empty(); }));
      rig.identity.accountId = QStringLiteral("someone else");
      Value made = Value::object();
      made.set("grant", panelGrant(kPanelGrant, "Hermes", false, R"({"kind":"all_notes"})", kReadOnly));
      made.set("token", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcd");
      engine.api.release("assistant", "grant", std::move(made));
    }
    QVERIFY(pumpUntil([&] { return viewTexts(dialog.get()).contains(message); }));
    // The calls are compared as soon as the message is up, so the undo must be finished before the
    // dialog tells of the failure. A message shown earlier could miss the revoke.
    QCOMPARE(engine.api.names(), calls);
    QVERIFY(dialog->isVisible());
    QVERIFY(enabledControl(dialog.get(), "Connect"));
    // The profile would hold the grant's token, so a failed save must leave neither it nor the
    // receipt behind.
    QVERIFY(!QFileInfo::exists(rig.profile(kPanelGrant)));
    QVERIFY(!QFileInfo::exists(rig.receipt(kPanelGrant)));
    QCOMPARE(viewFileBytes(rig.hermesFile()), original);
  }

  void cancellingBeforeASaveClosesWithoutAResult() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    auto dialog = rig.dialog();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    engine.api.clearLog();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    QCOMPARE(dialog->result(), std::nullopt);
    // A second cancel after the dialog has closed must not finish it again; the count stays at
    // one.
    dialog->cancel();
    QCOMPARE(finished.size(), 1);
    QVERIFY(engine.api.names().isEmpty());
  }

  void cancellingDuringTheEnableRevokesTheNewGrant() {
    ScriptedEngine engine;
    engine.listMade();
    PanelRig rig(engine.api);
    engine.api.forget("assistant", "update");
    auto dialog = rig.dialog();
    std::optional<QString> closedWith;
    // The result is taken at the moment of closing. It gets a value only if the dialog closes with
    // a text, so the wait below would not end for a plain cancel.
    QObject::connect(dialog.get(), &QDialog::finished, [&] { closedWith = dialog->result(); });
    viewControl(dialog.get(), "All current and future notes")->click();
    viewControl(dialog.get(), "Connect")->click();
    QVERIFY(pumpUntil([&] { return !engine.api.held().empty(); }));
    QVERIFY(viewControl(dialog.get(), "Connecting…"));
    // During a save Escape only asks for the cancellation. The dialog stays open, because the
    // request under way has to end before what it did can be undone.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QVERIFY(dialog->isVisible());
    QVERIFY(viewControl(dialog.get(), "Cancelling…") && !enabledControl(dialog.get(), "Cancelling…"));
    // The engine reports success, and the grant is revoked nevertheless: the cancellation counts
    // even when enabling has worked.
    engine.api.release("assistant", "update", viewJson(R"({"updated":true})"));
    QVERIFY(pumpUntil([&] { return closedWith.has_value(); }));
    QCOMPARE(*closedWith, QString("Connection cancelled."));
    QCOMPARE(engine.api.names().last(), QString("assistant/revoke"));
    QCOMPARE(viewFileBytes(rig.hermesFile()), kHermesConfig);
  }

  void aFailedEnableOfAGrantBeingManagedRemovesIt() {
    ScriptedEngine engine;
    PanelRig rig(engine.api);
    // Making the grant through the service, rather than only listing one, gives it a profile file
    // as well, so the check at the end that the file is gone has something to prove.
    const Value grant = wait(rig.service->grant("Hermes", viewJson(kReadOnly), viewJson(R"({"kind":"all_notes"})")));
    engine.grants.push(grant);
    engine.list();
    engine.api.refuse("assistant", "update", StorageFailure("storage_failure", "The store refused."));
    engine.api.clearLog();
    auto dialog = rig.dialog(grant);
    QCOMPARE(dialog->windowTitle(), QString("Manage Hermes"));
    QVERIFY(viewControl<QCheckBox>(dialog.get(), "All current and future notes")->isChecked());
    viewControl(dialog.get(), "Connect")->click();
    QVERIFY(pumpUntil([&] { return viewTexts(dialog.get()).contains("The store refused."); }));
    // The failure has removed the grant that was being managed, so the dialog turns from managing
    // into connecting: the title changes and grant() is empty, and another try would make a new
    // grant.
    QCOMPARE(dialog->windowTitle(), QString("Connect Hermes"));
    QVERIFY(!dialog->grant());
    QCOMPARE(engine.api.names().last(), QString("assistant/revoke"));
    QVERIFY(!QFileInfo::exists(rig.profile(kPanelGrant)));
    QCOMPARE(viewFileBytes(rig.hermesFile()), kHermesConfig);
  }

  void hermesConnectsPausesAndDisconnectsThroughTheRealEngine() {
    desktop_testing::EngineNote note;
    zelvan::testing::WatchedApi api(*note.backend);
    PanelRig rig(api);
    // What the files hold as each engine command leaves.
    QStringList seen;
    // The callback sees each request as it leaves and reads the disk at that moment, so `seen`
    // records the order of file changes against engine commands, for example "update entry
    // unbound" for an enable sent with the entry written and no endpoint in the profile yet.
    api.onRequest = [&](const Value& request) {
      const Value* command = request.find("command");
      const std::string action = command && command->find("action") ? command->find("action")->as_string() : "";
      const bool entry = viewFileBytes(rig.hermesFile()).contains("quadrel");
      QString profile = QStringLiteral(" no profile");
      for (const QString& name : QDir(rig.folder).entryList({"*.json"}, QDir::Files)) {
        if (name.startsWith("connection-")) continue;
        const Value content = viewJson(viewFileBytes(QDir(rig.folder).filePath(name)).toStdString());
        profile = content.find("endpoint")->is_null() ? QStringLiteral(" unbound") : QStringLiteral(" bound");
      }
      seen << QString::fromStdString(action) + (entry ? " entry" : "") + profile;
    };
    auto view = rig.panel();
    // The panel's first load has already sent its own commands; dropping them makes the first
    // entry of `seen` the one that makes the grant.
    seen.clear();
    api.clearLog();
    viewControl(view.get(), "Connect Hermes")->click();
    QVERIFY(pumpUntil([&] { return view->dialog() && viewControl(view->dialog(), "Include transcripts"); }));
    AssistantAccessDialog* dialog = view->dialog();
    viewControl(dialog, "All current and future notes")->click();
    viewControl(dialog, "Include transcripts")->click();
    viewControl(dialog, "Connect")->click();
    QVERIFY(pumpUntil([&] {
      return viewTexts(view.get()).contains("Connection saved. Restart Hermes or use /reload-mcp, and keep quadrel open.");
    }));
    QVERIFY(pumpUntil([&] { return viewTexts(view.get()).contains("Configured"); }));
    QVERIFY(!view->dialog() || !view->dialog()->isVisible());

    const QStringList grants = api.commands("grant");
    QCOMPARE(grants.size(), 1);
    QVERIFY(zelvan::testing::FakeNotebookApi::same(
        viewJson(grants.first().toStdString()),
        R"({"action":"grant","name":"Hermes","scope":{"kind":"all_notes"},"permissions":{"read":true,)"
        R"("transcript":true,"personal":false,"write":false,"create_notes":false},"enabled":false})"));
    // The order keeps access closed until the end: the profile exists only after the grant is
    // made, the client's entry is written next, and the enabling update goes out last. Only the
    // first five are compared, since later loads may add more.
    QCOMPARE(seen.mid(0, 5), (QStringList{"grant no profile", "list unbound", "list unbound", "update entry unbound",
                                          "list entry unbound"}));
    const Value update = viewJson(api.commands("update").first().toStdString());
    QCOMPARE(*update.find("enabled"), Value(true));
    const QString id = QString::fromStdString(update.find("id")->as_string());
    QVERIFY(QFileInfo::exists(rig.receipt(id)));
    const Value profile = viewJson(viewFileBytes(rig.profile(id)).toStdString());
    // The profile had a null endpoint when the update was sent; by now it names the address at
    // which the service is really listening.
    QCOMPARE(QString::fromStdString(profile.find("endpoint")->as_string()), *rig.service->endpoint());

    // The bridge as Hermes starts it from the entry.
    const std::optional<Value> config = zelvan::ui::yaml::load(viewFileBytes(rig.hermesFile()).toStdString());
    QVERIFY(config);
    const Value& quadrel = *config->find("mcp_servers")->find("quadrel");
    QStringList arguments;
    for (const Value& argument : quadrel.find("args")->as_array()) arguments << QString::fromStdString(argument.as_string());
    QCOMPARE(arguments, (QStringList{"--profile", rig.profile(id)}));
    QProcess bridge;
    bridge.start(QString::fromStdString(quadrel.find("command")->as_string()), arguments);
    // One message is one line of JSON in each direction. The parameters go in as raw JSON text,
    // and a default Value comes back if no line arrives in time.
    const auto ask = [&bridge](int number, const std::string& method, const std::string& params) {
      bridge.write(QByteArray::fromStdString(R"({"jsonrpc":"2.0","id":)" + std::to_string(number) +
                                             R"(,"method":")" + method + R"(","params":)" + params + "}\n"));
      if (!pumpUntil([&bridge] { return bridge.canReadLine(); })) return Value();
      return viewJson(bridge.readLine().trimmed().toStdString());
    };
    QVERIFY(ask(0, "initialize",
                R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})")
                .find("result"));
    // A notification has no id and gets no answer, so it is written directly; ask() would wait for
    // a line that does not come. The protocol wants it after "initialize" and before other
    // requests.
    bridge.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    const Value listed = ask(1, "tools/list", "{}");
    QVERIFY(listed.find("result"));
    QStringList tools;
    for (const Value& tool : listed.find("result")->find("tools")->as_array()) {
      tools << QString::fromStdString(tool.find("name")->as_string());
    }
    QVERIFY(tools.contains("read_note"));
    const Value read = ask(2, "tools/call", R"({"name":"read_note","arguments":{"document_id":")" + note.id + R"("}})");
    // A tool that fails still answers with a "result" and sets "isError" in it, so the presence of
    // a result does not by itself prove that the note was read.
    QVERIFY(read.find("result") && !read.find("result")->find("isError")->as_bool());
    bridge.kill();
    bridge.waitForFinished(10000);

    // Pausing: the same token is refused at once.
    viewControl(view.get(), "Pause access")->click();
    QVERIFY(pumpUntil([&] { return viewTexts(view.get()).contains("Assistant access paused."); }));
    QVERIFY(viewTexts(view.get()).contains("Configured · access paused"));
    QVERIFY(!viewControl(view.get(), "Pause access"));
    // A plain socket with the token from the profile shows the HTTP status that the endpoint
    // itself gives, without the bridge in between.
    QTcpSocket socket;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    const quint16 port = QUrl(*rig.service->endpoint()).port();
    socket.connectToHost(QHostAddress::LocalHost, port);
    const QByteArray body = R"({"method":"tools/list"})";
    // The request is written before the connection stands; the socket keeps the bytes until it
    // does. Content-Length is counted from the body, so that the server knows where the request
    // ends.
    socket.write("POST /assistant HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nAuthorization: Bearer " + QByteArray::fromStdString(profile.find("token")->as_string()) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                 "\r\n\r\n" + body);
    // The server closing the connection marks the end of the answer, which may come in several
    // pieces, so the checks below see all of it.
    QVERIFY(pumpUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    QVERIFY(answer.startsWith("HTTP/1.1 403"));
    QVERIFY(answer.endsWith(R"({"ok":false,"code":"authentication_failed"})"));

    // Disconnecting leaves the user's file as it was.
    viewControl(view.get(), "Disconnect")->click();
    QVERIFY(pumpUntil([&] { return enabledControl(view.get(), "Connect Hermes"); }));
    // The entry is gone, and the comment, the other server and the last key are back byte for
    // byte.
    QCOMPARE(viewFileBytes(rig.hermesFile()), kHermesConfig);
    QVERIFY(!QFileInfo::exists(rig.receipt(id)));
    QVERIFY(!QFileInfo::exists(rig.profile(id)));
    const Value left = wait(rig.service->list());
    QVERIFY(left.find("grants")->as_array().empty());
  }
};

// The test class has Q_OBJECT in a .cpp file, so the code that moc generates for it has to be
// included below the class; without that include the test would not link.
ZELVAN_QT_TEST_MAIN(AssistantConnectionsViewTest)
#include "assistant_connections_view_test.moc"
