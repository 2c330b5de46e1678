// The checkpoint queue over a writer whose writes the test completes by
// hand: one in flight, the newest waiting snapshot written next, nothing
// after a complete one, and a failed write reported once and rethrown.
#include "generation/generation_checkpoint_queue.h"

#include <QTest>

#include <deque>
#include <stdexcept>

#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::wait;
using zelvan::ui::GenerationCheckpointQueue;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;

namespace queue_fixture {

// Every write is recorded as "raw" or "raw!" (complete) and held until the
// test ends it.
struct SlowWriter {
  QStringList started;
  // Copies of a OneShot share one completion: the write awaits its own copy while finishWrite() or
  // failWrite() ends it through the copy kept here.
  std::deque<OneShot<bool>> inFlight;
  int failures = 0;

  QCoro::Task<> write(QString raw, bool complete) {
    started << raw + (complete ? "!" : "");
    OneShot<bool> done;
    inFlight.push_back(done);
    co_await done;
  }
  // Both callbacks capture this, so the SlowWriter must stay in place and outlive the queue and
  // its drain. The tests declare the writer first for that reason.
  GenerationCheckpointQueue queue() {
    return GenerationCheckpointQueue([this](QString raw, bool complete) { return write(std::move(raw), complete); },
                                     [this]() { ++failures; });
  }
  void finishWrite() {
    // Taken off the deque before it is completed, because completing resumes the drain at once,
    // and the drain may start the next write and push a new entry.
    OneShot<bool> next = inFlight.front();
    inFlight.pop_front();
    next.complete(true);
  }
  void failWrite() {
    OneShot<bool> next = inFlight.front();
    inFlight.pop_front();
    next.fail(StorageFailure("conflict", "The draft changed."));
  }
};

// Completes when the flush has ended; records how it ended.
struct Flushed {
  bool done = false;
  QString failure;
};
// Both references are used after the flush resumes, so queue and flushed must live until done is
// set. Only a StorageFailure is turned into a code; another exception leaves done false.
QCoro::Task<> flushInto(GenerationCheckpointQueue& queue, Flushed& flushed) {
  try {
    co_await queue.flush();
  } catch (const StorageFailure& failure) {
    flushed.failure = failure.code();
  }
  flushed.done = true;
}

// Gives the code of a recorded write failure, the text of a std::logic_error, or an empty string
// when the snapshot was accepted.
QString addFailure(GenerationCheckpointQueue& queue, const QString& raw, bool complete) {
  try {
    queue.add(raw, complete);
  } catch (const StorageFailure& failure) {
    return failure.code();
  } catch (const std::logic_error& failure) {
    return QString::fromUtf8(failure.what());
  }
  return {};
}

}  // namespace queue_fixture

using namespace queue_fixture;

class GenerationCheckpointQueueTest : public QObject {
  Q_OBJECT

 private slots:
  void theNewestWaitingSnapshotIsWrittenNext() {
    SlowWriter writer;
    GenerationCheckpointQueue queue = writer.queue();
    queue.add("a", false);
    queue.add("ab", false);
    queue.add("abc", false);
    // The first add() runs the drain up to the held write of "a". The other two find a drain
    // present and only set the waiting snapshot.
    QCOMPARE(writer.started, QStringList({"a"}));
    Flushed flushed;
    zelvan::ui::runDetached(flushInto(queue, flushed));
    writer.finishWrite();
    // "ab" is never written: "abc" took its place while "a" was in flight.
    QCOMPARE(writer.started, QStringList({"a", "abc"}));
    // The drain went straight on to "abc" without opening its latch, so the flush is still
    // waiting.
    QVERIFY(!flushed.done);
    writer.finishWrite();
    QVERIFY(flushed.done);
    QCOMPARE(flushed.failure, QString());
    QCOMPARE(writer.failures, 0);
  }

  void aCompleteSnapshotIsTheLastOne() {
    SlowWriter writer;
    GenerationCheckpointQueue queue = writer.queue();
    queue.add("a", false);
    queue.add("answer", true);
    // Refused although "answer" is still waiting behind "a": add() marks the part complete when it
    // accepts the snapshot, not when the write ends.
    QCOMPARE(addFailure(queue, "answer more", false), QString("Checkpoint part is already complete"));
    QCOMPARE(addFailure(queue, "answer", true), QString("Checkpoint part is already complete"));
    writer.finishWrite();
    writer.finishWrite();
    QCOMPARE(writer.started, QStringList({"a", "answer!"}));
    wait(queue.flush());
  }

  void flushWithNothingToWriteEndsAtOnce() {
    SlowWriter writer;
    GenerationCheckpointQueue queue = writer.queue();
    Flushed flushed;
    zelvan::ui::runDetached(flushInto(queue, flushed));
    // With no drain present flush() never suspends, so the detached task has ended by the time
    // runDetached() returns.
    QVERIFY(flushed.done);
  }

  // Snapshots added while a flush waits are written before it ends.
  void flushWaitsForTheLastSnapshot() {
    SlowWriter writer;
    GenerationCheckpointQueue queue = writer.queue();
    queue.add("a", false);
    Flushed flushed;
    zelvan::ui::runDetached(flushInto(queue, flushed));
    // Joins the drain the flush already waits on. Ending "a" starts "ab", and "abc" is added while
    // "ab" is held, so one latch covers all three writes.
    queue.add("ab", false);
    writer.finishWrite();
    QVERIFY(!flushed.done);
    queue.add("abc", true);
    writer.finishWrite();
    QVERIFY(!flushed.done);
    writer.finishWrite();
    QVERIFY(flushed.done);
    QCOMPARE(writer.started, QStringList({"a", "ab", "abc!"}));
  }

  void aFailedWriteIsReportedOnceAndRethrown() {
    SlowWriter writer;
    GenerationCheckpointQueue queue = writer.queue();
    queue.add("a", false);
    queue.add("ab", false);
    Flushed flushed;
    zelvan::ui::runDetached(flushInto(queue, flushed));
    writer.failWrite();
    QCOMPARE(writer.failures, 1);
    QVERIFY(flushed.done);
    QCOMPARE(flushed.failure, QString("conflict"));
    // The waiting snapshot was dropped; nothing more is written.
    QCOMPARE(writer.started, QStringList({"a"}));
    // The recorded failure is tested before the complete flag, and the refused snapshot does not
    // mark the part complete.
    QCOMPARE(addFailure(queue, "abc", true), QString("conflict"));
    // Rethrowing does not clear the failure, so a second flush ends the same way as the first.
    for (int i = 0; i < 2; ++i) QCOMPARE(zelvan::testing::failureOf(queue.flush()).code(), QString("conflict"));
    QCOMPARE(writer.failures, 1);
    QCOMPARE(writer.started, QStringList({"a"}));
  }

  void aFailingFailureHandlerIsIgnored() {
    int writes = 0;
    GenerationCheckpointQueue queue(
        [&writes](QString, bool) -> QCoro::Task<> {
          ++writes;
          // The co_return below makes this lambda a coroutine, so the failure travels in the task
          // and surfaces where the drain awaits it.
          throw StorageFailure("closed", "Notebook is locked.");
          co_return;
        },
        []() { throw std::runtime_error("the handler failed"); });
    // Nothing suspends here, so the write, its failure and the throwing handler all run inside
    // this add(), which still returns normally. The failure shows at the next call.
    queue.add("a", false);
    QCOMPARE(writes, 1);
    QCOMPARE(zelvan::testing::failureOf(queue.flush()).code(), QString("closed"));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(GenerationCheckpointQueueTest)
#include "generation_checkpoint_queue_test.moc"
