// The review of saved versions over the real engine: a recording's note
// renamed twice is listed under "Saved versions", and restoring its middle
// version sends the engine's resolve with the versions the page showed,
// tells the user, leaves the note holding that version's title and keeps
// every earlier version.
#include <QAbstractButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/sync_conflicts.h"
#include "devices/sync_conflicts_screen.h"
#include "export_fixture.h"
#include "json/write.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/noted_engine.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::EngineNote;
using desktop_testing::json;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::testing::NotedEngine;
using zelvan::testing::wait;
using zelvan::ui::SyncConflicts;
using zelvan::ui::SyncConflictsScreen;
using zelvan::ui::VersionQuestion;
using zelvan::ui::VersionReviewSetup;

namespace conflicts_engine_fixture {

// A free coroutine rather than a coroutine lambda: its parameters live in the coroutine's own
// frame, so the shared list stays valid even when the lambda that called it is gone. It records
// the question and confirms at once.
QCoro::Task<std::optional<bool>> confirmQuestion(std::shared_ptr<std::vector<VersionQuestion>> asked,
                                                 VersionQuestion question) {
  asked->push_back(std::move(question));
  co_return std::optional<bool>(true);
}

QCoro::Task<> resolvedDone() { co_return; }

// Runs the event loop until `done` holds; false after 20 s.
bool settleUntil(const std::function<bool()>& done) { return desktop_testing::runUntil(done, std::chrono::seconds(20)); }

// Reads the note from the engine directly, past the recording wrapper, so these calls do not show
// up in the commands the test inspects.
Value noteOf(EngineNote& engine, const std::string& id) {
  Value get = json(R"({"op":"get"})");
  get.set("id", id);
  return wait(engine.backend->call(std::move(get)));
}

// The version is read just before the edit, so a second rename expects the version the first one
// left. Both renames carry the same now_ms, 100 ms after the creation.
void renameNote(EngineNote& engine, const std::string& id, const std::string& title) {
  Value edit = json(R"({"op":"edit","body":"","now_ms":1700000000100})");
  edit.set("id", id);
  edit.set("expected_version", *noteOf(engine, id).find("version"));
  edit.set("title", title);
  wait(engine.backend->call(std::move(edit)));
}

// Lists the saved versions until the engine has logged every local change.
void logChanges(SyncConflicts& conflicts) {
  // Each request moves the engine's preparation one step on, so asking again is what makes
  // progress; 200 rounds bound the wait.
  for (int round = 0; round < 200; ++round) {
    const Value page = wait(conflicts.list(Value(), [] { return true; }, true));
    if (!page.find("preparing")->as_bool()) return;
  }
  QFAIL("the engine kept preparing");
}

// The index counts only buttons with this text, in child order. isVisibleTo asks whether a button
// would show if root did, which matters because the test never shows the screen. Null when there
// are fewer matches.
QAbstractButton* buttonOf(QWidget* root, const QString& text, std::size_t index) {
  std::vector<QAbstractButton*> found;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(root) && button->text() == text) found.push_back(button);
  }
  return index < found.size() ? found[index] : nullptr;
}

}  // namespace conflicts_engine_fixture

using namespace conflicts_engine_fixture;

class SyncConflictsEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void anEarlierSavedVersionOfANoteIsRestored() {
    EngineNote engine;
    NotedEngine noted(*engine.backend);
    SyncConflicts conflicts(noted);
    const Value created = wait(engine.backend->call(json(R"({"op":"create","title":"Call","now_ms":1700000000000})")));
    const std::string note = created.find("capture")->find("recording_id")->as_string();
    Value finish = json(R"({"op":"finish"})");
    finish.set("id", note);
    wait(engine.backend->call(std::move(finish)));
    // Logged after the creation and after each rename, so that every title is saved before the
    // next replaces it: "Call", "Weekly call", "Weekly call notes" make three versions.
    logChanges(conflicts);
    renameNote(engine, note, "Weekly call");
    logChanges(conflicts);
    renameNote(engine, note, "Weekly call notes");
    logChanges(conflicts);

