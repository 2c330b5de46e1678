/*
 * Tests the registry and the fake clock by hand-driven steps: a test sets a handler, starts a call
 * through awaitInto(), then hands over posted answers with deliverAnswers() or moves time with
 * advance(). Nothing here waits for real time, so an outcome that is still empty shows exactly
 * which step completes a call. The tests build their own clock and registry, the clock first,
 * because the registry refers to it and must be destroyed before it.
 */
#include "registry.h"

#include <QCoreApplication>
#include <QThread>
#include <optional>
#include <thread>

#include "qt_test.h"

using namespace std::chrono_literals;
using channel::CallResult;
using channel::Value;
using Status = channel::CallResult::Status;

namespace {

// An empty result means that the call has not completed yet; thread tells where the awaiting
// coroutine was resumed.
struct Outcome {
  std::optional<CallResult> result;
  QThread* thread = nullptr;
};

// Runs at once up to the first wait and goes on by itself when the call completes, so callers drop
// the returned task. The outcome is held by reference and must live until then.
QCoro::Task<> awaitInto(QCoro::Task<CallResult> call, Outcome& outcome) {
  CallResult result = co_await call;
  outcome.thread = QThread::currentThread();
  outcome.result = std::move(result);
}

// Hands every answer posted to the UI thread over.
void deliverAnswers() { QCoreApplication::sendPostedEvents(); }

// Mixes what a conversion could easily flatten: a 1 of either integer width, null, an empty key, a
// non-ASCII key, negative zero, and bytes two levels down.
Value nested() {
  return channel::Map{
      {"list", channel::List{Value(std::int32_t{1}), Value(std::int64_t{1}), Value(nullptr),
                             channel::List{Value("deep"), channel::Map{{"bytes", channel::Bytes{0, 255}}}}}},
      {"map", channel::Map{{"", Value(false)}, {"é", Value(-0.0)}}},
  };
}

}  // namespace

class RegistryTest : public QObject {
  Q_OBJECT

 private slots:
  void everyKindSurvivesTheRoundTrip() {
    const std::vector<std::pair<const char*, Value>> cases = {
        {"null", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"int32", Value(std::int32_t{-7})},
        {"int32 limit", Value(std::int32_t{INT32_MIN})},
        {"int64 of an int32 value", Value(std::int64_t{-7})},
        {"int64", Value(std::int64_t{1} << 40)},
        {"double", Value(0.5)},
        {"UTF-8 text", Value("Grüße, 世界")},
        {"empty text", Value("")},
        {"bytes", Value(channel::Bytes{0, 1, 0x80, 0xff})},
        {"empty list", Value(channel::List{})},
        {"empty map", Value(channel::Map{})},
        {"nested", nested()},
    };
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    registry.setHandler("test/echo", [](const std::string&, Value arguments, channel::Reply reply) {
      reply.success(std::move(arguments));
    });
    for (const auto& [name, value] : cases) {
      Outcome outcome;
      awaitInto(registry.invoke("test/echo", "echo", value), outcome);
      // The handler has already answered inside invoke(), but the answer sits in the event queue
      // until this call.
      deliverAnswers();
      QVERIFY2(outcome.result, name);
      QVERIFY2(outcome.result->status == Status::success, name);
      // The kind is checked apart from the value, so an int64 of -7 that came back as an int32
      // would be reported as such.
      QVERIFY2(outcome.result->value.kind() == value.kind(), name);
      QVERIFY2(outcome.result->value == value, name);
    }
    // Equality tells integer widths apart too; otherwise the comparison in the loop would prove
    // less than it seems.
    QVERIFY(!(Value(std::int32_t{7}) == Value(std::int64_t{7})));
  }

  void handlerSeesTheMethodAndArguments() {
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    std::string seenMethod;
    registry.setHandler("test/sum", [&](const std::string& method, Value arguments, channel::Reply reply) {
      seenMethod = method;
      const auto* a = arguments.find("a");
      const auto* b = arguments.find("b");
      // A missing key and a value that yields no 64-bit integer take the same error path.
      if (!a || !b || !a->get<std::int64_t>() || !b->get<std::int64_t>()) {
        reply.error("invalid_argument", "Both numbers are needed.");
        return;
      }
      reply.success(*a->get<std::int64_t>() + *b->get<std::int64_t>());
    });
    Outcome sum, missing;
    awaitInto(registry.invoke("test/sum", "add", channel::Map{{"a", std::int64_t{2}}, {"b", std::int64_t{40}}}), sum);
    awaitInto(registry.invoke("test/sum", "add", channel::Map{{"a", std::int64_t{2}}}), missing);
    // Both answers are queued by now, and one pass delivers the two: 2 + 40 gives 42, and the call
    // without "b" gives the error.
    deliverAnswers();
    QCOMPARE(seenMethod, std::string("add"));
    QVERIFY(sum.result && sum.result->value == Value(std::int64_t{42}));
    QVERIFY(missing.result && missing.result->status == Status::error);
    QCOMPARE(missing.result->code, std::string("invalid_argument"));
    QCOMPARE(missing.result->message, std::string("Both numbers are needed."));
  }

