// The rule editor over a scripted automations service: what it starts
// with, when it lets the user save, what a save sends and how a cancelled
// or refused save is rolled back.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "accessible_names.h"
#include "automations/automation_connections_view.h"
#include "automations/webhook_automations.h"
#include "engine/storage_scheduler.h"
#include "qt_test.h"
#include "test_json.h"
#include "widgets/icons.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::ui::AutomationEditor;
using zelvan::ui::AutomationFolder;
using zelvan::ui::AutomationScreenInputs;
using zelvan::ui::DeviceIdentity;

namespace automation_editor_fixture {

// Records each call as one line; `hold` keeps the next call waiting until
// `release`.
class ScriptedAutomations final : public zelvan::ui::WebhookAutomations {
 public:
  // A call is recorded before it waits, so a held call is already in the list. rules() and
  // history() leave no line and so cannot disturb an expected list.
  QStringList calls;
  std::optional<zelvan::ui::Latch> gate;
  // The revision that stored rules report. What the editor does after a save has to use this one,
  // so a test can set it apart from the revision the rule was opened with.
  int storedRevision = 1;

  void hold() { gate.emplace(); }
  void release() {
    // The gate is emptied before the latch opens, because opening may resume the waiting save on
    // the spot, and the calls that save makes next must not wait again. Moving from an optional
    // leaves it engaged, hence the reset().
    auto open = std::move(gate);
    gate.reset();
    if (open) open->open();
  }

  void start() override {}
  void policyChanged() override {}
  QCoro::Task<std::optional<QString>> chooseFolder() override { co_return std::nullopt; }
  QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() override {
    calls << "chooseFolder";
    co_return AutomationFolder{QStringLiteral("Exports"), QStringLiteral("path"), QStringLiteral("/srv/exports")};
  }
  QCoro::Task<Value> rules() override { co_return json(R"({"rules":[],"unreadable":0})"); }
  QCoro::Task<Value> history(std::optional<std::int64_t>) override { co_return json(R"({"deliveries":[]})"); }
  QCoro::Task<> enable(QString id, bool enabled, std::int64_t revision) override {
    calls << QStringLiteral("enable %1 %2 %3").arg(id).arg(enabled).arg(revision);
    co_await pause();
  }
  QCoro::Task<> remove(QString id, std::int64_t revision) override {
    calls << QStringLiteral("remove %1 %2").arg(id).arg(revision);
    co_await pause();
  }
  QCoro::Task<Value> configure(Value config, std::shared_ptr<const zelvan::ui::AutomationDestination> destination,
                               std::optional<std::int64_t> revision) override {
    calls << "configure " + text(config) + " " + text(destination->toJson()) + revisionText(revision);
    co_await pause();
    co_return storedRule(config);
  }
  QCoro::Task<Value> configureFolder(Value config, AutomationFolder folder,
                                     std::optional<std::int64_t> revision) override {
    calls << "configureFolder " + text(config) + " " + folder.displayName + revisionText(revision);
    co_await pause();
    co_return storedRule(config);
  }
  QCoro::Task<Value> updateConfiguredRule(Value config, std::int64_t revision) override {
    calls << "update " + text(config) + revisionText(revision);
    co_await pause();
    co_return storedRule(config);
  }
  QCoro::Task<> retry(QString) override { co_return; }
  QCoro::Task<> cancelDelivery(QString) override { co_return; }
  QCoro::Task<Value> cleanup(std::int64_t) override { co_return json(R"({"more":false})"); }
  std::optional<QString> deliveryNotice() const override { return std::nullopt; }
  QCoro::Task<> shutdown() override { co_return; }
  void dispose() override {}

