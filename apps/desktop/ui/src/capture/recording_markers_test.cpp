// The markers section with a notebook of the test's own: what it lists and
// offers for current and removed markers, the order of loads, and its
// failures.
#include "capture/recording_markers.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include <deque>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "height_changes.h"
#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::ui::OneShot;
using zelvan::ui::RecordingMarkers;
using zelvan::ui::RecordingMarkersInputs;
using zelvan::ui::StorageFailure;

namespace markers_fixture {

Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

// Builds a record with the fields the tests rely on. The recording is always "r1" and the version
// always 1, since the notebook below matches markers by id alone. The time is in nanoseconds, so
// 1'000'000'000 is one second into the recording.
Value marker(const std::string& id, const std::string& label, std::int64_t atNs, bool removed) {
  Value made = Value::object();
  made.set("id", id);
  made.set("recording_id", "r1");
  made.set("version", std::int64_t{1});
  made.set("label", label);
  made.set("removed", removed);
  made.set("at_ns", atNs);
  return made;
}

// A notebook of markers: answers reads from its list at once, or, while
// reads are held, in the order the test releases them; writes edits down
// and applies them unless told to fail.
struct Notebook {
  // An edit changes this list in place, so the next read returns the edited records in the same
  // order.
  std::vector<Value> stored;
  bool holdReads = false;
  // Each entry shares its state with the copy the view's load is waiting on, so completing or
  // failing an entry here ends that load.
  std::deque<OneShot<std::vector<Value>>> heldReads;
  // Null means reads succeed. It is looked at when a read starts and has no effect while reads are
  // held, because a held read gets its outcome from the test.
  std::exception_ptr readFailure;
  std::exception_ptr editFailure;
  struct EditCall {
    QString id;
    std::optional<QString> label;
    std::optional<bool> removed;
  };
  std::vector<EditCall> edits;
  std::vector<std::int64_t> plays;
  // Counts reads as they start, so held and failing ones are included.
  int reads = 0;

  // Takes the answer by value so that the coroutine keeps its own copy; the local one in read() is
  // gone by the time a held read is released.
  static QCoro::Task<std::vector<Value>> awaitRead(OneShot<std::vector<Value>> read) { co_return co_await read; }

  // This is a plain function and not a coroutine: the count, the choice of outcome and the list
  // handed over are all settled during the call, before the caller awaits anything.
  QCoro::Task<std::vector<Value>> read() {
    ++reads;
    OneShot<std::vector<Value>> answer;
    if (holdReads) {
      heldReads.push_back(answer);
    } else if (readFailure) {
      answer.fail(readFailure);
    } else {
      answer.complete(stored);
    }
    return awaitRead(answer);
  }

  // Being a coroutine, it keeps a thrown failure in its task, and the caller meets it on awaiting.
  // The call is written down first, so a failing edit is still recorded.
  QCoro::Task<> edit(Value changed, std::optional<QString> label, std::optional<bool> removed) {
    edits.push_back({QString::fromStdString(changed.find("id")->as_string()), label, removed});
    // Thrown before the loop, so a failed edit leaves the stored list untouched.
    if (editFailure) std::rethrow_exception(editFailure);
    for (Value& entry : stored) {
      if (entry.find("id")->as_string() != changed.find("id")->as_string()) continue;
      // An absent value leaves the field alone, which is how a removal keeps the label and a
      // rename keeps the removed state.
      if (label) entry.set("label", label->toStdString());
      if (removed) entry.set("removed", *removed);
    }
    co_return;
  }

