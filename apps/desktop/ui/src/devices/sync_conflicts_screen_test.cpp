// The review of saved versions over a scripted notebook: the list's pages,
// modes, pauses and failures, and the review page's versions, confirmations
// and choices.
#include "devices/sync_conflicts_screen.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/storage_failure.h"
#include "widgets/controls.h"
#include "widgets/theme.h"
#include "accessible_names.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::ConflictReview;
using zelvan::ui::ElidedLabel;
using zelvan::ui::StorageFailure;
using zelvan::ui::SyncConflicts;
using zelvan::ui::SyncConflictsScreen;
using zelvan::ui::VersionQuestion;
using zelvan::ui::VersionReviewSetup;

namespace conflicts_screen_fixture {

// Held through a shared pointer by the test and by the callback given to the screen, so a test can
// change the answer between two choices and read back the questions in the order they were asked.
struct Asked {
  std::vector<VersionQuestion> questions;
  // Starts as true, so a test that never sets it confirms each question. Setting false plays
  // "Cancel", and an empty optional would play a dialog closed otherwise.
  std::optional<bool> answer = true;
  // Runs while the question is open.
  std::function<void()> during;
};

// The parameters are taken by value because a coroutine keeps copies of them in its frame, while
// references could outlive what they point to. The question is recorded before the hook runs, so
// the hook already finds it in the list.
QCoro::Task<std::optional<bool>> answerQuestion(std::shared_ptr<Asked> asked, VersionQuestion question) {
  asked->questions.push_back(question);
  if (asked->during) asked->during();
  // The answer is read only after the hook has run, so a hook may still change it for the question
  // that is open.
  co_return std::optional<bool>(asked->answer);
}

// Takes the shared pointer by value, so the counter stays alive for the coroutine even if the
// lambda that started it is gone.
QCoro::Task<> countResolved(std::shared_ptr<int> resolved) {
  ++*resolved;
  co_return;
}

// The notebook, the pause flag and the questions asked of one screen.
struct Rig {
  // Must stay declared before the conflicts object, which is built from it: members are
  // constructed in this order and destroyed in reverse.
  FakeNotebookApi api;
  SyncConflicts conflicts{api};
  // Flipping this flag tells the screen nothing by itself. It is read when the screen calls its
  // pause test, so a test that wants the change followed at once also calls activity().
  std::shared_ptr<bool> paused = std::make_shared<bool>(false);
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  std::shared_ptr<int> resolved = std::make_shared<int>(0);

  // The result points into this rig, so a screen built from it must not outlive the rig; the tests
  // declare the rig first for that reason. The change signal is left null, which makes the tests
  // responsible for calling activity(). The two callbacks capture shared pointers instead of the
  // rig.
  VersionReviewSetup setup() {
    VersionReviewSetup out;
    out.conflicts = &conflicts;
    std::shared_ptr<bool> flag = paused;
    out.paused = [flag] { return *flag; };
    std::shared_ptr<Asked> questions = asked;
    out.ask = [questions](VersionQuestion question) { return answerQuestion(questions, question); };
    return out;
  }
  // Building the screen already sends the first list request, so right after this call count() is
  // 1 and that request has index 0.
  std::unique_ptr<SyncConflictsScreen> screen() {
    std::shared_ptr<int> count = resolved;
    return std::make_unique<SyncConflictsScreen>(setup(), [count] { return countResolved(count); });
  }
  // The command of the request at `index`.
  const Value& command(std::size_t index) const { return *api.requests().at(index).find("command"); }
  // Also serves as an index: count() - 1 is the newest request, and a count saved before an action
  // is the index of the first request that action sends.
  std::size_t count() const { return api.requests().size(); }
};

// Parses any JSON text, not just whole pages; one test uses it for a bare array of ids.
Value page(const char* text) { return FakeNotebookApi::json(text); }

// One reviewable item with no further page and nothing being prepared, so the screen settles after
// a single answer and shows neither "Load more" nor a repeated request.
const char* kOneNote =
    R"({"items":[{"kind":"notes","key":"N1","title":"Weekly sync","label":"Note content","versions":2,)"
    R"("reviewable":true}],"next":null,"preparing":false})";

// Compares whole texts, not parts of them: a label holding two lines matches only when both are
// given with the line break between them.
bool hasText(QWidget* root, const QString& text) { return shownTexts(root).contains(text); }

// A progress bar shows.
bool busyShown(QWidget* root) {
  // The search goes through all descendants, hidden ones included, so visibility is tested on
  // each. It is asked relative to the root because most tests never show the screen, and plain
  // isVisible() would then be false for every bar.
  const QList<QProgressBar*> bars = root->findChildren<QProgressBar*>();
  return std::any_of(bars.begin(), bars.end(), [root](QProgressBar* bar) { return bar->isVisibleTo(root); });
}

// Every shown button of `root` other than "Back" is disabled.
bool allDisabled(QWidget* root) {
  // One enabled button is enough to fail. A root with no shown button passes, so a test using this
  // should also check that the page has the content it expects.
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(root) && button->isEnabled() && desktop_testing::accessibleName(button) != "Back")
      return false;
  }
  return true;
}