 private:
  QCoro::Task<> pause() {
    // Waits on a copy of the latch, so the wait does not hang on `gate`, which release() moves
    // from and clears while the caller is still suspended.
    if (gate) co_await zelvan::ui::Latch(*gate);
  }
  static QString revisionText(std::optional<std::int64_t> revision) {
    return revision ? QStringLiteral(" @%1").arg(*revision) : QStringLiteral(" new");
  }
  Value storedRule(Value config) const {
    // A new rule comes without an id and is given R; an existing one keeps its own. This has to
    // precede the move of `config` below. The reply says not enabled whatever was sent, so
    // enabling takes a separate call.
    if (!config.find("id")) config.set("id", "R");
    Value rule = Value::object();
    rule.append("config", std::move(config));
    rule.append("revision", storedRevision);
    rule.append("enabled", false);
    return rule;
  }
};

// The inputs point back into this object, so it must be declared before the editor, outlive it and
// stay in place.
struct EditorRig {
  ScriptedAutomations service;
  DeviceIdentity identity{QStringLiteral("account"), QStringLiteral("device")};
  bool allowed = true;
  std::optional<QString> notice;
  zelvan::ui::IntegrationChanges changes;
  std::optional<QString> closedWith;

  AutomationScreenInputs inputs() {
    AutomationScreenInputs inputs;
    inputs.service = &service;
    inputs.readNotes = [] { return readTwoNotes(); };
    // The functions read the fields at the time of the call, so a test can change permission,
    // notice or identity while the editor is open.
    inputs.permitted = [this] { return allowed; };
    inputs.pauseNotice = [this] { return notice; };
    inputs.changes = &changes;
    inputs.identity = [this] { return identity; };
    return inputs;
  }
  static QCoro::Task<zelvan::ui::Records> readTwoNotes() {
    co_return zelvan::ui::Records{json(R"({"id":"n1","title":"Standup"})"), json(R"({"id":"n2","title":"Review"})")};
  }
  std::unique_ptr<AutomationEditor> open(std::optional<Value> rule, bool webhook) {
    auto editor = std::make_unique<AutomationEditor>(inputs(), std::move(rule), webhook);
    QObject::connect(editor.get(), &QDialog::finished, [this, dialog = editor.get()] { closedWith = dialog->result(); });
    return editor;
  }
};

template <class T>
T* named(QWidget* root, const QString& name) {
  // isVisibleTo(root) asks whether the widget would show if `root` did, so the search works on an
  // editor that was never shown. The first match is returned, and null when there is none. A form
  // drawn anew has new widgets, so look a control up again after a step that may redraw it.
  for (T* widget : root->findChildren<T*>()) {
    if (widget->accessibleName() == name && widget->isVisibleTo(root)) return widget;
  }
  return nullptr;
}

QStringList ticked(QWidget* root) {
  QStringList names;
  for (QCheckBox* box : root->findChildren<QCheckBox*>()) {
    if (box->isChecked() && box->isVisibleTo(root)) names << box->accessibleName();
  }
  return names;
}

bool shows(QWidget* root, const QString& text) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisibleTo(root)) return true;
  }
  return false;
}

// Needs the button to be there under this label: while a save runs it reads "Saving…" and the
// lookup gives null.
bool saveEnabled(QWidget* root) { return named<QPushButton>(root, "Save automation")->isEnabled(); }

void click(QWidget* root, const QString& name) {
  QAbstractButton* button = named<QAbstractButton>(root, name);
  // A failed check returns from this helper alone; the test is marked as failed but goes on. On a
  // disabled button, click() does nothing.
  QVERIFY2(button, qPrintable(name));
  button->click();
}

// The note id belongs to neither of the rig's two notes, and timestamps, speakers and source_links
// are left out, so an update shows whether unknown ids survive and what missing switches become.
const char* const kExistingHook =
    R"({"config":{"id":"R","name":"Hook","trigger":"summary_ready","scope":{"kind":"documents","ids":["gone"]},"sections":["summary"],"destination_kind":"webhook","format":"json"},"revision":4,"enabled":true})";

}  // namespace automation_editor_fixture

using namespace automation_editor_fixture;