    auto asked = std::make_shared<std::vector<VersionQuestion>>();
    VersionReviewSetup setup;
    setup.conflicts = &conflicts;
    setup.paused = [] { return false; };
    setup.ask = [asked](VersionQuestion question) { return confirmQuestion(asked, std::move(question)); };
    SyncConflictsScreen screen(setup, [] { return resolvedDone(); });
    // The screen opens on "Conflicts" with a load already started; this click switches the mode,
    // which supersedes that load and lists the history instead.
    named(&screen, "Saved versions")->click();
    QVERIFY(settleUntil([&] { return named(&screen, "Weekly call notes") != nullptr; }));
    QVERIFY(shownTexts(&screen).contains(QStringLiteral("Recording \u00b7 3 versions")));

    named(&screen, "Weekly call notes")->click();
    QVERIFY(screen.openReview() != nullptr);
    QVERIFY(settleUntil([&] { return screen.openReview()->versions().size() == 3; }));
    // With three versions, index 1 is the middle one whether the engine lists the newest or the
    // oldest first.
    const Value& middle = screen.openReview()->versions()[1];
    QCOMPARE(middle.find("fields")->as_array()[0].find("text")->as_string(), std::string("Weekly call"));
    QAbstractButton* restore = buttonOf(screen.openReview(), QStringLiteral("Restore this version"), 1);
    QVERIFY(restore != nullptr && restore->isEnabled());
    // Copied out before the click, since the review and its versions go away once the restore
    // succeeds.
    const std::string chosen = middle.find("id")->as_string();
    Value item = json(R"({"kind":"notes"})");
    Value key = Value::array();
    key.push(note);
    item.set("key", key);
    // Fetches the same item independently of the screen, to learn which "expected" list the
    // screen's resolve has to carry.
    const Value review = wait(conflicts.get(item, Value(), [] { return true; }, true));
    // Cleared after that fetch and before the click, so that the first command recorded from here
    // on is the resolve.
    noted.commands.clear();
    restore->click();
    // Waits for two things: the review has closed, and the list has been requested again, which
    // happens after the notice is set.
    QVERIFY(settleUntil([&] { return screen.openReview() == nullptr && noted.sent("list"); }));

    QCOMPARE(asked->size(), std::size_t(1));
    QCOMPARE(asked->front().title, QStringLiteral("Restore this saved version?"));
    QCOMPARE(asked->front().confirm, QStringLiteral("Restore version"));
    QVERIFY(!noted.commands.empty());
    // The six members that SyncConflicts::resolve sets: action, kind, key, expected, chosen and
    // restore.
    Value expected = json(R"({"op":"conflicts","command":{"action":"resolve","kind":"notes","restore":true}})");
    expected.find("command")->set("key", key);
    expected.find("command")->set("expected", *review.find("expected"));
    expected.find("command")->set("chosen", chosen);
    QVERIFY2(core::json::equal_by_name(noted.commands.front(), expected),
             core::json::write(noted.commands.front())->c_str());
    QVERIFY(shownTexts(&screen).contains(QStringLiteral("Saved version restored. Previous versions remain saved.")));
    QCOMPARE(noteOf(engine, note).find("title")->as_string(), std::string("Weekly call"));
    // The restore is one more saved version; the others stay.
    logChanges(conflicts);
    // The new version shows only after a fresh list: three versions plus the restore make four.
    named(&screen, "Refresh versions")->click();
    QVERIFY(settleUntil([&] { return shownTexts(&screen).contains(QStringLiteral("Recording \u00b7 4 versions")); }));
  }
};

ZELVAN_QT_TEST_MAIN(SyncConflictsEngineTest)
#include "sync_conflicts_engine_test.moc"
