// The automation delivery passes over a scripted engine: one chain of
// passes, what a pass does while the policy holds deliveries back, and a
// delivery result that the engine failed to save.
#include "automations/automation_passes.h"

#include <QTest>

#include "engine/storage_failure.h"
#include "fake_file_dialogs.h"
#include "hook_receiver.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::FakeFileDialogs;
using desktop_testing::HookReceiver;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::MemoryKeyStorage;
using zelvan::testing::wait;
using zelvan::ui::AutomationPasses;
using zelvan::ui::AutomationSender;
using zelvan::ui::NotebookApi;
using zelvan::ui::SecureWebhookKeys;
using zelvan::ui::StorageFailure;
using zelvan::ui::SystemAutomationFolderAccess;

namespace passes_fixture {

// The scan, next and complete commands: one delivery handed out when
// `due` is set; "complete" fails while `completeFails` counts down.
class PassEngine final : public NotebookApi {
 public:
  QCoro::Task<Value> call(Value command) override { return answer(std::move(command)); }
  // The guard is asked once, before the command is recorded, so `actions` holds only commands that
  // got past it. A refused command ends in a cancelled failure and leaves no trace in the counts.
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    if (!allowed()) throw StorageFailure::cancelled();
    return answer(std::move(command));
  }
  std::vector<QString> actions;
  std::vector<Value> completions;
  bool due = false;
  int completeFails = 0;
  int processedSteps = 0;

 private:
  // Expects the envelope that automationCommand builds and reads the inner "command". Whatever is
  // neither "step" nor "next" is taken as a "complete".
  QCoro::Task<Value> answer(Value wrapped) {
    const Value command = *wrapped.find("command");
    const QString action = QString::fromStdString(command.find("action")->as_string());
    actions.push_back(action);
    if (action == u"step") {
      Value reply = Value::object();
      // Read before the counter goes down: with processedSteps at 1, the first step answers true
      // and the second false.
      reply.set("processed", processedSteps > 0);
      if (processedSteps > 0) --processedSteps;
      co_return reply;
    }
    if (action == u"next") {
      // The exchange clears `due` as it hands the delivery out, so a later "next" gets null until
      // a test sets it again.
      if (!std::exchange(due, false)) co_return Value(nullptr);
      // With 0 parts the sender posts an empty body and asks for no "part", a command this engine
      // would record as a completion.
      co_return json(R"({"id":"d-1","attempt_id":"a-1","rule_id":"R","rule_revision":1,"destination_kind":"webhook",
                         "bytes":0,"parts":0,"event":{"id":"e-1"}})");
    }
    // Recorded before the failure below is thrown, so an attempt that was not saved can be
    // compared with its repetition.
    completions.push_back(command);
    if (completeFails > 0) {
      --completeFails;
      throw StorageFailure(QStringLiteral("native_failure"), QStringLiteral("Native storage operation failed."));
    }
    co_return Value::object();
  }
};

// Wires real passes and a real sender to the scripted engine. The sender's guard calls into
// `passes`, which is declared after it; this works because the guard runs only during a send.
// `passes` comes last so that it is destroyed first, while all it refers to still exists.
struct PassRig {
  PassRig()
      : keys(storage),
        folders(dialogs, nullptr),
        sender(engine, keys, folders, [this]() { return passes.allowed(); }, clock),
        passes(engine, keys, sender, [this]() { return policy; }, [] { return false; }, clock,
               [this]() { ++changes; }) {
    Value hook = Value::object();
    hook.set("url", QStringLiteral("http://127.0.0.1:%1/hook").arg(receiver.server.serverPort()).toStdString());
    // The entry name ends in rule id and revision, here R and 1, and must match the "rule_id" and
    // "rule_revision" of the delivery handed out by the engine.
    storage.entries[QStringLiteral("quadrel.webhook.R.1")] = text(hook).toStdString();
  }
  int count(const QString& action) const {
    return static_cast<int>(std::count(engine.actions.begin(), engine.actions.end(), action));
  }

  HookReceiver receiver;
  MemoryKeyStorage storage;
  SecureWebhookKeys keys;
  FakeFileDialogs dialogs;
  SystemAutomationFolderAccess folders;
  PassEngine engine;
  channel::FakeClock clock;
  bool policy = true;
  int changes = 0;
  AutomationSender sender;
  AutomationPasses passes;
};

}  // namespace passes_fixture

using namespace passes_fixture;

class AutomationPassesTest : public QObject {
  Q_OBJECT