  // The callbacks hold a plain pointer to this notebook, so it must outlive the view. The tests
  // declare the notebook first, which destroys it last.
  RecordingMarkersInputs inputs(bool enabled = true, std::int64_t revision = 1, QString recording = "r1") {
    RecordingMarkersInputs in;
    in.recordingId = recording;
    in.revision = revision;
    in.enabled = enabled;
    in.readMarkers = [this] { return read(); };
    in.edit = [this](Value changed, std::optional<QString> label, std::optional<bool> removed) {
      return edit(std::move(changed), std::move(label), removed);
    };
    in.onPlay = [this](std::int64_t ms) { plays.push_back(ms); };
    return in;
  }
};

// Takes several turns because handling one event can post another, as when an edit finishes and
// starts a reload.
void settle() {
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
}

// The removed marker sits in the middle, so the tests can tell filtering from cutting off an end,
// and see a restored marker return to its place.
std::vector<Value> threeWithOneRemoved() {
  return {marker("m1", "Start", 1'000'000'000, false), marker("m2", "Middle", 5'000'000'000, true),
          marker("m3", "End", 90'500'000'000, false)};
}

// Visibility is asked relative to the root, so labels hidden inside it are left out even when the
// root itself was never shown.
QStringList shown(QWidget* root, const QString& objectName) {
  QStringList texts;
  for (QLabel* label : root->findChildren<QLabel*>(objectName)) {
    if (label->isVisibleTo(root)) texts << label->text();
  }
  return texts;
}

QList<QAbstractButton*> playButtons(QWidget* root) {
  QList<QAbstractButton*> found;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(root) && desktop_testing::accessibleName(button) == "Play from marker")
      found << button;
  }
  return found;
}

// Joins text and data, as in "Remove marker=remove", so one comparison covers both what the user
// reads and the value behind it. A null menu gives an empty list, which fails the comparison
// instead of crashing.
QStringList entriesOf(QMenu* menu) {
  QStringList texts;
  if (!menu) return texts;
  for (QAction* action : menu->actions()) texts << action->text() + "=" + action->data().toString();
  return texts;
}

// Null while no chip exists, so the tests also use it to ask whether the chip is there.
QAbstractButton* chip(QWidget* root) { return named(root, "Removed markers"); }

}  // namespace markers_fixture

using namespace markers_fixture;

class RecordingMarkersTest : public QObject {
  Q_OBJECT

 private slots:
  // The title counts the current markers; the list shows one kind at a
  // time; the chip appears only while a marker is removed.
  void listsCurrentMarkersAndOffersTheRemovedOnes() {
    Notebook notebook;
    notebook.stored = threeWithOneRemoved();
    RecordingMarkers view(notebook.inputs());
    view.show();
    settle();
    // Of three stored markers m2 is removed, which leaves two to count.
    QCOMPARE(view.title(), QStringLiteral("Markers · 2"));
    QCOMPARE(view.objectName(), QStringLiteral("markers-r1"));
    QCOMPARE(shown(&view, "marker-label"), QStringList({"Start", "End"}));
    // 90.5 seconds is shown as "01:30": the label drops the half second.
    QCOMPARE(shown(&view, "marker-time"), QStringList({"00:01", "01:30"}));
    QVERIFY(chip(&view) && !chip(&view)->isChecked());
    QCOMPARE(entriesOf(view.menuOf("m1")), QStringList({"Rename marker=rename", "Remove marker=remove"}));
    QVERIFY(named(&view, "Marker options: Start"));
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());

