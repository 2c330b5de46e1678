// The review of recovered versions over a scripted engine: the list with
// its pages, pause and dates, the page of one version with its two
// choices, and what the list shows after each.
#include "devices/legacy_recovery_screen.h"

#include <QAbstractButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "engine/medium_date.h"
#include "fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::named;
using desktop_testing::shownTexts;
using desktop_testing::text;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::LegacyRecoveryReview;
using zelvan::ui::LegacyRecoveryScreen;
using zelvan::ui::RecoveredVersionPage;
using zelvan::ui::StorageFailure;

namespace recovered_versions_fixture {

const QString kKept = QStringLiteral("Recovered version kept as a separate note. Your current version is unchanged.");
const QString kEmpty = QStringLiteral("No recovered versions need review.");

// Builds a list answer with one pending item per id, in the order given and with repeats kept, so
// a test can send the same id twice. Without `next` the member is null, which marks the last page.
Value pageOf(std::initializer_list<const char*> ids, std::optional<std::int64_t> next) {
  Value items = Value::array();
  for (const char* id : ids) {
    Value item = json(R"({"original_id":"n1","created_at_unix_ms":1700000000000,"status":"pending","copy_id":null})");
    item.set("id", id);
    item.set("title", std::string("Version ") + id);
    items.push(std::move(item));
  }
  Value page = Value::object();
  page.set("items", std::move(items));
  page.set("next", next ? Value(*next) : Value());
  return page;
}

// The two sides carry different texts, "Server plan" and "Local plan", so a test can tell that
// both cards were drawn.
Value detailOf(const char* status, bool truncated = false) {
  Value detail = json(
      R"({"id":"r1","title":"Version r1","fields":[{"label":"Title","text":"Server plan"}],)"
      R"("local_fields":[{"label":"Title","text":"Local plan"}],"local_deleted":false,"local_exists":true})");
  detail.set("status", status);
  detail.set("truncated", truncated);
  return detail;
}

// Holds the flag by reference, so the test can change it while a request waits; the flag must
// outlive the predicate.
LegacyRecoveryReview::Current whileShown(const bool& shown) {
  return [&shown] { return shown; };
}

// Drops the answer and leaves only the failure to look at. The client and the flag are references,
// so both must live until the task is done.
QCoro::Task<> getWhileShown(LegacyRecoveryReview& client, const bool& shown) {
  const QString id = QStringLiteral("r1");
  co_await client.get(id, whileShown(shown));
}

// A shown control by name, once the controls added last have shown (they
// show on the turn after they are placed).
QAbstractButton* control(QWidget* root, const QString& name) {
  QCoreApplication::processEvents();
  return named(root, name);
}

// The screen over a scripted engine, busy as the test says.
struct ReviewRig {
  FakeNotebookApi engine;
  std::shared_ptr<LegacyRecoveryReview> review = std::make_shared<LegacyRecoveryReview>(engine);
  bool busy = false;
  int refreshed = 0;
  std::unique_ptr<LegacyRecoveryScreen> screen;

