// The notebook screen over a scripted engine: its reads and their order,
// the controls card, the sections with their chips, the corrections, the
// versions, the preference, the merged change notices, the shared mode, and
// a notebook of the real engine.
#include "notes/notebook_overview_screen.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "testing/layout_faults.h"
#include "library/notebook_overview.h"
#include "library/notebooks.h"
#include "library/overview_versions.h"
#include "mind_maps/mind_map_view.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "task_wait.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "translation/translation_widgets.h"
#include "widget_lookup.h"
#include "widgets/note_text_editor.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NotebookOverviewScreen;
using zelvan::ui::NotebookOverviewScreenInputs;
using zelvan::ui::StorageFailure;

namespace {

// The fake clock's start, and the same value as the dates in `kOverview`. The edit request carries
// it as `now_ms`, so that case can compare the complete request text as long as it does not
// advance the clock first.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;
// The checks compare complete JSON text, so the order of members counts as well as their values.
// The result of `write` is dereferenced without a check, so the value must be one that can be
// written.
QString written(const Value& value) { return QString::fromStdString(*core::json::write(value)); }

// Run after a step and before its checks: replies and redraws come through the event loop, so a
// check made straight after a click could still see the page as it was.
void settle() { desktop_testing::settle(4); }

using desktop_testing::shownTexts;

// The expected day is worked out in the machine's own time zone, as the screen does it. The
// fixture's 1800000000000 is 08:00 UTC, so a zone more than eight hours behind is still on the day
// before, and a fixed text would fail there.
QString localDate(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-dd");
}

// An overview with every section, sources of two notes and a parent.
const QString kOverview = R"({"notebook":{"name":"Work"},"stale":false,"auto_update":false,)"
                          R"("notes":[{"document_id":"N1","title":"Kickoff","created_at_unix_ms":1800000000000},)"
                          R"({"document_id":"N2","created_at_unix_ms":1800000000000},{"document_id":"N3","title":"Plan"}],)"
                          R"("omissions":[],"selected_revision_id":null,)"
                          R"("output":{"id":"V","after_title":"Kickoff","parent_revision_id":"V0",)"
                          R"("changes":{"questions_answered":1},)"
                          R"("sources":{"s1":{"document_id":"N1","title":"Kickoff","created_at_unix_ms":1800000000000,)"
                          R"("passages":[{"start_ms":725400,"end_ms":730000,"recording_id":"R1"}]},)"
                          R"("s2":{"document_id":"N1","title":"Kickoff again"},)"
                          R"("s3":{"document_id":"N2","title":"Review"}},)"
                          R"("draft":{"summary":[{"text":"We ship in May.","evidence":["s1","s2","s3","nothing"]},7],)"
                          R"("decisions":[{"text":"A"},{"text":"B"}],)"
                          R"("questions":[{"text":"Who pays?","answer_source":"s3"},{"text":"When?","answer_source":"gone"}],)"
                          R"("actions":[{"task":"Email budget","source_scope":"notebook_inputs","evidence":["s1"]},)"
                          R"({"text":"Book room","owner":"Ana","due_date":"2026-01-05"}]}}})";

// Both notes are listed as omissions, which gives "2 notes not generated yet" and a disabled
// create button. There is no "output" member, so the mind map tab has nothing to ask for. The
// `generating` case empties the omissions by replacing their exact text, so their spelling here
// matters.
const QString kNoOverview = R"({"notebook":{"name":"Work"},"auto_update":false,)"
                            R"("notes":[{"document_id":"N1","title":"A"},{"document_id":"N2","title":"B"}],)"
                            R"("omissions":[{"document_id":"N1"},{"document_id":"N2"}]})";

// The same overview as another account shares it: the revision with its
// inputs and the notebook's name in its draft.
QString sharedReply() {
  // Cuts the value of "output" out of `kOverview`: `mid` starts behind the nine characters of the
  // key and its colon, and `chopped(1)` drops the brace that closed the outer object. This works
  // only while "output" is the last member there. The replacement then puts the inputs and
  // omissions before the draft and a title into it, and the two closing braces end "document" and
  // the reply.
  return R"({"document":{"notebook_overview":)" +
         QString(kOverview)
             .mid(kOverview.indexOf(R"("output":)") + 9)
             .chopped(1)
             .replace(R"("draft":{)", R"("inputs":[{"document_id":"N1","title":"Kickoff"}],)"
                                      R"("omissions":[],"draft":{"title":"Shared work",)") +
         "}}";
}

// One call of the screen's `onOpen`, kept so that a case can check which note was asked for and
// where in it.
struct Opened {
  QString id;
  // Empty when the note was opened as a whole, which the cases tell apart from a passage.
  std::optional<Value> passage;
};

// A screen over a scripted engine whose "get" answers `reply`, unless the
// reply is empty: then the first read is held.
struct Rig {
  // Shared with the screen through its inputs; the case keeps this handle to script answers, to
  // hold or fail requests and to read the log.
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  // Time moves only when a case advances it, so the 500 ms merging of notices is checked exactly
  // and without real waiting.
  channel::FakeClock clock{kNowMs};
  // Tells the screen of a change, as the controller does.
  zelvan::ui::ChangeSignal notifier;
  // The screen asks for this through a callback and is not told when it changes. A case therefore
  // sets it and then emits a notice, so that the screen looks again.
  bool busy = false;
  // Read in the same way as `busy`. It both holds back reads and pauses the task board.
  bool recording = false;
  std::vector<Opened> opened;
  // Looked up at the moment of the press, so a case can set it after the screen exists and
  // exchange it between two presses. It must be set before the create button is pressed, since
  // calling an empty function throws.
  std::function<QCoro::Task<>(QString)> onGenerate;
  // The chooser each ask of the host's processing choice was given.
  std::vector<QWidget*> choiceAsked;
  // Declared last so that it is destroyed first: the screen holds plain pointers to the clock and
  // callbacks that capture this rig, and these must stay valid until it is gone.
  std::unique_ptr<NotebookOverviewScreen> screen;