    // The last marker plays from 90,500 ms.
    playButtons(&view).last()->click();
    // 90'500'000'000 ns divided by 1'000'000 is 90'500 ms, so playing keeps the half second that
    // the time label drops.
    QCOMPARE(notebook.plays, std::vector<std::int64_t>({90'500}));

    // The removed list: play is off, the menu only restores.
    chip(&view)->click();
    settle();
    QVERIFY(view.showRemoved());
    QCOMPARE(shown(&view, "marker-label"), QStringList({"Middle"}));
    QVERIFY(chip(&view)->isChecked());
    for (QAbstractButton* play : playButtons(&view)) QVERIFY(!play->isEnabled());
    QCOMPARE(entriesOf(view.menuOf("m2")), QStringList({"Restore marker=restore"}));
    QVERIFY(named(&view, "Marker options: Middle")->isEnabled());

    // Restoring the last removed one goes back to the current list.
    view.menuOf("m2")->actions().front()->trigger();
    settle();
    QCOMPARE(notebook.edits.size(), std::size_t(1));
    QCOMPARE(notebook.edits[0].id, QStringLiteral("m2"));
    // Restoring is the same edit as removing, with false in place of true; the label stays absent
    // so that the stored one is kept.
    QCOMPARE(notebook.edits[0].removed, std::optional<bool>(false));
    QVERIFY(!notebook.edits[0].label);
    // With no removed marker left, the view has to leave the removed list by itself, because the
    // chip that would switch it back is gone too.
    QVERIFY(!view.showRemoved());
    QVERIFY(!chip(&view));
    QCOMPARE(view.title(), QStringLiteral("Markers · 3"));
    QCOMPARE(shown(&view, "marker-label"), QStringList({"Start", "Middle", "End"}));
  }

  // Removing sends "removed" true and keeps the label; the view reloads.
  void removingKeepsTheLabelAndReloads() {
    Notebook notebook;
    notebook.stored = threeWithOneRemoved();
    RecordingMarkers view(notebook.inputs());
    settle();
    // Taken after the first load has settled, so the comparison below sees only the reload that
    // follows the edit.
    const int reads = notebook.reads;
    // Entry 0 is "Rename marker" and entry 1 is "Remove marker".
    view.menuOf("m1")->actions().at(1)->trigger();
    settle();
    QCOMPARE(notebook.edits.size(), std::size_t(1));
    QCOMPARE(notebook.edits[0].removed, std::optional<bool>(true));
    QVERIFY(!notebook.edits[0].label);
    QCOMPARE(notebook.reads, reads + 1);
    // m2 was removed from the start and m1 is now, so only m3 counts.
    QCOMPARE(view.title(), QStringLiteral("Markers · 1"));
  }

  void anEmptyRecordingSaysWhereMarkersComeFrom() {
    Notebook notebook;
    RecordingMarkers view(notebook.inputs());
    view.show();
    settle();
    QCOMPARE(view.title(), QStringLiteral("Markers · 0"));
    QVERIFY(view.findChild<QLabel*>() && !chip(&view));
    bool said = false;
    for (QLabel* label : view.findChildren<QLabel*>())
      said |= label->isVisibleTo(&view) && label->text() == "Markers you add while recording appear here.";
    QVERIFY(said);
  }

  // Disabled: no playing or editing, but the chip and "Retry" still work.
  void disabledKeepsTheChipAndRetry() {
    Notebook notebook;
    notebook.stored = threeWithOneRemoved();
    RecordingMarkers view(notebook.inputs(false));
    view.show();
    settle();
    for (QAbstractButton* play : playButtons(&view)) QVERIFY(!play->isEnabled());
    QVERIFY(!named(&view, "Marker options: Start")->isEnabled());
    QVERIFY(chip(&view)->isEnabled());
    // Switching lists only changes what is shown and edits nothing, so it works while editing is
    // off.
    chip(&view)->click();
    QVERIFY(view.showRemoved());

    notebook.readFailure = std::make_exception_ptr(StorageFailure("io", "Disk unavailable."));
    zelvan::testing::wait(view.load());
    settle();
    QAbstractButton* retry = named(&view, "Retry");
    QVERIFY(retry && retry->isEnabled());
    // Must be cleared before the click, because a read picks its outcome the moment it starts.
    notebook.readFailure = nullptr;
    retry->click();
    settle();
    QVERIFY(!view.loadError());
    QVERIFY(!named(&view, "Retry"));
  }

  // Of two loads in flight only the newer one counts, whichever way each
  // ends and in whatever order they answer.
  void onlyTheNewestLoadChangesTheView_data() {
    // The columns say how each load ends and which answers first; the older load is the one begun
    // by the constructor.
    QTest::addColumn<bool>("olderFails");
    QTest::addColumn<bool>("newerFails");
    QTest::addColumn<bool>("newerFirst");
    QTest::newRow("both succeed, in order") << false << false << false;
    QTest::newRow("both succeed, newer first") << false << false << true;
    // The late failure arrives when the newer list is already in place, and must neither replace
    // it nor leave an error.
    QTest::newRow("the older fails late") << true << false << true;
    QTest::newRow("the newer fails") << false << true << false;
  }
  void onlyTheNewestLoadChangesTheView() {
    QFETCH(bool, olderFails);
    QFETCH(bool, newerFails);
    QFETCH(bool, newerFirst);
    Notebook notebook;
    // Set before the view is built, because the constructor starts its load at once.
    notebook.holdReads = true;
    RecordingMarkers view(notebook.inputs(true, 1));
    // The revision goes from 1 to 2, which starts a second load while the first is unanswered.
    // heldReads[0] is then the older load and heldReads[1] the newer.
    view.setInputs(notebook.inputs(true, 2));
    QCOMPARE(notebook.heldReads.size(), std::size_t(2));
    // The lists differ in length, one marker against two, so the count alone tells which load won.
    const std::vector<Value> older = {marker("m1", "Old", 0, false)};
    const std::vector<Value> newer = {marker("m1", "New", 0, false), marker("m2", "Two", 0, false)};
    const auto answer = [](OneShot<std::vector<Value>>& read, bool fails, const std::vector<Value>& list) {
      if (fails) {
        read.fail(StorageFailure("io", "Disk unavailable."));
      } else {
        read.complete(list);
      }
    };
    if (newerFirst) {
      answer(notebook.heldReads[1], newerFails, newer);
      answer(notebook.heldReads[0], olderFails, older);
    } else {
      answer(notebook.heldReads[0], olderFails, older);
      answer(notebook.heldReads[1], newerFails, newer);
    }
    settle();
    if (newerFails) {
      QCOMPARE(view.loadError(), std::optional<QString>("Disk unavailable."));
      // The older load succeeded first with one marker, yet nothing is listed: it was already
      // outdated when it answered.
      QVERIFY(view.markers().empty());
    } else {
      QVERIFY(!view.loadError());
      QCOMPARE(view.markers().size(), std::size_t(2));
      QCOMPARE(view.title(), QStringLiteral("Markers · 2"));
    }
  }

  // Unchanged inputs load nothing and redraw the list in place, at its
  // height all along; a new revision reloads and keeps the list meanwhile;
  // another recording empties it at once.
  void inputChangesReloadOnlyWhenTheyMatter() {
    Notebook notebook;
    notebook.stored = threeWithOneRemoved();
    // In a window with room below it, at the height it asks for.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // The layout hands the view to the window, which deletes it, so it is made with new and has no
    // owner here.
    auto& view = *new RecordingMarkers(notebook.inputs(true, 1, "r1"));
    column->addWidget(&view);
    // The stretch takes up the spare height, so the view stays at the height it asks for and any
    // change in that shows up.
    column->addStretch(1);
    window.resize(600, 800);
    window.show();
    settle();
    QCOMPARE(notebook.reads, 1);
    // Starts watching after the first layout has settled, so only what the redraw does is
    // recorded.
    desktop_testing::HeightChanges resizes{&view};
    // Only the enabled flag differs, so the view redraws without a read.
    view.setInputs(notebook.inputs(false, 1, "r1"));
    settle();
    QCOMPARE(notebook.reads, 1);
    QCOMPARE(resizes.changed, QStringList());
    QVERIFY(!named(&view, "Marker options: Start")->isEnabled());

    // Holding the answers lets the checks below see the view while its load is still under way.
    notebook.holdReads = true;
    view.setInputs(notebook.inputs(true, 2, "r1"));
    QCOMPARE(notebook.reads, 2);
    QCOMPARE(view.markers().size(), std::size_t(3));
    // The revision stays 2 and only the recording differs. The list must be empty before any
    // answer comes, or r1's markers would stand under r2.
    view.setInputs(notebook.inputs(true, 2, "r2"));
    QCOMPARE(notebook.reads, 3);
    QVERIFY(view.markers().empty());
    QCOMPARE(view.objectName(), QStringLiteral("markers-r2"));
    // Ends both held loads, the one for r1 and the one for r2, so none is still waiting when the
    // view and the notebook go.
    for (auto& read : notebook.heldReads) read.complete({});
    settle();
  }

  // Failures keep the list with the message: the notebook's own sentence,
  // else the view's.
  void failuresKeepTheListWithAMessage_data() {
    QTest::addColumn<bool>("whileLoading");
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("message");
    QTest::newRow("load, storage") << true << true << "Disk unavailable.";
    QTest::newRow("load, other") << true << false << "Saved markers could not be loaded.";
    QTest::newRow("change, storage") << false << true << "Disk unavailable.";
    QTest::newRow("change, other") << false << false << "Marker change could not be saved.";
  }
  void failuresKeepTheListWithAMessage() {
    QFETCH(bool, whileLoading);
    QFETCH(bool, storage);
    QFETCH(QString, message);
    Notebook notebook;
    notebook.stored = threeWithOneRemoved();
    RecordingMarkers view(notebook.inputs());
    view.show();
    settle();
    // The text "lost" must not reach the user: an error that is not a StorageFailure gets the
    // view's own sentence.
    const std::exception_ptr failure = storage
                                           ? std::make_exception_ptr(StorageFailure("io", "Disk unavailable."))
                                           : std::make_exception_ptr(std::runtime_error("lost"));
    if (whileLoading) {
      // Set only after the first load has succeeded, so there is a list to keep.
      notebook.readFailure = failure;
      zelvan::testing::wait(view.load());
    } else {
      notebook.editFailure = failure;
      zelvan::testing::wait(view.setRemoved(notebook.stored[0], true));
    }
    settle();
    // A failed change is reported through the same field as a failed load, so it offers "Retry" as
    // well.
    QCOMPARE(view.loadError(), std::optional<QString>(message));
    QCOMPARE(shown(&view, "markers-error"), QStringList({message}));
    // "Start" is still listed after the failed removal, so the view did not drop it ahead of the
    // notebook's answer.
    QCOMPARE(shown(&view, "marker-label"), QStringList({"Start", "End"}));
    QVERIFY(named(&view, "Retry"));
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());
  }
};

ZELVAN_QT_TEST_MAIN(RecordingMarkersTest)
#include "recording_markers_test.moc"