  void theFirstAnswerCounts() {
    struct Case {
      const char* name;
      std::function<void(channel::Reply&)> answer;
      Status expected;
    };
    // Each case answers twice within the handler; only the first of the two may decide the status.
    const std::vector<Case> cases = {
        {"success first", [](channel::Reply& r) { r.success(1); r.error("late", "Late."); }, Status::success},
        {"error first", [](channel::Reply& r) { r.error("busy", "Busy."); r.success(1); }, Status::error},
        {"not implemented first", [](channel::Reply& r) { r.notImplemented(); r.success(1); }, Status::notImplemented},
    };
    for (const Case& c : cases) {
      // A fresh clock for each case, so the timer count below belongs to that case's call alone.
      channel::FakeClock clock;
      channel::LocalRegistry registry(clock);
      registry.setHandler("test/twice", [&](const std::string&, Value, channel::Reply reply) { c.answer(reply); });
      Outcome outcome;
      awaitInto(registry.invoke("test/twice", "m", {}), outcome);
      deliverAnswers();
      QVERIFY2(outcome.result && outcome.result->status == c.expected, c.name);
      QVERIFY2(clock.pendingTimers() == 0, c.name);  // the answer stopped the time-out
    }
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    // Records what the Reply itself returns: true for the answer that counted, false for the one
    // after it.
    std::vector<bool> counted;
    registry.setHandler("test/twice", [&](const std::string&, Value, channel::Reply reply) {
      counted.push_back(reply.success(1));
      counted.push_back(reply.success(2));
    });
    Outcome outcome;
    awaitInto(registry.invoke("test/twice", "m", {}), outcome);
    deliverAnswers();
    QCOMPARE(counted, (std::vector<bool>{true, false}));
  }

  void aChannelWithoutHandlerAnswersAtOnce() {
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    registry.setHandler("test/gone", [](const std::string&, Value, channel::Reply reply) { reply.success(); });
    registry.clearHandler("test/gone");
    for (const char* name : {"test/never", "test/gone"}) {
      Outcome outcome;
      auto call = registry.invoke(name, "m", {});
      // Ready without any event being delivered, because invoke() returns its result before it
      // reaches a wait.
      QVERIFY(call.isReady());
      awaitInto(std::move(call), outcome);
      QVERIFY2(outcome.result && outcome.result->status == Status::noHandler, name);
      QCOMPARE(outcome.result->code, std::string("no_handler"));
    }
    // The missing handler is noticed before a time-out is started, so no timer is left behind.
    QCOMPARE(clock.pendingTimers(), std::size_t{0});
  }

  void aSilentHandlerTimesOutAndItsLateAnswerGoesToLateReplyOnly() {
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    // Lives outside the handler, so the call stays open after the handler has returned without
    // answering.
    std::optional<channel::Reply> held;
    registry.setHandler("test/slow", [&](const std::string&, Value, channel::Reply reply) { held = std::move(reply); });
    Outcome outcome;
    std::vector<CallResult> late;
    awaitInto(registry.invoke("test/slow", "m", {}, channel::kDefaultTimeout,
                              [&](CallResult result) { late.push_back(std::move(result)); }),
              outcome);
    // One millisecond short of the default of 4000 ms, to pin the limit from below.
    clock.advance(3999ms);
    deliverAnswers();
    QVERIFY(!outcome.result);
    // The timer's callback resumes the waiting coroutine directly, so the outcome is there without
    // deliverAnswers().
    clock.advance(1ms);
    QVERIFY(outcome.result && outcome.result->status == Status::timedOut);

    // Still true: the time-out finished the call but did not use up its one answer.
    QVERIFY(held->success("late"));
    deliverAnswers();
    // The late answer must not overwrite what the caller has already received.
    QCOMPARE(outcome.result->status, Status::timedOut);
    QCOMPARE(late.size(), std::size_t{1});
    QVERIFY(late[0].value == Value("late"));

    // Without a lateReply the late answer is dropped.
    Outcome second;
    // The handler runs again and replaces the held Reply, so from here on it belongs to this
    // second call.
    awaitInto(registry.invoke("test/slow", "m", {}, 10ms), second);
    clock.advance(10ms);
    QVERIFY(second.result && second.result->status == Status::timedOut);
    QVERIFY(held->success("dropped"));
    deliverAnswers();
    // Still the one entry of the first call; the second had no function to receive its late
    // answer.
    QCOMPARE(late.size(), std::size_t{1});
  }

