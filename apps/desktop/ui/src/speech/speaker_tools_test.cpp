// The speaker panel over a scripted engine and a fake host: the revision
// choice, renaming and reassigning through the host's operation with a
// reload after each, identification and its count, the turn rows, and a
// failed read.
#include "speech/speaker_tools.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::SpeakerTools;

namespace {

// Each test drives a real SpeakerTools widget through a Panel, which owns a FakeHost holding the
// scripted notebook API, a fake clock and the change signal. User actions are simulated on the
// widgets, the event loop settles, and the requests logged by the API are compared as exact JSON
// text. Host state lives in plain fields that a test sets directly, so the panel learns of it only
// through the notifier or setInputs. This fixed clock value keeps now_ms in rename and assign
// requests predictable.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;

// The panel's work runs in coroutines, so tests call this after an action and before reading its
// results.
void settle() { desktop_testing::settle(4); }

using desktop_testing::shownTexts;

// A shown choice by the accessible name it was given (screen readers on
// this platform read a choice's current text as its name).
QComboBox* choiceNamed(QWidget* root, const QString& name) {
  // Null when no visible choice has the name; the identification test relies on that to show that
  // the count choice is gone.
  for (QComboBox* box : root->findChildren<QComboBox*>()) {
    if (box->isVisibleTo(root) && box->accessibleName() == name) return box;
  }
  return nullptr;
}

QStringList entries(QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// Stands in for the notebook: it records what the panel asks of it in public fields and changes no
// state of its own accord.
class FakeHost final : public zelvan::ui::SpeakerToolsHost {
 public:
  FakeNotebookApi api;
  channel::FakeClock fakeClock{kNowMs};
  zelvan::ui::ChangeSignal notifier;
  bool busyNow = false;
  std::optional<QString> model;
  zelvan::ui::SpeakerIdentificationStatus status;
  int operations = 0;
  QStringList identified;
  std::vector<std::int64_t> played;

  zelvan::ui::NotebookApi& backend() override { return api; }
  channel::Clock& clock() override { return fakeClock; }
  bool busy() const override { return busyNow; }
  bool processingRunning() const override { return false; }
  std::optional<QString> speakerModelPath() const override { return model; }
  zelvan::ui::SpeakerIdentificationStatus identification() const override { return status; }
  // Counts every operation, including one that fails. The exception stops here, as the host's
  // contract requires, so a failing change does not reach the panel's coroutine. Taking the
  // function by value keeps it alive in this coroutine's frame while its task is awaited.
  QCoro::Task<> perform(std::function<QCoro::Task<>()> change) override {
    ++operations;
    try {
      co_await change();
    } catch (...) {
      // The host's failure to show; this one shows none.
      zelvan::ui::logCaught();
    }
  }
  QCoro::Task<> identifySpeakers(QString recordingId, int speakers) override {
    // Records recording and count as one string, such as "R:3", or "R:-1" when the count is to be
    // found.
    identified << recordingId + ":" + QString::number(speakers);
    co_return;
  }
  void cancelIdentification() override {}
  void play(std::int64_t seekMs) override { played.push_back(seekMs); }
  zelvan::ui::ChangeSignal* changes() override { return &notifier; }
};

// V3 is selected and comes from "user", which the panel shows as edited labels; "model" shows as
// generated ones. Turn t1 ends at 70500 ms, not on a whole second, so its shown end time also
// exercises rounding down to 01:10.
const char* kThreeRevisions =
    R"({"selected":"V3","active":{"speakers":{"S1":"Speaker 1","S2":"Bo"},)"
    R"("turns":[{"id":"t1","speaker_id":"S1","start_ms":65000,"end_ms":70500},{"id":"t2","speaker_id":"S2","start_ms":70500,"end_ms":80000}]},)"
    R"("revisions":[{"id":"V3","source":"user","speakers":2},{"id":"V2","source":"model","speakers":2},)"
    R"({"id":"V1","source":"model","speakers":3}]})";

// Compared with the logged request as text, so key order and spacing matter.
const QString kList = R"({"op":"speakers","command":{"id":"R","action":"list"}})";

// The host is declared before the panel and so destroyed after it, because SpeakerTools keeps a
// reference to the host.
struct Panel {
  FakeHost host;
  std::unique_ptr<SpeakerTools> tools;

  explicit Panel(const char* reply, bool hasAudio = true, std::optional<QString> model = std::nullopt) {
    // The model and the scripted reply must be in place before the panel is constructed, since its
    // constructor starts loading at once. A null reply leaves the list request unanswered, for a
    // test to fail later.
    host.model = std::move(model);
    if (reply) host.api.answer("speakers", "list", json(reply));
    tools = std::make_unique<SpeakerTools>(host, "R", hasAudio);
    tools->resize(700, 900);
    tools->show();
    settle();
  }
  QComboBox* labels() { return choiceNamed(tools.get(), "Speaker labels"); }
  QAbstractButton* button(const QString& name) { return named(tools.get(), name); }
};

}  // namespace

class SpeakerToolsTest : public QObject {
  Q_OBJECT

