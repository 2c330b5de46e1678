// The automation service over an engine that keeps its rules in memory and
// a keyring in memory: the checks of enabling, saving a rule and its
// destination (and undoing it when the keyring refuses), removing rules,
// the order of edits, the delivery commands, and stopping during a send.
#include "automations/webhook_automations.h"

#include <QTest>

#include "engine/storage_failure.h"
#include "engine/waits.h"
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
using zelvan::testing::started;
using zelvan::testing::wait;
using zelvan::ui::AutomationConfigurationFailure;
using zelvan::ui::AutomationFolder;
using zelvan::ui::DesktopWebhookAutomations;
using zelvan::ui::Latch;
using zelvan::ui::NotebookApi;
using zelvan::ui::SecureKeyStorage;
using zelvan::ui::StorageFailure;
using zelvan::ui::WebhookDestination;

namespace service_fixture {

// The memory keyring, whose writes and removals can be refused.
class RefusingKeyring final : public SecureKeyStorage {
 public:
  QCoro::Task<std::optional<std::string>> read(QString name) override { return memory.read(std::move(name)); }
  // This is a plain function that forwards a task, not a coroutine, so a refusal is thrown at the
  // call itself and the memory keyring is never touched. Entries written earlier stay as they
  // were.
  QCoro::Task<> write(QString name, std::string value) override {
    if (refuseWrites) throw zelvan::ui::SecureStorageError("The keyring refused the entry.");
    return memory.write(std::move(name), std::move(value));
  }
  QCoro::Task<> remove(QString name) override {
    // As with writes, the refusal comes before the memory is reached, so the entry that should
    // have gone is still there afterwards.
    if (refuseRemovals) throw zelvan::ui::SecureStorageError("The keyring is locked.");
    return memory.remove(std::move(name));
  }
  QCoro::Task<std::vector<QString>> names() override { return memory.names(); }

  // Tests compare this whole list rather than look up one name, so a leftover entry of an older
  // revision fails them too.
  std::vector<QString> keys() const {
    std::vector<QString> all;
    for (const auto& entry : memory.entries) all.push_back(entry.first);
    return all;
  }

  MemoryKeyStorage memory;
  bool refuseWrites = false;
  bool refuseRemovals = false;
};

// The revision counts saves: 0 exists only until the first save, which makes it 1. Enabling and
// pausing leave it alone.
struct StoredRule {
  Value config;
  std::int64_t revision = 0;
  bool enabled = false;
};

// The engine's automation family over rules in memory; one delivery of
// `deliveryParts` is handed out when `due` is set, and the commands of the
// action `holding` wait while `hold` is closed.
class RulesEngine final : public NotebookApi {
 public:
  QCoro::Task<Value> call(Value command) override { return answer(std::move(command)); }
  QCoro::Task<Value> callWhile(Value command, std::function<bool()> allowed) override {
    // The condition is asked once, before the command is recorded, so a command cancelled here
    // shows up in neither `commands` nor `actions`.
    if (!allowed()) throw StorageFailure::cancelled();
    return answer(std::move(command));
  }

  std::map<QString, StoredRule> rules;
  std::vector<Value> commands;
  std::vector<QString> actions;
  int nextId = 1;
  // One-shot: the first `next` command takes it and clears it, and later ones get null until a
  // test sets it again.
  bool due = false;
  int deliveryParts = 0;
  QString holding;
  int passFirst = 0;  // commands of `holding` that pass before the hold
  // While this is empty nothing waits, whatever `holding` names.
  std::optional<Latch> hold;
  bool refuseRemove = false;

  // Searches from the newest command backwards. An action that was never sent gives a default
  // Value, so a text comparison against it fails instead of the lookup.
  Value last(const QString& action) const {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
      if (it->find("action")->as_string() == action.toStdString()) return *it;
    }
    return Value();
  }

 private:
  // A missing member and one that is not a string both read as an empty string, which is how
  // `save` recognises a rule that has no id yet.
  static QString member(const Value& map, std::string_view key) {
    const Value* found = map.find(key);
    return found != nullptr && found->is_string() ? QString::fromStdString(found->as_string()) : QString();
  }
  static Value ruleMap(const StoredRule& rule) {
    Value map = Value::object();
    map.set("config", rule.config);
    map.set("revision", rule.revision);
    map.set("enabled", rule.enabled);
    return map;
  }
  // The one refusal for both a stale revision and an unknown rule.
  static StorageFailure changed() {
    return StorageFailure(QStringLiteral("conflict"), QStringLiteral("The rule changed."));
  }