// Keeps the order of the list, so a comparison checks the order of the versions too. Each version
// must have an "id", as the lookup is dereferenced without a check.
QStringList versionsOf(const std::vector<Value>& list) {
  QStringList out;
  for (const Value& version : list) out << QString::fromStdString(version.find("id")->as_string());
  return out;
}

}  // namespace conflicts_screen_fixture

using namespace conflicts_screen_fixture;

// Each test builds its own rig, so request indices start at 0 every time. Answers come in two
// ways: answer() and refuse() script the reply for an action ahead of time, while release() and
// fail() settle one waiting request by its index, which lets a test look at the screen in between.
// A slot ending in _data supplies the rows for the slot of the same name without that ending.
class SyncConflictsScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // The line shown under an empty first page.
  void emptyPages_data() {
    // The column names and types must match the QFETCH lines of the test, which look the values up
    // by name while it runs.
    QTest::addColumn<bool>("history");
    QTest::addColumn<QString>("line");
    QTest::newRow("conflicts") << false << "No conflicting edits to review.";
    QTest::newRow("saved versions") << true << "No earlier saved versions yet.";
  }
  void emptyPages() {
    QFETCH(bool, history);
    QFETCH(QString, line);
    Rig rig;
    rig.api.answer("conflicts", "list", page(R"({"items":[],"next":null,"preparing":false})"));
    auto screen = rig.screen();
    // The screen opens on conflicts and has already read that list once, so this row goes through
    // two requests. That is why the check below looks at the newest request instead of a fixed
    // index.
    if (history) named(screen.get(), "Saved versions")->click();
    QVERIFY2(hasText(screen.get(), line), qPrintable(shownTexts(screen.get()).join('|')));
    QCOMPARE(rig.command(rig.count() - 1).find("history")->as_bool(), history);
    // The button belongs to a list that is still being prepared; this answer says it is not.
    QCOMPARE(named(screen.get(), "Check latest changes"), nullptr);
  }

  // While the engine answers an empty first page that is still being
  // prepared, the screen asks again by itself, telling how far it got,
  // until the list comes; no press is needed and nothing asks after it.
  void anEmptyPageStillPreparingIsAskedAgain() {
    Rig rig;
    auto screen = rig.screen();
    const char* preparing = R"({"items":[],"next":null,"preparing":true})";
    for (int step = 1; step <= 3; ++step) {
      // At the start of step n, n requests were sent and n - 1 answered. In step 1, request 0 is
      // answered and request 1 must follow at once, since no event loop runs before the count is
      // checked.
      QCOMPARE(rig.count(), std::size_t(step));
      rig.api.release(step - 1, page(preparing));
      QCOMPARE(rig.count(), std::size_t(step + 1));
      // A null cursor shows that the follow-up asks for the first page again and does not try to
      // continue after an empty one.
      QCOMPARE(rig.command(step).find("after")->is_null(), true);
      QVERIFY2(hasText(screen.get(), QString::fromUtf8("Checking the latest saved changes\u2026 step %1").arg(step)),
               qPrintable(shownTexts(screen.get()).join('|')));
      QVERIFY(busyShown(screen.get()));
    }
    rig.api.release(3, page(kOneNote));
    // Request 3 was the fourth and brought the list; a count still at 4 proves that no fifth went
    // out.
    QCOMPARE(rig.count(), std::size_t{4});
    QVERIFY(hasText(screen.get(), "Weekly sync"));
    QVERIFY(!busyShown(screen.get()));
    // Step 3 was the last number shown, so its absence means that the progress line was taken away
    // with the progress bar.
    QVERIFY(!hasText(screen.get(), QString::fromUtf8("Checking the latest saved changes\u2026 step 3")));
    QVERIFY(named(screen.get(), "Refresh versions")->isEnabled());
  }

  // The asking stops with the screen, and with a recording's pause.
  void theAskingAgainStops_data() {
    QTest::addColumn<bool>("closed");
    QTest::newRow("the screen closed") << true;
    QTest::newRow("review paused") << false;
  }
  void theAskingAgainStops() {
    QFETCH(bool, closed);
    Rig rig;
    auto screen = rig.screen();
    const char* preparing = R"({"items":[],"next":null,"preparing":true})";
    // The first empty answer starts the repeated asking, so request 1 is waiting when the screen
    // is closed or the pause begins.
    rig.api.release(0, page(preparing));
    QCOMPARE(rig.count(), std::size_t{2});
    // Closing destroys the screen while its request is still waiting, so the answer arrives for a
    // widget that no longer exists. In the other row only the flag changes and activity() is not
    // called, so the screen has to notice the pause through its own test when the answer comes.
    if (closed)
      screen.reset();
    else
      *rig.paused = true;
    rig.api.release(1, page(preparing));
    // Lets events run for a moment, so that a request sent with a delay would be counted too.
    QTest::qWait(20);
    QCOMPARE(rig.count(), std::size_t{2});
  }

  // "Load more" asks after the cursor and appends; a mode change clears the
  // list and reads the first page of the other mode.
  void pagesAndModes() {
    Rig rig;
    auto screen = rig.screen();
    // This page is still being prepared but is not empty, so the screen offers "Check latest
    // changes" and does not ask again by itself. Otherwise request 1 would carry a null cursor
    // instead of the 7 checked below.
    rig.api.release(0, page(R"({"items":[{"kind":"notes","key":"A","title":"First","label":"Note content",)"
                            R"("versions":2,"reviewable":true}],"next":7,"preparing":true})"));
    QVERIFY(named(screen.get(), "Check latest changes"));
    named(screen.get(), "Load more")->click();
    // Checked before the conversion below, whose result is dereferenced: a failing QVERIFY leaves
    // the test function first.
    QVERIFY(rig.command(1).find("after")->is_integer());
    QCOMPARE(*rig.command(1).find("after")->to_i64(), std::int64_t{7});
    rig.api.release(1, page(R"({"items":[{"kind":"tasks","key":"B","title":"Second","label":"Task",)"
                            R"("versions":3,"reviewable":true}],"next":null})"));
    // One item from each page; had the second page replaced the first, the size would be 1.
    QCOMPARE(screen->items().size(), std::size_t{2});
    QCOMPARE(named(screen.get(), "Load more"), nullptr);
    QVERIFY(hasText(screen.get(), "Task · 3 versions"));

    named(screen.get(), "Saved versions")->click();
    // Request 2 has not been answered here, so the list is emptied by the mode change itself and
    // not by the new page. Items of one mode thus never stand under the heading of the other.
    QVERIFY(screen->items().empty());
    // One mode shows at a time: a screen reader hears which.
    QVERIFY(named(screen.get(), "Saved versions")->isChecked());
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(
                 {named(screen.get(), "Conflicts"), named(screen.get(), "Saved versions")}),
             QStringList());
    // The cursor belongs to the mode that was left, so the new mode must start without one.
    QVERIFY(rig.command(2).find("after")->is_null());
    QCOMPARE(rig.command(2).find("history")->as_bool(), true);
  }

  // An item of a type that cannot be reviewed says so and does not open.
  void unreviewableItems() {
    Rig rig;
    rig.api.answer("conflicts", "list",
                   page(R"({"items":[{"kind":"vault","key":"K","title":"Key","label":"Vault entry",)"
                        R"("versions":2,"reviewable":false}],"next":null})"));
    auto screen = rig.screen();
    QVERIFY(hasText(screen.get(), "Vault entry · 2 versions\nKept safely; this type cannot be reviewed here yet."));
    QAbstractButton* row = named(screen.get(), "Key");
    QVERIFY(row && !row->isEnabled());
    // Calls the method directly, past the disabled row, to check that review() itself refuses such
    // an item.
    screen->review(screen->items()[0]);
    QCOMPARE(screen->openReview(), nullptr);
  }

  // A title longer than two lines of its row ends in an ellipsis.
  void aLongTitleKeepsToTwoLines() {
    Rig rig;
    // The trailing space left by the repetition is trimmed, because the title is later compared as
    // a whole with the label's text and the row's accessible name.
    const QString title = QStringLiteral("Quarterly planning notes for the product review ").repeated(10).trimmed();
    Value answer = page(kOneNote);
    answer.find("items")->as_array()[0].set("title", title.toStdString());
    rig.api.answer("conflicts", "list", answer);
    auto screen = rig.screen();
    // Fonts and width decide where the title wraps, so theme and size are set before the screen is
    // shown, and lines are measured only once the window is exposed.
    zelvan::ui::applyTheme(screen.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    screen->resize(480, 640);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
    // Found by the full title: shortening affects only what is drawn, and a screen reader still
    // gets all of it.
    QAbstractButton* row = named(screen.get(), title);
    QVERIFY(row);
    const ElidedLabel* heading = nullptr;
    for (QWidget* child : row->findChildren<QWidget*>()) {
      if (const auto* text = dynamic_cast<const ElidedLabel*>(child); text && text->text() == title) heading = text;
    }
    QVERIFY(heading);
    QVERIFY(heading->width() > 0);
    // The shown text separates its lines with line breaks, so splitting it counts them; the
    // ellipsis must stand at the end of the second.
    const QStringList lines = heading->shownText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
    // In the theme's title style, as the page's own title.
    const QLabel* pageTitle = nullptr;
    for (const QLabel* label : screen->findChildren<QLabel*>()) {
      if (label->text() == QLatin1String("Review saved versions")) pageTitle = label;
    }
    QVERIFY(pageTitle);
    QCOMPARE(heading->font().pixelSize(), pageTitle->font().pixelSize());
    QCOMPARE(heading->font().weight(), pageTitle->font().weight());
  }

  // A pause beginning mid-load drops that load, disables every control and
  // reads the first page again once it ends.
  void pauseMidLoad() {
    Rig rig;
    auto screen = rig.screen();
    *rig.paused = true;
    // Needed after the flag changes, as no change signal is set in the rig. The call makes the
    // load in progress out of date, so the answer released next is dropped although it holds an
    // item.
    screen->activity();
    rig.api.release(0, page(kOneNote));
    QVERIFY(screen->items().empty());
    QCOMPARE(named<QProgressBar>(screen.get(), "Loading versions"), nullptr);
    QVERIFY(hasText(screen.get(), "Review pauses while recording or other notebook work is finishing."));
    QVERIFY(allDisabled(screen.get()));
    // The dropped load is not repeated during the pause; request 1 goes out only when activity()
    // finds the notebook free again.
    QCOMPARE(rig.count(), std::size_t{1});

    *rig.paused = false;
    screen->activity();
    QCOMPARE(rig.count(), std::size_t{2});
    rig.api.release(1, page(kOneNote));
    QCOMPARE(screen->items().size(), std::size_t{1});
    QVERIFY(named(screen.get(), "Refresh versions")->isEnabled());
  }

  // A failed list keeps the shown items and offers "Retry"; one arriving
  // during a pause is not shown.
  void listFailures() {
    Rig rig;
    auto screen = rig.screen();
    rig.api.release(0, page(kOneNote));
    // Sends request 1 while the item from request 0 is on the screen. After the failure the size
    // is still 1, so the old list is replaced only by a successful read.
    named(screen.get(), "Refresh versions")->click();
    rig.api.fail(1, StorageFailure("storage_pressure", "Disk full."));
    QVERIFY(hasText(screen.get(), "Free some storage, then try again. Saved versions are unchanged."));
    QCOMPARE(screen->items().size(), std::size_t{1});
    named(screen.get(), "Retry")->click();
    QCOMPARE(rig.count(), std::size_t{3});
    rig.api.release(2, page(kOneNote));
    QCOMPARE(named(screen.get(), "Retry"), nullptr);
  }

  // An empty code marks the row whose failure is not a StorageFailure at all. The "io" row stands
  // for a storage code without a sentence of its own, which falls back to the general one.
  void reviewErrors_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("conflict") << "conflict" << "A newer edit arrived. Refresh and review the versions again.";
    QTest::newRow("capture") << "capture_priority"
                             << "Review pauses while recording. Refresh afterward to check saved versions.";
    QTest::newRow("cancelled") << "cancelled"
                               << "Review pauses while recording. Refresh afterward to check saved versions.";
    QTest::newRow("not found") << "not_found" << "This version is no longer available. Refresh the list.";
    QTest::newRow("other") << "io" << "The saved versions could not be read. Retry when the notebook is available.";
    QTest::newRow("not a storage failure") << "" << "The saved versions could not be read. Please retry.";
  }
  void reviewErrors() {
    QFETCH(QString, code);
    QFETCH(QString, sentence);
    const std::exception_ptr failure = code.isEmpty() ? std::make_exception_ptr(std::runtime_error("x"))
                                                      : std::make_exception_ptr(StorageFailure(code, "m"));
    QCOMPARE(zelvan::ui::versionReviewError(failure), sentence);
  }

  // The cards of the versions and which of them can be chosen.
  void versionCards() {
    Rig rig;
    // Only the list is scripted ahead. The read of the item stays waiting as request 1, so its
    // command can be checked before its versions are released.
    rig.api.answer("conflicts", "list", page(kOneNote));
    auto screen = rig.screen();
    named(screen.get(), "Weekly sync")->click();
    ConflictReview* review = screen->openReview();
    QVERIFY(review);
    QVERIFY(FakeNotebookApi::same(rig.api.requests()[1],
                                  R"({"op":"conflicts","command":{"action":"get","kind":"notes","key":"N1",)"
                                  R"("before":null,"history":false}})"));
    // The first version is complete, the second is truncated and the third has lost its recording.
    // Only the first may be chosen, even though it is already the current one, which gives the
    // enabled states true, false, false below.
    rig.api.release(1, page(R"({"expected":["a","b","c"],"next":null,"dirty":false,"versions":[)"
                            R"({"id":"a","device":"This device","current":true,"fields":[{"label":"Text","text":"one"}]},)"
                            R"({"id":"b","device":"Another device","truncated":true,"fields":[]},)"
                            R"({"id":"c","device":"Another device","unavailable":true,"fields":[]}]})"));
    const QStringList texts = shownTexts(review);
    for (const char* line : {"This device · Current version", "Text", "one",
                             "This saved version is too large for full review here. It has been kept unchanged.",
                             "The original recording was removed. Its saved text remains available here; audio "
                             "cannot be restored from this view."}) {
      QVERIFY2(texts.contains(line), line);
    }
    QList<bool> enabled;
    for (QAbstractButton* button : review->findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(review) && button->text() == "Use this version") enabled << button->isEnabled();
    }
    QCOMPARE(enabled, (QList<bool>{true, false, false}));
  }

  // The confirmation of each kind of choice; "Cancel" sends nothing and a
  // confirmed choice resolves against the versions that were read.
  void confirmations_data() {
    QTest::addColumn<bool>("history");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("confirm");
    QTest::newRow("conflict") << false << false << "Use this version?" << "Use version";
    QTest::newRow("saved") << true << false << "Restore this saved version?" << "Restore version";
    QTest::newRow("deleted conflict") << false << true << "Use the deleted version?" << "Use deleted version";
    QTest::newRow("deleted saved") << true << true << "Use the deleted version?" << "Use deleted version";
  }
  void confirmations() {
    QFETCH(bool, history);
    QFETCH(bool, deleted);
    QFETCH(QString, title);
    QFETCH(QString, confirm);
    Rig rig;
    rig.api.answer("conflicts", "list", page(kOneNote));
    Value versions = page(R"({"expected":["a","b"],"next":null,"versions":[{"id":"a","device":"This device"},)"
                          R"({"id":"b","device":"Another device"}]})");
    // Set in each row, also when false, so only the rows with a deleted version get the other
    // wording.
    versions.find("versions")->as_array()[1].set("deleted", deleted);
    rig.api.answer("conflicts", "get", versions);
    auto screen = rig.screen();
    if (history) named(screen.get(), "Saved versions")->click();
    named(screen.get(), "Weekly sync")->click();
    ConflictReview* review = screen->openReview();
    const QString button = history ? "Restore this version" : "Use this version";
    if (deleted) QVERIFY(hasText(review, "Deleted on this device"));

    // The first pass declines. It must leave the page open and the request count unchanged, which
    // also makes the saved count the index of the later resolve request: 2 for conflicts, 3 for
    // saved versions, where the list is read twice.
    rig.asked->answer = false;
    const std::size_t before = rig.count();
    zelvan::testing::wait(review->choose(review->versions()[1]));
    QCOMPARE(rig.asked->questions.size(), std::size_t{1});
    QCOMPARE(rig.asked->questions[0].title, title);
    QCOMPARE(rig.asked->questions[0].confirm, confirm);
    QCOMPARE(rig.count(), before);
    QCOMPARE(screen->openReview(), review);

    rig.asked->answer = true;
    rig.api.answer("conflicts", "resolve", Value::object());
    QList<QAbstractButton*> buttons;
    for (QAbstractButton* candidate : review->findChildren<QAbstractButton*>()) {
      if (candidate->isVisibleTo(review) && candidate->text() == button) buttons << candidate;
    }
    // One button for each version, so index 1 belongs to "b"; the checks on the command below rely
    // on that.
    QCOMPARE(buttons.size(), 2);
    buttons[1]->click();
    const Value& resolve = rig.command(before);
    QCOMPARE(QString::fromStdString(resolve.find("action")->as_string()), QString("resolve"));
    // The ids that were read go along with the choice, so the engine can tell whether the versions
    // have changed since.
    QVERIFY(core::json::equal_by_name(*resolve.find("expected"), page(R"(["a","b"])")));
    QCOMPARE(QString::fromStdString(resolve.find("chosen")->as_string()), QString("b"));
    QCOMPARE(resolve.find("restore")->as_bool(), history);
    // Lets pending events run, so the finished page can close and the screen can run its callback
    // and read the list again.
    QCoreApplication::processEvents();
    QCOMPARE(screen->openReview(), nullptr);
    QCOMPARE(*rig.resolved, 1);
    QVERIFY(hasText(screen.get(), history ? "Saved version restored. Previous versions remain saved."
                                          : "Version selected. Other versions remain saved."));
    // The newest request is a list, so the chosen item is not left standing from the earlier read.
    QCOMPARE(QString::fromStdString(rig.command(rig.count() - 1).find("action")->as_string()), QString("list"));
  }

  // What keeps a version from being chosen: local changes still being
  // saved, versions that changed between pages, and refused choices.
  void blockedChoices() {
    Rig rig;
    rig.api.answer("conflicts", "list", page(kOneNote));
    auto screen = rig.screen();
    named(screen.get(), "Weekly sync")->click();
    ConflictReview* review = screen->openReview();
    rig.api.release(1, page(R"({"expected":["a","b"],"next":4,"dirty":true,"versions":[{"id":"a"},{"id":"b"}]})"));
    QVERIFY(hasText(review, "Recent local changes are still being saved for review. Return to the list and refresh."));
    QVERIFY(!named(review, "Use this version")->isEnabled());
    // Calls choose() past the disabled button: it must return before asking, since a confirmation
    // for versions that cannot be used would be pointless.
    zelvan::testing::wait(review->choose(review->versions()[0]));
    QVERIFY(rig.asked->questions.empty());

    named(review, "Refresh versions")->click();
    // This answer has no "dirty" entry, which counts as false, so the buttons are enabled again.
    rig.api.release(2, page(R"({"expected":["a","b"],"next":4,"versions":[{"id":"a"},{"id":"b"}]})"));
    QVERIFY(named(review, "Use this version")->isEnabled());
    named(review, "Load more versions")->click();
    QCOMPARE(*rig.command(3).find("before")->to_i64(), std::int64_t{4});
    // The first page expected a and b, this one a, b and x, so the two pages describe different
    // states. The new page is not appended, the versions stay a and b, and choosing is blocked
    // until a refresh reads one consistent set.
    rig.api.release(3, page(R"({"expected":["a","b","x"],"next":null,"versions":[{"id":"x"}]})"));
    QVERIFY(hasText(review, "A newer edit arrived. Refresh and review the versions again."));
    QCOMPARE(versionsOf(review->versions()), (QStringList{"a", "b"}));
    QVERIFY(!named(review, "Use this version")->isEnabled());

    named(review, "Refresh versions")->click();
    rig.api.release(4, page(R"({"expected":["a"],"next":null,"versions":[{"id":"a"}]})"));
    const std::pair<const char*, const char*> refusals[] = {
        {"conflict", "A newer edit arrived. Refresh and review the versions again."},
        {"not_found", "This version is no longer available. Refresh the list."}};
    // Each pass ends with a refresh, because a refused choice marks the page dirty and the next
    // pass could not choose otherwise.
    for (const auto& [code, sentence] : refusals) {
      rig.api.refuse("conflicts", "resolve", StorageFailure(code, "refused"));
      zelvan::testing::wait(review->choose(review->versions()[0]));
      QCOMPARE(screen->openReview(), review);
      QVERIFY2(hasText(review, sentence), code);
      QVERIFY(review->dirty());
      QVERIFY(!named(review, "Use this version")->isEnabled());
      named(review, "Refresh versions")->click();
      // Each pass adds requests, so the read just sent by the refresh is addressed as the newest
      // one instead of by a fixed index.
      rig.api.release(rig.count() - 1, page(R"({"expected":["a"],"next":null,"versions":[{"id":"a"}]})"));
    }
    QVERIFY(named(review, "Use this version")->isEnabled());
  }

  // A pause, or a new read, while the confirmation is open: the confirmed
  // choice is not sent; "Back" ends the page without a choice.
  void changesDuringConfirmation() {
    Rig rig;
    rig.api.answer("conflicts", "list", page(kOneNote));
    rig.api.answer("conflicts", "get", page(R"({"expected":["a"],"versions":[{"id":"a"}]})"));
    auto screen = rig.screen();
    named(screen.get(), "Weekly sync")->click();
    ConflictReview* review = screen->openReview();
    std::shared_ptr<bool> paused = rig.paused;
    // Runs inside choose(), after the question was recorded and before its answer is returned. The
    // pause makes the versions on the page out of date, and its end starts a new read, so the
    // answer true then refers to versions that have been read again since.
    rig.asked->during = [paused, review] {
      *paused = true;
      review->activity();
      *paused = false;
      review->activity();
    };
    const std::size_t before = rig.count();
    zelvan::testing::wait(review->choose(review->versions()[0]));
    // Exactly one new request, and it is the read: the confirmed choice was dropped without a
    // resolve.
    QCOMPARE(rig.count(), before + 1);
    QCOMPARE(QString::fromStdString(rig.command(before).find("action")->as_string()), QString("get"));
    // The dropped choice must also release the page, or its controls would stay disabled with
    // nothing running.
    QVERIFY(named(review, "Use this version")->isEnabled());
    named(review, "Back")->click();
    // As after a choice, the page is gone once pending events have run; the counter staying at 0
    // shows that "Back" does not run the callback for a resolved item.
    QCoreApplication::processEvents();
    QCOMPARE(screen->openReview(), nullptr);
    QCOMPARE(*rig.resolved, 0);
  }
};

// The test class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here after
// the class; without it the class's meta-object would be undefined at link time.
ZELVAN_QT_TEST_MAIN(SyncConflictsScreenTest)
#include "sync_conflicts_screen_test.moc"