  // The answers are scripted before the screen is made, because its constructor sends the first
  // read at once. The inputs then get callbacks that read the rig's members at each call, so a
  // case steers the screen by changing those members.
  explicit Rig(const QString& reply, bool sharedMode = false, bool withGenerate = true, bool withChoice = false) {
    if (!reply.isEmpty()) {
      // The same reply is set for the own and the shared read; the mode decides which of the two
      // the screen sends, so the caller must pass a reply of the matching shape.
      api->answer("notebook_overview", "get", json(reply));
      api->answer("sharing", "get", json(reply));
    }
    // Standing answers for the map and the task board, which send requests of their own once their
    // tab is opened. Without them these requests would stay held, and `theTodosBoard` checks that
    // none is.
    api->answer("notebook_overview", "map", json(R"({"nodes":[]})"));
    api->answer("notebook_overview", "shared_map", json(R"({"nodes":[]})"));
    api->answer("task_columns", "list", json(R"({"columns":[]})"));
    api->answer("tasks", "query", json(R"({"tasks":[],"next":null,"total":0})"));
    api->answer("tasks", "process_next", json(R"({"processed":false})"));
    NotebookOverviewScreenInputs in;
    in.backend = api;
    in.clock = &clock;
    in.notebookId = "F";
    if (withGenerate) in.onGenerate = [this](QString id) { return onGenerate(std::move(id)); };
    in.onOpen = [this](QString id, std::optional<Value> passage) { opened.push_back({id, std::move(passage)}); };
    in.busy = [this] { return busy; };
    in.recording = [this] { return recording; };
    in.exportAllowed = [] { return true; };
    in.changes = &notifier;
    in.onBack = [] {};
    if (withChoice) {
      // Acts as a host that keeps its chooser: it returns the one it is given and makes a label
      // only when given none. A second label would therefore show that the screen lost the first.
      in.processingChoice = [this](QWidget* parent, QWidget* current) -> QWidget* {
        // Noted before the answer is chosen, so a null entry stands for an ask without an earlier
        // chooser.
        choiceAsked.push_back(current);
        return current ? current : new QLabel("Only this device", parent);
      };
    }
    if (sharedMode) {
      // Its presence alone switches the screen to shared mode, so an empty object is enough; the
      // content shown comes from the scripted "sharing" reply.
      in.sharedOverview = Value::object();
      in.ownerAccount = "acct";
    }
    screen = std::make_unique<NotebookOverviewScreen>(std::move(in));
    // Wider than the screen's column width of 960, so that the cases start from a roomy layout;
    // those about narrow layouts resize it afterwards.
    screen->resize(1000, 700);
    screen->show();
    settle();
  }

  QStringList texts() const { return shownTexts(screen.get()); }
  // The requests as JSON text in the order they were sent, since the log was last cleared. Cases
  // clear it after the setup so that the first read does not count.
  QStringList sent() const { return api->texts(); }
  int count(const QString& part) const {
    int n = 0;
    for (const QString& text : api->texts()) n += text.contains(part) ? 1 : 0;
    return n;
  }
  // Finds a control by its name at the time of the call and gives null when there is none, which
  // the cases use to check absence. Look it up again after a redraw: the screen may have deleted
  // the earlier control and made another.
  template <class T = QAbstractButton>
  T* button(const QString& name) {
    return named<T>(screen.get(), name);
  }
  // Goes through the visible tab button instead of calling `showTab`, so the button's connection
  // to its page is covered too.
  void tab(NotebookOverviewScreen::Tab tab) {
    QTest::mouseClick(button(kTabs[tab]), Qt::LeftButton);
    settle();
  }
  // Indexed by the screen's `Tab` values, so the order must match that enum: `decisionsTab` is 3
  // and gives "Decisions". A tab added there needs its name here at the same place.
  static inline const QStringList kTabs = {"Overview", "Mind map", "To-dos", "Decisions", "Open questions", "Notes"};
};

// The complete request of one read of an own notebook, for the id "F" that the rig sets. Comparing
// a log with lists of this text checks both how many reads were sent and that nothing else was.
const QString kGet = R"({"op":"notebook_overview","command":{"action":"get","notebook_id":"F"}})";

// Waits one turn before throwing, so the failure arrives while the screen is already generating
// and not during the call itself. The failure is taken by value because the coroutine goes on
// after the caller's temporary is gone.
QCoro::Task<> failWith(StorageFailure failure) {
  co_await zelvan::ui::afterOneTurn();
  throw failure;
}

// Stays suspended until the case completes its own copy of `release`. As a free function with a
// parameter by value it keeps what it needs in its own frame, whereas a coroutine lambda would
// depend on captures that must outlive it.
QCoro::Task<> awaitRelease(zelvan::ui::OneShot<bool> release) { co_await release; }

// The selection changes told to assistive technology, by object.
std::vector<std::pair<QObject*, QAccessible::Event>> selectionChanges;
// Qt takes a plain function pointer as the update handler, so this cannot be a capturing lambda
// and has to write to a variable outside the case.
void recordSelectionChange(QAccessibleEvent* event) {
  // Other updates, such as focus changes, are dropped, so that the case can compare the whole list
  // in order.
  if (event->type() == QAccessible::SelectionAdd || event->type() == QAccessible::SelectionRemove)
    selectionChanges.emplace_back(event->object(), event->type());
}

}  // namespace

