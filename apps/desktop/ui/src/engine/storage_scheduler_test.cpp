#include "engine/storage_scheduler.h"

#include <QTest>

#include <coroutine>
#include <deque>
#include <map>

#include "engine/native_bindings.h"
#include "engine/storage_failure.h"
#include "fake_notebook_control.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebook;
using zelvan::ui::NativeBindings;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;
using zelvan::ui::StorageScheduler;

namespace {

// A scheduler over a runner that the case answers by hand. Every step of
// a case is one line:
//   call NAME CLASS    a request of that work class (bit 2: deferrable)
//   while NAME CLASS   the same with an allowed test that answers yes
//   deny NAME          that test answers no from now on
//   capture NAME       a request of the recording
//   answer             the request in flight succeeds
//   refuse CODE        the request in flight fails with CODE
//   reserve, release   a recording takes or gives up priority
//   close              the scheduler closes
//   drain              answers whatever is left, unrecorded
// and the case's record lists what happened, in order: "send NAME" when the
// runner is given a request, "data NAME" or "fail NAME CODE: MESSAGE" when
// its caller hears, "asked NAME" when its allowed test is asked,
// "priority FLAG" when the engine's flag is set, "closed" when close ends.
// A coroutine whose frame goes with its handle, done or not: what a
// destroyed awaiter leaves behind.
struct Dropped {
  struct promise_type {
    Dropped get_return_object() { return Dropped{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  explicit Dropped(std::coroutine_handle<promise_type> handle) : handle(handle) {}
  Dropped(Dropped&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Dropped& operator=(Dropped&&) = delete;
  ~Dropped() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

class Case {
 public:
  explicit Case(NativeBindings& engine)
      : scheduler_([this](const Value& command) { return run(command); },
                   [](const Value& command) { return static_cast<std::uint8_t>(*command.find("class")->to_u64()); },
                   [this, &engine](bool reserved) {
                     record << QStringLiteral("priority %1").arg(reserved ? 1 : 0);
                     engine.nativeCapturePriority(reserved);
                   }) {}

  void step(const QString& line) {
    const QStringList words = line.split(' ');
    const QString& verb = words[0];
    if (verb == "call" || verb == "while") {
      Value command = Value::object();
      command.set("name", words[1].toStdString());
      command.set("class", words[2].toUInt());
      StorageScheduler::Options options;
      if (verb == "while") {
        const QString name = words[1];
        allowed_[name] = true;
        options.allowed = [this, name] {
          record << "asked " + name;
          return allowed_[name];
        };
      }
      hear(words[1], scheduler_.call(std::move(command), std::move(options)));
    } else if (verb == "capture") {
      Value command = Value::object();
      command.set("name", words[1].toStdString());
      hear(words[1], scheduler_.call(std::move(command), {.allowed = {}, .gate = {}, .capture = true}));
    } else if (verb == "deny") {
      allowed_[words[1]] = false;
    } else if (verb == "answer" || verb == "refuse") {
      QVERIFY2(!inFlight_.empty(), "nothing is in flight");
      OneShot<Value> reply = inFlight_.front();
      inFlight_.pop_front();
      if (verb == "answer") {
        reply.complete(Value::object());
      } else {
        reply.fail(StorageFailure(words[1], "The engine refused: " + words[1] + "."));
      }
    } else if (verb == "drain") {
      const QStringList kept = record;
      while (!inFlight_.empty()) step("answer");
      record = kept;
    } else if (verb == "reserve" || verb == "release") {
      scheduler_.reserveCapture(verb == "reserve");
    } else if (verb == "close") {
      closing(scheduler_.close());
    } else {
      QFAIL(qPrintable("unknown step " + line));
    }
  }

  // Every caller has heard and nothing is in flight.
  bool settled() const { return started_ == finished_ && inFlight_.empty(); }

  QStringList record;

 private:
  QCoro::Task<Value> run(const Value& command) {
    record << "send " + QString::fromStdString(command.find("name")->as_string());
    OneShot<Value> reply;
    inFlight_.push_back(reply);
    co_return co_await reply;
  }

  QCoro::Task<> hear(QString name, QCoro::Task<Value> result) {
    ++started_;
    try {
      co_await result;
      record << "data " + name;
    } catch (const StorageFailure& failure) {
      record << QStringLiteral("fail %1 %2: %3").arg(name, failure.code(), failure.message());
    }
    ++finished_;
  }

  QCoro::Task<> closing(QCoro::Task<> closed) {
    ++started_;
    co_await closed;
    record << "closed";
    ++finished_;
  }

  StorageScheduler scheduler_;
  std::deque<OneShot<Value>> inFlight_;
  std::map<QString, bool> allowed_;
  int started_ = 0;
  int finished_ = 0;
};

QStringList tenQueued() {
  QStringList steps;
  for (int i = 0; i < 10; ++i) steps << QStringLiteral("call q%1 0").arg(i);
  return steps;
}

}  // namespace

class StorageSchedulerTest : public QObject {
  Q_OBJECT

 private:
  FakeNotebook fake_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  NativeBindings engine_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QString()}};

 private slots:
  void order_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("record");

    QTest::newRow("a recording's request runs next, after the one in flight")
        << (QStringList{"call r 0"} + tenQueued() + QStringList{"capture c", "answer", "answer", "drain"})
        << QStringList{"send r", "send c", "data r", "send q0", "data c"};

    QTest::newRow("equal classes in queue order, a lower class before them")
        << QStringList{"call r 0", "call a 1", "call b 1", "call z 0", "answer", "answer", "answer", "answer"}
        << QStringList{"send r", "send z", "data r", "send a", "data z", "send b", "data a", "data b"};

    QTest::newRow("class 2 waits while reserved; release runs it in queue order")
        << QStringList{"reserve", "call x 2", "call y 2", "call a 0", "call b 1", "call c 3",
                       "answer",  "answer",   "answer",   "release",  "answer",   "answer"}
        << QStringList{"priority 1", "send a",     "send b", "data a", "send c", "data b",
                       "data c",     "priority 0", "send x", "send y", "data x", "data y"};

    QTest::newRow("a deferrable request refused for the capture waits as class 2 and is asked again")
        << QStringList{"reserve", "while d 5", "call e 3", "refuse capture_priority", "answer", "release", "answer"}
        << QStringList{"priority 1", "asked d", "send d", "send e", "data e",
                       "priority 0", "asked d", "send d", "data d"};

    QTest::newRow("a request that cannot be deferred hears the refusal")
        << QStringList{"reserve", "call n 1", "refuse capture_priority"}
        << QStringList{"priority 1", "send n", "fail n capture_priority: The engine refused: capture_priority."};

    QTest::newRow("other failures reach the caller even for deferrable work")
        << QStringList{"call d 6", "refuse not_found"}
        << QStringList{"send d", "fail d not_found: The engine refused: not_found."};

    QTest::newRow("background work whose test turned false is cancelled unsent")
        << QStringList{"call r 0", "while w 1", "while v 1", "deny w", "answer", "answer"}
        << QStringList{"send r", "asked w", "fail w cancelled: Queued work was cancelled.", "asked v", "send v",
                       "data r", "data v"};

    QTest::newRow("a recording's request while reserved sets the engine flag again")
        << QStringList{"reserve", "capture c", "answer", "release"}
        << QStringList{"priority 1", "priority 1", "send c", "data c", "priority 0"};

    QTest::newRow("close fails the queued requests and ends after the one in flight")
        << QStringList{"reserve", "call r 0", "call a 0", "call b 6", "call c 3", "close", "call z 0", "answer"}
        << QStringList{"priority 1",
                       "send r",
                       "priority 0",
                       "fail a closed: Notebook is locked.",
                       "fail b closed: Notebook is locked.",
                       "fail c closed: Notebook is locked.",
                       "fail z closed: Notebook is locked.",
                       "closed",
                       "data r"};

    QTest::newRow("a refusal for the capture after close is the caller's")
        << QStringList{"reserve", "call d 5", "close", "refuse capture_priority"}
        << QStringList{"priority 1", "send d", "priority 0", "closed",
                       "fail d capture_priority: The engine refused: capture_priority."};

    QTest::newRow("close with nothing in flight ends at once")
        << QStringList{"close", "reserve"} << QStringList{"priority 0", "closed", "priority 1"};
  }

