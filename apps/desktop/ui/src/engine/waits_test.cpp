#include "engine/waits.h"

#include <QDialog>
#include <QPointer>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <utility>

#include "channel/src/clock.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "qt_test.h"
#include "testing/captured_log.h"

using desktop_testing::CapturedLog;
using zelvan::ui::Latch;
using zelvan::ui::runDetached;
using zelvan::ui::whenFinished;

namespace {

// A view that records, in the case's log, that its destructor has run:
// whatever reads the log afterwards touches nothing of the view itself.
class View final : public QWidget {
 public:
  explicit View(bool& gone) : gone_(gone) {}
  ~View() override { gone_ = true; }

 private:
  bool& gone_;
};

// What a waiter saw when it went on after the dialog: whether its guards
// of the view and of the dialog still read it there, and whether the view
// had in fact gone by then.
struct Seen {
  bool resumed = false;
  bool viewGuarded = false;
  bool dialogGuarded = false;
  bool viewGone = false;
  int result = -1;
};

// Awaits the dialog as the program's screens do: with guards of the view
// that opened it and of the dialog.
QCoro::Task<> awaitDialog(QPointer<View> view, QPointer<QDialog> dialog, Latch closed, const bool& viewGone,
                          Seen& seen) {
  co_await closed;
  seen.resumed = true;
  seen.viewGuarded = !view.isNull();
  seen.dialogGuarded = !dialog.isNull();
  seen.viewGone = viewGone;
  if (dialog) seen.result = dialog->result();
}

// Ends after three turns, one asked for in the other's turn.
QCoro::Task<> threeTurns(bool& ended) {
  for (int turn = 0; turn < 3; ++turn) co_await zelvan::ui::afterOneTurn();
  ended = true;
}

// Asks for another turn in its turn until stopped.
struct Again {
  int& turns;
  const bool& stopped;
  void operator()() const {
    ++turns;
    if (!stopped) zelvan::ui::nextTurn(*this);
  }
};

// What a coroutine waiting out a delay came to: whether the code after the
// wait ran, how the wait failed, and whether its frame was freed.
struct DelayOutcome {
  bool elapsed = false;
  QString failure;
  bool freed = false;
};

// Sets its flag when the frame that holds it is freed.
struct FrameMark {
  bool& freed;
  ~FrameMark() { freed = true; }
};

// Waits a second on the clock as an object's own work does, and reads the
// object once the wait is over.
QCoro::Task<> waitOnBehalfOf(channel::Clock& clock, QObject* owner, DelayOutcome& outcome) {
  FrameMark mark{outcome.freed};
  try {
    co_await zelvan::ui::afterDelay(clock, std::chrono::seconds(1));
    outcome.elapsed = !owner->objectName().isNull();
  } catch (const zelvan::ui::StorageFailure& failure) {
    outcome.failure = failure.code();
  }
}


// What a coroutine tied to an object came to: how far it went, what its
// handlers saw, and whether its frame was freed.
struct TiedOutcome {
  int value = 0;
  bool wentOn = false;
  QString typedFailure;
  bool caughtAll = false;
  bool freed = false;
};

// Holds a number it gives once its gate opens, or fails "storage_failure".
QCoro::Task<int> gatedNumber(Latch gate, bool fail) {
  co_await gate;
  if (fail) throw zelvan::ui::StorageFailure(QStringLiteral("storage_failure"), QStringLiteral("Not read."));
  co_return 7;
}

// Works for `owner` as a screen does: waits through the tie for a number,
// then a latch, and reads the owner after each wait and in its handler of
// the work's failure; the tie asks whether the owner still wants the work
// by reading the owner, which it must never do once the owner has gone.
QCoro::Task<> tiedWork(QObject* owner, Latch gate, Latch second, bool fail, TiedOutcome& outcome) {
  FrameMark mark{outcome.freed};
  const zelvan::ui::Lifetime life(owner, [owner] { return owner->objectName() != QStringLiteral("done with"); });
  try {
    outcome.value = co_await life(gatedNumber(gate, fail));
    outcome.value += owner->objectName().size();
    co_await life(second);
    outcome.wentOn = !owner->objectName().isNull();
  } catch (const zelvan::ui::StorageFailure& failure) {
    outcome.typedFailure = failure.code();
    outcome.value = owner->objectName().size();
  }
}

// The same, with a handler that takes everything, as it reads `life` first.
QCoro::Task<> tiedWorkCatchingAll(QObject* owner, Latch gate, TiedOutcome& outcome) {
  FrameMark mark{outcome.freed};
  const zelvan::ui::Lifetime life(owner);
  try {
    outcome.value = co_await life(gatedNumber(gate, false));
  } catch (...) {
    outcome.caughtAll = true;
    if (life) outcome.value = owner->objectName().size();
  }
}

// A service that is no QObject, as the device services are: its work is
// tied through its anchor, which its destructor ends first; with
// `openOnEnd`, its end then opens what the work waits on, as a service's
// end stopping its parts may resume a waiter inside the destruction.
class TiedService {
 public:
  TiedService(Latch gate, bool openOnEnd) : gate_(std::move(gate)), openOnEnd_(openOnEnd) {}
  TiedService(const TiedService&) = delete;
  TiedService& operator=(const TiedService&) = delete;
  ~TiedService() {
    life_.end();
    if (openOnEnd_) gate_.open();
  }