 private slots:
  // The revision choice: numbered newest first, and a selection that no
  // revision has shows as unavailable.
  void revisionChoice() {
    Panel panel(kThreeRevisions);
    // Opening the panel costs exactly one read.
    QCOMPARE(panel.host.api.texts(), QStringList({kList}));
    QCOMPARE(entries(panel.labels()),
             QStringList({"Hide speaker labels", "Edited labels · 2 speakers · revision 3",
                          "Generated labels · 2 speakers · revision 2", "Generated labels · 3 speakers · revision 1"}));
    QCOMPARE(panel.labels()->currentText(), QString("Edited labels · 2 speakers · revision 3"));
    QCOMPARE(desktop_testing::unnamedControls(panel.tools.get()), QStringList());

    // The selected id "gone" matches no revision, and there are no active labels.
    Panel missing(R"({"selected":"gone","active":null,"revisions":[{"id":"V1","source":"model","speakers":1}]})");
    QCOMPARE(missing.labels()->currentText(), QString("Selected labels unavailable"));
    auto* model = qobject_cast<QStandardItemModel*>(missing.labels()->model());
    // The entry after "Hide speaker labels" must be disabled, so that a revision which does not
    // exist cannot be picked.
    QVERIFY(model && !model->item(1)->isEnabled());

    panel.host.api.answer("speakers", "select", json("{}"));
    // Drops the opening read from the log, so that first() below is the select request.
    panel.host.api.clearLog();
    // Setting the index from code would not emit activated, so the user's choice is emitted
    // directly. Entry 0 hides the labels and entry 1 is V3, which makes entry 2 V2.
    emit panel.labels()->activated(2);
    settle();
    QCOMPARE(panel.host.api.texts().first(),
             QString(R"({"op":"speakers","command":{"id":"R","action":"select","revision_id":"V2"}})"));
    QVERIFY(panel.host.api.texts().contains(kList));
  }