class AutomationEditorTest : public QObject {
  Q_OBJECT

 private slots:
  void newRuleStartsPausedAndNeedsNotesAndDestination() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, true);
    QCOMPARE(editor->windowTitle(), QStringLiteral("Webhook automation"));
    QCOMPARE(named<QLineEdit>(editor.get(), "Name")->text(), QStringLiteral("Webhook automation"));
    QCOMPARE(ticked(editor.get()), QStringList({"Summary"}));
    QCOMPARE(named<QComboBox>(editor.get(), "When")->currentData().toString(), QStringLiteral("summary_ready"));
    QVERIFY(!saveEnabled(editor.get()));
    click(editor.get(), "Standup");
    QVERIFY(!saveEnabled(editor.get()));
    named<QLineEdit>(editor.get(), "Webhook URL")->setText("https://hooks.example/in");
    QVERIFY(saveEnabled(editor.get()));
    named<QLineEdit>(editor.get(), "Name")->setText("   ");
    QVERIFY(!saveEnabled(editor.get()));
    QVERIFY(desktop_testing::unnamedControls(editor.get()).isEmpty());

    auto folder = rig.open(std::nullopt, false);
    QCOMPARE(folder->windowTitle(), QStringLiteral("Folder automation"));
    QCOMPARE(named<QLineEdit>(folder.get(), "Name")->text(), QStringLiteral("Automatic note export"));
    click(folder.get(), "All current and future notes");
    QVERIFY(!saveEnabled(folder.get()));
    click(folder.get(), "Choose folder");
    QVERIFY(named<QPushButton>(folder.get(), "Change folder"));
    QVERIFY(saveEnabled(folder.get()));
    // Its choices, when and in which format, are named by their labels.
    folder->show();
    QCOMPARE(desktop_testing::unlabelledComboBoxes(folder.get()), QStringList());
  }

  // The folder of a folder rule is chosen with a button that shows a folder,
  // before a folder is chosen and after.
  void theFolderButtonShowsAFolder() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, false);
    // The order matters: the click at the end of the first round chooses a folder, and that is
    // what gives the button its second label.
    for (const QString& label : {QStringLiteral("Choose folder"), QStringLiteral("Change folder")}) {
      QPushButton* button = named<QPushButton>(editor.get(), label);
      QVERIFY2(button, qPrintable(label));
      const int size = std::max(button->iconSize().width(), 16);
      // The icon is drawn in the button's text colour, so the expected one takes the same ink and
      // size. QIcon has no comparison of its own, therefore the rendered images are compared.
      const QColor ink = button->palette().color(button->foregroundRole());
      QVERIFY2(button->icon().pixmap(size, size).toImage() ==
                   zelvan::ui::makeIcon(zelvan::ui::Icon::folder, ink, size).pixmap(size, size).toImage(),
               qPrintable(label));
      button->click();
    }
  }

  void triggerPicksItsFieldUntilAFieldIsTouched() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, true);
    auto* when = named<QComboBox>(editor.get(), "When");
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it.
    when->setCurrentIndex(0);
    emit when->activated(0);
    QCOMPARE(ticked(editor.get()), QStringList({"Transcript"}));
    // Ticking a field by hand ends the link between trigger and fields: index 2 then leaves
    // Decisions and Transcript as they are, where index 0 had swapped Summary for Transcript.
    click(editor.get(), "Decisions");
    when = named<QComboBox>(editor.get(), "When");
    emit when->activated(2);
    QCOMPARE(ticked(editor.get()), QStringList({"Decisions", "Transcript"}));

    auto existing = rig.open(json(kExistingHook), false);
    auto* again = named<QComboBox>(existing.get(), "When");
    emit again->activated(0);
    // In a stored rule the fields count as touched from the start, so index 0 does not take
    // Summary away as it did in the new rule.
    QVERIFY(ticked(existing.get()).contains("Summary"));
  }

  void saveStoresPausedThenEnables() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, true);
    // The spaces around the address are dropped on saving, while the leading space of the token is
    // sent as typed.
    named<QLineEdit>(editor.get(), "Webhook URL")->setText("  http://127.0.0.1:8080/hook ");
    named<QLineEdit>(editor.get(), "Bearer token (optional)")->setText(" s3cret");
    click(editor.get(), "All current and future notes");
    click(editor.get(), "Enable automation");
    click(editor.get(), "Save automation");
    // Storing comes first and carries no enabled state; the second call enables id R at revision
    // 1, both taken from the stored rule in the reply. Without a gate the whole save is over when
    // click() returns.
    QCOMPARE(rig.service.calls,
             QStringList({"configure "
                          R"({"name":"Webhook automation","trigger":"summary_ready","scope":{"kind":"all_notes"},"sections":["summary"],"timestamps":false,"speakers":false,"source_links":false,"destination_kind":"webhook","format":"json"})"
                          " " R"({"kind":"webhook","url":"http:)" "/" R"(/127.0.0.1:8080/hook","bearer":" s3cret"})" " new",
                          "enable R 1 1"}));
    QCOMPARE(rig.closedWith, std::optional<QString>("Automation enabled for future ready content."));
  }

  void existingRuleKeepsItsIdsAndDestination() {
    EditorRig rig;
    // The rig is asked for a folder rule, yet the stored kind wins: the update still says webhook,
    // and there is no address field, as the destination is not asked for again.
    auto editor = rig.open(json(kExistingHook), false);
    QCOMPARE(editor->windowTitle(), QStringLiteral("Edit automation"));
    QVERIFY(!named<QLineEdit>(editor.get(), "Webhook URL"));
    click(editor.get(), "Enable automation");
    click(editor.get(), "Save automation");
    // The id "gone" stays in the scope although no such note was read; dropping it would quietly
    // change what the rule covers.
    QCOMPARE(rig.service.calls,
             QStringList({"update "
                          R"({"id":"R","name":"Hook","trigger":"summary_ready","scope":{"kind":"documents","ids":["gone"]},"sections":["summary"],"timestamps":false,"speakers":false,"source_links":false,"destination_kind":"webhook","format":"json"})"
                          " @4"}));
    QCOMPARE(rig.closedWith, std::optional<QString>("Automation saved paused. Enable it when you are ready."));
  }

  void refusedUrlStoresNothing() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, true);
    // An address just past the private 10/8 range. The Save button does not judge it: a filled
    // field is enough there, and the rules apply on saving, before any call to the service.
    named<QLineEdit>(editor.get(), "Webhook URL")->setText("http:" "/" "/11.0.0.1/hook");
    click(editor.get(), "Standup");
    click(editor.get(), "Save automation");
    QVERIFY(rig.service.calls.isEmpty());
    QVERIFY(!rig.closedWith);
    QVERIFY(shows(editor.get(), "Use an HTTPS webhook URL, or an HTTP address on this machine or LAN."));
    QVERIFY(saveEnabled(editor.get()));
  }

  void closingWithoutASaveGivesNoResult_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("the Cancel button") << "button";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("the window's close") << "window";
  }
  void closingWithoutASaveGivesNoResult() {
    QFETCH(QString, how);
    EditorRig rig;
    auto editor = rig.open(json(kExistingHook), false);
    editor->show();
    QSignalSpy finished(editor.get(), &QDialog::finished);
    if (how == "button") click(editor.get(), "Cancel");
    if (how == "escape") QTest::keyClick(editor.get(), Qt::Key_Escape);
    if (how == "window") editor->close();
    // `closedWith` is empty before closing too, so the signal count is what proves that the dialog
    // finished, and finished once.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    QVERIFY(!editor->isVisible());
    QCOMPARE(rig.closedWith, std::nullopt);
    QVERIFY(!editor->permitted());
    // A second cancel finds the editor closed.
    editor->reject();
    QCOMPARE(finished.size(), 1);
    QVERIFY(rig.service.calls.isEmpty());
  }

  void cancelDuringSaveRollsBack_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("result");
    // Undoing a new rule means removing it, while an existing rule stays stored and is paused
    // instead. Revision 5 is the one the update reported, not the 4 the rule was opened with.
    QTest::newRow("new rule is removed") << false << QStringList({"remove R 1"})
                                         << "Automation setup paused. No delivery was enabled.";
    QTest::newRow("existing rule is paused")
        << true << QStringList({"enable R 0 5"})
        << "Automation setup paused. No delivery was enabled. Changes were saved paused.";
  }
  void cancelDuringSaveRollsBack() {
    QFETCH(bool, existing);
    QFETCH(QStringList, calls);
    QFETCH(QString, result);
    EditorRig rig;
    rig.service.storedRevision = existing ? 5 : 1;
    auto editor = existing ? rig.open(json(kExistingHook), false) : rig.open(std::nullopt, true);
    if (!existing) {
      named<QLineEdit>(editor.get(), "Webhook URL")->setText("https://hooks.example/in");
      click(editor.get(), "Standup");
    }
    click(editor.get(), "Enable automation");
    // The gate goes up before the click. Otherwise the save would be over when click() returns and
    // there would be nothing left to cancel.
    rig.service.hold();
    click(editor.get(), "Save automation");
    QVERIFY(named<QPushButton>(editor.get(), "Saving…"));
    QTest::keyClick(editor.get(), Qt::Key_Escape);
    QVERIFY(editor->isVisible() || !rig.closedWith);
    QVERIFY(!named<QPushButton>(editor.get(), "Cancelling…")->isEnabled());
    // Drops the save's own call, which is already recorded, so that what remains is the rollback.
    // release() resumes the save in place, and the list can be compared at once.
    rig.service.calls.clear();
    rig.service.release();
    QCOMPARE(rig.service.calls, calls);
    QCOMPARE(rig.closedWith, std::optional<QString>(result));
  }

  // The notebook tells of its changes many times a second while it works:
  // the form is drawn anew only when what it shows of them changed, so a
  // control pressed or focused is not taken from under the person.
  void aChangeThatChangesNothingKeepsTheForm() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, false);
    QPushButton* cancel = named<QPushButton>(editor.get(), "Cancel");
    QCheckBox* note = named<QCheckBox>(editor.get(), "Standup");
    QVERIFY(cancel && note);
    emit rig.changes.changed();
    QCOMPARE(named<QPushButton>(editor.get(), "Cancel"), cancel);
    QCOMPARE(named<QCheckBox>(editor.get(), "Standup"), note);
    rig.notice = QStringLiteral("Automations resume after recording.");
    emit rig.changes.changed();
    QVERIFY(shows(editor.get(), *rig.notice));
    rig.allowed = false;
    emit rig.changes.changed();
    QVERIFY(!named<QPushButton>(editor.get(), "Choose folder")->isEnabled());
  }

  void lostPermissionStopsSavingAndChoosing() {
    EditorRig rig;
    auto editor = rig.open(std::nullopt, false);
    click(editor.get(), "Standup");
    click(editor.get(), "Choose folder");
    QVERIFY(saveEnabled(editor.get()));
    // No signal follows, so the clicks on the note are what makes the form look again. `allowed`
    // stays true: the changed account alone has to stop saving and choosing.
    rig.identity.accountId = QStringLiteral("someone else");
    click(editor.get(), "Standup");
    click(editor.get(), "Standup");
    QVERIFY(!saveEnabled(editor.get()));
    QVERIFY(!named<QPushButton>(editor.get(), "Change folder")->isEnabled());
  }
};

ZELVAN_QT_TEST_MAIN(AutomationEditorTest)
#include "automation_editor_test.moc"