  void aWorkerThreadAnswerArrivesOnTheUiThread() {
    channel::FakeClock clock;
    channel::LocalRegistry registry(clock);
    std::thread worker;
    std::thread::id answeredOn;
    registry.setHandler("test/worker", [&](const std::string&, Value arguments, channel::Reply reply) {
      // The lambda is mutable so that it can move the captured arguments into the answer.
      worker = std::thread([&answeredOn, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        answeredOn = std::this_thread::get_id();
        reply.success(std::move(arguments));
      });
    });
    Outcome outcome;
    awaitInto(registry.invoke("test/worker", "m", channel::List{Value(std::int64_t{9})}), outcome);
    // After the join the answer has certainly been sent, so the empty outcome below means that it
    // is queued, not that the worker was slow. It also makes reading answeredOn free of a race.
    worker.join();
    QVERIFY(answeredOn != std::this_thread::get_id());
    QVERIFY(!outcome.result);  // not before the UI thread takes it
    deliverAnswers();
    QVERIFY(outcome.result && outcome.result->ok());
    // The coroutine must go on in the thread that delivers the answers, not in the one that sent
    // it.
    QCOMPARE(outcome.thread, QThread::currentThread());
    QVERIFY(outcome.result->value == Value(channel::List{Value(std::int64_t{9})}));
  }

  void answersAfterTheRegistryIsGoneAreDropped() {
    channel::FakeClock clock;
    // Declared outside the block so that the Reply outlives the registry it came from.
    std::optional<channel::Reply> held;
    {
      channel::LocalRegistry registry(clock);
      registry.setHandler("test/slow", [&](const std::string&, Value, channel::Reply reply) { held = std::move(reply); });
      Outcome outcome;
      awaitInto(registry.invoke("test/slow", "m", {}, 10ms), outcome);
      // Completes the call inside the block; the coroutine writes to the local outcome, which ends
      // with it.
      clock.advance(10ms);
      QVERIFY(outcome.result && outcome.result->status == Status::timedOut);
    }
    // Accepted as the first answer although the registry is gone: the cleared context means that
    // nothing is posted.
    QVERIFY(held->success(1));
    deliverAnswers();
  }

  void fakeClockFiresTimersInDueOrder() {
    // Starts at 1000 ms of wall time and 5 ns of monotonic time, so that the two readings cannot
    // be confused.
    channel::FakeClock clock(1000, 5);
    std::vector<std::string> fired;
    clock.oneShot(30ms, [&] { fired.push_back("30 at " + std::to_string(clock.monotonicNs())); });
    clock.oneShot(10ms, [&] { fired.push_back("10"); });
    const auto stopped = clock.oneShot(20ms, [&] { fired.push_back("stopped"); });
    const auto every = clock.periodic(15ms, [&] { fired.push_back("every"); });
    clock.stop(stopped);
    // Due times are 10, 15, 30 and 30 ms. At 30 the one-shot fires before the second periodic
    // firing because it was started earlier, and it reads 30'000'000 + 5 ns, its own due time
    // rather than the target of 31 ms.
    clock.advance(31ms);
    QCOMPARE(fired, (std::vector<std::string>{"10", "every", "30 at 30000005", "every"}));
    QCOMPARE(clock.wallMs(), std::int64_t{1031});
    QCOMPARE(clock.monotonicNs(), std::int64_t{31'000'005});
    clock.stop(every);
    // The periodic timer would be due next at 45 ms, so an unchanged count shows that stopping it
    // worked.
    clock.advance(100ms);
    QCOMPARE(fired.size(), std::size_t{4});
    QCOMPARE(clock.pendingTimers(), std::size_t{0});
  }
};

ZELVAN_QT_TEST_MAIN(RegistryTest)
#include "registry_test.moc"