  void order() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, record);
    fake_.configure(Value::object());
    Case scheduler(engine_);
    for (const QString& step : steps) {
      scheduler.step(step);
      if (QTest::currentTestFailed()) return;
    }
    QCOMPARE(scheduler.record, record);
    QVERIFY(scheduler.settled());

    // The engine saw the same flags in the same order.
    QStringList seen;
    const Value flags = fake_.recorded("priority");
    for (const Value& flag : flags.as_array()) {
      seen << QStringLiteral("priority %1").arg(*flag.to_u64());
    }
    QCOMPARE(seen, record.filter(QRegularExpression("^priority ")));
  }

  // A command that no refusal can put back reaches the runner without a
  // copy left behind, since what the scheduler would keep may be recorded
  // audio or a key.
  void commandsThatCannotComeBackAreHandedOverUncopied_data() {
    QTest::addColumn<bool>("capture");
    QTest::addColumn<int>("workClass");
    QTest::newRow("a recording's command") << true << 0;
    QTest::newRow("ordinary work") << false << 1;
  }
  void commandsThatCannotComeBackAreHandedOverUncopied() {
    QFETCH(bool, capture);
    QFETCH(int, workClass);
    const char* received = nullptr;
    StorageScheduler scheduler(
        [&received](Value command) -> QCoro::Task<Value> {
          received = command.find("pcm_base64")->as_string().data();
          co_return Value::object();
        },
        [](const Value& command) { return static_cast<std::uint8_t>(*command.find("class")->to_u64()); },
        [](bool) {});
    std::string audio(42'668, 'A');
    const char* sent = audio.data();
    Value command = Value::object();
    command.set("class", workClass);
    command.set("pcm_base64", std::move(audio));
    QCoro::waitFor(scheduler.call(std::move(command), {.allowed = {}, .gate = {}, .capture = capture}));
    QCOMPARE(static_cast<const void*>(received), static_cast<const void*>(sent));
  }

  // A gate sees the command when its turn comes, after the work queued
  // before it, and may still change it; a refusing gate keeps it from the
  // runner.
  void aGateStampsTheCommandWhenItsTurnComes() {
    std::vector<std::string> received;
    zelvan::ui::Latch first;
    StorageScheduler scheduler(
        [&received, &first](Value command) -> QCoro::Task<Value> {
          const Value* stamp = command.find("stamp");
          received.push_back(stamp != nullptr ? std::to_string(*stamp->to_i64()) : "none");
          if (received.size() == 1) co_await first;
          co_return Value::object();
        },
        [](const Value&) { return static_cast<std::uint8_t>(1); }, [](bool) {});
    int now = 1;
    auto stamping = [&now](Value& command) {
      command.set("stamp", now);
      return true;
    };
    auto earlier = scheduler.call(Value::object());
    auto stamped = scheduler.call(Value::object(), {.allowed = {}, .gate = stamping, .capture = false});
    auto refusing = [](Value&) { return false; };
    auto refused = scheduler.call(Value::object(), {.allowed = {}, .gate = refusing, .capture = false});
    now = 7;
    first.open();
    QCoro::waitFor(std::move(earlier));
    QCoro::waitFor(std::move(stamped));
    QCOMPARE(zelvan::testing::failureOf(std::move(refused)).code(), QStringLiteral("cancelled"));
    QCOMPARE(received, (std::vector<std::string>{"none", "7"}));
  }

  // A coroutine destroyed while it waits is not resumed by a later answer;
  // the other waiters of a latch still are.
  void aDestroyedWaiterIsNotResumed() {
    OneShot<int> answer;
    zelvan::ui::Latch latch;
    int resumed = 0;
    {
      auto waitAnswer = [](OneShot<int> shot, int& count) -> Dropped {
        count += co_await shot;
      };
      auto waitLatch = [](zelvan::ui::Latch opened, int& count) -> Dropped {
        co_await opened;
        count += 10;
      };
      Dropped gone = waitAnswer(answer, resumed);
      Dropped goneToo = waitLatch(latch, resumed);
      QVERIFY(!gone.handle.done());
    }
    Dropped kept = [](zelvan::ui::Latch opened, int& count) -> Dropped {
      co_await opened;
      count += 100;
    }(latch, resumed);
    answer.complete(1);
    latch.open();
    QCOMPARE(resumed, 100);
    QVERIFY(kept.handle.done());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(StorageSchedulerTest)
#include "storage_scheduler_test.moc"
