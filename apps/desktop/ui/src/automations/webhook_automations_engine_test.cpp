// The automation service on the real engine: a recording's new transcript
// delivered to a web hook on the loopback address and into a chosen
// folder, a folder delivery handed out again after its lease finds the
// user's edit of the file and leaves it, and a web-hook rule added,
// saved and enabled through the automations panel.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

#include "accessible_names.h"
#include "automations/automation_connections_view.h"
#include "automations/automation_destinations.h"
#include "automations/webhook_automations.h"
#include "event_pump.h"
#include "export_fixture.h"
#include "fake_file_dialogs.h"
#include "hook_receiver.h"
#include "json/parse.h"
#include "memory_key_storage.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "text/base64.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::EngineNote;
using desktop_testing::FakeFileDialogs;
using desktop_testing::HookReceiver;
using desktop_testing::json;
using desktop_testing::named;
using desktop_testing::pumpUntil;
using desktop_testing::shownTexts;
using desktop_testing::text;
using zelvan::testing::MemoryKeyStorage;
using zelvan::testing::wait;
using zelvan::ui::AutomationFolder;
using zelvan::ui::DesktopWebhookAutomations;
using zelvan::ui::WebhookDestination;

namespace automation_engine_fixture {

// The engine access, noting the automation commands and their actions it
// passes on.
class NotedEngine final : public zelvan::ui::NotebookApi {
 public:
  explicit NotedEngine(zelvan::ui::NotebookApi& engine) : engine_(engine) {}
  QCoro::Task<Value> call(Value command) override {
    // Noted before the move on the next line empties the command.
    note(command);
    return engine_.call(std::move(command));
  }
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    note(command);
    return engine_.callWhile(std::move(command), std::move(allowed));
  }
  // `actions` and `commands` run in parallel: `note` adds to both or to neither, so one index
  // serves for both.
  std::vector<QString> actions;
  std::vector<Value> commands;

 private:
  void note(const Value& command) {
    const Value* inner = command.find("command");
    const Value* action = inner != nullptr && inner->is_object() ? inner->find("action") : nullptr;
    // Other engine commands, which carry no inner action, pass through unnoted and cannot disturb
    // the expected sequences.
    if (action == nullptr || !action->is_string()) return;
    actions.push_back(QString::fromStdString(action->as_string()));
    commands.push_back(*inner);
  }
  zelvan::ui::NotebookApi& engine_;
};

// One notebook on the real engine with the service on top, around an in-memory keyring, fake
// dialogs and a clock the test moves. The service is declared after everything it refers to, so it
// is destroyed before them. Only its own commands go through `noted`; the helpers below talk to
// the backend directly and leave no trace there.
struct AutomationEngine {
  // The policy holds throughout, so only a running edit or closing keeps deliveries back.
  AutomationEngine() : noted(*note.backend), service(noted, keyring, dialogs, nullptr, [] { return true; }, clock) {}
  // Waits for the passes and edits to end while the engine and the keyring still exist.
  ~AutomationEngine() { wait(service.shutdown()); }

  Value engine(const std::string& command) { return wait(note.backend->call(json(command))); }
  Value automation(const std::string& inner) {
    // {"action":"next"} becomes {"op":"automation","command":{"action":"next"}}, the same nesting
    // `note` looks into.
    return engine(R"({"op":"automation","command":)" + inner + "}");
  }
  // A finished recording of five silent seconds.
  void record() {
    recording = engine(R"({"op":"create","title":"Weekly sync","now_ms":1000})")
                    .find("capture")
                    ->find("recording_id")
                    ->as_string();
    // 160000 zero bytes for the five seconds, so 32000 bytes a second.
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(160000, 0));
    engine(R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
           R"("})");
    engine(R"({"op":"finish","id":")" + recording + R"("})");
  }
  void transcribe(const std::string& words) {
    // The words are pasted into the JSON unescaped, so they must hold no quote or backslash.
    engine(R"({"op":"set_transcript","id":")" + recording +
           R"(","model_id":"asr","now_ms":2000,"user_edit":false,"segments":[{"start_ms":0,"end_ms":1000,"text":")" +
           words + R"("}]})");
  }
  // Saves the rule through the service, lists it and enables it.
  QString enabledRule(Value saved) {
    const QString id = QString::fromStdString(saved.find("config")->find("id")->as_string());
    // Enabling needs exactly the revision the save answered; another one ends in a conflict
    // failure.
    const std::int64_t revision = *saved.find("revision")->to_i64();
    const Value listed = wait(service.rules());
    // Takes the last rule listed, which is the saved one as long as a test saves a single rule.
    const Value& rule = listed.find("rules")->as_array().back();
    // An empty id tells the test that the destination did not reach the keyring; the rule is then
    // left paused.
    if (!rule.find("destination_available")->as_bool()) return {};
    wait(service.enable(id, true, revision));
    return id;
  }
  Value lastDelivery() {
    const Value page = wait(service.history(std::nullopt));
    // The history comes newest first. There has to be at least one delivery, as `front` of an
    // empty list is undefined.
    return page.find("deliveries")->as_array().front();
  }
  EngineNote note;
  NotedEngine noted;
  MemoryKeyStorage keyring;
  FakeFileDialogs dialogs;
  channel::FakeClock clock;
  DesktopWebhookAutomations service;
  std::string recording;
};