  // The command is taken by value because this coroutine can be suspended at the hold, long after
  // the caller's own copy is gone.
  QCoro::Task<Value> answer(Value wrapped) {
    const Value command = *wrapped.find("command");
    const QString action = member(command, "action");
    // Recorded before the hold and before any refusal, so tests can see commands that are still
    // waiting or that failed.
    commands.push_back(command);
    actions.push_back(action);
    // The counter drops only for commands of the held action while a latch is set. With passFirst
    // at 1, the first such command sees 1 and passes, the second sees 0 and waits. With the
    // default 0 the first one already waits.
    if (action == holding && hold && passFirst-- <= 0) {
      // The coroutine awaits its own copy of the latch, held in its frame, and a test releases it
      // by opening `hold`.
      const Latch held = *hold;
      co_await held;
    }
    if (action == u"save") {
      Value config = *command.find("config");
      QString id = member(config, "id");
      // The member has to be present in each save command: null stands for a rule not saved before
      // and skips the revision check below.
      const Value* expected = command.find("expected_revision");
      // Ids are handed out in order and never reused, even after a rule is removed, so a test that
      // saves several rules has to count them.
      if (id.isEmpty()) id = QStringLiteral("rule-%1").arg(nextId++);
      config.set("id", id.toStdString());
      StoredRule& rule = rules[id];
      // Optimistic locking: an edit based on revision 1 is accepted while the rule is at 1 and
      // moves it to 2, so a second edit still naming 1 is refused.
      if (!expected->is_null() && expected->to_i64() != rule.revision) throw changed();
      rule.config = config;
      rule.revision += 1;
      // Each save pauses the rule, whatever it was before. Running it again takes a separate
      // enable command.
      rule.enabled = false;
      co_return ruleMap(rule);
    }
    if (action == u"rules") {
      Value list = Value::array();
      for (const auto& entry : rules) list.push(ruleMap(entry.second));
      Value reply = Value::object();
      reply.set("rules", std::move(list));
      reply.set("unreadable", 0);
      co_return reply;
    }
    if (action == u"enable" || action == u"remove") {
      const QString id = member(command, "id");
      // Refused before the lookup, so the rule survives. This plays an undo that fails.
      if (action == u"remove" && refuseRemove) throw StorageFailure::nativeFailure();
      const auto found = rules.find(id);
      // Enabling and removing share the check but do not raise the revision, so a rule enabled at
      // revision 1 can still be paused or removed with 1.
      if (found == rules.end() || command.find("expected_revision")->to_i64() != found->second.revision) {
        throw changed();
      }
      if (action == u"remove") {
        rules.erase(found);
      } else {
        found->second.enabled = command.find("enabled")->as_bool();
      }
      co_return Value::object();
    }
    if (action == u"step") co_return json(R"({"processed":false})");
    if (action == u"next") {
      // The exchange reads the flag and clears it in one step, so a service that keeps asking gets
      // the delivery once and null after that.
      if (!std::exchange(due, false)) co_return Value(nullptr);
      // Names rule-1 at revision 1, which is the first rule saved in a fresh rig, so its stored
      // destination is found under that id and revision.
      Value delivery = json(R"({"id":"d-1","attempt_id":"a-1","rule_id":"rule-1","rule_revision":1,
                                "destination_kind":"webhook","event":{"id":"e-1"}})");
      // Each part counts as four bytes, so two parts announce 8. The size must agree with what the
      // `part` answers add up to.
      delivery.set("bytes", static_cast<std::int64_t>(deliveryParts * 4));
      delivery.set("parts", static_cast<std::int64_t>(deliveryParts));
      co_return delivery;
    }
    if (action == u"part") co_return json(R"({"data":"cGFydA=="})");
    if (action == u"cleanup") co_return json(R"({"more":true})");
    if (action == u"history") co_return json(R"({"deliveries":[],"next":null,"unreadable":0})");
    co_return Value::object();
  }
};

