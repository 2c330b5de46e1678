// The rules as listed: where each delivers and whether its stored
// destination can be used.
#include "automations/automation_rules.h"

#include <QTest>

#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::MemoryKeyStorage;
using zelvan::testing::wait;
using zelvan::ui::annotatedRules;
using zelvan::ui::SecureWebhookKeys;

class AutomationRulesTest : public QObject {
  Q_OBJECT

 private slots:
  void rulesTellTheirDestination_data() {
    QTest::addColumn<QString>("kind");      // the configuration's, empty for none
    QTest::addColumn<QString>("stored");    // the keyring entry, empty for none
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("available");
    // The double slash of the address is put together at run time: "/|/" in the literal becomes
    // "//".
    const QString hook = QStringLiteral(R"({"kind":"webhook","url":"https:/|/h.example/in"})").replace("/|/", "//");
    const QString folder = QStringLiteral(R"({"kind":"folder","folder":{"kind":"path","display_name":"Notes","path":"/srv"}})");
    QTest::newRow("web hook") << "" << hook << "Connected webhook" << true;
    QTest::newRow("web hook not stored") << "webhook" << "" << "Connected webhook" << false;
    QTest::newRow("folder") << "folder" << folder << "Notes" << true;
    QTest::newRow("folder not stored") << "folder" << "" << "Chosen folder" << false;
    // The entry can be read, but its kind differs from the rule's, so the rule keeps the general
    // folder name and is not available.
    QTest::newRow("folder rule, web hook stored") << "folder" << hook << "Chosen folder" << false;
    // The stored display name "Notes" must not show up under a web-hook rule.
    QTest::newRow("web-hook rule, folder stored") << "webhook" << folder << "Connected webhook" << false;
    QTest::newRow("unreadable entry") << "webhook" << "{oops" << "Connected webhook" << false;
  }
  void rulesTellTheirDestination() {
    QFETCH(QString, kind);
    QFETCH(QString, stored);
    QFETCH(QString, name);
    QFETCH(bool, available);
    MemoryKeyStorage storage;
    // The entry name is built from the rule's id "r-1" and revision 4 below; with another revision
    // the read would find nothing.
    if (!stored.isEmpty()) storage.entries[QStringLiteral("quadrel.webhook.r-1.4")] = stored.toStdString();
    core::json::Value rule = json(R"({"config":{"id":"r-1","name":"Mine"},"revision":4,"enabled":true})");
    // Left out altogether for an empty column, so that the fallback to "webhook" is what gets
    // tested.
    if (!kind.isEmpty()) rule.find("config")->set("destination_kind", kind.toStdString());
    core::json::Value reply = core::json::Value::object();
    reply.set("rules", core::json::Value::array());
    reply.find("rules")->push(rule);
    // A member beside "rules" that has to come through unchanged. The check at the end falls back
    // to -1, so a lost member is told apart from the value 0.
    reply.set("unreadable", 0);
    // The temporary keys object lives until the whole expression ends, thus until the wait is
    // over, as the task refers to it.
    const core::json::Value listed = wait(annotatedRules(reply, SecureWebhookKeys(storage)));
    const core::json::Value& first = listed.find("rules")->as_array().front();
    QCOMPARE(QString::fromStdString(first.find("destination_kind")->as_string()), kind.isEmpty() ? "webhook" : kind);
    QCOMPARE(QString::fromStdString(first.find("destination_name")->as_string()), name);
    QCOMPARE(first.find("destination_available")->as_bool(), available);
    QCOMPARE(listed.find("unreadable")->to_i64().value_or(-1), 0);
  }

  void aLockedKeyringMakesNoDestinationAvailable() {
    MemoryKeyStorage storage;
    // Reads now fail instead of finding nothing; the listing must still complete.
    storage.broken = true;
    const core::json::Value listed =
        wait(annotatedRules(json(R"({"rules":[{"config":{"id":"r"},"revision":1}],"unreadable":0})"), SecureWebhookKeys(storage)));
    // Compared as text, so the order counts too: the three added members follow the ones the
    // engine sent, and those are unchanged.
    QCOMPARE(text(*listed.find("rules")),
             QStringLiteral(R"([{"config":{"id":"r"},"revision":1,"destination_kind":"webhook",)"
                            R"("destination_name":"Connected webhook","destination_available":false}])"));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AutomationRulesTest)
#include "automation_rules_test.moc"
