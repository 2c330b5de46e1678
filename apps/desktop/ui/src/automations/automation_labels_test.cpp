// The texts the automation screens show for rules, deliveries and failures.
#include <QTest>

#include "automations/automation_connections_view.h"
#include "automations/automation_destinations.h"
#include "engine/storage_failure.h"
#include "qt_test.h"
#include "test_json.h"

using desktop_testing::json;
namespace labels = zelvan::ui::automation_labels;

// The label functions take parsed JSON and must give a readable text for whatever they get:
// missing members, unknown words and values of the wrong type end in a general wording and not in
// an error.
class AutomationLabelsTest : public QObject {
  Q_OBJECT

 private slots:
  // The values of a row are matched to the columns by position, so their order must follow the
  // addColumn calls.
  void rulesAreDescribed_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("fields");
    QTest::newRow("complete web hook")
        << R"({"config":{"name":"Hook","trigger":"summary_ready","scope":{"kind":"all_notes"},"sections":["summary","mind_map"],"destination_kind":"webhook"},"destination_kind":"webhook"})"
        << "Hook" << "Connected webhook" << "All current and future notes" << "Summary ready" << "Summary, Mind map";
    // A single id takes the singular "note", and the name of the folder is shown in place of the
    // general "Selected folder".
    QTest::newRow("one id, named folder")
        << R"({"config":{"name":"Files","trigger":"transcript_ready","scope":{"kind":"documents","ids":["a"]},"sections":["transcript"],"destination_kind":"folder"},"destination_kind":"folder","destination_name":"Exports"})"
        << "Files" << "Exports" << "1 selected note" << "Transcript ready" << "Transcript";
    // Here only the config says that the destination is a folder. A missing list of ids counts as
    // 0, and missing sections give an empty text.
    QTest::newRow("no ids, folder without a name")
        << R"({"config":{"scope":{"kind":"documents"},"destination_kind":"folder"}})"
        << "Automation" << "Selected folder" << "0 selected notes" << "Ready content" << "";
    // Now only the rule itself names the folder kind. The unknown section "odd" and the number 7
    // each keep their place in the list as "Selected field", so two entries stay two.
    QTest::newRow("folder by the rule only, three ids, unknown values")
        << R"({"config":{"trigger":"later","scope":{"kind":"documents","ids":["a","b","c"]},"sections":["odd",7]},"destination_kind":"folder"})"
        << "Automation" << "Selected folder" << "3 selected notes" << "Ready content" << "Selected field, Selected field";
    // With no kind in either place, the destination is described as a webhook.
    QTest::newRow("no config at all") << R"({"enabled":true})"
                                      << "Automation" << "Connected webhook" << "0 selected notes" << "Ready content" << "";
  }
  void rulesAreDescribed() {
    QFETCH(QString, rule);
    QFETCH(QString, name);
    QFETCH(QString, destination);
    QFETCH(QString, scope);
    QFETCH(QString, trigger);
    QFETCH(QString, fields);
    const core::json::Value value = json(rule.toStdString());
    // Kept in a local variable because find() returns a pointer into it. That pointer is null when
    // the member is missing, as in the last row, and the label functions have to accept it.
    const core::json::Value config = labels::config(value);
    QCOMPARE(labels::ruleName(value), name);
    QCOMPARE(labels::destination(value), destination);
    QCOMPARE(labels::scopeLabel(value), scope);
    QCOMPARE(labels::triggerLabel(config.find("trigger")), trigger);
    QCOMPARE(labels::fieldLabels(config.find("sections")), fields);
  }

  // Comparing whole lists pins the order as well as the content, so adding, dropping or moving an
  // entry fails here. Triggers are checked by their stored keys, fields by the text shown.
  void offeredInTheirOrder() {
    QStringList triggers;
    for (const auto& label : labels::kTriggers) triggers << QString::fromUtf8(label.key);
    QCOMPARE(triggers, QStringList({"transcript_ready", "summary_ready", "action_items_ready"}));
    QStringList fields;
    for (const auto& label : labels::kFields) fields << QString::fromUtf8(label.text);
    QCOMPARE(fields, QStringList({"My text", "Summary", "Action items", "Decisions", "Open questions", "Transcript",
                                  "Personal notes", "Task board", "File list", "Mind map"}));
  }

  // The destination kind makes a difference for "delivered", where a folder has its own wording
  // and a missing kind reads like a webhook. An unknown or absent state gives plain "Waiting",
  // which is not the "Waiting to deliver" of a queued delivery.
  void deliveryStates_data() {
    QTest::addColumn<QString>("delivery");
    QTest::addColumn<QString>("label");
    QTest::newRow("delivered folder") << R"({"state":"delivered","destination_kind":"folder"})" << "Saved to folder";
    QTest::newRow("delivered web hook") << R"({"state":"delivered","destination_kind":"webhook"})"
                                        << "Received by destination";
    QTest::newRow("delivered, no kind") << R"({"state":"delivered"})" << "Received by destination";
    QTest::newRow("queued") << R"({"state":"queued"})" << "Waiting to deliver";
    QTest::newRow("sending") << R"({"state":"sending"})" << "Delivering";
    QTest::newRow("retry") << R"({"state":"retry"})" << "Retry scheduled";
    QTest::newRow("needs attention") << R"({"state":"needs_attention"})" << "Needs attention";
    QTest::newRow("cancelled") << R"({"state":"cancelled"})" << "Cancelled";
    QTest::newRow("unknown") << R"({"state":"lost"})" << "Waiting";
    QTest::newRow("absent") << R"({})" << "Waiting";
  }
  void deliveryStates() {
    QFETCH(QString, delivery);
    QFETCH(QString, label);
    QCOMPARE(labels::deliveryState(json(delivery.toStdString())), label);
  }

  // The type of the exception decides the text: a storage failure shows its own message, while a
  // folder failure is looked up by its code.
  void failuresReadAsSentences() {
    using zelvan::ui::AutomationFolderAccessException;
    QCOMPARE(labels::failure(std::make_exception_ptr(zelvan::ui::StorageFailure("rule_changed", "Changed elsewhere."))),
             QStringLiteral("Changed elsewhere."));
    QCOMPARE(labels::failure(std::make_exception_ptr(AutomationFolderAccessException("busy"))),
             QStringLiteral("Another folder selection or export is still in progress."));
    // A code without a sentence of its own falls back to a general one, so the raw code does not
    // reach the user.
    QCOMPARE(labels::failure(std::make_exception_ptr(AutomationFolderAccessException("strange"))),
             QStringLiteral("The export folder could not be accessed. Please try again."));
    // For any other exception the text of what(), here "boom", is kept from the user.
    QCOMPARE(labels::failure(std::make_exception_ptr(std::runtime_error("boom"))),
             QStringLiteral("This change could not finish. Please try again."));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(AutomationLabelsTest)
#include "automation_labels_test.moc"