// The service with all its surroundings faked. The policy callback captures `this`, so a rig has
// to stay where it was built and must not be copied or moved.
struct ServiceRig {
  // The callback reads `policy` afresh each time, so a test can flip the member in the middle of
  // an operation and the next check sees it.
  ServiceRig() : service(engine, keyring, dialogs, nullptr, [this]() { return policy; }, clock) {
    service.addListener([this]() { ++changes; });
    // It reads each request and never answers.
    receiver.answer.clear();
  }

  std::shared_ptr<const WebhookDestination> hook(const QString& bearer = QStringLiteral("s3cret")) const {
    Value map = Value::object();
    map.set("kind", "webhook");
    map.set("url", receiver.url().toStdString());
    map.set("bearer", bearer.toStdString());
    return WebhookDestination::fromJson(map);
  }
  // A new web-hook rule, saved through the service.
  Value savedRule() { return wait(service.configure(json(R"({"name":"Team hook"})"), hook(), std::nullopt)); }
  // A missing entry reads as an empty string, so comparing with the expected text covers presence
  // and content at once.
  QString stored(const QString& key) const {
    const auto found = keyring.memory.entries.find(key);
    return found == keyring.memory.entries.end() ? QString() : QString::fromStdString(found->second);
  }

  HookReceiver receiver;
  RulesEngine engine;
  RefusingKeyring keyring;
  FakeFileDialogs dialogs;
  channel::FakeClock clock;
  bool policy = true;
  int changes = 0;
  // Declared last so that it is built after the fakes it is given and destroyed before them.
  DesktopWebhookAutomations service;
};

// Puts the picked folder where the test can read it after the task ends. The shared pointer is
// held by value in the coroutine's frame, so its target lives as long as the coroutine does.
QCoro::Task<> choosingInto(DesktopWebhookAutomations& service, std::shared_ptr<std::optional<QString>> into) {
  *into = co_await service.chooseFolder();
}

QString idOf(const Value& rule) { return QString::fromStdString(rule.find("config")->find("id")->as_string()); }

}  // namespace service_fixture

using namespace service_fixture;

// Each test builds its own rig, so no rules, keyring entries or counters carry over and the first
// rule saved is rule-1 in each of them.
class WebhookAutomationsTest : public QObject {
  Q_OBJECT

 private slots:
  void savingStoresTheDestinationBesideAPausedRule() {
    ServiceRig rig;
    const Value rule = rig.savedRule();
    QCOMPARE(idOf(rule), QStringLiteral("rule-1"));
    // The service adds the destination's kind to the config but not the destination itself: the
    // URL and the bearer must not reach the engine.
    QCOMPARE(text(rig.engine.last("save")),
             QStringLiteral(R"({"action":"save","config":{"name":"Team hook","destination_kind":"webhook"},)"
                            R"("expected_revision":null,"enabled":false})"));
    // The key is made of the rule's id and its revision. Both come from the engine's reply, so the
    // save has to succeed before the keyring can be written.
    QCOMPARE(rig.stored("quadrel.webhook.rule-1.1"),
             QStringLiteral(R"({"kind":"webhook","url":"%1","bearer":"s3cret"})").arg(rig.receiver.url()));
    QVERIFY(rig.changes >= 1);

    // An update keeps only the new revision's entry.
    Value changed = *rule.find("config");
    changed.set("name", "Renamed");
    // No destination is passed here. The service takes the one stored for revision 1 and writes it
    // again under revision 2.
    const Value updated = wait(rig.service.updateConfiguredRule(changed, 1));
    QCOMPARE(*updated.find("revision")->to_i64(), std::int64_t(2));
    QCOMPARE(rig.keyring.keys(), (std::vector<QString>{"quadrel.webhook.rule-1.2"}));

    // A folder rule is saved as one, in Markdown unless it names a format.
    rig.keyring.memory.entries.clear();
    const Value folder = wait(rig.service.configureFolder(json(R"({"name":"Notes"})"),
                                                          AutomationFolder{"Exports", "path", "/tmp"}, std::nullopt));
    QCOMPARE(text(*folder.find("config")),
             QStringLiteral(R"({"name":"Notes","destination_kind":"folder","format":"markdown","id":"rule-2"})"));
    QCOMPARE(rig.stored("quadrel.webhook.rule-2.1"),
             QStringLiteral(R"({"kind":"folder","folder":{"kind":"path","display_name":"Exports","path":"/tmp"}})"));
  }