  // Waits through the tie for a number, then reads the service.
  QCoro::Task<> work(TiedOutcome& outcome) {
    FrameMark mark{outcome.freed};
    const zelvan::ui::Lifetime life = life_.tie();
    outcome.value = co_await life(gatedNumber(gate_, false));
    outcome.wentOn = !name_.isEmpty();
  }

 private:
  Latch gate_;
  bool openOnEnd_;
  QString name_ = QStringLiteral("service");
  zelvan::ui::LifetimeAnchor life_;
};
}  // namespace

class WaitsTest final : public QObject {
  Q_OBJECT

 private slots:
  // A dialog that finishes answers at once, the dialog whole; one that is
  // destroyed, alone or with the view that opened it, answers on a later
  // turn, when every guard of what has gone reads it gone: inside the
  // destruction the guards still read it there, and a waiter would read
  // what is already destroyed.
  void aDialogsWaiterNeverSeesWhatHasGoneAsThere_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("viewGuarded");
    QTest::addColumn<bool>("dialogGuarded");
    QTest::addColumn<int>("result");
    QTest::newRow("accepted") << "accept" << true << true << int(QDialog::Accepted);
    QTest::newRow("rejected") << "reject" << true << true << int(QDialog::Rejected);
    QTest::newRow("dialog deleted") << "delete dialog" << true << false << -1;
    QTest::newRow("view deleted with the dialog open") << "delete view" << false << false << -1;
  }
  void aDialogsWaiterNeverSeesWhatHasGoneAsThere() {
    QFETCH(QString, end);
    QFETCH(bool, viewGuarded);
    QFETCH(bool, dialogGuarded);
    QFETCH(int, result);
    bool viewGone = false;
    auto* view = new View(viewGone);
    QPointer<QDialog> dialog = new QDialog(view);
    Seen seen;
    runDetached(awaitDialog(view, dialog, whenFinished(dialog), viewGone, seen));
    dialog->open();
    if (end == "accept") dialog->accept();
    if (end == "reject") dialog->reject();
    if (end == "delete dialog") delete dialog.data();
    if (end == "delete view") delete view;
    desktop_testing::settle();
    QVERIFY(seen.resumed);
    QCOMPARE(seen.viewGuarded, viewGuarded);
    QCOMPARE(seen.dialogGuarded, dialogGuarded);
    QVERIFY(!(seen.viewGuarded && seen.viewGone));
    QCOMPARE(seen.result, result);
    if (end != "delete view") delete view;
  }

  // A step for the next turn that names its object is dropped when the
  // object goes first.
  void aNextTurnStepGoesWithItsObject() {
    int ran = 0;
    auto* kept = new QObject;
    auto* dropped = new QObject;
    zelvan::ui::nextTurn(kept, [&ran] { ran += 1; });
    zelvan::ui::nextTurn(dropped, [&ran] { ran += 10; });
    delete dropped;
    desktop_testing::settle();
    QCOMPARE(ran, 1);
    delete kept;
  }

  // A delay whose timer fires completes; one whose clock goes first fails
  // "cancelled" on a later turn, never inside the clock's destruction,
  // without reading the object it waited for (gone first, or not), and its
  // frame is freed rather than left suspended for good, also once the
  // event loop has ended.
  void aDelayWhoseClockGoesEndsCancelled_data() {
    QTest::addColumn<QString>("end");
    QTest::newRow("the timer fires") << "fire";
    QTest::newRow("the clock goes") << "clock";
    QTest::newRow("the owner goes, then the clock") << "owner";
    QTest::newRow("the clock goes after the event loop") << "left turns";
  }
  void aDelayWhoseClockGoesEndsCancelled() {
    QFETCH(QString, end);
    auto clock = std::make_unique<channel::FakeClock>();
    auto owner = std::make_unique<QObject>();
    owner->setObjectName(QStringLiteral("owner"));
    DelayOutcome outcome;
    runDetached(waitOnBehalfOf(*clock, owner.get(), outcome));
    if (end == "fire") {
      clock->advance(std::chrono::seconds(1));
      QVERIFY(outcome.elapsed);
      QVERIFY(outcome.freed);
      return;
    }
    if (end == "owner") owner.reset();
    clock.reset();
    QVERIFY(!outcome.freed);
    if (end == "left turns") {
      zelvan::ui::runLeftTurns();
      QVERIFY(outcome.freed);
    }
    QTRY_VERIFY(outcome.freed);
    QVERIFY(!outcome.elapsed);
    QCOMPARE(outcome.failure, QStringLiteral("cancelled"));
  }

  // Once the event loop has ended, the turns it left run, and those they
  // ask for in their turn, so that a coroutine waiting on turns ends; one
  // that asks for a turn on every turn does not hold the end for good.
  void theTurnsLeftAtTheEndRun() {
    bool ended = false;
    runDetached(threeTurns(ended));
    QVERIFY(!ended);
    zelvan::ui::runLeftTurns();
    QVERIFY(ended);

    int turns = 0;
    bool stopped = false;
    zelvan::ui::nextTurn(Again{turns, stopped});
    zelvan::ui::runLeftTurns();
    QCOMPARE(turns, zelvan::ui::wait_parts::kLeftTurnRounds);
    stopped = true;
    zelvan::ui::runLeftTurns();
    QCOMPARE(turns, zelvan::ui::wait_parts::kLeftTurnRounds + 1);
  }

  // Nobody awaits a detached task, so what it throws is logged, with what
  // it was and where the task was started, and told to the escape report;
  // never what it says, which may hold what the user wrote. A task that ends
  // well, or is cancelled, logs nothing.
  void aDetachedTasksFailureIsLogged_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("engine failure") << 0 << QStringLiteral("failed: storage failure storage_failure");
    QTest::newRow("standard exception") << 1 << QStringLiteral("failed: std::out_of_range");
    QTest::newRow("anything else") << 2 << QStringLiteral("failed: an exception of an unknown type");
  }
  void aDetachedTasksFailureIsLogged() {
    QFETCH(int, kind);
    QFETCH(QString, expected);
    {
      const CapturedLog captured;
      runDetached(failing(kind));
      runDetached(succeeding());
      runDetached(cancelled());
    }
    const QStringList& lines = CapturedLog::lines;
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("quadrel tasks: the task started by aDetachedTasksFailureIsLogged (")),
             qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QStringLiteral("waits_test.cpp:")), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(expected), qPrintable(lines.first()));
    QCOMPARE(CapturedLog::reported, lines);
  }

  // A handler that goes on without its failure logs what it was and where
  // it was let go, never what it says; work cancelled logs nothing, and
  // nothing goes to the escape report.
  void aFailureLetGoIsLogged_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("engine failure") << 0 << QStringLiteral("went on after a failure: storage failure storage_failure");
    QTest::newRow("standard exception") << 1 << QStringLiteral("went on after a failure: std::out_of_range");
    QTest::newRow("anything else") << 2 << QStringLiteral("went on after a failure: an exception of an unknown type");
    QTest::newRow("work cancelled") << 3 << QString();
  }
  void aFailureLetGoIsLogged() {
    QFETCH(int, kind);
    QFETCH(QString, expected);
    {
      const CapturedLog captured;
      try {
        if (kind == 3) throw zelvan::ui::StorageFailure::cancelled();
        throwOf(kind);
      } catch (...) {
        zelvan::ui::logCaught();
      }
    }
    const QStringList& lines = CapturedLog::lines;
    QVERIFY(CapturedLog::reported.isEmpty());
    if (expected.isEmpty()) {
      QVERIFY(lines.isEmpty());
      return;
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("quadrel tasks: aFailureLetGoIsLogged (")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QStringLiteral("waits_test.cpp:")), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(expected), qPrintable(lines.first()));
    QVERIFY(!lines.first().contains(QStringLiteral("bad index")));
    QVERIFY(!lines.first().contains(QStringLiteral("could not be read")));
  }

  // A settled step's failure ends the wait and is logged with the place
  // that waited for it, not the helper's own.
  void aSettledStepsFailureIsLoggedWhereItWasAwaited() {
    {
      const CapturedLog captured;
      QCoro::Task<> wait = zelvan::ui::settled(failing(1));
      QVERIFY(wait.isReady());
    }
    const QStringList& lines = CapturedLog::lines;
    QVERIFY(CapturedLog::reported.isEmpty());
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("quadrel tasks: aSettledStepsFailureIsLoggedWhereItWasAwaited (")),
             qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(QStringLiteral("went on after a failure: std::out_of_range")),
             qPrintable(lines.first()));
  }

  // A coroutine tied to an object goes on after its waits while the object
  // lives and wants the work; once it has gone, or no longer wants it, the
  // coroutine ends at the wait: nothing after it runs, the owner is not
  // read, the frame is freed, nothing is logged and no handler typed for
  // the engine's failures sees it, also when the work fails after the owner
  // went. A failure of the work comes through while the owner lives.
  void aTiedCoroutineGoesOnOnlyWhileItsOwnerLives_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("wentOn");
    QTest::addColumn<QString>("typedFailure");
    QTest::newRow("the owner lives") << "lives" << 12 << true << QString();
    QTest::newRow("the owner goes during the first wait") << "gone" << 0 << false << QString();
    QTest::newRow("the owner goes during the second wait") << "gone later" << 12 << false << QString();
    QTest::newRow("the owner is done with the work") << "done with" << 0 << false << QString();
    QTest::newRow("the work fails") << "fails" << 5 << false << QStringLiteral("storage_failure");
    QTest::newRow("the owner goes, then the work fails") << "gone, then fails" << 0 << false << QString();
  }
  void aTiedCoroutineGoesOnOnlyWhileItsOwnerLives() {
    QFETCH(QString, end);
    QFETCH(int, value);
    QFETCH(bool, wentOn);
    QFETCH(QString, typedFailure);
    auto owner = std::make_unique<QObject>();
    owner->setObjectName(QStringLiteral("owner"));
    Latch gate;
    Latch second;
    TiedOutcome outcome;
    {
      const CapturedLog captured;
      runDetached(tiedWork(owner.get(), gate, second, end.endsWith("fails"), outcome));
      if (end == "gone" || end == "gone, then fails") owner.reset();
      if (end == "done with") owner->setObjectName(QStringLiteral("done with"));
      gate.open();
      if (end == "gone later") owner.reset();
      second.open();
      QVERIFY(outcome.freed);
      QVERIFY(CapturedLog::lines.isEmpty());
    }
    QCOMPARE(outcome.value, value);
    QCOMPARE(outcome.wentOn, wentOn);
    QCOMPARE(outcome.typedFailure, typedFailure);
  }

  // A handler that takes everything takes the end at a wait too, and `life`
  // tells it that the owner has gone.
  void aHandlerTakingEverythingReadsTheTieFirst() {
    for (const bool gone : {false, true}) {
      auto owner = std::make_unique<QObject>();
      owner->setObjectName(QStringLiteral("owner"));
      Latch gate;
      TiedOutcome outcome;
      runDetached(tiedWorkCatchingAll(owner.get(), gate, outcome));
      if (gone) owner.reset();
      gate.open();
      QVERIFY(outcome.freed);
      QCOMPARE(outcome.caughtAll, gone);
      QCOMPARE(outcome.value, gone ? 0 : 7);
    }
  }

  // The work of a service that is no QObject is tied as a screen's is: it
  // goes on while the service lives; once the service has gone, or while it
  // goes, the work ends at its wait, the service unread, its frame freed,
  // nothing logged.
  void aServicesTiedWorkEndsWithTheService_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("wentOn");
    QTest::newRow("the service lives") << "lives" << 7 << true;
    QTest::newRow("the service goes during the wait") << "gone" << 0 << false;
    QTest::newRow("the service's end ends the wait") << "ending opens" << 0 << false;
  }
  void aServicesTiedWorkEndsWithTheService() {
    QFETCH(QString, end);
    QFETCH(int, value);
    QFETCH(bool, wentOn);
    Latch gate;
    auto service = std::make_unique<TiedService>(gate, end == "ending opens");
    TiedOutcome outcome;
    {
      const CapturedLog captured;
      runDetached(service->work(outcome));
      if (end != "lives") service.reset();
      gate.open();
      QVERIFY(outcome.freed);
      QVERIFY(CapturedLog::lines.isEmpty());
    }
    QCOMPARE(outcome.value, value);
    QCOMPARE(outcome.wentOn, wentOn);
  }

  // In the tests' program, a failure that escapes a detached task fails
  // the test under way.
  void anEscapeFailsTheTestUnderWay() {
    QEXPECT_FAIL("", "the detached task's failure escaped", Continue);
    runDetached(failing(1));
    // The escape took the expected failure; had it failed nothing, this
    // check would take it, and pass unexpectedly.
    QVERIFY(!QTest::currentTestFailed());
  }

 private:
  static void throwOf(int kind) {
    if (kind == 0) throw zelvan::ui::StorageFailure(QStringLiteral("storage_failure"), QStringLiteral("The notebook could not be read."));
    if (kind == 1) throw std::out_of_range("bad index");
    throw 7;
  }
  static QCoro::Task<> failing(int kind) {
    throwOf(kind);
    co_return;
  }
  static QCoro::Task<> succeeding() { co_return; }
  static QCoro::Task<> cancelled() {
    throw zelvan::ui::StorageFailure::cancelled();
    co_return;
  }
};

ZELVAN_QT_TEST_MAIN(WaitsTest)
#include "waits_test.moc"
