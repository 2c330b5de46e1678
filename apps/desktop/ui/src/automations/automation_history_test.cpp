// The delivery history and the automations panel over a scripted service.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "accessible_names.h"
#include "automations/automation_connections_view.h"
#include "automations/automation_service.h"
#include "engine/storage_failure.h"
#include "event_pump.h"
#include "qt_test.h"
#include "widgets/reading_order.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::json;
using zelvan::ui::AutomationFolder;
using zelvan::ui::AutomationHistory;
using zelvan::ui::AutomationScreenInputs;

namespace automation_panel_fixture {

// Answers the scripted replies and counts the calls.
class PanelAutomations final : public zelvan::ui::WebhookAutomations {
 public:
  // Each reply is copied out anew by its call, so a test can swap the value between two passes and
  // the next load sees the new one.
  Value rulesReply = json(R"({"rules":[],"unreadable":0})");
  Value page = json(R"({"deliveries":[]})");
  bool historyFails = false;
  // With this left true, cleanup never reports an end, so a caller that loops until nothing
  // remains can stop only by a limit of its own.
  bool moreRemains = true;
  int cleanups = 0;
  QStringList calls;
  // Runs inside enable, after the call is recorded and before its task completes, which lets a
  // test change the surroundings while the request is still under way.
  std::function<void()> duringEnable;

  void start() override {}
  void policyChanged() override {}
  // A pass of the automations, told to the panel.
  void announce() { notifyListeners(); }
  QCoro::Task<std::optional<QString>> chooseFolder() override { co_return std::nullopt; }
  QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() override { co_return std::nullopt; }
  QCoro::Task<Value> rules() override { co_return Value(rulesReply); }
  // The argument is ignored, so the same page answers whatever position is asked for. The throw
  // happens inside the coroutine and reaches whoever awaits the task.
  QCoro::Task<Value> history(std::optional<std::int64_t>) override {
    if (historyFails) throw zelvan::ui::StorageFailure("unavailable", "No history.");
    co_return Value(page);
  }
  // The flag is written as a number: enabling rule "off" is recorded as "enable off 1" and pausing
  // it as "enable off 0". The revision is left out of the record.
  QCoro::Task<> enable(QString id, bool enabled, std::int64_t) override {
    calls << QStringLiteral("enable %1 %2").arg(id).arg(enabled);
    if (duringEnable) duringEnable();
    co_return;
  }
  QCoro::Task<> remove(QString id, std::int64_t) override {
    calls << "remove " + id;
    co_return;
  }
  QCoro::Task<Value> configure(Value, std::shared_ptr<const zelvan::ui::AutomationDestination>,
                               std::optional<std::int64_t>) override {
    co_return Value();
  }
  QCoro::Task<Value> configureFolder(Value, AutomationFolder, std::optional<std::int64_t>) override { co_return Value(); }
  QCoro::Task<Value> updateConfiguredRule(Value, std::int64_t) override { co_return Value(); }
  QCoro::Task<> retry(QString) override { co_return; }
  QCoro::Task<> cancelDelivery(QString) override { co_return; }
  QCoro::Task<Value> cleanup(std::int64_t) override {
    ++cleanups;
    Value reply = Value::object();
    reply.append("more", moreRemains);
    co_return reply;
  }
  std::optional<QString> deliveryNotice() const override { return std::nullopt; }
  QCoro::Task<> shutdown() override { co_return; }
  void dispose() override {}
};

// Matches the accessible name, not the button text, and gives the first match or null.
// isVisibleTo(root) asks whether the widget would show if root did, so this also works on dialogs
// and views that were never shown.
template <class T>
T* shown(QWidget* root, const QString& name) {
  for (T* widget : root->findChildren<T*>()) {
    if (widget->accessibleName() == name && widget->isVisibleTo(root)) return widget;
  }
  return nullptr;
}

// Reads labels only, so a text that stands on a button is not found here.
QStringList texts(QWidget* root) {
  QStringList lines;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) lines << label->text();
  }
  return lines;
}

// The replies arrive through coroutines, and one finished step may queue the next, so a single
// turn of the event loop could stop halfway through a load.
void settleTurns() {
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
}

// The two rules are opposites: "on" is enabled at revision 2, while "off" is disabled at revision
// 1 and its folder is not available. The tests count on exactly one Enable and one Pause button
// coming from this pair.
const char* const kRules =
    R"({"rules":[{"config":{"id":"on","name":"Live","trigger":"summary_ready","sections":["summary"]},"revision":2,"enabled":true},{"config":{"id":"off","name":"Idle","sections":["summary"]},"revision":1,"enabled":false,"destination_kind":"folder","destination_available":false}]})";

}  // namespace automation_panel_fixture

