/*
 * Drives TranslationsService over a fake notebook backend and a fake clock, so that timers fire
 * only when a test advances the time. Each test builds a TranslationsRig, scripts the engine's
 * answers and the outcome of single runs, then compares the queue, the recorded runs and the
 * commands sent. load() initializes the service with a list of scopes, and fire() passes one wake
 * delay, enough for one run. Answers and outcomes must be set before the step that uses them.
 */
#include "translation/translations.h"

#include <QTest>

#include <deque>
#include <map>
#include <stdexcept>

#include "engine/waits.h"
#include "fake_notebook/fake_notebook_api.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::StorageFailure;
using zelvan::ui::TranslationsService;

namespace translations_fixture {

using desktop_testing::json;
using desktop_testing::settle;
using desktop_testing::text;

// How one run of a scope ends: done, a storage failure, another failure,
// or held until the cancel operation lets it end "cancelled". Before it
// ends, the scope may report that it needs work, or a change may be
// announced (the controller wakes the service on each).
struct ScopeOutcome {
  std::optional<StorageFailure> storage;
  bool other = false;
  bool held = false;
  bool work = false;
  bool announced = false;
};

// The service over a scripted engine, an idle test, and translate and
// cancel operations that record what they were asked.
struct TranslationsRig {
  TranslationsRig() {
    // Default answers, so that initialize() and the refresh at its end complete without a test
    // setting them up.
    api.answer("translation", "preferences", json(R"({"target_language":"de","automatic":true})"));
    api.answer("translation", "scopes", json("[]"));
  }
  // Shutting down opens the gate through cancel() if a run is still held, so the run ends before
  // the members it uses are destroyed.
  ~TranslationsRig() { wait(service.shutdown()); }

  QCoro::Task<> translate(Value item, QString target) {
    const QString id = QString::fromStdString(item.find("scope_id")->as_string());
    // Records scope id and target, such as "a:de"; the kind of scope is left out.
    ran << id + ":" + target;
    const auto found = outcomes.find(id);
    if (found == outcomes.end()) co_return;
    // Copied and erased, so an outcome applies to one run only: a scope that failed as "busy" and
    // was queued again completes the next time.
    const ScopeOutcome outcome = found->second;
    outcomes.erase(found);
    // Both reports come before the scope ends, while the service still counts as running;
    // otherwise workStarted() would be ignored.
    if (outcome.work) service.workStarted();
    if (outcome.announced) service.wake();
    if (outcome.held) {
      // The copy shares its state with the member, which is how cancel() releases a run suspended
      // here.
      const Latch released = gate;
      co_await released;
      throw StorageFailure("cancelled", "Translation paused for foreground work.");
    }
    if (outcome.storage) throw *outcome.storage;
    if (outcome.other) throw std::runtime_error("broken");
  }
  QCoro::Task<> cancel() {
    ++cancels;
    gate.open();
    co_return;
  }

  void load(const char* scopes) {
    // Set first, because initialize() itself ends with a refresh that asks for the scopes.
    api.answer("translation", "scopes", json(scopes));
    wait(service.initialize("en-US"));
  }
  // Lets the wake timer fire and the run it starts end.
  void fire() {
    // A run arms the next timer when it ends, so a second scope needs a second call.
    clock.advance(TranslationsService::kWakeDelay);
    settle();
  }
  QStringList queued() const {
    QStringList keys;
    for (const QString& key : service.queuedKeys()) keys << key;
    return keys;
  }

