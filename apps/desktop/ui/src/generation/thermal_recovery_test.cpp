/*
 * Checks recoverAfterCooling against scripted device readings and a fake clock, so the waits take
 * no real time. In the table of rows the operation fails hot on its first run and succeeds on the
 * next; a row states how many runs and readings should follow and how the routine ends. The clock
 * is shared by the rows, so each must leave no timer behind for the next.
 */
#include "generation/thermal_recovery.h"

#include <QTest>
#include <deque>

#include "json/parse.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::ui::ResourceReader;
using zelvan::ui::StorageFailure;

namespace cooling_fixture {

Value thermal(const char* state, bool low = false) {
  Value r = *core::json::parse(R"({"total_memory_bytes":8589934592,"available_memory_bytes":4294967296,)"
                               R"("low_memory_threshold_bytes":0,"processor_count":8})");
  r.set("low_memory", low);
  r.set("thermal_pressure", state);
  return r;
}

}  // namespace cooling_fixture

using namespace cooling_fixture;

class ThermalRecoveryTest : public QObject {
  Q_OBJECT

 private:
  channel::FakeClock clock_;

 private slots:
  void coolingRows() {
    struct Row {
      const char* name;
      std::vector<Value> readings;  // in turn
      // With readings two seconds apart from the start, 6 seconds of "critical" gives reads at 0,
      // 2, 4 and 6: four reads and still one run.
      int advanceSeconds;
      const char* outcome;  // "done", "waiting" or a failure's code
      int runs, reads;
    };
    const std::vector<Row> rows = {
        {"elevated reruns", {thermal("elevated")}, 0, "done", 2, 1},
        {"moderate reruns", {thermal("moderate")}, 0, "done", 2, 1},
        {"cool but low on memory waits", {thermal("nominal", true), thermal("nominal")}, 2, "done", 2, 2},
        {"critical keeps waiting",
         {thermal("critical"), thermal("critical"), thermal("critical"), thermal("critical")},
         6,
         "waiting",
         1,
         4},
        {"critical then nominal", {thermal("critical"), thermal("nominal")}, 2, "done", 2, 2},
        {"unknown fails", {thermal("unknown")}, 0, "resources_unavailable", 1, 1},
    };
    for (const Row& row : rows) {
      std::deque<Value> readings(row.readings.begin(), row.readings.end());
      int reads = 0;
      int runs = 0;
      int notices = 0;
      ResourceReader reader = [&]() -> QCoro::Task<Value> {
        ++reads;
        Value next = readings.front();
        // The last reading stays in the queue, so a further read repeats it instead of finding the
        // deque empty.
        if (readings.size() > 1) readings.pop_front();
        co_return next;
      };
      auto operation = [&runs]() -> QCoro::Task<> {
        if (++runs == 1) throw StorageFailure("thermal_pressure", "Hot.");
        co_return;
      };
      bool stop = false;
      auto stopped = [&stop] {
        if (stop) throw StorageFailure("cancelled", "Stopped.");
      };
      auto recovered = zelvan::ui::recoverAfterCooling(
          operation, stopped, [&notices] { ++notices; }, reader, clock_);
      // The task starts running when it is created and has already reached its first timer or its
      // end, so rows with 0 seconds need no advance.
      clock_.advance(std::chrono::seconds(row.advanceSeconds));
      QVERIFY2(runs == row.runs, row.name);
      QVERIFY2(reads == row.reads, row.name);
      QVERIFY2(notices == 1, row.name);
      stop = true;  // ends a routine still waiting
      // Fires the two-second timer of a row still waiting; the stop test then throws "cancelled"
      // before another reading is taken. Finished rows no longer call the stop test.
      clock_.advance(std::chrono::seconds(2));
      const StorageFailure failure = failureOf(std::move(recovered));
      const QString outcome = failure.code() == "no_failure"  ? QString("done")
                              : failure.code() == "cancelled" ? QString("waiting")
                                                              : failure.code();
      QVERIFY2(outcome == row.outcome, row.name);
      if (outcome == "resources_unavailable") {
        QCOMPARE(failure.message(), QString("Cannot check device temperature. Saved progress is retained."));
      }
      QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    }
  }

  void otherFailuresPassOn() {
    int runs = 0;
    // Without a co_ keyword this is a plain function that throws from the call itself, not from
    // the awaited task; both happen inside the routine's try block.
    auto operation = [&runs]() -> QCoro::Task<> {
      ++runs;
      throw StorageFailure("memory_pressure", "Low.");
    };
    ResourceReader reader = []() -> QCoro::Task<Value> { co_return thermal("nominal"); };
    const StorageFailure failure = failureOf(zelvan::ui::recoverAfterCooling(
        operation, [] {}, {}, reader, clock_));
    QCOMPARE(failure.code(), QString("memory_pressure"));
    // A single run shows the failure was not retried, although the reader would have reported a
    // cool device.
    QCOMPARE(runs, 1);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ThermalRecoveryTest)
#include "thermal_recovery_test.moc"