  // Names are sent trimmed through the host's operation and the panel
  // reads again; a blank name sends nothing.
  void renaming_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sent");
    QTest::newRow("spaces around") << "  Ana  " << true;
    QTest::newRow("blank") << "   " << false;
  }
  void renaming() {
    QFETCH(QString, typed);
    QFETCH(bool, sent);
    Panel panel(kThreeRevisions);
    panel.host.api.answer("speakers", "rename", json("{}"));
    panel.host.api.clearLog();
    panel.button("Speaker 1")->click();
    settle();
    // The dialog is opened by a coroutine, so it can be found only after settling.
    auto* dialog = panel.tools->findChild<zelvan::ui::SpeakerNameDialog*>();
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->field()->text(), QString("Speaker 1"));
    dialog->field()->setText(typed);
    named(dialog, "Save")->click();
    settle();
    // A blank name ends before the host is involved: no operation is counted and not even a reload
    // is sent.
    if (!sent) {
      QVERIFY(panel.host.api.texts().isEmpty());
      QCOMPARE(panel.host.operations, 0);
      return;
    }
    QCOMPARE(panel.host.operations, 1);
    // The rename carries the revision in force, V3, and the list request must come after it.
    QCOMPARE(panel.host.api.texts(),
             QStringList({R"({"op":"speakers","command":{"id":"R","action":"rename","revision_id":"V3",)"
                          R"("speaker_id":"S1","name":"Ana","now_ms":1800000000000}})",
                          kList}));
  }

  // Turns: their times, playing from the start and a new speaker.
  void turns() {
    Panel panel(kThreeRevisions);
    auto* group = panel.tools->findChild<zelvan::ui::ExpandableGroup*>();
    QVERIFY(group);
    QCOMPARE(group->header()->text(), QString("2 speaker turns"));
    // The group starts collapsed, so no row has been built yet.
    QCOMPARE(panel.tools->turnList()->builtRows(), std::size_t(0));
    group->setExpanded(true);
    settle();
    QVERIFY(shownTexts(panel.tools.get()).contains("01:05–01:10"));
    // The fixed kHeight applies even though two rows of 52 pixels need only 104.
    QCOMPARE(panel.tools->turnList()->height(), 320);
    // The revision choice and each turn's speaker are named by their labels.
    QCOMPARE(desktop_testing::unlabelledComboBoxes(panel.tools.get()), QStringList());
    QTest::mouseClick(panel.button("Play this turn"), Qt::LeftButton);
    QCOMPARE(panel.host.played, std::vector<std::int64_t>({65000}));

    panel.host.api.answer("speakers", "assign", json("{}"));
    panel.host.api.clearLog();
    auto* choice = choiceNamed(panel.tools.get(), "Speaker of the turn at 01:05–01:10");
    QVERIFY(choice);
    QCOMPARE(choice->currentText(), QString("Speaker 1"));
    // Speakers are listed as S1, S2, so entry 1 gives the turn to S2.
    emit choice->activated(1);
    settle();
    QCOMPARE(panel.host.api.texts().first(),
             QString(R"({"op":"speakers","command":{"id":"R","action":"assign","revision_id":"V3",)"
                     R"("turn_id":"t1","speaker_id":"S2","now_ms":1800000000000}})"));
    // The reload keeps the turns open.
    QVERIFY(panel.tools->findChild<zelvan::ui::ExpandableGroup*>()->expanded());

    // A revision without speakers or turns gets a message in place of the turn group; it also
    // lacks a "source", which the panel must tolerate.
    Panel none(R"({"selected":"V1","active":{"speakers":{},"turns":[]},"revisions":[{"id":"V1","speakers":0}]})");
    QVERIFY(shownTexts(none.tools.get()).contains("No speakers detected in this revision."));
    QVERIFY(!none.tools->findChild<zelvan::ui::ExpandableGroup*>());
  }

  // Identification asks for the chosen count, or for the automatic one
  // with a speaker model set; without audio only it is disabled.
  void identification_data() {
    QTest::addColumn<bool>("hasAudio");
    QTest::addColumn<bool>("withModel");
    QTest::addColumn<QString>("asked");
    QTest::newRow("a chosen count") << true << false << "R:3";
    QTest::newRow("a speaker model") << true << true << "R:-1";
    QTest::newRow("no audio") << false << false << "";
  }
  void identification() {
    QFETCH(bool, hasAudio);
    QFETCH(bool, withModel);
    QFETCH(QString, asked);
    Panel panel(kThreeRevisions, hasAudio);
    auto* count = choiceNamed(panel.tools.get(), "Speaker count");
    QVERIFY(count);
    QCOMPARE(entries(count).first(), QString("Speaker count: auto"));
    QCOMPARE(entries(count)[1], QString("1 speaker"));
    QCOMPARE(entries(count).last(), QString("8 speakers"));
    // Entry 0 is automatic, so an entry's index equals its count: 3 asks for three speakers.
    emit count->activated(3);
    if (withModel) {
      // No signal is emitted for the new model, so setInputs with the same recording makes the
      // panel look at the host again. The count of 3 chosen before must then give way to -1.
      panel.host.model = "/models/speakers.gguf";
      panel.tools->setInputs("R", hasAudio);
      settle();
      QVERIFY(!choiceNamed(panel.tools.get(), "Speaker count"));
      QVERIFY(shownTexts(panel.tools.get()).join(" ").contains("Identifies up to 8 speakers automatically"));
    }
    QCOMPARE(panel.button("Identify speakers")->isEnabled(), hasAudio);
    QVERIFY(panel.labels()->isEnabled());
    QVERIFY(panel.button("Speaker 1")->isEnabled());
    // Clicking a disabled button does nothing in Qt, so the row without audio expects no request.
    panel.button("Identify speakers")->click();
    settle();
    QCOMPARE(panel.host.identified, asked.isEmpty() ? QStringList() : QStringList({asked}));
  }

  // A failed read says so and offers to hide the labels; a finished
  // identification reads again.
  void failedReadAndReload() {
    Panel panel(nullptr);
    // Request 0 is the opening list, left pending by the null reply above.
    panel.host.api.fail(0, zelvan::ui::StorageFailure::closed());
    settle();
    QVERIFY(shownTexts(panel.tools.get()).contains(SpeakerTools::kLoadFailed));
    panel.host.api.answer("speakers", "select", json("{}"));
    panel.host.api.answer("speakers", "list", json(kThreeRevisions));
    panel.button("Hide speaker labels")->click();
    settle();
    // The log was not cleared: entry 0 is the failed list and entry 1 this select. Hiding sends an
    // explicit null revision.
    QCOMPARE(panel.host.api.texts()[1],
             QString(R"({"op":"speakers","command":{"id":"R","action":"select","revision_id":null}})"));
    // The successful reload after the select clears the earlier error.
    QVERIFY(!panel.tools->error());

    panel.host.api.clearLog();
    // With the completion count unchanged, a signal alone must not cause a read; raising it from 0
    // to 1 does.
    emit panel.host.notifier.changed();
    settle();
    QVERIFY(panel.host.api.texts().isEmpty());
    panel.host.status.completions = 1;
    emit panel.host.notifier.changed();
    settle();
    QCOMPARE(panel.host.api.texts(), QStringList({kList}));
  }

  // A change of the host that the panel does not show (a position report
  // of the playing audio) leaves its controls, and what assistive
  // technology holds of them, as they are; one it shows draws them anew.
  void aChangeItDoesNotShowKeepsItsControls_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("nothing it shows") << "none" << true;
    QTest::newRow("the host busy") << "busy" << false;
    QTest::newRow("identification progress") << "progress" << false;
  }
  void aChangeItDoesNotShowKeepsItsControls() {
    QFETCH(QString, change);
    QFETCH(bool, kept);
    Panel panel(kThreeRevisions);
    // QPointer turns null when its widget is deleted, so the checks below can tell a kept control
    // from a replaced one without touching freed memory.
    const QPointer<QAbstractButton> identify = panel.button("Identify speakers");
    const QPointer<QComboBox> labels = panel.labels();
    QVERIFY(identify && labels);
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(identify.data());
    const QAccessible::Id readId = QAccessible::uniqueId(read);
    if (change == "busy") panel.host.busyNow = true;
    if (change == "progress") {
      panel.host.status.running = true;
      // The progress belongs to the panel's own recording, "R".
      panel.host.status.recordingId = "R";
      panel.host.status.progress = 0.25;
    }
    for (int report = 0; report < 3; ++report) emit panel.host.notifier.changed();
    settle();
    // The null check comes first, so a deleted button counts as not kept whatever the lookup
    // returns.
    QCOMPARE(bool(identify) && panel.button("Identify speakers") == identify.data(), kept);
    QCOMPARE(bool(labels) && panel.labels() == labels.data(), kept);
    if (kept) QCOMPARE(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(identify.data())), readId);
    // None of the rows raises the completion count, so even a redraw leaves the opening read as
    // the only request.
    QVERIFY(panel.host.api.texts() == QStringList({kList}));
  }
};

// The test class has Q_OBJECT in a .cpp file, so the .moc file included below must supply its
// meta-object code, through which Qt Test finds the slots.
ZELVAN_QT_TEST_MAIN(SpeakerToolsTest)
#include "speaker_tools_test.moc"