QCoro::Task<zelvan::ui::Records> listEngineNotes(zelvan::ui::NotebookApi& engine, channel::Clock& clock) {
  zelvan::ui::Documents documents(engine, clock);
  // Awaited here rather than handing the task on, because `documents` is a local and has to live
  // until the list has arrived.
  co_return co_await documents.list(std::nullopt);
}

// The command of the first noted `action` from `from` on, with its index.
std::optional<std::pair<std::size_t, Value>> notedCommand(const NotedEngine& engine, const QString& action,
                                                           std::size_t from) {
  // Starting the next search one past the found index lets a test prove order as well as presence.
  for (std::size_t at = from; at < engine.actions.size(); ++at) {
    if (engine.actions[at] == action) return std::make_pair(at, engine.commands[at]);
  }
  return std::nullopt;
}

bool enabledButton(QWidget* root, const QString& name) {
  QAbstractButton* button = named(root, name);
  // A missing button counts as not enabled, so a test can poll with this before the view has built
  // it.
  return button != nullptr && button->isEnabled();
}

// Names neither an id nor a destination kind: the id comes back with the saved rule, and the save
// fills in the kind from the destination.
const char* kTranscriptRule =
    R"({"name":"Hook","trigger":"transcript_ready","scope":{"kind":"all_notes"},"sections":["transcript"],)"
    R"("timestamps":false,"speakers":false,"source_links":false,"format":"json"})";

}  // namespace automation_engine_fixture

using namespace automation_engine_fixture;

// Each test builds its own rig, so no rule, delivery or clock reading carries over to the next.
class WebhookAutomationsEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aNewTranscriptReachesTheWebHook() {
    AutomationEngine rig;
    HookReceiver receiver;
    // The recording is finished before the rule exists, but its transcript is set only after the
    // rule is enabled: the rule is to act on what becomes ready from then on.
    rig.record();
    Value hook = Value::object();
    hook.set("url", receiver.url().toStdString());
    hook.set("bearer", "s3cret");
    const Value saved = wait(rig.service.configure(json(kTranscriptRule), WebhookDestination::fromJson(hook),
                                                   std::nullopt));
    const QString rule = rig.enabledRule(saved);
    QVERIFY(!rule.isEmpty());
    rig.transcribe("Ship the release in May");

    // Forgets the commands of saving and enabling, so the list below holds this one pass alone.
    rig.noted.actions.clear();
    wait(rig.service.poll());
    QCOMPARE(receiver.requests, 1);
    // The order is part of the check: the engine is stepped before `next` hands out the delivery,
    // and `complete` reports its result at the end.
    QCOMPARE(rig.noted.actions, (std::vector<QString>{"step", "step", "next", "part", "complete"}));
    const Value delivery = rig.lastDelivery();
    QCOMPARE(text(*delivery.find("state")), QStringLiteral(R"("delivered")"));
    // Lowercased because header names may come in any case; the token is lower case already, so it
    // still compares exactly.
    const QByteArray head = receiver.head().toLower();
    QVERIFY(head.contains("\r\nauthorization: bearer s3cret\r\n"));
    // The leading line break makes sure a whole header name matches. The key has to begin with the
    // delivery's id, though the check leaves open what follows it.
    QVERIFY(head.contains("\r\nidempotency-key: " + QByteArray::fromStdString(delivery.find("id")->as_string())));
    const auto body = core::json::parse(receiver.body().toStdString());
    QVERIFY(body.has_value());
    QCOMPARE(text(*body->find("event")), QStringLiteral(R"("transcript_ready")"));
    QVERIFY2(text(*body->find("note")).contains(QStringLiteral("Ship the release in May")), receiver.body().constData());
    QVERIFY(!rig.service.deliveryNotice());