  // No change signal is set, so a change of busy reaches the screen only through setBusy.
  zelvan::ui::RecoveredVersionsSetup setup() {
    zelvan::ui::RecoveredVersionsSetup made;
    made.review = review;
    made.busy = [this] { return busy; };
    made.refresh = [this]() -> QCoro::Task<> {
      ++refreshed;
      co_return;
    };
    return made;
  }
  // The screen sends its first request as it is built, so a test that wants an answer at once must
  // script it before this. A request without a script is held until the test releases it.
  LegacyRecoveryScreen& open() {
    screen = std::make_unique<LegacyRecoveryScreen>(setup());
    screen->resize(900, 700);
    screen->show();
    QCoreApplication::processEvents();
    return *screen;
  }
  void setBusy(bool now) {
    // The flag changes before the call, because activity reads it through the setup's callback.
    busy = now;
    screen->activity();
    QCoreApplication::processEvents();
  }
  void press(QWidget* root, const QString& name) {
    QAbstractButton* button = control(root, name);
    QVERIFY2(button != nullptr, qPrintable(name));
    // A click on a disabled button does nothing, and without this check a test would fail only
    // later and less clearly. QVERIFY2 returns from this helper alone, not from the test that
    // called it.
    QVERIFY2(button->isEnabled(), qPrintable(name));
    button->click();
    QCoreApplication::processEvents();
  }
  // The list of the version "r1" and its page, opened.
  void openVersion(const Value& detail) {
    // Both answers are scripted before anything opens, as the list and the version page each load
    // in their constructors.
    engine.answer("legacy_recovery", "list", pageOf({"r1"}, std::nullopt));
    engine.answer("legacy_recovery", "get", detail);
    open();
    press(screen.get(), QStringLiteral("Version r1"));
  }
  RecoveredVersionPage* page() const { return screen->openVersion(); }
  // The actions in the order they were sent, which shows which loads and choices a test caused.
  QStringList actions() const {
    QStringList out;
    for (const Value& request : engine.requests()) out << QString::fromStdString(request.find("command")->find("action")->as_string());
    return out;
  }
};

}  // namespace recovered_versions_fixture

using namespace recovered_versions_fixture;

class LegacyRecoveryScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void theClientPausesWithItsScreen() {
    FakeNotebookApi engine;
    LegacyRecoveryReview review(engine);
    bool shown = false;
    // The predicate is false from the start, so the call must fail before anything reaches the
    // engine.
    const StorageFailure unsent = zelvan::testing::failureOf(review.list(Value(), [&shown] { return shown; }));
    QCOMPARE(unsent.code(), QStringLiteral("cancelled"));
    QCOMPARE(unsent.message(), QStringLiteral("Review paused."));
    QVERIFY(engine.requests().empty());
    // An answer that arrives once the screen has moved on is dropped.
    shown = true;
    // The engine has no answer scripted for "get", so the request goes out and waits. The flag
    // turns false before the release, which leaves the check after the wait to reject the answer.
    auto late = zelvan::testing::started(getWhileShown(review, shown));
    shown = false;
    engine.release("legacy_recovery", "get", detailOf("pending"));
    QVERIFY(QTest::qWaitFor([&late] { return late->done; }));
    QCOMPARE(late->failure->message(), QStringLiteral("Review paused."));
    // The one request is the "get"; the refused list left no trace.
    QCOMPARE(engine.texts(), QStringList({"{\"op\":\"legacy_recovery\",\"command\":{\"action\":\"get\",\"id\":\"r1\"}}"}));
  }

  void errorsReadAsTheReviewSays_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    const QString pause = LegacyRecoveryScreen::kPausedLine;
    // Two codes share the pause sentence: the engine giving way to a recording, and the client's
    // own cancellation.
    QTest::newRow("recording") << "capture_priority" << pause;
    QTest::newRow("cancelled") << "cancelled" << pause;
    QTest::newRow("conflict") << "conflict" << "This version changed. Refresh before choosing again.";
    QTest::newRow("gone") << "not_found" << "This recovered version is no longer available. Refresh the list.";
    QTest::newRow("storage") << "storage_pressure"
                             << "Free some storage, then try again. Your saved versions are unchanged.";
    // Stands for any code without words of its own.
    QTest::newRow("other") << "io" << "The recovered versions could not be read. Please retry.";
  }
  void errorsReadAsTheReviewSays() {
    QFETCH(QString, code);
    QFETCH(QString, shown);
    // The engine's own message must not reach the user; the code alone picks the sentence.
    QCOMPARE(zelvan::ui::reviewError(std::make_exception_ptr(StorageFailure(code, "Engine text."))), shown);
  }

  void keepingASeparateNote_data() {
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("notice");
    QTest::newRow("kept") << true << QByteArray(R"({"id":"r1","status":"kept","copy_id":"c1","copy_deleted":false})")
                          << kKept;
    // The status is "kept" as in the row above, so "copy_deleted" alone decides between the two
    // notices.
    QTest::newRow("kept before, copy deleted")
        << true << QByteArray(R"({"id":"r1","status":"kept","copy_id":"c1","copy_deleted":true})")
        << "This version was already kept separately and that note was deleted. Your current version is unchanged.";
    QTest::newRow("current kept") << false << QByteArray(R"({"id":"r1","status":"dismissed"})")
                                  << "Current version kept. The recovered version is marked reviewed; the old server "
                                     "is unchanged.";
  }
  // Follows one choice from the list to the notice. The order of requests must be list, get, the
  // choice and list again, the last one sent by the list once the page has closed.
  void keepingASeparateNote() {
    QFETCH(bool, keep);
    QFETCH(QByteArray, answer);
    QFETCH(QString, notice);
    ReviewRig rig;
    rig.engine.answer("legacy_recovery", keep ? "keep_copy" : "dismiss", json(answer.toStdString()));
    rig.openVersion(detailOf("pending"));
    LegacyRecoveryScreen& screen = *rig.screen;
    // The first page is asked for with an explicit null and not by leaving "after" out.
    QCOMPARE(rig.engine.texts().value(0),
             QStringLiteral("{\"op\":\"legacy_recovery\",\"command\":{\"action\":\"list\",\"after\":null}}"));
    QVERIFY(screen.openVersion() != nullptr);
    QVERIFY(shownTexts(screen.openVersion()).contains(QStringLiteral("Server plan")));
    QVERIFY(shownTexts(screen.openVersion()).contains(QStringLiteral("Local plan")));
    rig.press(screen.openVersion(), keep ? QStringLiteral("Keep as separate note") : QStringLiteral("Keep current version"));
    QTRY_VERIFY(screen.openVersion() == nullptr);
    QTRY_COMPARE(rig.actions(),
                 QStringList({"list", "get", keep ? QStringLiteral("keep_copy") : QStringLiteral("dismiss"), "list"}));
    // Index 2 is the choice, after the list and the version's detail.
    QCOMPARE(text(*rig.engine.requests()[2].find("command")),
             QString::fromStdString(keep ? R"({"action":"keep_copy","id":"r1"})" : R"({"action":"dismiss","id":"r1"})"));
    QCOMPARE(screen.notice(), std::optional<QString>(notice));
    QVERIFY(shownTexts(&screen).contains(notice));
    // The notes are reloaded once for the choice; the list's own loads do not count here.
    QCOMPARE(rig.refreshed, 1);
  }

  void goingBackReloadsWithoutANotice() {
    ReviewRig rig;
    rig.openVersion(detailOf("pending"));
    LegacyRecoveryScreen& screen = *rig.screen;
    rig.press(rig.page(), QStringLiteral("Back"));
    // Going back still reads the list again, though nothing was chosen.
    QTRY_COMPARE(rig.actions(), QStringList({"list", "get", "list"}));
    QVERIFY(!screen.notice());
    QCOMPARE(rig.refreshed, 0);
  }

  void theListPausesWhileBusy() {
    ReviewRig rig;
    // Set before the screen is built, so the constructor's load is the one that must hold back.
    rig.busy = true;
    rig.engine.answer("legacy_recovery", "list", pageOf({}, std::nullopt));
    LegacyRecoveryScreen& screen = rig.open();
    QVERIFY(rig.engine.requests().empty());
    QVERIFY(shownTexts(&screen).contains(LegacyRecoveryScreen::kPausedLine));
    // Nothing has been read yet, so the list must not claim that nothing waits.
    QVERIFY(!shownTexts(&screen).contains(kEmpty));
    QVERIFY(!control(&screen, QStringLiteral("Refresh recovered versions"))->isEnabled());
    // The change to free makes the first request, without a click on "Refresh".
    rig.setBusy(false);
    QTRY_COMPARE(rig.actions(), QStringList({"list"}));
    QVERIFY(shownTexts(&screen).contains(kEmpty));
    QVERIFY(!shownTexts(&screen).contains(LegacyRecoveryScreen::kPausedLine));
  }

  // A recording starting during a load drops its late answer; the list
  // reads its first page again once the recording ends.
  void aRecordingOvertakesALoad() {
    ReviewRig rig;
    LegacyRecoveryScreen& screen = rig.open();
    // No answer is scripted yet, so the constructor's load is held by the engine and can be
    // overtaken.
    QCOMPARE(rig.engine.held().size(), std::size_t{1});
    rig.setBusy(true);
    // The answer comes after the pause has raised the generation; its item "late" must not enter
    // the list.
    rig.engine.release("legacy_recovery", "list", pageOf({"late"}, std::nullopt));
    QCoreApplication::processEvents();
    QVERIFY(screen.items().empty());
    // Scripted only now, because an earlier script would have answered the first load before the
    // pause.
    rig.engine.answer("legacy_recovery", "list", pageOf({"r1"}, std::nullopt));
    rig.setBusy(false);
    QTRY_COMPARE(screen.items().size(), std::size_t{1});
    // The load after the pause starts from the first page, not from a position of the dropped one.
    QCOMPARE(text(*rig.engine.requests().back().find("command")), QStringLiteral("{\"action\":\"list\",\"after\":null}"));
    QCOMPARE(QString::fromStdString(screen.items()[0].find("id")->as_string()), QStringLiteral("r1"));
  }

  void loadMoreShowsNoItemTwice() {
    ReviewRig rig;
    // "r2" comes twice within this page and once more in the next, so both kinds of repeat are
    // covered: three items give two here.
    rig.engine.answer("legacy_recovery", "list", pageOf({"r1", "r2", "r2"}, 7));
    LegacyRecoveryScreen& screen = rig.open();
    QTRY_COMPARE(screen.items().size(), std::size_t{2});
    // The second request has the same action as the first, so the first page's script is taken
    // away before the next is set.
    rig.engine.forget("legacy_recovery", "list");
    rig.engine.answer("legacy_recovery", "list", pageOf({"r2", "r3"}, std::nullopt));
    rig.press(&screen, QStringLiteral("Load more"));
    // Of "r2" and "r3" only "r3" is new, which makes three.
    QTRY_COMPARE(screen.items().size(), std::size_t{3});
    QCOMPARE(text(*rig.engine.requests().back().find("command")), QStringLiteral("{\"action\":\"list\",\"after\":7}"));
    // The second page had a null "next", so the button is gone.
    QVERIFY(control(&screen, QStringLiteral("Load more")) == nullptr);
    QStringList ids;
    for (const Value& item : screen.items()) ids << QString::fromStdString(item.find("id")->as_string());
    QCOMPARE(ids, QStringList({"r1", "r2", "r3"}));
  }

  void datesOrDateUnavailable_data() {
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<bool>("dated");
    QTest::newRow("an instant") << QByteArray("1700000000000") << true;
    QTest::newRow("the first instant") << QByteArray("-8640000000000000") << true;
    QTest::newRow("the last instant") << QByteArray("8640000000000000") << true;
    // One millisecond past the row above, which still has a date.
    QTest::newRow("past the last") << QByteArray("8640000000000001") << false;
    QTest::newRow("a fraction") << QByteArray("1.5") << false;
    QTest::newRow("text") << QByteArray("\"yesterday\"") << false;
    // The empty member makes the test build an object without the field.
    QTest::newRow("missing") << QByteArray() << false;
  }
  void datesOrDateUnavailable() {
    QFETCH(QByteArray, member);
    QFETCH(bool, dated);
    const Value item = json(member.isEmpty() ? std::string("{}") : "{\"created_at_unix_ms\":" + member.toStdString() + "}");
    const QString shown = LegacyRecoveryScreen::dateOf(item);
    if (dated) {
      // The expected text comes from mediumDate itself, so the test does not fix the wording of a
      // date.
      QCOMPARE(shown, *zelvan::ui::mediumDate(item.find("created_at_unix_ms")->to_i64().value()));
      QVERIFY(shown != QStringLiteral("Date unavailable"));
    } else {
      QCOMPARE(shown, QStringLiteral("Date unavailable"));
    }
  }

  // A refused choice leaves the page open with both buttons locked, and only a successful load of
  // the version unlocks them.
  void aConflictLocksTheChoicesUntilARefresh() {
    ReviewRig rig;
    rig.engine.refuse("legacy_recovery", "keep_copy", StorageFailure("conflict", "Changed."));
    rig.openVersion(detailOf("pending"));
    RecoveredVersionPage* page = rig.page();
    rig.press(page, QStringLiteral("Keep as separate note"));
    QTRY_VERIFY(shownTexts(page).contains(QStringLiteral("This version changed. Refresh before choosing again.")));
    QVERIFY(page->stale());
    // Both choices are locked, not just the one refused.
    for (const char* choice : {"Keep as separate note", "Keep current version"}) {
      QVERIFY(!control(page, QString::fromLatin1(choice))->isEnabled());
    }
    rig.press(page, QStringLiteral("Refresh recovered version"));
    QTRY_VERIFY(!page->stale());
    for (const char* choice : {"Keep as separate note", "Keep current version"}) {
      QVERIFY(control(page, QString::fromLatin1(choice))->isEnabled());
    }
    // No second "list" appears, which shows that the page did not close after the refusal.
    QCOMPARE(rig.actions(), QStringList({"list", "get", "keep_copy", "get"}));
  }

  // These answers leave out the fields and the title, so each row also draws the cards without any
  // text in them.
  void whatTheVersionPageSays_data() {
    QTest::addColumn<QByteArray>("detail");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("choosable");
    QTest::newRow("reviewed elsewhere")
        << QByteArray(R"({"status":"kept","local_exists":true})")
        << QStringList({"This recovered version has already been reviewed."}) << false;
    QTest::newRow("shortened")
        << QByteArray(R"({"status":"pending","truncated":true,"local_exists":true})")
        << QStringList({"This preview is shortened. Keeping a separate note preserves the full recovered version."})
        << true;
    // Both members speak against a local note here, and the deletion must win over the sentence of
    // the row below.
    QTest::newRow("deleted here")
        << QByteArray(R"({"status":"pending","local_deleted":true,"local_exists":false})")
        << QStringList({"Deleted on this device. Keeping a separate note does not restore the original."}) << true;
    QTest::newRow("never here")
        << QByteArray(R"({"status":"pending","local_exists":false})")
        << QStringList({"The original is not on this device. Keeping a separate note does not replace anything."})
        << true;
  }
  void whatTheVersionPageSays() {
    QFETCH(QByteArray, detail);
    QFETCH(QStringList, lines);
    QFETCH(bool, choosable);
    ReviewRig rig;
    rig.openVersion(json(detail.toStdString()));
    LegacyRecoveryScreen& screen = *rig.screen;
    RecoveredVersionPage* page = rig.page();
    QTRY_VERIFY(page->detail().has_value());
    for (const QString& line : lines) QVERIFY2(shownTexts(page).contains(line), qPrintable(line));
    // A version reviewed elsewhere still shows both buttons, so the test finds them and asks
    // whether they are enabled.
    QCOMPARE(control(page, QStringLiteral("Keep as separate note"))->isEnabled(), choosable);
    QCOMPARE(control(page, QStringLiteral("Keep current version"))->isEnabled(), choosable);
    QVERIFY(desktop_testing::unnamedControls(&screen).isEmpty());
  }

  // The pause makes the version stale although it had been read, and the load after it makes the
  // choices available again without a click.
  void theVersionPagePausesAndLoadsAgain() {
    ReviewRig rig;
    rig.openVersion(detailOf("pending"));
    RecoveredVersionPage* page = rig.page();
    QTRY_VERIFY(page->detail().has_value());
    rig.setBusy(true);
    QVERIFY(shownTexts(page).contains(LegacyRecoveryScreen::kPausedLine));
    QVERIFY(!control(page, QStringLiteral("Keep as separate note"))->isEnabled());
    rig.setBusy(false);
    QTRY_VERIFY(!page->stale());
    QVERIFY(control(page, QStringLiteral("Keep as separate note"))->isEnabled());
    // Both pages read again.
    QStringList actions = rig.actions();
    // Sorted, because the list and the page each load when the pause ends and their order is not
    // part of the test.
    actions.sort();
    QCOMPARE(actions, QStringList({"get", "get", "list", "list"}));
  }

  // Tries both sides of the limit, 760 and 759, and then widens the screen again to see the cards
  // return side by side.
  void theCardsStandSideBySideFrom760() {
    ReviewRig rig;
    rig.openVersion(detailOf("pending"));
    LegacyRecoveryScreen& screen = *rig.screen;
    RecoveredVersionPage* page = rig.page();
    QTRY_VERIFY(page->detail().has_value());
    for (const auto& [width, side] : {std::pair{760, true}, std::pair{759, false}, std::pair{1000, true}}) {
      screen.resize(width, 600);
      QCoreApplication::processEvents();
      // The page fills the screen, whose stacked layout has no margins, so the screen's width is
      // the width that decides.
      QCOMPARE(page->width(), width);
      QCOMPARE(page->sideBySide(), side);
    }
  }

  void longTitlesStopAtTwoLines() {
    ReviewRig rig;
    Value page = pageOf({"r1"}, std::nullopt);
    // Eight times 39 characters, less the last space, makes 311, too long for two lines of the
    // test's window.
    const QString title = QStringLiteral("Quarterly planning with the whole team ").repeated(8).trimmed();
    page.find("items")->as_array()[0].set("title", title.toStdString());
    rig.engine.answer("legacy_recovery", "list", page);
    LegacyRecoveryScreen& screen = rig.open();
    // The card is found by the whole title, so its accessible name must not be the shortened text.
    QAbstractButton* card = control(&screen, title);
    QVERIFY(card != nullptr);
    QLabel* shown = card->findChild<QLabel*>();
    // One line break means two lines; the ellipsis checked below must end the second.
    QCOMPARE(shown->text().count(QLatin1Char('\n')), 1);
    QVERIFY(shown->text().endsWith(QChar(0x2026)));
    QVERIFY(shown->text().size() < title.size());
  }

  void everyControlIsNamed() {
    ReviewRig rig;
    // Refusing the list brings up the error and its "Retry" button, controls that a successful
    // load does not show.
    rig.engine.refuse("legacy_recovery", "list", StorageFailure("io", "Broken."));
    LegacyRecoveryScreen& screen = rig.open();
    QTRY_VERIFY(control(&screen, QStringLiteral("Retry")) != nullptr);
    QVERIFY(desktop_testing::unnamedControls(&screen).isEmpty());
    QVERIFY(shownTexts(&screen).contains(QStringLiteral("The recovered versions could not be read. Please retry.")));
    // A failed load leaves no items either, but must not be shown as an empty list.
    QVERIFY(!shownTexts(&screen).contains(kEmpty));
  }
};

// The moc file is included after this because the test class, with its Q_OBJECT, is declared in a
// source file and not in a header.
ZELVAN_QT_TEST_MAIN(LegacyRecoveryScreenTest)
#include "legacy_recovery_screen_test.moc"