// Each slot builds its own rig, so the cases do not depend on their order. A slot ending in
// `_data` supplies the rows for the slot of the same name without that ending, and the column
// names and types must match what that slot fetches.
class NotebookOverviewScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // The first read, the count line and what a notebook with or without
  // an overview offers.
  void ownNotebook_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("countLine");
    QTest::addColumn<QString>("createButton");
    // Whether the create or update button can be pressed: false for two notes that are both
    // omitted and for no notes at all, true for one note without omissions and for a current
    // overview.
    QTest::addColumn<bool>("createEnabled");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("controls");
    // Names that must find no control at all, which is stricter than finding a disabled one.
    QTest::addColumn<QStringList>("absent");
    // "Search this notebook" is absent because the rig passes no search service, not because the
    // overview is missing.
    QTest::newRow("no overview, nothing generated")
        << kNoOverview << "2 notes" << "Create notebook overview" << false
        << QStringList{"2 notes not generated yet · Generate them first",
                       "Create a notebook overview to bring these notes together.",
                       "Process on: This device · installed model"}
        << QStringList{"Back to library", "Automatically update when a note is generated"}
        << QStringList{"Overview versions", "Export overview", "Edit", "Search this notebook"};
    // One note and no omission enable the button, and the count line takes the singular "1 note".
    QTest::newRow("one note, one generated")
        << R"({"notebook":{"name":"Work"},"notes":[{"document_id":"N1"}],"omissions":[]})" << "1 note"
        << "Create notebook overview" << true << QStringList{"Work", "NOTEBOOK"} << QStringList{}
        << QStringList{"Overview versions"};
    // The reply's "changes" holds only `questions_answered`, so the other three counts must be
    // shown as 0. A count of one gives "1 question answered", without the plural.
    QTest::newRow("an overview")
        << kOverview << "3 notes · Overview updated after Kickoff" << "Update overview" << true
        << QStringList{"Since last version: +0 topics · 0 to-dos added · 0 to-dos done · 1 question answered",
                       "We ship in May."}
        << QStringList{"Overview versions", "Export overview", "Edit"} << QStringList{};
    // With no "notebook" member the title falls back to "Notebook". Nothing is omitted here
    // either, so the disabled button comes from there being no notes.
    QTest::newRow("an empty notebook") << R"({"notes":[],"omissions":[]})" << "0 notes"
                                       << "Create notebook overview" << false << QStringList{"Notebook"}
                                       << QStringList{} << QStringList{};
  }
  void ownNotebook() {
    QFETCH(QString, reply);
    QFETCH(QString, countLine);
    QFETCH(QString, createButton);
    QFETCH(bool, createEnabled);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, controls);
    QFETCH(QStringList, absent);
    Rig rig(reply);
    // Exactly one request: opening the screen must not already read the map or the tasks for tabs
    // that are not shown.
    QCOMPARE(rig.sent(), QStringList({kGet}));
    QVERIFY(!rig.screen->loading());
    const QStringList texts = rig.texts();
    QVERIFY2(texts.contains(countLine), qPrintable(texts.join(" | ")));
    for (const QString& text : shown) QVERIFY2(texts.contains(text), qPrintable(text));
    QVERIFY(rig.button(createButton));
    QCOMPARE(rig.button(createButton)->isEnabled(), createEnabled);
    for (const QString& name : controls) QVERIFY2(rig.button(name), qPrintable(name));
    for (const QString& name : absent) QVERIFY2(!rig.button(name), qPrintable(name));
    QCOMPARE(desktop_testing::unnamedControls(rig.screen.get()), QStringList());
    rig.tab(NotebookOverviewScreen::mindMapTab);
    // The row's own text decides the branch: with an overview, opening the tab makes the map view
    // and sends a map read; without one there is only a hint.
    if (reply.contains("\"output\"")) {
      QVERIFY(rig.screen->mindMap());
      // Only the start is compared, because the inner command goes on with members that this case
      // does not cover.
      QVERIFY(rig.sent().last().startsWith(
          R"({"op":"notebook_overview","command":{"action":"map","notebook_id":"F","command":{"action":"get",)"));
    } else {
      QVERIFY(rig.texts().contains("Create an overview to see its mind map."));
      // The log still holds just the first read, so the hint was shown without asking the engine
      // for a map.
      QCOMPARE(rig.sent(), QStringList({kGet}));
    }
  }

  // The card's staleness chip, change line and processing line.
  void controlsCard_data() {
    // Members put into a small reply just before its closing brace, so a row must give them
    // without a leading or trailing comma.
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("line");
    QTest::newRow("stale, no count") << R"("stale":true)" << "Notes changed since this overview";
    // A count of 0 is treated like a missing count: "0 new notes since this overview" must not
    // appear beside a stale overview.
    QTest::newRow("stale, no new note") << R"("stale":true,"new_notes":0)" << "Notes changed since this overview";
    QTest::newRow("stale, three new notes") << R"("stale":true,"new_notes":3)" << "3 new notes since this overview";
    QTest::newRow("two answered")
        << R"("output":{"id":"V","parent_revision_id":"P","changes":{"topics_added":4,"tasks_added":2,"tasks_done":1,"questions_answered":2}})"
        << "Since last version: +4 topics · 2 to-dos added · 1 to-dos done · 2 questions answered";
    // Without a "changes" member the line is still shown, with 0 for each of the four counts.
    QTest::newRow("no counts")
        << R"("output":{"id":"V","parent_revision_id":"P"})"
        << "Since last version: +0 topics · 0 to-dos added · 0 to-dos done · 0 questions answered";
  }
  void controlsCard() {
    QFETCH(QString, extra);
    QFETCH(QString, line);
    Rig rig(R"({"notes":[{"document_id":"N1"}],"omissions":[],)" + extra + "}");
    QVERIFY2(rig.texts().contains(line), qPrintable(rig.texts().join(" | ")));
  }

  // A screen reader reads the tabs as the page tabs of one list, named by
  // their text, the shown one selected, and pressing one shows its page.
  void tabsAreTabs() {
    Rig rig(kOverview);
    QList<QAbstractButton*> tabs;
    for (const QString& name : Rig::kTabs) tabs << rig.button(name);
    // The helper gives back the tabs that are announced wrongly, so the expected list is empty and
    // a failure names them.
    QCOMPARE(desktop_testing::notAnnouncedAsPageTabs(tabs), QStringList());
    QVERIFY(QAccessible::queryAccessibleInterface(rig.button("Overview"))->state().selected);
    QCOMPARE(desktop_testing::unnamedControls(rig.screen.get()), QStringList());
    // This pointer is used again after the page has changed. That works because switching tabs
    // keeps the tab buttons; if they were made anew, the interface would die with the old button.
    QAccessibleInterface* decisions = QAccessible::queryAccessibleInterface(rig.button("Decisions"));
    QVERIFY(decisions->actionInterface());
    // Pressed through the accessible action, as a screen reader does it, which needs no mouse
    // position and takes another way into the button than the click in `Rig::tab`.
    decisions->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    // `contains` compares whole texts of the list, so the single letters match only the two
    // decisions and not words that include them.
    QVERIFY(rig.texts().contains("A") && rig.texts().contains("B"));
    QVERIFY(decisions->state().selected);
    QVERIFY(!QAccessible::queryAccessibleInterface(rig.button("Overview"))->state().selected);
    QCOMPARE(desktop_testing::notAnnouncedAsPageTabs(tabs), QStringList());
  }

  // Showing another page tells that the tab left is no longer selected and
  // the one shown is. The private session's display runs this case.
  void theShownPageIsTold() {
    // Where platform accessibility does not start, no updates would reach the handler and the
    // comparison would fail for a reason outside the screen.
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    Rig rig(kOverview);
    // The list lives outside the case, so what an earlier use left in it must go. The handler is
    // installed only after the rig has settled, which keeps the updates of building the page out.
    selectionChanges.clear();
    QAccessible::installUpdateHandler(recordSelectionChange);
    rig.tab(NotebookOverviewScreen::decisionsTab);
    // Taken out before the comparison, since a failing `QCOMPARE` leaves the function at once and
    // would otherwise leave the handler in place for later cases.
    QAccessible::installUpdateHandler(nullptr);
    // The order is part of the check: the tab that was left is reported first, then the new one. A
    // second report for either would fail as well.
    const std::vector<std::pair<QObject*, QAccessible::Event>> told{
        {rig.button("Overview"), QAccessible::SelectionRemove}, {rig.button("Decisions"), QAccessible::SelectionAdd}};
    QCOMPARE(selectionChanges, told);
  }

  // A chip shows its whole label, the passage's time included, at any
  // width: a title longer than the row wraps inside the chip, one that fits
  // stays on one line, and the chip still opens its passage.
  void chipsShowTheirWholeLabel_data() {
    QTest::addColumn<int>("width");
    // The length to which the repeated phrase is cut. The phrase has 27 characters, so 60 takes
    // three repeats (81) and cuts them back, and 7 leaves just "Quarter".
    QTest::addColumn<int>("letters");
    QTest::addColumn<bool>("oneLine");
    QTest::newRow("short title, wide") << 1000 << 7 << true;
    QTest::newRow("longer title that fits") << 1000 << 60 << true;
    QTest::newRow("title longer than the row") << 1000 << 400 << false;
    QTest::newRow("longer title, narrow") << 420 << 200 << false;
  }
  void chipsShowTheirWholeLabel() {
    QFETCH(int, width);
    QFETCH(int, letters);
    QFETCH(bool, oneLine);
    QString title;
    while (title.size() < letters) title += QStringLiteral("Quarterly planning kickoff ");
    // Trimmed because a cut may fall right behind a word, and the blank left there would double
    // the one before the time's separator.
    title = title.left(letters).trimmed();
    QString reply = kOverview;
    // The date followed by "passages" occurs only in source s1, so only the chip's title changes.
    // The note's own title and the "updated after" line stay "Kickoff" and cannot be mistaken for
    // the chip.
    reply.replace(R"("title":"Kickoff","created_at_unix_ms":1800000000000,)"
                  R"("passages")",
                  R"("title":")" + title + R"(","created_at_unix_ms":1800000000000,"passages")");
    Rig rig(reply);
    // Resized after the page was drawn, so the chip must wrap again for the new width and not only
    // when it is made.
    rig.screen->resize(width, 700);
    settle();
    // The passage starts at 725400 ms, which is 725 whole seconds, or 12 minutes and 5 seconds.
    const QString label = title + QStringLiteral(" · 12:05");
    auto* chip = rig.button(label);
    QVERIFY(chip);
    QStringList faults;
    // Only faults that mention this title count here, so the case fails for its own chip and not
    // for another part of the page.
    for (const QString& fault : desktop_testing::layoutFaults(rig.screen.get()))
      if (fault.contains(title)) faults << fault;
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    // Both rectangles are in the parent's coordinates, so they compare directly: the chip must end
    // inside the row and not be cut off at its edge.
    QVERIFY(chip->geometry().right() <= chip->parentWidget()->contentsRect().right());
    auto* shortChip = rig.button("Review");
    // "Review" fits on one line in every row, so its height serves as the measure. An equal height
    // means one line and another height means the title wrapped, which avoids a fixed number of
    // pixels that would depend on the font.
    QCOMPARE(chip->height() == shortChip->height(), oneLine);

    QTest::mouseClick(chip, Qt::LeftButton);
    QCOMPARE(rig.opened.size(), std::size_t(1));
    QCOMPARE(rig.opened[0].id, QString("N1"));
    QVERIFY(rig.opened[0].passage);
  }

  // Items, their owner lines, answers and chips; a chip opens its note at
  // the first passage, or without a passage for an item of the inputs.
  void sectionsAndChips() {
    Rig rig(kOverview);
    QStringList texts = rig.texts();
    QVERIFY(texts.contains("We ship in May."));
    QVERIFY(rig.button("Kickoff · 12:05"));
    // The item cites s1, s2, s3 and "nothing". The sources s1 and s2 are both of note N1, so only
    // the first gets a chip, and "nothing" names no source and is skipped.
    QVERIFY(!rig.button("Kickoff again"));
    QVERIFY(rig.button("Review"));
    // Two chips in the whole screen also shows that the questions page, which has a "Review" chip
    // of its own, is not made before its tab is opened.
    QCOMPARE(rig.screen->findChildren<QAbstractButton*>("sourceChip").size(), 2);

    QTest::mouseClick(rig.button("Kickoff · 12:05"), Qt::LeftButton);
    QCOMPARE(rig.opened.size(), std::size_t(1));
    QCOMPARE(rig.opened[0].id, QString("N1"));
    QVERIFY(rig.opened[0].passage);
    // The passage goes out as received with the note's id added at its end, so what receives it
    // can tell the note from the passage alone.
    QCOMPARE(written(*rig.opened[0].passage),
             QString(R"({"start_ms":725400,"end_ms":730000,"recording_id":"R1","document_id":"N1"})"));
    QTest::mouseClick(rig.button("Review"), Qt::LeftButton);
    QCOMPARE(rig.opened.back().id, QString("N2"));
    // Source s3 has no "passages", so the note opens without a place in it.
    QVERIFY(!rig.opened.back().passage);

    rig.tab(NotebookOverviewScreen::decisionsTab);
    QVERIFY(rig.texts().contains("A") && rig.texts().contains("B"));
    rig.tab(NotebookOverviewScreen::questionsTab);
    texts = rig.texts();
    // This text ends with its separator because the chip with the source's name follows it as a
    // control of its own.
    QVERIFY(texts.contains("Answered in Review · "));
    // The second question names the source "gone", which the overview does not hold, so it counts
    // as open instead of answered.
    QVERIFY(texts.contains("Open"));
    QVERIFY(rig.button("Review"));

    rig.tab(NotebookOverviewScreen::notesTab);
    texts = rig.texts();
    // Note N2 has no title and is listed as "Note".
    QVERIFY(texts.contains("Kickoff") && texts.contains("Note") && texts.contains("Plan"));
    QVERIFY(texts.contains(localDate(1800000000000)));
    QTest::mouseClick(rig.button("Plan"), Qt::LeftButton);
    QCOMPARE(rig.opened.back().id, QString("N3"));
    QVERIFY(!rig.opened.back().passage);
  }

  // The pieces the sections are made of.
  void sectionPieces() {
    // Copied into a value of its own, because `find` points into the parsed reply, a temporary
    // that ends with this statement.
    const Value output = *json(kOverview).find("output");
    // Here s2 stands before s1, so s2 represents note N1 and s1 is dropped. The second s3 repeats
    // note N2, "missing" names no source and 5 is not a name, which leaves two.
    const std::vector<Value> cited = zelvan::ui::overviewSources(
        output, json(R"({"evidence":["s2","s1","s3","s3","missing",5]})"));
    QCOMPARE(cited.size(), std::size_t(2));
    QCOMPARE(written(*cited[0].find("title")), QString(R"("Kickoff again")"));
    QCOMPARE(written(*cited[1].find("title")), QString(R"("Review")"));
    QVERIFY(zelvan::ui::overviewSources(output, json(R"({"text":"no evidence"})")).empty());

    // Parts of a second are cut off, not rounded: 59999 ms is "00:59". Minutes go on past 59, so a
    // full hour is "60:00" and there is no field for hours.
    const std::vector<std::pair<std::int64_t, QString>> times = {
        {725400, "12:05"}, {0, "00:00"}, {59999, "00:59"}, {3600000, "60:00"}};
    for (const auto& [ms, text] : times) QCOMPARE(zelvan::ui::overviewChipTime(ms), text);

    const Value bad = json(R"("soon")");
    // A value of the wrong type and a null pointer both give an empty text, so a caller can pass
    // on the result of a lookup without checking it.
    QCOMPARE(zelvan::ui::overviewDate(&bad), QString());
    QCOMPARE(zelvan::ui::overviewDate(nullptr), QString());
    QCOMPARE(NotebookOverviewScreen::itemText(json(R"({"task":"T"})")), QString("T"));
    QCOMPARE(NotebookOverviewScreen::itemText(json(R"({"text":"X","task":"T"})")), QString("X"));
    // A "text" that is not a string counts as no text, and this item has no "task" to fall back
    // on.
    QCOMPARE(NotebookOverviewScreen::itemText(json(R"({"text":3})")), QString());
    // The number and the string are left out and the two records stay; a damaged entry in a list
    // does not make its neighbours disappear.
    const Value list = json(R"([{"a":1},2,"x",{"b":2}])");
    QCOMPARE(NotebookOverviewScreen::rows(&list).size(), std::size_t(2));
  }

  // To-dos in the actions section: owner and due lines and the inputs'
  // scope; empty sections say so.
  void actionsAndEmptySections() {
    // Shared mode is used because an own notebook shows its task board in this tab, while a shared
    // one lists the overview's actions.
    Rig rig(sharedReply(), true);
    rig.tab(NotebookOverviewScreen::todosTab);
    QStringList texts = rig.texts();
    QVERIFY(texts.contains("Owner: Unassigned · Due: No date"));
    QVERIFY(texts.contains("Owner: Ana · Due: 2026-01-05"));
    QVERIFY(texts.contains("Input notes · no specific passage matched"));
    QVERIFY(texts.contains("Email budget"));
    // The item cites s1, which does have a passage, but its `source_scope` is the notebook's
    // inputs. The chip therefore carries no time and opens the note as a whole.
    QTest::mouseClick(rig.button("Kickoff"), Qt::LeftButton);
    QCOMPARE(rig.opened.back().id, QString("N1"));
    QVERIFY(!rig.opened.back().passage);

    // An own notebook whose draft is an empty object: the sections are missing altogether, and
    // each must say so instead of leaving the page blank.
    Rig empty(R"({"notes":[],"omissions":[],"output":{"id":"V","draft":{}}})");
    QVERIFY(empty.texts().contains("No summary in this version."));
    empty.tab(NotebookOverviewScreen::decisionsTab);
    QVERIFY(empty.texts().contains("No decisions in this version."));
  }

  // A correction of three paragraphs goes with the items as received and
  // is followed by a read.
  void correctingASection() {
    Rig rig(kOverview);
    rig.tab(NotebookOverviewScreen::decisionsTab);
    rig.api->answer("notebook_overview", "edit", json("{}"));
    // Cleared so that the log holds only what the correction sends.
    rig.api->clearLog();
    QTest::mouseClick(rig.button("Edit"), Qt::LeftButton);
    settle();
    auto* editor = rig.screen->findChild<zelvan::ui::NoteTextEditor*>();
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("Edit decisions"));
    // The editor shows the items as paragraphs with an empty line between them; saving splits the
    // text the same way.
    QCOMPARE(editor->text(), QString("A\n\nB"));
    // The blanks around "A" must go, and a line of blanks alone separates paragraphs like an empty
    // one. The result is three items and no empty one at the end.
    editor->findChild<QPlainTextEdit*>()->setPlainText(" A \n\nB\n   \nC\n");
    QTest::mouseClick(named<QPushButton>(editor, "Save"), Qt::LeftButton);
    settle();
    // "before" repeats the records exactly as they were read, while "value" holds plain strings.
    // The patch names only the section that was edited, and the new read follows the edit.
    QCOMPARE(rig.sent(),
             QStringList({R"({"op":"notebook_overview","command":{"action":"edit","notebook_id":"F","revision_id":"V",)"
                          R"("patch":{"decisions":{"before":[{"text":"A"},{"text":"B"}],"value":["A","B","C"]}},)"
                          R"("now_ms":1800000000000}})",
                          kGet}));
  }

  // "Overview versions" lists the versions; following the latest closes
  // the dialog and reads again.
  void pinningTheLatest() {
    Rig rig(kOverview);
    rig.api->answer("notebook_overview", "versions", json(R"({"outputs":[],"next":null})"));
    rig.api->answer("notebook_overview", "select", json("{}"));
    rig.api->clearLog();
    QTest::mouseClick(rig.button("Overview versions"), Qt::LeftButton);
    settle();
    auto* dialog = rig.screen->findChild<zelvan::ui::OverviewVersions*>();
    QVERIFY(dialog && dialog->isVisible());
    QTest::mouseClick(named<QPushButton>(dialog, "Use latest overview automatically"), Qt::LeftButton);
    settle();
    // A null "before" asks for the list from its start, and a null `revision_id` ends the pinning
    // so that the latest overview is followed. The read comes last, after the selection is stored.
    QCOMPARE(rig.sent(),
             QStringList({R"({"op":"notebook_overview","command":{"action":"versions","notebook_id":"F","before":null}})",
                          R"({"op":"notebook_overview","command":{"action":"select","notebook_id":"F","revision_id":null}})",
                          kGet}));
    // The dialog may already be deleted or only hidden at this point; both count as closed.
    QVERIFY(!rig.screen->findChild<zelvan::ui::OverviewVersions*>() ||
            !rig.screen->findChild<zelvan::ui::OverviewVersions*>()->isVisible());
  }

  // The preference is saved and read back; a failure shows its text and the
  // box shows the stored value again.
  void automaticUpdates_data() {
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("shown");
    QTest::newRow("saved") << "saved" << "";
    QTest::newRow("refused") << "refused" << "Disk is full.";
    QTest::newRow("broken") << "broken" << "Could not save this preference.";
  }
  void automaticUpdates() {
    QFETCH(QString, outcome);
    QFETCH(QString, shown);
    Rig rig(kOverview);
    // The three outcomes differ in how the request ends: answered, refused with a
    // `StorageFailure`, or left without an answer here so that it can be failed after the click.
    if (outcome == "saved") rig.api->answer("notebook_overview", "auto_update", json("{}"));
    if (outcome == "refused") rig.api->refuse("notebook_overview", "auto_update", StorageFailure("io", "Disk is full."));
    rig.api->clearLog();
    rig.button("Automatically update when a note is generated")->click();
    // The request goes out during the click, so it is already waiting when it is failed here. The
    // error is not a `StorageFailure`, so its own text "lost" is not shown and the general message
    // appears.
    if (outcome == "broken") rig.api->fail(0, std::runtime_error("lost"));
    settle();
    QCOMPARE(rig.sent().first(),
             QString(R"({"op":"notebook_overview","command":{"action":"auto_update","notebook_id":"F","enabled":true}})"));
    if (outcome == "saved") {
      // Success is followed by a read, so the box shows what is stored and not what was clicked.
      QCOMPARE(rig.sent(), QStringList({rig.sent().first(), kGet}));
      return;
    }
    // After a failure there is no read; the box goes back to the value from the last reply.
    QCOMPARE(rig.sent().size(), 1);
    QVERIFY2(rig.texts().contains(shown), qPrintable(rig.texts().join(" | ")));
    // Looked up after the failure, because the error line made the page draw again and the clicked
    // box may be gone.
    auto* box = rig.button<QCheckBox>("Automatically update when a note is generated");
    QVERIFY(box && !box->isChecked());
  }

  // A generation reads the overview afterwards; while it runs everything
  // that changes is disabled; a failure shows its text and enables the
  // button again.
  void generating() {
    // Without omissions both notes count as generated, which enables the create button that this
    // case presses.
    Rig rig(QString(kNoOverview).replace(R"("omissions":[{"document_id":"N1"},{"document_id":"N2"}])", R"("omissions":[])"));
    zelvan::ui::OneShot<bool> release;
    QStringList generated;
    // The lambda itself is not a coroutine: it notes the id at once and hands the waiting to
    // `awaitRelease`, so its references are not used after it returns.
    rig.onGenerate = [&](QString id) {
      generated << id;
      return awaitRelease(release);
    };
    rig.api->clearLog();
    QTest::mouseClick(rig.button("Create notebook overview"), Qt::LeftButton);
    settle();
    QCOMPARE(generated, QStringList({"F"}));
    // `blocked()` is true although neither `busy` nor `recording` is set: the screen's own
    // generation is enough to hold back reads and changes.
    QVERIFY(rig.screen->generating() && rig.screen->blocked());
    QVERIFY(!rig.button("Create notebook overview")->isEnabled());
    QVERIFY(!rig.button("Automatically update when a note is generated")->isEnabled());
    QVERIFY(rig.texts().contains("Reading 2 notes on this device"));
    release.complete(true);
    settle();
    // The read is sent only after the release; before it, the log was empty.
    QCOMPARE(rig.sent(), QStringList({kGet}));
    QVERIFY(!rig.screen->generating());

    rig.onGenerate = [](QString) {
      return failWith(StorageFailure("notebook_local_only", "Notebook overviews run on this device."));
    };
    QTest::mouseClick(rig.button("Create notebook overview"), Qt::LeftButton);
    settle();
    QVERIFY(rig.texts().contains("Notebook overviews run on this device."));
    QVERIFY(rig.button("Create notebook overview")->isEnabled());
    // The log was not cleared in between, so one entry means that the failed generation brought no
    // read.
    QCOMPARE(rig.sent(), QStringList({kGet}));
  }

  // Notices within 500 ms give one read; none while recording, and the
  // changing controls are disabled then.
  void changeNotices() {
    Rig rig(kOverview);
    rig.api->clearLog();
    // The notices come at 0, 100 and 200 ms and the clock ends at 300 ms, still short of the 500
    // ms after the first one.
    for (int i = 0; i < 3; ++i) {
      emit rig.notifier.changed();
      rig.clock.advance(std::chrono::milliseconds(100));
    }
    QVERIFY(rig.sent().isEmpty());
    // Now at 500 ms, counted from the first notice. If each notice started the wait again, the
    // read would come only at 700 ms and a steady stream of notices could delay it without end.
    rig.clock.advance(std::chrono::milliseconds(200));
    settle();
    QCOMPARE(rig.sent(), QStringList({kGet}));

    rig.recording = true;
    emit rig.notifier.changed();
    rig.clock.advance(std::chrono::seconds(2));
    settle();
    // Two seconds are well past the merging time, so the count stays at one because of the
    // recording and not because the wait is still running.
    QCOMPARE(rig.sent().size(), 1);
    for (const char* name : {"Update overview", "Edit", "Overview versions", "Export overview",
                                "Automatically update when a note is generated"}) {
      QVERIFY2(rig.button(name) && !rig.button(name)->isEnabled(), name);
    }
    rig.recording = false;
    // The screen does not notice by itself that the recording ended; this notice makes it look
    // again, enables the controls and starts the wait for one read.
    emit rig.notifier.changed();
    rig.clock.advance(std::chrono::milliseconds(500));
    settle();
    QCOMPARE(rig.sent().size(), 2);
    QVERIFY(rig.button("Update overview")->isEnabled());
  }

  // A notice that changes nothing shown (another note's translation
  // tried), and the read it brings with the same overview, leave the
  // page's controls, and what assistive technology holds of them, as they
  // are; the host's chooser is asked to follow the host with the one it
  // made. A notice that changes what shows (processing runs), a read that
  // brings another overview and a change of the content language draw it
  // again.
  void aNoticeThatChangesNothingShownKeepsThePage() {
    // Made first, it outlives the screen placed in it.
    zelvan::ui::ContentLanguage language;
    Rig rig(kOverview, false, true, true);
    const QStringList names = {"Back to library", "Overview versions", "Update overview", "Edit",
                               "Automatically update when a note is generated", "Kickoff · 12:05"};
    // The guarded pointer turns null when the control is deleted, and the accessible id shows
    // whether assistive technology still holds the same object for it. Comparing names alone would
    // miss a control that was replaced by an equal one.
    std::map<QString, std::pair<QPointer<QAbstractButton>, QAccessible::Id>> first;
    for (const QString& name : names) {
      QAbstractButton* control = rig.button(name);
      QVERIFY2(control, qPrintable(name));
      first[name] = {control, QAccessible::uniqueId(QAccessible::queryAccessibleInterface(control))};
    }
    const QPointer<QWidget> chooser = named<QLabel>(rig.screen.get(), "Only this device");
    QVERIFY(chooser);
    rig.api->clearLog();
    // Drops the ask made while the page was first drawn, which had no chooser to pass.
    rig.choiceAsked.clear();
    for (int notice = 0; notice < 3; ++notice) {
      emit rig.notifier.changed();
      // Each notice gets its full merging time, so the three notices give three reads instead of
      // being merged into one.
      rig.clock.advance(std::chrono::milliseconds(NotebookOverviewScreen::kMergeMs));
      settle();
    }
    QCOMPARE(rig.sent(), QStringList({kGet, kGet, kGet}));
    for (const QString& name : names) {
      QVERIFY2(first[name].first, qPrintable(name));
      QVERIFY2(rig.button(name) == first[name].first, qPrintable(name));
      QCOMPARE(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(first[name].first.data())),
               first[name].second);
    }
    QVERIFY(chooser);
    QCOMPARE(named<QLabel>(rig.screen.get(), "Only this device"), chooser.data());
    QVERIFY(!rig.choiceAsked.empty());
    // Every ask must have passed the chooser already in the page; a single null among them would
    // have made the host build another.
    QCOMPARE(std::count(rig.choiceAsked.begin(), rig.choiceAsked.end(), chooser.data()),
             std::ptrdiff_t(rig.choiceAsked.size()));

    rig.busy = true;
    // The clock is not advanced here: the page follows the host's state with the notice itself,
    // and only the read waits.
    emit rig.notifier.changed();
    settle();
    // The guarded pointer is null because the old button was deleted; the lookup on the next line
    // finds the one drawn in its place.
    QVERIFY(!first["Update overview"].first);
    QVERIFY(!rig.button("Update overview")->isEnabled());
    rig.busy = false;
    emit rig.notifier.changed();
    settle();
    QVERIFY(rig.button("Update overview")->isEnabled());

    const QPointer<QAbstractButton> update = rig.button("Update overview");
    rig.api->forget("notebook_overview", "get");
    // Only the "stale" flag differs, which is enough to count as another overview and to draw the
    // page again.
    rig.api->answer("notebook_overview", "get", json(QString(kOverview).replace(R"("stale":false)", R"("stale":true)")));
    emit rig.notifier.changed();
    rig.clock.advance(std::chrono::milliseconds(NotebookOverviewScreen::kMergeMs));
    settle();
    QVERIFY(rig.texts().contains("Notes changed since this overview"));
    QVERIFY(!update);

    // Translated, the chips' labels follow.
    rig.screen->setParent(&language);
    language.layout()->addWidget(rig.screen.get());
    language.resize(1000, 700);
    language.show();
    settle();
    // Being placed under the content language changes no label yet; the title follows only once
    // entries are set.
    QVERIFY(rig.button("Kickoff · 12:05"));
    auto entries = std::make_shared<zelvan::ui::ContentLanguage::Entries>();
    (*entries)["Kickoff"] = json(R"({"source":"Kickoff","text":"Inicio"})");
    // The entry is found by the source's title, and the time stays as it was: only the "Kickoff"
    // part of the label is replaced.
    language.set(entries, true);
    settle();
    QVERIFY(rig.button("Inicio · 12:05"));
  }

  // While the first read runs no page is made (they show once it is
  // done); its reply draws the page of the chosen tab.
  void noPageBeforeTheFirstRead() {
    Rig rig(QString{});
    QVERIFY(rig.screen->loading());
    QStackedWidget* pages = nullptr;
    // The screen holds more than one stacked widget, so the one with as many places as there are
    // tabs is taken as the pages.
    for (auto* stack : rig.screen->findChildren<QStackedWidget*>()) {
      if (stack->count() == NotebookOverviewScreen::tabCount) pages = stack;
    }
    QVERIFY(pages);
    // Counts what lies in the layouts of all the tabs' places. The places exist from the start and
    // stay empty until their page is made.
    const auto made = [pages] {
      int count = 0;
      for (int tab = 0; tab < pages->count(); ++tab) count += pages->widget(tab)->layout()->count();
      return count;
    };
    QCOMPARE(made(), 0);
    QCOMPARE(rig.api->held().size(), std::size_t(1));
    rig.api->release(0, json(kOverview));
    settle();
    QVERIFY(!rig.screen->loading());
    // One page over all tabs: the reply draws the chosen one and leaves the other five until they
    // are opened.
    QCOMPARE(made(), 1);
    QVERIFY(pages->widget(NotebookOverviewScreen::overviewTab)->layout()->count() == 1);
  }

  // The newest read wins whichever reply comes last; a failed read keeps
  // an own notebook's data.
  void readOrderAndFailures() {
    Rig rig(QString{});
    QVERIFY(rig.screen->loading());
    zelvan::ui::runDetached(rig.screen->refresh());
    settle();
    // The read started by the constructor and the one asked for here are both waiting, so the case
    // can choose which reply comes first.
    QCOMPARE(rig.api->held().size(), std::size_t(2));
    // The newer read is answered first and the older one after it. The older reply says "2 notes"
    // and must be dropped, otherwise the page would go back to the earlier state.
    rig.api->release(1, json(kOverview));
    rig.api->release(0, json(kNoOverview));
    settle();
    QVERIFY(rig.texts().contains("3 notes · Overview updated after Kickoff"));

    zelvan::ui::runDetached(rig.screen->refresh());
    settle();
    // The earlier replies have been given, so the read just started is the one at the front.
    rig.api->fail(rig.api->held().front(), StorageFailure::closed());
    settle();
    QVERIFY(rig.texts().contains("Notebook is locked."));
    QVERIFY(rig.texts().contains("3 notes · Overview updated after Kickoff"));
    zelvan::ui::runDetached(rig.screen->refresh());
    settle();
    // An error of another type shows the general message in place of its own text "broken".
    rig.api->fail(rig.api->held().front(), std::runtime_error("broken"));
    settle();
    QVERIFY(rig.texts().contains("Could not read the notebook overview."));
  }

  // An own notebook's to-dos are its task board, paused while recording.
  void theTodosBoard() {
    Rig rig(kOverview);
    // The board is made when its tab is first opened, so a screen that stays on the overview sends
    // no task requests.
    QVERIFY(!rig.screen->board());
    rig.tab(NotebookOverviewScreen::todosTab);
    zelvan::ui::TasksBoard* board = rig.screen->board();
    QVERIFY(board && board->isVisibleTo(rig.screen.get()));
    QCOMPARE(board->state().inputs().notebookId, std::optional<QString>("F"));
    QCOMPARE(board->state().inputs().notebookName, std::optional<QString>("Work"));
    QVERIFY(!board->state().inputs().documentId);
    QVERIFY(!board->state().inputs().paused);
    rig.recording = true;
    emit rig.notifier.changed();
    settle();
    // The same board is given new inputs. Making another one would lose what the user has open or
    // half typed in it.
    QCOMPARE(rig.screen->board(), board);
    QVERIFY(board->state().inputs().paused);
    // The board has sent its own requests by now, and none may be left waiting; the failure
    // message lists the names that were sent.
    QVERIFY2(rig.api->held().empty(), qPrintable(rig.api->names().join(" ")));
  }

  // Collapsing a branch of the overview's map sends nothing; the next map
  // read carries it, and a new revision's map keeps it.
  void collapsingTheMap() {
    Rig rig(kOverview);
    // T2 hangs below T1, so T1 has something to fold; the rig's standing answer has no nodes at
    // all.
    rig.api->answer("notebook_overview", "map",
                    json(R"({"nodes":[{"id":"T1","text":"Budget","parent_id":null},)"
                         R"({"id":"T2","text":"May","parent_id":"T1"}],"edges":[],)"
                         R"("layout":{"placements":[{"id":"T1","x":40,"y":40,"depth":0}],"branches":[]},"unreadable":0})"));
    rig.tab(NotebookOverviewScreen::mindMapTab);
    QVERIFY(rig.screen->mindMap());
    rig.api->clearLog();
    rig.screen->mindMap()->pressFold("T1");
    settle();
    // The one request is the map read that follows the fold; no separate request stores the
    // folding.
    QCOMPARE(rig.sent().size(), 1);
    QVERIFY2(rig.sent()[0].startsWith(R"({"op":"notebook_overview","command":{"action":"map","notebook_id":"F",)"
                                      R"("command":{"action":"get",)"),
             qPrintable(rig.sent()[0]));
    QVERIFY(rig.sent()[0].endsWith(R"("collapsed_ids":["T1"]}}})"));

    zelvan::ui::MindMapView* before = rig.screen->mindMap();
    // Changes the overview's own id only: "parent_revision_id" does not match the pattern because
    // of the quote before "id".
    rig.api->answer("notebook_overview", "get", json(QString(kOverview).replace(R"("id":"V")", R"("id":"V2")")));
    rig.api->clearLog();
    zelvan::ui::runDetached(rig.screen->refresh());
    settle();
    // Another revision gets another view, so the folding has to be carried over by the screen and
    // cannot simply survive in the old view.
    QVERIFY(rig.screen->mindMap() && rig.screen->mindMap() != before);
    QVERIFY(rig.sent().last().endsWith(R"("collapsed_ids":["T1"]}}})"));
  }

  // A shared overview: read through sharing with its owner, no changing
  // control, map reads with the owner's account, and a share that ended.
  void sharedOverview() {
    Rig rig(sharedReply(), true);
    // In shared mode the rig's notebook id is sent as the document's id, together with the owner's
    // account.
    QCOMPARE(rig.sent().first(),
             QString(R"({"op":"sharing","command":{"action":"get","owner_account":"acct","document_id":"F"}})"));
    QStringList texts = rig.texts();
    QVERIFY2(texts.contains("Shared work"), qPrintable(texts.join(" | ")));
    // The count is taken from the shared revision's inputs, of which there is one, and not from
    // the three notes in `kOverview`.
    QVERIFY(texts.contains("1 note · Overview updated after Kickoff"));
    QVERIFY(texts.contains("Since last version: +0 topics · 0 to-dos added · 0 to-dos done · 1 question answered"));
    // These must be missing altogether, not merely disabled, because the shared notebook cannot be
    // changed from here in any state.
    for (const char* name : {"Search this notebook", "Overview versions", "Export overview", "Edit",
                                "Update overview", "Create notebook overview",
                                "Automatically update when a note is generated"}) {
      QVERIFY2(!rig.button(name), name);
    }
    QCOMPARE(desktop_testing::unnamedControls(rig.screen.get()), QStringList());
    rig.tab(NotebookOverviewScreen::mindMapTab);
    QVERIFY(rig.sent().last().startsWith(R"({"op":"notebook_overview","command":{"action":"shared_map",)"
                                         R"("notebook_id":"F","owner_account":"acct","command":{"action":"get",)"));

    // A null overview is a successful reply that says the share has ended, so it is not handled
    // like a failed read.
    rig.api->answer("sharing", "get", json(R"({"document":{"notebook_overview":null}})"));
    zelvan::ui::runDetached(rig.screen->refresh());
    settle();
    rig.tab(NotebookOverviewScreen::overviewTab);
    texts = rig.texts();
    QVERIFY(texts.contains("This shared overview is no longer available."));
    // The earlier data are dropped, unlike an own notebook's after a failed read: what is no
    // longer shared must not stay on the page.
    QVERIFY(texts.contains("Create a notebook overview to bring these notes together."));
    QVERIFY(texts.contains("0 notes"));
  }

  // Over the real engine: a notebook of two notes without generated notes
  // cannot be summed up yet, and the preference is stored.
  void overTheRealEngine() {
    desktop_testing::EngineNote engine;
    channel::SystemClock clock;
    // The temporary `Notebooks` lives until the end of this statement, and `wait` finishes inside
    // it, so the object is still there while its task runs.
    const zelvan::ui::NotebookFolder folder = zelvan::testing::wait(zelvan::ui::Notebooks(*engine.backend, clock).create("Work"));
    zelvan::ui::Documents documents(*engine.backend, clock);
    zelvan::testing::wait(documents.create(folder.id()));
    zelvan::testing::wait(documents.create(folder.id()));
    // `busy`, `recording`, `onOpen` and the change signal are left out, so this case also runs the
    // screen without these inputs.
    NotebookOverviewScreenInputs in;
    in.backend = engine.backend;
    in.clock = &clock;
    in.notebookId = folder.id();
    in.onGenerate = [](QString) { return zelvan::ui::afterOneTurn(); };
    in.exportAllowed = [] { return false; };
    // Made after the clock and the engine so that it is destroyed before them; it keeps a pointer
    // to the clock.
    NotebookOverviewScreen screen(std::move(in));
    screen.show();
    // The real engine answers in its own time, so this polls while events are processed instead of
    // settling for a fixed number of turns.
    QTRY_VERIFY(!screen.loading());
    QVERIFY2(!screen.error(), qPrintable(screen.error().value_or("")));
    QVERIFY(shownTexts(&screen).contains("2 notes"));
    QTRY_VERIFY2(shownTexts(&screen).contains("Create a notebook overview to bring these notes together."),
             qPrintable(shownTexts(&screen).join(" | ")));
    QVERIFY(!named(&screen, "Create notebook overview")->isEnabled());
    named(&screen, "Automatically update when a note is generated")->click();
    // The box is looked up in each try, because the read after saving may replace the one that was
    // clicked.
    QTRY_VERIFY(named<QCheckBox>(&screen, "Automatically update when a note is generated") &&
                named<QCheckBox>(&screen, "Automatically update when a note is generated")->isChecked());
    // Read through a separate object, so the check sees what the engine stored and not what the
    // screen remembers.
    const Value stored = zelvan::testing::wait(zelvan::ui::NotebookOverview(*engine.backend, clock, folder.id()).get());
    QVERIFY(stored.find("auto_update") && stored.find("auto_update")->is_bool() && stored.find("auto_update")->as_bool());
  }
};

// The test class is declared in a source file, so its generated meta-object code has to be
// included below the class for the slots to be found.
ZELVAN_QT_TEST_MAIN(NotebookOverviewScreenTest)
#include "notebook_overview_screen_test.moc"
