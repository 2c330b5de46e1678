/*
 * Checks the sizing arithmetic and the retry loop without a model or real time. Tables of steps
 * drive InferenceSizing, and scripted operations throw failure codes in turn at
 * recoverWithSmallerParts. Memory readings come from a queue and delays from a fake clock, so a
 * test decides exactly when a wait goes on and can count the readings taken.
 */
#include "generation/inference_recovery.h"

#include <QTest>
#include <deque>

#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::InferenceSizing;
using zelvan::ui::ResourceReader;
using zelvan::ui::StorageFailure;

namespace recovery_fixture {

using desktop_testing::json;
using desktop_testing::text;

// With the default threshold of 0, the 512 MiB floor alone decides whether the available bytes are
// enough.
Value memory(std::int64_t available, bool low = false, std::int64_t threshold = 0) {
  Value r = json(R"({"total_memory_bytes":8589934592,"processor_count":8,"thermal_pressure":"nominal"})");
  r.set("available_memory_bytes", available);
  r.set("low_memory", low);
  r.set("low_memory_threshold_bytes", threshold);
  return r;
}

// Readings handed out in turn (the last one repeats), each one counted.
struct Readings {
  std::deque<Value> queue;
  int reads = 0;
  // The reader keeps a pointer to this object, so the Readings must stay in place for as long as a
  // recovery may call it.
  ResourceReader reader() {
    return [this]() -> QCoro::Task<Value> {
      ++reads;
      Value next = queue.front();
      // Keeping the last value lets a test wait for any length of time without emptying the queue,
      // on which front would be undefined.
      if (queue.size() > 1) queue.pop_front();
      co_return next;
    };
  }
};

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

}  // namespace recovery_fixture

using namespace recovery_fixture;

class InferenceRecoveryTest : public QObject {
  Q_OBJECT

 private:
  // One clock serves all the tests, so a timer left behind by one would still be pending in the
  // next.
  channel::FakeClock clock_;