using namespace automation_panel_fixture;

// Qt Test runs each private slot as a test; a slot ending in _data fills the rows for the slot of
// the same name without that ending. Every test builds its own service, declared before the dialog
// or view, so the service outlives the widget that points to it.
class AutomationHistoryTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row is a timestamp that must give an empty text and not a wrong date. The second row is
  // one millisecond above 8640000000000000, so it pins the upper edge; the last leaves the member
  // out altogether.
  void datesOutsideTheRangeAreEmpty_data() {
    QTest::addColumn<QString>("delivery");
    QTest::newRow("negative") << R"({"updated_at_ms":-1})";
    QTest::newRow("past the last instant") << R"({"updated_at_ms":8640000000000001})";
    QTest::newRow("fraction") << R"({"updated_at_ms":1.5})";
    QTest::newRow("absent") << R"({})";
  }
  void datesOutsideTheRangeAreEmpty() {
    QFETCH(QString, delivery);
    QCOMPARE(AutomationHistory::date(json(delivery.toStdString())), QString());
  }

  // 86400000 ms is exactly one day after the start of 1970, so in UTC it is midnight on January 2,
  // written 12:00 on a twelve-hour clock. Locale and time zone are fixed first, as both change the
  // text, and they stay set for the tests that follow. Only the start is compared, which leaves
  // open how the rest of the time is written.
  void aDateIsTheMediumDayAndTime() {
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    qputenv("TZ", "UTC");
    const QString date = AutomationHistory::date(json(R"({"updated_at_ms":86400000})"));
    QVERIFY2(date.startsWith(QStringLiteral("Jan 2, 1970 · 12:00")), qPrintable(date));
  }

  // The four deliveries meet the rule list in different ways: "a" carries the current revision 2
  // of rule "on", "b" the older revision 1, "c" belongs to the disabled rule "off", and "d" is
  // already delivered and names no rule.
  void reasonsAndButtonsFollowTheDelivery() {
    PanelAutomations service;
    service.page = json(
        R"({"deliveries":[)"
        R"({"id":"a","rule_id":"on","rule_revision":2,"state":"needs_attention","error":"http_retry","destination_name":"Current"},)"
        R"({"id":"b","rule_id":"on","rule_revision":1,"state":"needs_attention","error":null,"destination_name":"Older"},)"
        R"({"id":"c","rule_id":"off","rule_revision":1,"state":"retry","destination_name":"Paused"},)"
        R"({"id":"d","state":"delivered","destination_kind":"webhook","destination_name":"Hook"}],"next":null})");
    AutomationScreenInputs inputs;
    inputs.service = &service;
    const Value rules = json(kRules);
    AutomationHistory dialog(inputs, rules.find("rules")->as_array());
    // The history comes from a coroutine, so the buttons can be looked for only after the event
    // loop has run.
    settleTurns();
    QCOMPARE(dialog.findChildren<QPushButton*>(QString()).isEmpty(), false);
    int retries = 0;
    int cancels = 0;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
      // findChildren also returns hidden buttons, which would spoil the counts. Each comparison
      // below adds 0 or 1.
      if (!button->isVisibleTo(&dialog)) continue;
      retries += button->text() == u"Retry now";
      cancels += button->text() == u"Cancel delivery";
    }
    QCOMPARE(retries, 1);
    QCOMPARE(cancels, 3);
    const QStringList lines = texts(&dialog);
    // An exact count, so the test also fails if the sentence turns up for more than one of the
    // deliveries.
    QCOMPARE(lines.count(QStringLiteral("Review this automation before trying again.")), 1);
    QVERIFY(lines.contains(
        QStringLiteral("The destination received the content. This does not confirm that its later steps finished.")));
    QVERIFY(shown<QPushButton>(&dialog, "Clear completed history")->isEnabled());
    QVERIFY(desktop_testing::unnamedControls(&dialog).isEmpty());
  }

  // The service says after every round that more remains, so the dialog has to end the loop
  // itself: 20 calls to cleanup, then a line that asks the user to clear again.
  void clearingStopsAfterTwentyRounds() {
    PanelAutomations service;
    // One cancelled delivery has to be enough for the clear button to work, since click() on a
    // disabled button does nothing and no question would open.
    service.page = json(R"({"deliveries":[{"id":"d","state":"cancelled"}]})");
    AutomationScreenInputs inputs;
    inputs.service = &service;
    AutomationHistory dialog(inputs, {});
    settleTurns();
    shown<QPushButton>(&dialog, "Clear completed history")->click();
    // The box is found right after the click, so it must open without an event loop of its own; a
    // blocking one would keep click() from returning.
    QMessageBox* confirm = dialog.findChild<QMessageBox*>();
    QVERIFY(confirm);
    QCOMPARE(confirm->windowTitle(), QStringLiteral("Clear completed history?"));
    shown<QPushButton>(confirm, "Clear completed")->click();
    QVERIFY(desktop_testing::pumpUntil([&] { return service.cleanups >= 20; }));
    settleTurns();
    // Waiting for at least 20 and then letting the loop settle gives a 21st call the chance to
    // show itself before the exact comparison.
    QCOMPARE(service.cleanups, 20);
    QVERIFY(texts(&dialog).contains(QStringLiteral("More completed history remains. Clear again to continue.")));
  }

  void panelShowsRulesAndKeepsTheLatestLine() {
    PanelAutomations service;
    service.rulesReply = json(kRules);
    service.page = json(R"({"deliveries":[{"id":"d","state":"delivered","destination_kind":"folder","destination_name":"Exports"}]})");
    bool allowed = true;
    zelvan::ui::AutomationConnectionsInputs inputs;
    inputs.automations = &service;
    // Held by reference, so changing the local variable later changes the answer for a view that
    // already exists.
    inputs.view.available = [&allowed] { return allowed; };
    zelvan::ui::AutomationConnectionsView view(inputs);
    settleTurns();
    QVERIFY(texts(&view).contains(QStringLiteral("Latest: Exports · Saved to folder")));
    QVERIFY(texts(&view).contains(QStringLiteral("Edit this automation and choose its folder again to restore access.")));
    // Rule "off" has lost its folder, so it cannot be enabled until the folder is chosen again;
    // the text checked above tells the user so.
    QVERIFY(!shown<QPushButton>(&view, "Enable")->isEnabled());
    QVERIFY(shown<QPushButton>(&view, "Pause")->isEnabled());
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());

    // Both conditions change before a single refresh: automations are no longer available and the
    // history cannot be read. The latest line from the earlier load must stay, with the history
    // failure told beside it.
    allowed = false;
    service.historyFails = true;
    shown<QPushButton>(&view, "Refresh automations")->click();
    settleTurns();
    QVERIFY(texts(&view).contains(QStringLiteral("Latest: Exports · Saved to folder")));
    QVERIFY(texts(&view).contains(QStringLiteral("Delivery history is temporarily unavailable.")));
    QVERIFY(shown<QPushButton>(&view, "Pause")->isEnabled());
    for (QPushButton* button : view.findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(&view)) continue;
      // Without availability, setting up or changing a rule is closed, while pausing and removing
      // stay open, so a user can still stop what is already there.
      if (button->text() == u"Edit" || button->text().startsWith(u"Add")) QVERIFY(!button->isEnabled());
      if (button->text() == u"Remove") QVERIFY(button->isEnabled());
    }

    // Both rules have a Remove button; the first one found is pressed, and which rule it belongs
    // to does not matter here.
    shown<QPushButton>(&view, "Remove")->click();
    QMessageBox* confirm = view.findChild<QMessageBox*>();
    QVERIFY(confirm);
    QCOMPARE(confirm->windowTitle(), QStringLiteral("Remove automation?"));
    shown<QPushButton>(confirm, "Keep automation")->click();
    settleTurns();
    // The service records enable and remove, so an empty list shows that declining the question
    // sent neither.
    QVERIFY(service.calls.isEmpty());
  }

  // The notebook tells of a change, or the service of a pass, that leaves
  // what the panel shows as it was (each step of the background work
  // does): the controls stay, the keyboard on "Delivery history" with them;
  // a pass that delivered shows its line. A change of what the panel shows
  // (a recording starts) draws the panel anew, the keyboard on "Delivery
  // history": it is on the new "Delivery history" once that shows, never
  // passed on out of the panel, and Tab goes on from it through the
  // panel's controls in their order.
  void theFocusStaysThroughADrawingAnew() {
    PanelAutomations service;
    service.rulesReply = json(kRules);
    zelvan::ui::IntegrationChanges changes;
    zelvan::ui::AutomationConnectionsInputs inputs;
    inputs.automations = &service;
    inputs.view.changes = &changes;
    std::optional<QString> paused;
    inputs.view.pausedReason = [&paused] { return paused; };
    // Declared after the service, the changes and the paused text, the window is destroyed before
    // them and takes its child view along, so the view never outlives what its inputs refer to.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // Another control that takes the focus, ahead of the panel in the same window. Without it,
    // focus leaving the panel would have nowhere to go and the test could not notice it.
    column->addWidget(new QPushButton(QStringLiteral("Record"), &window));
    auto* view = new zelvan::ui::AutomationConnectionsView(inputs, &window);
    column->addWidget(view);
    window.show();
    window.activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // focus checks need this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    settleTurns();
    QPushButton* history = shown<QPushButton>(view, "Delivery history");
    QVERIFY(history);
    history->setFocus(Qt::TabFocusReason);
    for (int notice = 0; notice < 3; ++notice) {
      emit changes.changed();
      service.announce();
      settleTurns();
    }
    // The pointers are compared, not the names: a button built anew with the same name would fail
    // here.
    QCOMPARE(shown<QPushButton>(view, "Delivery history"), history);
    QCOMPARE(QApplication::focusWidget(), history);
    service.page = json(R"({"deliveries":[{"id":"d","state":"delivered","destination_kind":"folder",)"
                        R"("destination_name":"Exports"}]})");
    service.announce();
    settleTurns();
    QVERIFY(texts(view).contains(QStringLiteral("Latest: Exports · Saved to folder")));
    // Looked up again, because the panel may have built new controls to show the delivered line.
    history = shown<QPushButton>(view, "Delivery history");
    QCOMPARE(QApplication::focusWidget(), history);
    // The new reason is in place before the signal, as the view reads it through the callback. No
    // events are run afterwards, so the checks below see what the signal alone has done.
    paused = QStringLiteral("Automations pause while recording.");
    emit changes.changed();
    // At once: a Tab right after the drawing finds the new controls.
    QWidget* focused = QApplication::focusWidget();
    // The old button may be gone by now, so its pointer is only compared and not followed.
    QVERIFY(focused && focused != history && focused->isVisible());
    auto* button = qobject_cast<QPushButton*>(focused);
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Delivery history"));
    // Moves one step forward in reading order, which must lead from "Delivery history" to the
    // panel's next control and not back to "Record".
    QVERIFY(zelvan::ui::focusInReadingOrder(&window, true));
    QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Refresh automations"));
  }

  // Every pass of the automations tells the panel, which loads its rules
  // again: drawn anew only when they changed, so that a press on one of
  // its buttons is not lost.
  void aPassThatChangesNothingKeepsThePanel() {
    PanelAutomations service;
    service.rulesReply = json(kRules);
    zelvan::ui::AutomationConnectionsInputs inputs;
    inputs.automations = &service;
    zelvan::ui::AutomationConnectionsView view(inputs);
    settleTurns();
    QPushButton* add = shown<QPushButton>(&view, "Add folder automation");
    QVERIFY(add);
    service.announce();
    settleTurns();
    // The same pointer means that the button was not replaced, so a press begun before the pass
    // still ends on it.
    QCOMPARE(shown<QPushButton>(&view, "Add folder automation"), add);
    // The opposite case: a changed rule list must be drawn. The old button pointer is not used
    // after this, since the drawing may have deleted it.
    service.rulesReply = json(R"({"rules":[{"config":{"id":"new","name":"Fresh rule"},"revision":1,"enabled":false}]})");
    service.announce();
    settleTurns();
    QVERIFY(texts(&view).contains(QStringLiteral("Fresh rule")));
  }

  // The identity changes while the request to enable is under way. The view must notice this once
  // the call returns and take the change back, so that the rule does not run under an identity it
  // was not enabled for.
  void enablingUnderAnotherAccountEndsPaused() {
    PanelAutomations service;
    service.rulesReply = json(R"({"rules":[{"config":{"id":"off","name":"Idle"},"revision":3,"enabled":false}]})");
    zelvan::ui::DeviceIdentity identity{QStringLiteral("account"), QStringLiteral("device")};
    zelvan::ui::AutomationConnectionsInputs inputs;
    inputs.automations = &service;
    inputs.view.identity = [&identity] { return identity; };
    zelvan::ui::AutomationConnectionsView view(inputs);
    settleTurns();
    service.duringEnable = [&identity, &service] {
      identity.deviceId = QStringLiteral("another device");
      service.duringEnable = nullptr;
    };
    shown<QPushButton>(&view, "Enable")->click();
    settleTurns();
    // The order matters: first the user's request, then the view's own call that pauses the rule
    // again.
    QCOMPARE(service.calls, QStringList({"enable off 1", "enable off 0"}));
    QVERIFY(texts(&view).contains(QStringLiteral("Automation stays paused.")));
  }
};

ZELVAN_QT_TEST_MAIN(AutomationHistoryTest)
#include "automation_history_test.moc"