  void aRefusedKeyringWriteLeavesNoNewRuleAndHoldsAChangedOnesDestination() {
    ServiceRig rig;
    rig.keyring.refuseWrites = true;
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.service.configure(json("{}"), rig.hook(), std::nullopt)),
                     "destination_unavailable",
                     "The destination could not be saved. No automation was enabled. Try again.");
    // The keyring write fails after the engine has saved the rule, so the service takes it back
    // with a remove command.
    QCOMPARE(rig.engine.actions, (std::vector<QString>{"save", "remove"}));
    QVERIFY(rig.engine.rules.empty());

    // The undo fails too: the rule stays, saved paused, with its
    // destination held.
    rig.engine.refuseRemove = true;
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.service.configure(json("{}"), rig.hook(), std::nullopt)),
                     "destination_unavailable",
                     "Changes were saved paused. The destination could not be saved; try again.");
    QCOMPARE(rig.engine.rules.size(), std::size_t(1));
    rig.engine.refuseRemove = false;

    // An existing rule: the failure carries the saved rule, and a later
    // update of that revision writes the held destination.
    rig.keyring.refuseWrites = false;
    // Two ids are used up by the attempts above, so the rule saved next is rule-3, the id in the
    // keys below.
    rig.engine.rules.clear();
    const Value rule = rig.savedRule();
    rig.keyring.refuseWrites = true;
    Value config = *rule.find("config");
    // Without this flag the test would pass if configure threw nothing, because the checks in the
    // handler would simply not run.
    bool carried = false;
    try {
      // The save goes through and moves the rule from revision 1 to 2. Only then is the write
      // refused, so the failure has to tell the caller the new revision.
      wait(rig.service.configure(config, rig.hook(QStringLiteral("next")), 1));
    } catch (const AutomationConfigurationFailure& failure) {
      carried = true;
      QCOMPARE(failure.code(), QStringLiteral("destination_unavailable"));
      QCOMPARE(*failure.rule().find("revision")->to_i64(), std::int64_t(2));
      QCOMPARE(failure.rule().find("enabled")->as_bool(), false);
    }
    QVERIFY(carried);
    // The replaced revision's entry opens nothing anymore and goes at once.
    QVERIFY(rig.keyring.keys().empty());
    rig.keyring.refuseWrites = false;
    // Saving on top of revision 2 makes 3, so the destination held since the failure lands under
    // rule-3.3.
    wait(rig.service.updateConfiguredRule(config, 2));
    QCOMPARE(rig.keyring.keys(), (std::vector<QString>{"quadrel.webhook.rule-3.3"}));
    QVERIFY(rig.stored("quadrel.webhook.rule-3.3").contains(QStringLiteral(R"("bearer":"next")")));

    // A keyring that refused to delete it then: the next successful update
    // deletes every entry but its own.
    rig.keyring.refuseWrites = true;
    // Now the save makes revision 4, but its entry cannot be written and the one of revision 3
    // cannot be deleted, so rule-3.3 remains although it is out of date.
    rig.keyring.refuseRemovals = true;
    config.set("name", "Again");
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.service.updateConfiguredRule(config, 3)),
                     "destination_unavailable",
                     "Changes were saved paused. The destination could not be saved; try again.");
    QCOMPARE(rig.keyring.keys(), (std::vector<QString>{"quadrel.webhook.rule-3.3"}));
    rig.keyring.refuseWrites = false;
    rig.keyring.refuseRemovals = false;
    // Saving on top of 4 makes 5. The held destination is written as rule-3.5 and the leftover
    // rule-3.3 goes.
    wait(rig.service.updateConfiguredRule(config, 4));
    QCOMPARE(rig.keyring.keys(), (std::vector<QString>{"quadrel.webhook.rule-3.5"}));
    QVERIFY(rig.stored("quadrel.webhook.rule-3.5").contains(QStringLiteral(R"("bearer":"next")")));

    // Without a held or stored destination there is nothing to save with.
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.service.updateConfiguredRule(config, 2)),
                     "destination_unavailable", "Choose the automation destination again.");
  }

  void enablingChecksTheRuleAndItsDestination() {
    // An empty code means that enabling is expected to succeed, and a null `arrange` leaves the
    // rig as the save left it.
    struct Case {
      const char* name;
      QString id;
      std::int64_t revision;
      std::function<void(ServiceRig&)> arrange;
      QString code;
      QString message;
    };
    const QString removed = QStringLiteral("This automation was removed.");
    const QString reopen = QStringLiteral("This automation changed. Reopen it to continue.");
    const QString chooseAgain = QStringLiteral("Choose the automation destination again.");
    const std::vector<Case> cases = {
        {"enables", "rule-1", 1, nullptr, {}, {}},
        {"removed rule", "other", 1, nullptr, "not_found", removed},
        {"older revision", "rule-1", 0, nullptr, "conflict", reopen},
        {"no stored destination", "rule-1", 1,
         [](ServiceRig& rig) { rig.keyring.memory.entries.clear(); }, "destination_unavailable", chooseAgain},
        {"a folder stored for a web hook", "rule-1", 1,
         [](ServiceRig& rig) {
           // The entry sits under the right key and is well formed, but its kind contradicts the
           // rule's config, so finding an entry is not enough to enable.
           rig.keyring.memory.entries[QStringLiteral("quadrel.webhook.rule-1.1")] =
               R"({"kind":"folder","folder":{"kind":"path","display_name":"A","path":"/tmp"}})";
         },
         "destination_unavailable", chooseAgain},
        {"a locked keyring", "rule-1", 1, [](ServiceRig& rig) { rig.keyring.memory.broken = true; },
         "destination_unavailable", chooseAgain},
    };
    for (const Case& item : cases) {
      ServiceRig rig;
      rig.savedRule();
      if (item.arrange) item.arrange(rig);
      // A task that succeeds yields the code "no_failure", so one variable serves both kinds of
      // case.
      const StorageFailure failure = zelvan::testing::failureOf(rig.service.enable(item.id, true, item.revision));
      const bool enabled = rig.engine.rules.at(QStringLiteral("rule-1")).enabled;
      if (item.code.isEmpty()) {
        QVERIFY2(failure.code() == u"no_failure", item.name);
        QVERIFY2(enabled, item.name);
        QCOMPARE(text(rig.engine.last("enable")),
                 QStringLiteral(R"({"action":"enable","id":"rule-1","enabled":true,"expected_revision":1})"));
      } else {
        QVERIFY2(failure.code() == item.code && failure.message() == item.message, item.name);
        QVERIFY2(!enabled, item.name);
        // The refusal must come from the service's own checks. The engine would also turn down an
        // old revision, but by then the command would have been sent.
        QVERIFY2(std::count(rig.engine.actions.begin(), rig.engine.actions.end(), "enable") == 0, item.name);
      }
    }

    // Pausing sends the command without reading the keyring.
    ServiceRig rig;
    rig.savedRule();
    rig.keyring.memory.broken = true;
    wait(rig.service.enable(QStringLiteral("rule-1"), false, 1));
    QCOMPARE(rig.engine.actions.back(), QStringLiteral("enable"));
  }

  void aPolicyChangeWhileEnablingCancelsIt() {
    ServiceRig rig;
    rig.savedRule();
    // The policy turns while the rules are listed.
    rig.engine.holding = QStringLiteral("rules");
    // The latch has to be in place before enabling starts; otherwise the listing could finish
    // before the policy is flipped. passFirst is 0, so the first listing waits.
    rig.engine.hold.emplace();
    auto outcome = started(rig.service.enable(QStringLiteral("rule-1"), true, 1));
    rig.policy = false;
    rig.service.policyChanged();
    rig.engine.hold->open();
    QTRY_VERIFY(outcome->done);
    QCOMPARE(outcome->failure->code(), QStringLiteral("cancelled"));
    QCOMPARE(outcome->failure->message(), QStringLiteral("Enabling this automation was cancelled. It remains paused."));
    QVERIFY(!rig.engine.rules.at(QStringLiteral("rule-1")).enabled);
  }

  void removingClearsEveryRevisionOfTheRule() {
    ServiceRig rig;
    rig.savedRule();
    rig.keyring.memory.entries[QStringLiteral("quadrel.webhook.rule-1.7")] = "{}";
    // This id begins with the text "rule-1" as well. Clearing by prefix is right only if the dot
    // after the id is part of the match; otherwise another rule would lose its destination.
    rig.keyring.memory.entries[QStringLiteral("quadrel.webhook.rule-10.1")] = "{}";
    wait(rig.service.remove(QStringLiteral("rule-1"), 1));
    // The time comes from the rig's fake clock, which is why it can be compared exactly.
    QCOMPARE(text(rig.engine.last("remove")),
             QStringLiteral(R"({"action":"remove","id":"rule-1","expected_revision":1,"now_ms":1700000000000})"));
    QCOMPARE(rig.keyring.keys(), (std::vector<QString>{"quadrel.webhook.rule-10.1"}));

    // An engine refusal reaches the caller and keeps the entries.
    QCOMPARE(zelvan::testing::failureOf(rig.service.remove(QStringLiteral("rule-10"), 4)).code(),
             QStringLiteral("conflict"));
    // The engine has no rule-10, so the removal is refused, and the entry planted above survives:
    // the keyring is cleared only after the engine agrees.
    QCOMPARE(rig.keyring.keys().size(), std::size_t(1));
  }

  void editsRunInCallOrderAndStopAtShutdown() {
    ServiceRig rig;
    rig.savedRule();
    // Drops the save made by the setup, so the comparison below starts with the first edit.
    rig.engine.actions.clear();
    auto first = started(rig.service.enable(QStringLiteral("rule-1"), true, 1));
    auto second = started(rig.service.enable(QStringLiteral("rule-1"), false, 1));
    auto third = started(rig.service.remove(QStringLiteral("rule-1"), 1));
    // Waiting for the last edit is enough, because the edits run one after another. The check of
    // all three that follows would show one overtaking another.
    QTRY_VERIFY(third->done);
    QVERIFY(first->succeeded() && second->succeeded() && third->succeeded());
    // Enabling lists the rules first to check the revision, while pausing and removing go straight
    // to the engine, hence a single "rules". All three name revision 1, which none of them raises.
    QCOMPARE(rig.engine.actions, (std::vector<QString>{"rules", "enable", "enable", "remove"}));

    wait(rig.service.shutdown());
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.service.enable(QStringLiteral("rule-1"), false, 1)), "closed",
                     "Notebook is locked.");
  }

  void theDeliveryCommandsReachTheEngine() {
    ServiceRig rig;
    wait(rig.service.retry(QStringLiteral("d-1")));
    wait(rig.service.cancelDelivery(QStringLiteral("d-2")));
    const Value more = wait(rig.service.cleanup(1600000000000));
    wait(rig.service.history(std::nullopt));
    wait(rig.service.history(1650000000000));
    QCOMPARE(more.find("more")->as_bool(), true);
    QStringList sent;
    // The service was never started in this test, so the record holds just the commands of the
    // five calls, and the comparison also shows that nothing extra was sent.
    for (const Value& command : rig.engine.commands) sent << text(command);
    QCOMPARE(sent, (QStringList{R"({"action":"retry","id":"d-1","now_ms":1700000000000})",
                                R"({"action":"cancel","id":"d-2"})",
                                R"({"action":"cleanup","before_ms":1600000000000,"limit":50})",
                                R"({"action":"history","before":null})",
                                R"({"action":"history","before":1650000000000})"}));
  }

  void theRulesSayWhereTheyDeliver() {
    ServiceRig rig;
    rig.savedRule();
    const Value listed = wait(rig.service.rules());
    const Value& rule = listed.find("rules")->as_array().at(0);
    // The engine's reply holds a config, a revision and the enabled flag. The service adds the
    // name and availability from the destination in the keyring, and the name does not reveal the
    // URL.
    QCOMPARE(text(*rule.find("destination_name")), QStringLiteral(R"("Connected webhook")"));
    QCOMPARE(rule.find("destination_available")->as_bool(), true);
  }

  void aSecondFolderPickerIsBusy() {
    ServiceRig rig;
    auto chosen = std::make_shared<std::optional<QString>>();
    auto first = started(choosingInto(rig.service, chosen));
    // The first picker must really be open before the second call, or there would be nothing to be
    // busy with.
    QTRY_VERIFY(rig.dialogs.open());
    // Stays empty if the second call does not throw, which then fails the comparison below.
    QString second;
    try {
      wait(rig.service.chooseFolder());
    } catch (const zelvan::ui::AutomationFolderAccessException& failure) {
      second = failure.code();
    }
    QCOMPARE(second, QStringLiteral("busy"));
    // Answering now shows that the refused second call left the first picker working.
    rig.dialogs.answer(QStringLiteral("/tmp"));
    QTRY_VERIFY(first->done);
    QCOMPARE(chosen->value_or(QString()), QStringLiteral("/tmp"));
  }

  // A send stopped mid-body closes its connection and reports "paused";
  // what stopped it waits for that result where it has to.
  void aSendStoppedMidBodyReportsPaused() {
    using Stop = std::function<std::shared_ptr<zelvan::testing::TaskOutcome>(ServiceRig&)>;
    // `waitsForTheSend` says whether the stop itself stays pending until the send has ended.
    // `lastAction` is the engine's last command once all is settled: an edit sends its own command
    // after the send's "complete", so there it is "enable".
    struct Case {
      const char* name;
      Stop stop;
      bool waitsForTheSend;
      QString lastAction;
    };
    const std::vector<Case> cases = {
        {"Keep notes on this device",
         [](ServiceRig& rig) {
           // policyChanged returns no task to wait for, so a task of one event loop turn stands in
           // as the outcome.
           rig.policy = false;
           rig.service.policyChanged();
           return started(zelvan::ui::afterOneTurn());
         },
         false, "complete"},
        {"the delivery cancelled",
         [](ServiceRig& rig) { return started(rig.service.cancelDelivery(QStringLiteral("d-1"))); }, false,
         "complete"},
        {"an edit", [](ServiceRig& rig) { return started(rig.service.enable(QStringLiteral("rule-1"), false, 1)); },
         true, "enable"},
        {"shutdown", [](ServiceRig& rig) { return started(rig.service.shutdown()); }, true, "complete"},
    };
    for (const Case& item : cases) {
      ServiceRig rig;
      const Value rule = rig.savedRule();
      // Enabling keeps revision 1, which the engine's delivery names.
      wait(rig.service.enable(idOf(rule), true, 1));
      rig.engine.due = true;
      rig.engine.deliveryParts = 2;
      rig.engine.holding = QStringLiteral("part");
      // The first part passes and the second waits, so the send stays halfway through its body for
      // as long as the latch is closed.
      rig.engine.passFirst = 1;
      rig.engine.hold.emplace();
      rig.service.start();
      rig.clock.advance(std::chrono::milliseconds(0));
      // The blank line ends the request's headers, and one part follows: 4 of the 8 announced
      // bytes have arrived, so the stop below hits an unfinished body.
      QTRY_VERIFY2(rig.receiver.received.endsWith("\r\n\r\npart"), item.name);

      const auto stopped = item.stop(rig);
      QCoreApplication::processEvents();
      // Checked in both directions: a stop that need not wait is done by now, and one that must
      // wait is still pending because the latch holds the send.
      QVERIFY2(stopped->done != item.waitsForTheSend, item.name);
      // Lets the held part command return, so the send can notice the stop and report its result.
      rig.engine.hold->open();
      QTRY_VERIFY2(rig.engine.actions.back() == item.lastAction && stopped->done, item.name);
      QVERIFY2(stopped->succeeded(), stopped->describe().constData());
      QVERIFY2(text(*rig.engine.last("complete").find("result")) == R"({"kind":"failed","code":"paused"})",
               item.name);
      QTRY_VERIFY2(rig.receiver.closed == 1, item.name);
      // A single connection in total shows that the stopped send was not tried again behind the
      // test's back.
      QVERIFY2(rig.receiver.connections == 1, item.name);
    }
  }
};

// The Q_OBJECT class is defined in this source file rather than a header, so moc's output has to
// be included here, after the class.
ZELVAN_QT_TEST_GUILESS_MAIN(WebhookAutomationsTest)
#include "webhook_automations_test.moc"