    // Nothing more is due: the next pass sends nothing.
    wait(rig.service.poll());
    // Still one request in total, not one more.
    QCOMPARE(receiver.requests, 1);
  }

  void aFolderDeliveryKeepsTheUsersEdit() {
    AutomationEngine rig;
    QTemporaryDir folder;
    rig.record();
    // Symbolic links are resolved once here, and the rule, the hand-made attempt and the final
    // look at the folder all use this same path.
    const QString directory = QDir(folder.path()).canonicalPath();
    Value rule = json(kTranscriptRule);
    // Replaces the rule's json format, hence the .md file looked for below.
    rule.set("format", "markdown");
    const Value saved = wait(rig.service.configureFolder(
        rule, AutomationFolder{QStringLiteral("Notes"), QStringLiteral("path"), directory}, std::nullopt));
    const QString id = rig.enabledRule(saved);
    QVERIFY(!id.isEmpty());
    rig.transcribe("Budget review");

    // An attempt that wrote the file but whose result never reached the
    // engine, as after a crash.
    QVERIFY(rig.automation(R"({"action":"step","now_ms":1700000000000})").find("processed")->as_bool());
    // These commands go past the service, which therefore knows nothing of the attempt and cannot
    // report its result.
    const Value handed = rig.automation(R"({"action":"next","now_ms":1700000000000})");
    QVERIFY(handed.is_object());
    const std::string delivery = handed.find("id")->as_string();
    // The id and the attempt id tie the write to the delivery just handed out. No `complete`
    // follows, so for the engine the attempt stays open.
    Value publish = json(R"({"action":"publish_folder","now_ms":1700000000000})");
    publish.set("id", delivery);
    publish.set("attempt_id", handed.find("attempt_id")->as_string());
    publish.set("directory", directory.toStdString());
    QCOMPARE(text(rig.automation(text(publish).toStdString())), QStringLiteral(R"({"kind":"saved"})"));
    // The name is made from the trigger and the delivery's id, so a second attempt at the same
    // delivery aims at the same file and meets the user's edit.
    const QString written = QDir(directory).filePath(
        QStringLiteral("quadrel-transcript_ready-%1.md").arg(QString::fromStdString(delivery)));
    QFile file(written);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("Budget review"));
    file.close();

    // The user edits it; after the lease the delivery is handed out again.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The content now differs from what the first attempt published.
    file.write("my own notes\n");
    file.close();
    // Moves the service's clock past the lease. The times given by hand above have to fit this
    // clock, or the pass would not find the lease run out.
    rig.clock.advance(std::chrono::seconds(61));
    wait(rig.service.poll());
    const Value after = rig.lastDelivery();
    // The conflict is recorded on the delivery, so the user can be told of it.
    QCOMPARE(text(*after.find("error")), QStringLiteral(R"("destination_changed")"));
    QCOMPARE(text(*after.find("state")), QStringLiteral(R"("needs_attention")"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("my own notes\n"));
    // The one file is all there is: the second attempt left neither another copy nor a temporary
    // file beside it.
    QCOMPARE(desktop_testing::folderEntries(directory),
             QStringList{QStringLiteral("quadrel-transcript_ready-%1.md").arg(QString::fromStdString(delivery))});
  }

  void thePanelSavesAWebHookRulePausedThenEnablesIt() {
    AutomationEngine rig;
    HookReceiver receiver;
    // The folder chooser, the change notices and the paused reason stay unset; an unset reason
    // reads as none.
    zelvan::ui::AutomationConnectionsInputs inputs;
    inputs.automations = &rig.service;
    inputs.view.listDocuments = [&rig] { return listEngineNotes(*rig.note.backend, rig.clock); };
    inputs.view.available = [] { return true; };
    inputs.view.identity = [] {
      return zelvan::ui::DeviceIdentity{QStringLiteral("account"), QStringLiteral("device")};
    };
    // Declared after the rig, so the view is gone before the service it points to.
    zelvan::ui::AutomationConnectionsView view(inputs);
    QVERIFY(pumpUntil([&view] { return enabledButton(&view, QStringLiteral("Add webhook automation")); }));
    QVERIFY(shownTexts(&view).contains(QStringLiteral("No automations yet.")));

    named(&view, QStringLiteral("Add webhook automation"))->click();
    auto* editor = view.findChild<zelvan::ui::AutomationEditor*>();
    QVERIFY(editor);
    // The editor offers the notes only after some events have run, so the test waits for the
    // choice before clicking it.
    QVERIFY(pumpUntil([editor] { return named(editor, QStringLiteral("All current and future notes")) != nullptr; }));
    named<QLineEdit>(editor, QStringLiteral("Webhook URL"))->setText(receiver.url());
    named<QLineEdit>(editor, QStringLiteral("Bearer token (optional)"))->setText(QStringLiteral("s3cret"));
    named(editor, QStringLiteral("All current and future notes"))->click();
    named(editor, QStringLiteral("Enable automation"))->click();
    QVERIFY(enabledButton(editor, QStringLiteral("Save automation")));
    // Drops what the view asked while it was being built, an earlier list of the rules among it,
    // so that the search from index 0 begins with the save.
    rig.noted.actions.clear();
    rig.noted.commands.clear();
    named(editor, QStringLiteral("Save automation"))->click();
    const QString enabled = QStringLiteral("Automation enabled for future ready content.");
    // Waits for both signs, the message and a usable Pause button, since the card may be redrawn
    // after the message shows.
    QVERIFY(pumpUntil([&view, &enabled] {
      return shownTexts(&view).contains(enabled) && enabledButton(&view, QStringLiteral("Pause"));
    }));

    // Stored paused first, then listed and enabled at the stored revision.
    const auto save = notedCommand(rig.noted, QStringLiteral("save"), 0);
    QVERIFY(save);
    // The exact text also proves what is left out: neither the URL nor the bearer token is in the
    // engine's command. The rule is sent with "enabled":false although the box was ticked.
    QCOMPARE(text(save->second),
             QStringLiteral(R"({"action":"save","config":{"name":"Webhook automation","trigger":"summary_ready",)"
                            R"("scope":{"kind":"all_notes"},"sections":["summary"],"timestamps":false,"speakers":false,)"
                            R"("source_links":false,"destination_kind":"webhook","format":"json"},)"
                            R"("expected_revision":null,"enabled":false})"));
    // `enable` lists the rules itself to check the revision, so a list has to lie between the save
    // and the enabling.
    const auto listed = notedCommand(rig.noted, QStringLiteral("rules"), save->first + 1);
    QVERIFY(listed);
    const auto enable = notedCommand(rig.noted, QStringLiteral("enable"), listed->first + 1);
    QVERIFY(enable);
    Value expected = Value::object();
    expected.set("action", "enable");
    // The id is taken from the command under test, so the comparison is about the other members
    // and their order.
    expected.set("id", enable->second.find("id")->as_string());
    expected.set("enabled", true);
    // The revision the engine gave the rule at its first save.
    expected.set("expected_revision", 1);
    QCOMPARE(text(enable->second), text(expected));
    // One click enables once.
    QVERIFY(!notedCommand(rig.noted, QStringLiteral("enable"), enable->first + 1));

    const QStringList card = shownTexts(&view);
    for (const char* line :
         {"Enabled · Summary ready", "Webhook · Connected webhook", "All current and future notes · Summary"}) {
      // On failure, prints everything the card shows.
      QVERIFY2(card.contains(QString::fromUtf8(line)), qPrintable(card.join(QStringLiteral(" | "))));
    }
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());
    // No recording was made and no summary became ready, so saving and enabling alone must send
    // nothing.
    QCOMPARE(receiver.requests, 0);
  }
};

// The test class is declared in a source file, so its moc output has to be included below.
ZELVAN_QT_TEST_MAIN(WebhookAutomationsEngineTest)
#include "webhook_automations_engine_test.moc"