 private slots:
  // Runs each row's steps in order on one sizing, so a step starts from what the steps before it
  // left.
  void sizingOnlyNarrows() {
    struct Step {
      // The meaning of a and b depends on the action: context and part size for admit and
      // constrain, stored context and stored limit for restore. The other two actions take
      // neither.
      const char* action;  // "admit", "constrain", "shrink", "input", "restore"
      std::optional<std::int64_t> a, b;
      bool answer;  // of shrink and input
      std::optional<std::int64_t> context, chunk, limit;
    };
    using O = std::optional<std::int64_t>;
    const O none;
    struct Row {
      const char* name;
      std::int64_t minimum;
      std::vector<Step> steps;
    };
    // The expected part sizes follow the scaling in shrink, with integer division. From 4096 to
    // 2048, 5600 * 1536 / 3584 is 2400; from 3000 to 2048, 10000 * 1536 / 2488 is 6173. From 1100
    // to 1024, 97 * 512 / 588 is 84, which the floor lifts to 96.
    const std::vector<Row> rows = {
        {"halving to the minimum",
         2048,
         {{"admit", 8192, 12000, true, 8192, 12000, none},
          {"shrink", none, none, true, 4096, 5600, none},
          {"admit", 8192, 12000, true, 4096, 5600, none},
          {"shrink", none, none, true, 2048, 2400, none},
          {"shrink", none, none, false, 2048, 2400, none}}},
        {"a context between multiples",
         2048,
         {{"admit", 3000, 10000, true, 3000, 10000, none}, {"shrink", none, none, true, 2048, 6173, none}}},
        {"nothing admitted yet",
         2048,
         {{"shrink", none, none, false, none, none, none}, {"input", none, none, false, none, none, none}}},
        {"the part size keeps its floor",
         1024,
         {{"constrain", 1100, 97, true, 1100, 97, none},
          {"shrink", none, none, true, 1024, 96, none},
          {"input", none, none, false, 1024, 96, none}}},
        {"the part size never grows",
         2048,
         {{"constrain", 8192, 50, true, 8192, 50, none}, {"shrink", none, none, true, 4096, 50, none}}},
        {"input without a limit takes a quarter of the context",
         2048,
         {{"constrain", 8192, 12000, true, 8192, 12000, none}, {"input", none, none, true, 8192, 6000, 2048}}},
        {"input halves a limit",
         2048,
         {{"constrain", 8192, 12000, true, 8192, 12000, none},
          {"restore", none, 3000, true, 8192, 12000, 3000},
          {"input", none, none, true, 8192, 6000, 1500}}},
        {"constraining lowers the limit to half the context",
         2048,
         {{"constrain", 8192, 12000, true, 8192, 12000, none},
          {"restore", none, 3000, true, 8192, 12000, 3000},
          {"constrain", 4096, 12000, true, 4096, 12000, 2048},
          {"restore", none, 1500, true, 4096, 12000, 1500},
          {"constrain", 4096, 12000, true, 4096, 12000, 1500}}},
        {"a limit stored for a smaller context is ignored",
         2048,
         {{"constrain", 8192, 12000, true, 8192, 12000, none}, {"restore", 4096, 1000, true, 8192, 12000, none}}},
        {"a stored limit is clamped to half the context",
         2048,
         {{"constrain", 4096, 12000, true, 4096, 12000, none}, {"restore", 8192, 9000, true, 4096, 12000, 2048}}},
        {"a stored limit before the first admission", 2048, {{"restore", none, 9000, true, none, none, 9000}}},
    };
    for (const Row& row : rows) {
      InferenceSizing sizing(row.minimum);
      for (const Step& step : row.steps) {
        const std::string action = step.action;
        const QByteArray where = QByteArray(row.name) + ": " + step.action;
        if (action == "admit") {
          // The extra key shows that admit passes on the rest of the budget and replaces only its
          // two values.
          Value budget = json(R"({"threads":2})");
          budget.set("context_tokens", *step.a);
          budget.set("note_chunk_bytes", *step.b);
          const Value admitted = sizing.admit(budget);
          QVERIFY2(admitted.find("context_tokens")->to_i64() == step.context, where);
          QVERIFY2(admitted.find("note_chunk_bytes")->to_i64() == step.chunk, where);
          QVERIFY2(admitted.find("threads")->to_i64() == 2, where);
        } else if (action == "constrain") {
          sizing.constrain(*step.a, *step.b);
        } else if (action == "shrink") {
          QVERIFY2(sizing.shrink() == step.answer, where);
        } else if (action == "input") {
          QVERIFY2(sizing.shrinkInput() == step.answer, where);
        } else {
          sizing.restoreInputLimit(step.a, step.b);
        }
        // All three values are compared after every step, so a refused shrink or an ignored limit
        // must also leave them untouched.
        QVERIFY2(sizing.contextTokens() == step.context, where);
        QVERIFY2(sizing.noteChunkBytes() == step.chunk, where);
        QVERIFY2(sizing.maxInputTokens() == step.limit, where);
      }
    }
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, InferenceSizing(512));
    InferenceSizing sizing;
    // 4096.0 is a whole number but not written as an integer, so admit refuses it. The next check
    // shows that the valid part size beside it did not lead to a half-filled sizing.
    QVERIFY_THROWS_EXCEPTION(StorageFailure, sizing.admit(json(R"({"context_tokens":4096.0,"note_chunk_bytes":100})")));
    QVERIFY(!sizing.contextTokens());
  }

  // Runs the loop against a list of failures and compares the outcome, the order of the notices
  // and the final sizing.
  void smallerPartsRecovery() {
    struct Row {
      const char* name;
      std::vector<const char*> failures;            // the operation's failures in turn, then success
      std::optional<std::int64_t> admittedContext;  // constrained before the first run
      const char* outcome;                          // "done" or the failure's code
      const char* notices;
      std::optional<std::int64_t> context, chunk;
    };
    // Rows with a context start from 8192 tokens and 12000 bytes. One shrink gives 4096 and 5600,
    // the second 2048 and 2400; a third memory failure finds the context at its minimum and ends
    // as local_model_memory. A context_too_small failure halves only the part size and the input
    // limit, so the context stays 8192.
    const std::vector<Row> rows = {
        {"memory before admission waits",
         {"memory_pressure"},
         std::nullopt,
         "done",
         "wait",
         std::nullopt,
         std::nullopt},
        {"insufficient memory before admission passes on",
         {"insufficient_memory"},
         std::nullopt,
         "insufficient_memory",
         "",
         std::nullopt,
         std::nullopt},
        {"out of memory shrinks",
         {"model_out_of_memory", "memory_pressure"},
         8192,
         "done",
         "shrink shrink",
         2048,
         2400},
        {"at the minimum",
         {"insufficient_memory", "memory_pressure", "memory_pressure"},
         8192,
         "local_model_memory",
         "shrink shrink",
         2048,
         2400},
        {"context too small shrinks the input", {"context_too_small"}, 8192, "done", "input", 8192, 6000},
        {"other failures pass on", {"model_unavailable"}, 8192, "model_unavailable", "", 8192, 12000},
    };
    for (const Row& row : rows) {
      InferenceSizing sizing;
      if (row.admittedContext) sizing.constrain(*row.admittedContext, 12000);
      std::deque<const char*> failures(row.failures.begin(), row.failures.end());
      int runs = 0;
      // Takes one code off the list per run and succeeds once the list is empty. It holds the list
      // by reference, so the reruns see what earlier runs used up.
      auto operation = [&]() -> QCoro::Task<> {
        ++runs;
        if (failures.empty()) co_return;
        const char* code = failures.front();
        failures.pop_front();
        throw StorageFailure(code, "The model failed.");
      };
      QStringList notices;
      Readings readings;
      // 4 GiB is above the floor, so the first reading ends each wait and the clock never has to
      // move.
      readings.queue = {memory(std::int64_t{4} << 30)};
      auto recovered = zelvan::ui::recoverWithSmallerParts(
          operation, [] {}, readings.reader(), [&] { notices << "shrink"; }, [&] { notices << "input"; }, sizing,
          [&] { notices << "wait"; }, clock_);
      const StorageFailure failure = failureOf(std::move(recovered));
      // failureOf reports success as the code no_failure, which the table writes as done.
      const QString outcome = failure.code() == "no_failure" ? QString("done") : failure.code();
      QVERIFY2(outcome == row.outcome, row.name);
      QVERIFY2(notices.join(' ') == row.notices, row.name);
      QVERIFY2(sizing.contextTokens() == row.context && sizing.noteChunkBytes() == row.chunk, row.name);
      if (outcome == "local_model_memory") {
        QCOMPARE(failure.message(),
                 QString("This model still cannot fit in available memory at its smallest context. Completed parts "
                         "and unfinished drafts are saved. In Generate notes, choose Qwen · CPU or Gemma · CPU to "
                         "retry locally, or select an approved desktop."));
      }
    }
  }

  void theMemoryWaitNeedsHalfAGibibyteAndNoLowSignal() {
    InferenceSizing sizing;
    Readings readings;
    // The first three readings each fail for a different reason: 511 MiB is under the floor, the
    // second has the low signal set, and 600 MiB is under its own threshold of 700 MiB. The last
    // is exactly 512 MiB, which is enough because the comparison includes the floor.
    readings.queue = {memory(511 * kMiB), memory(600 * kMiB, true), memory(600 * kMiB, false, 700 * kMiB),
                      memory(512 * kMiB)};
    int runs = 0;
    auto operation = [&runs]() -> QCoro::Task<> {
      if (++runs == 1) throw StorageFailure("memory_pressure", "Low memory.");
      co_return;
    };
    // The notices are empty functions here, which the loop must skip, as calling one would throw
    // std::bad_function_call.
    auto recovered = zelvan::ui::recoverWithSmallerParts(
        operation, [] {}, readings.reader(), {}, {}, sizing, {}, clock_);
    // A QCoro task starts at once and runs to its first real suspension, so one reading is taken
    // before the clock moves.
    QCOMPARE(readings.reads, 1);
    clock_.advance(std::chrono::seconds(2));
    QCOMPARE(readings.reads, 2);
    // Four seconds cover two delays, hence readings three and four. The fourth passes, and the
    // operation runs again within this same call.
    clock_.advance(std::chrono::seconds(4));
    QCOMPARE(readings.reads, 4);
    QCOMPARE(runs, 2);
    wait(std::move(recovered));
    QCOMPARE(clock_.pendingTimers(), std::size_t{0});
    // Without an admitted context the recovery only waits, and must not make up a sizing.
    QVERIFY(!sizing.contextTokens());
  }

  void theStopTestEndsTheWait() {
    InferenceSizing sizing;
    Readings readings;
    // No memory is ever available, so only the stop test can end this wait.
    readings.queue = {memory(0)};
    bool stop = false;
    auto operation = []() -> QCoro::Task<> { throw StorageFailure("memory_pressure", "Low memory."); };
    auto stopped = [&stop] {
      if (stop) throw StorageFailure("cancelled", "Stopped.");
    };
    auto recovered =
        zelvan::ui::recoverWithSmallerParts(operation, stopped, readings.reader(), {}, {}, sizing, {}, clock_);
    // Readings fall at 0, 2, 4 and 6 seconds, four in all. The stop is set during the next delay,
    // and at 8 seconds the stop test throws before a fifth reading, so the count stays at 4.
    clock_.advance(std::chrono::seconds(6));
    stop = true;
    clock_.advance(std::chrono::seconds(2));
    QCOMPARE(failureOf(std::move(recovered)).code(), QString("cancelled"));
    QCOMPARE(readings.reads, 4);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(InferenceRecoveryTest)
#include "inference_recovery_test.moc"