  FakeNotebookApi api;
  channel::FakeClock clock;
  bool idle = true;
  QStringList ran;
  std::map<QString, ScopeOutcome> outcomes;
  Latch gate;
  int cancels = 0;
  // Declared last so that it is built after the members its callbacks and references use, and
  // destroyed before them.
  TranslationsService service{[this]() { return idle; }, api, [this]() { return cancel(); },
                              [this](Value item, QString target) { return translate(std::move(item), target); },
                              clock};
};

// `done` is set only after initialize() has finished its closing refresh, which lets a test see
// that the whole sequence ended. The flag must outlive the coroutine.
QCoro::Task<> initializeThenMark(TranslationsService& service, QString language, bool* done) {
  co_await service.initialize(std::move(language));
  *done = true;
}

// Five entries of which three are usable: the document without a scope_id and the bare string must
// be skipped by enqueueAll().
const char* const kThree =
    R"([{"scope":"document","scope_id":"a"},{"scope":"document","scope_id":"b"},)"
    R"({"scope":"notebook","scope_id":"c"},{"scope":"document"},"stray"])";

}  // namespace translations_fixture

using namespace translations_fixture;

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name.
class TranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void aFirstStartSeedsTheTargetFromTheDeviceLanguage() {
    TranslationsRig rig;
    // Without the standing answer, each preferences call is answered by hand below, so the
    // sequence can be followed step by step.
    rig.api.forget("translation", "preferences");
    int notified = 0;
    rig.service.addListener([&notified]() { ++notified; });
    bool done = false;
    zelvan::ui::runDetached(initializeThenMark(rig.service, "pt-BR", &done));
    // Three answers are needed: the null target makes initialize() ask again with the device
    // language, the second answer supplies the target, and the third serves the refresh that
    // follows.
    rig.api.release("translation", "preferences", json(R"({"target_language":null,"automatic":true})"));
    settle();
    rig.api.release("translation", "preferences", json(R"({"target_language":"pt-BR","automatic":true})"));
    settle();
    rig.api.release("translation", "preferences", json(R"({"target_language":"pt-BR","automatic":true})"));
    settle();
    QVERIFY(done);
    const QStringList sent = rig.api.texts();
    QCOMPARE(sent.mid(0, 2),
             QStringList({R"({"op":"translation","command":{"action":"preferences"}})",
                          R"({"op":"translation","command":{"action":"preferences","device_language":"pt-BR"}})"}));
    QCOMPARE(rig.service.targetLanguage(), QString("pt-BR"));
    QVERIFY(rig.service.initialized() && rig.service.automatic());
    QVERIFY(notified > 0);
    // The refresh goes on to the scopes because automatic translation is on.
    QCOMPARE(rig.api.names().last(), QString("translation/scopes"));
  }

  void theQueueTakesTheEnginesScopesAndRequestsFirst() {
    TranslationsRig rig;
    rig.load(kThree);
    QCOMPARE(rig.queued(), QStringList({"document/a", "document/b", "notebook/c"}));
    rig.service.request("notebook", "c");
    QCOMPARE(rig.queued(), QStringList({"notebook/c", "document/a", "document/b"}));
    // A scope the engine never listed is queued too, ahead of the rest.
    rig.service.request("document", "new");
    QCOMPARE(rig.queued(), QStringList({"document/new", "notebook/c", "document/a", "document/b"}));

    // Automatic translation off: requests are ignored.
    rig.api.answer("translation", "preferences", json(R"({"target_language":"de","automatic":false})"));
    // Applying the answer clears the queue, and with automatic off the refresh returns before it
    // asks for scopes, so nothing refills it.
    wait(rig.service.preferences(std::nullopt, false));
    QVERIFY(!rig.service.automatic());
    rig.service.request("document", "a");
    QVERIFY(rig.queued().isEmpty());
    rig.fire();
    QVERIFY(rig.ran.isEmpty());
  }

  void twoRequestsWithinTheWakeDelayRunOnceNewestFirst() {
    TranslationsRig rig;
    rig.load("[]");
    rig.service.request("document", "first");
    rig.clock.advance(std::chrono::milliseconds(300));
    rig.service.request("document", "second");
    // 300 + 499 = 799 ms since the first request, one short of the delay. The second request did
    // not restart the timer, so the next millisecond fires it.
    rig.clock.advance(std::chrono::milliseconds(499));
    settle();
    QVERIFY(rig.ran.isEmpty());
    rig.clock.advance(std::chrono::milliseconds(1));
    settle();
    QCOMPARE(rig.ran, QStringList({"second:de"}));
    // The end of the first run armed the timer again; no new request was needed.
    rig.fire();
    QCOMPARE(rig.ran, QStringList({"second:de", "first:de"}));

    // Not idle: nothing runs, and the next wake tries again.
    rig.idle = false;
    rig.service.request("document", "third");
    // The timer fires, finds the service not idle and is not armed again, so the wake() below is
    // what gets the third scope run.
    rig.fire();
    QCOMPARE(rig.ran.size(), 2);
    rig.idle = true;
    rig.service.wake();
    rig.fire();
    QCOMPARE(rig.ran.last(), QString("third:de"));
  }

  void aFailedRunIsRequeuedOrRecorded_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("other");
    QTest::addColumn<bool>("requeued");
    QTest::addColumn<QString>("recorded");
    // The four temporary codes put the scope back and record nothing, so their last column is not
    // compared.
    QTest::newRow("busy") << "busy" << false << true << QString();
    QTest::newRow("cancelled") << "cancelled" << false << true << QString();
    QTest::newRow("capture priority") << "capture_priority" << false << true << QString();
    QTest::newRow("provider paused") << "provider_paused" << false << true << QString();
    QTest::newRow("invalid translation") << "invalid_translation" << false << false
                                         << QString("The model returned an unusable translation.");
    // An exception that is no StorageFailure is recorded under the fixed text; its own message,
    // "broken", is not passed on.
    QTest::newRow("not a storage failure") << QString() << true << false << TranslationsService::kPausedFailure;
  }
  void aFailedRunIsRequeuedOrRecorded() {
    QFETCH(QString, code);
    QFETCH(bool, other);
    QFETCH(bool, requeued);
    QFETCH(QString, recorded);
    TranslationsRig rig;
    // Two scopes, so that being put back at the end differs from keeping the first place.
    rig.load(R"([{"scope":"document","scope_id":"a"},{"scope":"document","scope_id":"b"}])");
    ScopeOutcome outcome;
    if (other) {
      outcome.other = true;
    } else {
      // The message is the same for each code, so only the code can decide between queue and
      // failure.
      outcome.storage = StorageFailure(code, "The model returned an unusable translation.");
    }
    rig.outcomes["a"] = outcome;
    rig.fire();
    QCOMPARE(rig.ran, QStringList({"a:de"}));
    QVERIFY(!rig.service.running());
    QVERIFY(!rig.service.currentKey());
    if (requeued) {
      QCOMPARE(rig.queued(), QStringList({"document/b", "document/a"}));
      QVERIFY(rig.service.failures().empty());
    } else {
      QCOMPARE(rig.queued(), QStringList({"document/b"}));
      QCOMPARE(rig.service.failures().at("document/a"), recorded);
    }
    // The run woke the service again: the next scope follows, then the
    // re-queued one; a failed one is skipped from then on.
    rig.fire();
    // In the requeued case this fire runs a again; in the other the queue is empty and nothing
    // runs.
    rig.fire();
    const QStringList expected = requeued ? QStringList({"a:de", "b:de", "a:de"}) : QStringList({"a:de", "b:de"});
    QCOMPARE(rig.ran, expected);

    // A retry puts a failed scope first again.
    if (!requeued) {
      rig.api.answer("translation", "retry", Value::object());
      // Erases the failure and requests the scope, which puts it first and arms the timer for the
      // fire below.
      wait(rig.service.retry("document", "a"));
      QVERIFY(rig.service.failures().empty());
      QVERIFY(rig.api.texts().contains(
          R"({"op":"translation","command":{"action":"retry","scope":"document","scope_id":"a","target_language":"de"}})"));
      rig.fire();
      QCOMPARE(rig.ran.last(), QString("a:de"));
    }
  }

  // Listeners hear of a run, at its start and its end, only once it shows.
  void aRunIsAnnouncedOnlyWhenItShows_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("notices");
    QTest::addRow("complete scope") << "complete" << QStringList();
    QTest::addRow("temporary failure") << "busy" << QStringList();
    // Two notices: workStarted() gives the first while the scope runs, and the end of the run
    // gives the second.
    QTest::addRow("scope needs work") << "work" << QStringList({"running document/a", "idle"});
    // wake() only marks the run as shown and sends no notice itself, so just the end is heard.
    QTest::addRow("change announced meanwhile") << "announced" << QStringList({"idle"});
    QTest::addRow("recorded failure") << "failed" << QStringList({"idle"});
  }
  void aRunIsAnnouncedOnlyWhenItShows() {
    QFETCH(QString, kind);
    QFETCH(QStringList, notices);
    TranslationsRig rig;
    rig.load(R"([{"scope":"document","scope_id":"a"}])");
    // A default outcome completes, which covers the "complete" row. The reference is good only
    // until the run erases the entry, so it is not used after fire().
    ScopeOutcome& outcome = rig.outcomes["a"];
    outcome.work = kind == "work";
    outcome.announced = kind == "announced";
    if (kind == "busy") outcome.storage = StorageFailure("busy", "Busy.");
    if (kind == "failed") outcome.storage = StorageFailure("invalid_translation", "Bad answer.");
    QStringList heard;
    // Added after load() so that the notices of initialization are not heard. It notes the state
    // at the moment of the call, so "idle" also proves that running was cleared before listeners
    // were told.
    rig.service.addListener([&rig, &heard]() {
      heard << (rig.service.running() ? "running " + rig.service.currentKey().value_or("") : QString("idle"));
    });
    const std::uint64_t revision = rig.service.revision();
    rig.fire();
    QCOMPARE(rig.ran, QStringList({"a:de"}));
    QVERIFY(!rig.service.running());
    QCOMPARE(heard, notices);
    // The revision must move exactly when something was announced, so a silent run leaves it
    // unchanged.
    QCOMPARE(rig.service.revision() != revision, !notices.isEmpty());
  }

  void anInterruptRequeuesTheRunningScopeWithoutAFailure() {
    TranslationsRig rig;
    rig.load(R"([{"scope":"document","scope_id":"a"}])");
    rig.outcomes["a"].held = true;
    // Returns with the run suspended at the gate, so the service is still running here.
    rig.fire();
    QVERIFY(rig.service.running());
    QCOMPARE(*rig.service.currentKey(), QString("document/a"));
    QVERIFY(!rig.service.interruptedSinceRun());
    // interrupt() completes only once the run has ended, so the checks below need no settling.
    wait(rig.service.interrupt());
    QCOMPARE(rig.cancels, 1);
    QVERIFY(!rig.service.running());
    QVERIFY(rig.service.failures().empty());
    QCOMPARE(rig.queued(), QStringList({"document/a"}));
  }

  void aNewTargetClearsTheQueueAndTheFailures() {
    TranslationsRig rig;
    rig.load(R"([{"scope":"document","scope_id":"a"},{"scope":"document","scope_id":"b"}])");
    ScopeOutcome failed;
    failed.storage = StorageFailure("invalid_translation", "Unusable.");
    rig.outcomes["a"] = failed;
    // Leaves a failure for a and b still queued, so the change of target has both to clear.
    rig.fire();
    QCOMPARE(rig.service.failures().size(), std::size_t{1});
    rig.api.answer("translation", "preferences", json(R"({"target_language":"fr","automatic":true})"));
    rig.api.answer("translation", "scopes", json(R"([{"scope":"notebook","scope_id":"n"}])"));
    const std::uint64_t before = rig.service.revision();
    wait(rig.service.preferences(QString("fr"), std::nullopt));
    // Only the language was given, so the command carries no "automatic" field.
    QVERIFY(rig.api.texts().contains(
        R"({"op":"translation","command":{"action":"preferences","target_language":"fr"}})"));
    QCOMPARE(rig.service.targetLanguage(), QString("fr"));
    QVERIFY(rig.service.failures().empty());
    QCOMPARE(rig.queued(), QStringList({"notebook/n"}));
    QVERIFY(rig.service.revision() > before);

    // A refused change reaches the caller and keeps what was there.
    rig.api.refuse("translation", "preferences", StorageFailure("invalid_language", "Unknown language."));
    // The refused answer is never applied, so target and queue stay and the error reaches the
    // caller.
    QCOMPARE(failureOf(rig.service.preferences(QString("??"), std::nullopt)).code(), QString("invalid_language"));
    QCOMPARE(rig.service.targetLanguage(), QString("fr"));
    QCOMPARE(rig.queued(), QStringList({"notebook/n"}));
  }

  void aRefreshTakesOverPreferencesChangedElsewhere() {
    TranslationsRig rig;
    rig.load(R"([{"scope":"document","scope_id":"a"}])");
    rig.api.answer("translation", "preferences", json(R"({"target_language":"it","automatic":true})"));
    rig.api.answer("translation", "scopes", json(R"([{"scope":"document","scope_id":"z"}])"));
    // The fetched target "it" differs from "de", so the old queue with a is dropped before z is
    // added.
    wait(rig.service.changed());
    QCOMPARE(rig.service.targetLanguage(), QString("it"));
    QCOMPARE(rig.queued(), QStringList({"document/z"}));
    // A refresh failure is swallowed.
    rig.api.refuse("translation", "scopes", StorageFailure("io", "Disk unavailable."));
    // The preferences match this time, so nothing is cleared, and the scopes call fails before the
    // queue is touched.
    wait(rig.service.changed());
    QCOMPARE(rig.queued(), QStringList({"document/z"}));
  }

  void viewAndCorrectSendTheirCommands() {
    TranslationsRig rig;
    rig.load("[]");
    rig.api.answer("translation", "view", json(R"({"completed":1,"total":2,"segments":[]})"));
    rig.api.answer("translation", "correct", Value::object());
    QCOMPARE(text(wait(rig.service.view("document", "d"))), QString(R"({"completed":1,"total":2,"segments":[]})"));
    // The segment's own text, "Hallo", is expected as "before", and the new text as "text".
    wait(rig.service.correct("document", json(R"({"id":"s1","text":"Hallo"})"), "Hallo!"));
    const QStringList sent = rig.api.texts();
    QVERIFY(sent.contains(
        R"({"op":"translation","command":{"action":"view","scope":"document","scope_id":"d","target_language":"de"}})"));
    QVERIFY(sent.contains(QString(R"({"op":"translation","command":{"action":"correct","scope":"document","id":"s1",)"
                                  R"("before":"Hallo","text":"Hallo!","now_ms":%1}})")
                              .arg(rig.clock.wallMs())));
  }

  void nothingRunsAfterShutdown() {
    TranslationsRig rig;
    rig.load(R"([{"scope":"document","scope_id":"a"}])");
    int notified = 0;
    rig.service.addListener([&notified]() { ++notified; });
    // Also stops the timer that load() armed. The rig's destructor shuts down a second time, which
    // must do no harm.
    wait(rig.service.shutdown());
    QVERIFY(rig.service.shutDown());
    rig.service.request("document", "b");
    rig.service.wake();
    rig.service.checkpointSaved();
    rig.fire();
    QVERIFY(rig.ran.isEmpty());
    // Shutdown leaves the queue as it was, and the later request for b is ignored.
    QCOMPARE(rig.queued(), QStringList({"document/a"}));
    QCOMPARE(notified, 0);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(TranslationsTest)
#include "translations_test.moc"