 private slots:
  void startingTwiceMakesOneChain() {
    PassRig rig;
    rig.passes.start();
    rig.passes.start();
    // No time passes here: the first pass is due as soon as the service starts.
    rig.clock.advance(std::chrono::milliseconds(0));
    QTRY_COMPARE(rig.count("next"), 1);
    // 1999 ms is one short of the 2 s interval, so nothing may run yet; the single millisecond
    // after it completes the interval. A second chain from the second start would show as an extra
    // "next".
    rig.clock.advance(std::chrono::milliseconds(1999));
    QCoreApplication::processEvents();
    QCOMPARE(rig.count("next"), 1);
    rig.clock.advance(std::chrono::milliseconds(1));
    QTRY_COMPARE(rig.count("next"), 2);
    QCOMPARE(rig.count("step"), 2);  // "processed" false: next at once
    QVERIFY(rig.changes >= 2);
    wait(rig.passes.shutdown());
    // Shutting down is final: the 10 s that follow would have room for five passes, yet the count
    // stays at 2.
    rig.passes.start();
    rig.clock.advance(std::chrono::seconds(10));
    QCoreApplication::processEvents();
    QCOMPARE(rig.count("next"), 2);
  }

  void scanStepsAreBounded() {
    PassRig rig;
    // 20 is more than the 8 steps a pass may take, so only the bound can end the scan. The pass
    // must still go on to ask for due work.
    rig.engine.processedSteps = 20;
    wait(rig.passes.poll());
    QCOMPARE(rig.count("step"), AutomationPasses::kScanSteps);
    QCOMPARE(rig.count("next"), 1);
  }

  void aResultTheEngineDidNotSaveIsSentFirst() {
    PassRig rig;
    rig.engine.due = true;
    // Just the first "complete" fails: the first pass has to hold its result, and the second pass
    // can save it.
    rig.engine.completeFails = 1;
    wait(rig.passes.poll());
    QCOMPARE(rig.receiver.requests, 1);
    QCOMPARE(rig.passes.notice().value_or(QString()),
             QStringLiteral("The delivery result is waiting to be saved. It will not be sent again while this app is open."));
    QCOMPARE(rig.passes.pendingRule().value_or(QString()), QStringLiteral("R"));
    QCOMPARE(text(rig.engine.completions.back()),
             QStringLiteral(R"({"action":"complete","id":"d-1","attempt_id":"a-1",)"
                            R"("result":{"kind":"http","status":200,"retry_after_ms":null},"now_ms":1700000000000})"));

    // Held back by the policy: only the held result and the removed keys.
    rig.policy = false;
    // forgetRule is given the rule id alone, so the entry must be found whatever its revision,
    // here 3.
    rig.storage.entries[QStringLiteral("quadrel.webhook.gone.3")] = "{}";
    rig.passes.forgetRule(QStringLiteral("gone"));
    // Emptied so that the comparison below sees the second pass alone.
    rig.engine.actions.clear();
    wait(rig.passes.poll());
    // With the policy off, a guarded command would be refused, so "complete" has to reach the
    // engine outside that guard. No "step" or "next" may appear.
    QCOMPARE(rig.engine.actions, (std::vector<QString>{"complete"}));
    QCOMPARE(text(rig.engine.completions.back()), text(rig.engine.completions.front()));
    QVERIFY(!rig.storage.entries.count(QStringLiteral("quadrel.webhook.gone.3")));
    QVERIFY(rig.passes.removedRules().empty());
    QVERIFY(!rig.passes.pendingRule());
    // Still the one request of the first pass: saving the result again must not post the content
    // again.
    QCOMPARE(rig.receiver.requests, 1);

    // A broken keyring: the removed rule waits for the next pass, and the
    // delivery reports its missing destination.
    rig.policy = true;
    // A broken storage fails the deletion of the removed rule's entries as well as the reading of
    // the destination.
    rig.storage.broken = true;
    rig.passes.forgetRule(QStringLiteral("gone"));
    rig.engine.due = true;
    wait(rig.passes.poll());
    QCOMPARE(rig.passes.removedRules().size(), std::size_t(1));
    QCOMPARE(text(*rig.engine.completions.back().find("result")),
             QStringLiteral(R"({"kind":"failed","code":"missing_credentials"})"));
    // The notice is about saving the result. This delivery failed, but its result was saved, so
    // there is nothing to tell.
    QVERIFY(!rig.passes.notice());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AutomationPassesTest)
#include "automation_passes_test.moc"
