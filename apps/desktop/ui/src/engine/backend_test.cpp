/*
 * Runs the storage worker and the notebook backend against a scripted library in place of the
 * engine, then compares the replies, the order in which they end and the engine calls recorded. A
 * case sets the script first, starts a worker or opens a backend, and reads the records back once
 * the calls it checks have ended. Replies are posted to the application's event loop, so a request
 * started here gets no reply from the worker until `wait` runs that loop; the ordering cases
 * depend on this. Each case must leave no worker thread behind.
 */
#include "engine/backend.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_notebook_control.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "recording_buffers.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::FakeNotebook;
using zelvan::testing::wait;
using zelvan::ui::NativeBindings;
using zelvan::testing::failureOf;
using zelvan::testing::RecordingBuffers;
using zelvan::ui::NotebookBackend;
using zelvan::ui::ReplyPort;
using zelvan::ui::StorageFailure;
using zelvan::ui::StorageRequest;
using zelvan::ui::StorageWorker;

namespace {

using desktop_testing::json;
using desktop_testing::text;

// The names of the exports the engine was called through, in order.
QStringList engineCalls(FakeNotebook& fake) {
  // The list is compared whole, so it also shows that a refused request made no call. Changes of
  // the capture priority are recorded under "priority" and do not appear here.
  QStringList calls;
  const Value recorded = fake.recorded("calls");
  for (const Value& call : recorded.as_array()) calls << QString::fromStdString(call.find("fn")->as_string());
  return calls;
}

// One request straight to a worker.
QCoro::Task<Value> ask(StorageWorker& worker, Value op, Value args) {
  // A request dropped without an answer gives a null value here. None of the envelopes expected by
  // the callers looks like that, so a lost reply fails the comparison instead of leaving the case
  // waiting.
  auto [port, reply] = ReplyPort::open([] { return Value(); });
  worker.send({std::move(port), std::move(op), std::move(args)});
  co_return co_await reply;
}

// Appends `name` to the record once the task has ended, either way.
QCoro::Task<> heard(QStringList& record, QString name, QCoro::Task<Value> task) {
  // The task is already under way when it is passed in, and this coroutine goes on by itself when
  // the caller drops what it returns. `record` is held by reference and must outlive it; `name` is
  // a copy.
  try {
    co_await task;
    record << name;
  } catch (const StorageFailure& failure) {
    record << name + " " + failure.code();
  }
}

// Heap buffers that leave, on each thread they are first asked on, a
// thread-local object whose clean-up is slow and marks its end: what the
// engine's and OpenSSL's per-thread state does on the storage worker.
class ThreadEndBuffers final : public zelvan::ui::NativeBufferAllocator {
 public:
  // The thread-local object is made on a thread's first allocation and reused by its later ones,
  // so one worker thread adds one to `ended` however many requests it handles. It keeps a
  // reference to this allocator's counter, so the allocator must outlive those threads.
  char* allocate(std::size_t size) override {
    thread_local ThreadEnd end{ended};
    return new char[size];
  }
  void release(char* buffer, std::size_t) override { delete[] buffer; }

  // Raised on the ending thread and read on the main one, hence atomic.
  std::atomic<int> ended{0};

 private:
  struct ThreadEnd {
    std::atomic<int>& ended;
    ~ThreadEnd() {
      // The pause comes before the count: a stop that did not wait for thread-local clean-ups
      // would return while `ended` was still 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ended;
    }
  };
};

}  // namespace

class BackendTest : public QObject {
  Q_OBJECT

 private:
  // The control object and the bindings name the same library file, so a script set through
  // `fake_` governs the calls made through `bindings_`. `buffers_` stands before `bindings_`,
  // which is given it, and so is built first and destroyed last.
  FakeNotebook fake_{QStringLiteral(ZELVAN_FAKE_NOTEBOOK)};
  RecordingBuffers buffers_;
  NativeBindings bindings_{{QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)}, buffers_};

  std::shared_ptr<NotebookBackend> open() {
    return wait(NotebookBackend::open(QStringLiteral("/notebook"), "a2V5IGtleSBrZXk=", bindings_));
  }

 private slots:
  // Cases compare complete lists of calls and buffers, so each begins with an empty script and no
  // buffers noted from the case before.
  void init() {
    fake_.configure(Value::object());
    buffers_.clear();
  }
  // Holds for cases that never call stop() too: a worker held in a local pointer is stopped and
  // joined by its destructor before this runs.
  void cleanup() { QCOMPARE(StorageWorker::running(), 0); }

  void theWorkerAnswersEveryRequestOnce_data() {
    QTest::addColumn<QString>("answer");  // of zelvan_call; "<null>" a null pointer
    QTest::addColumn<bool>("identity");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("reply");
    // Replies are compared as text, key order included. The worker's own envelopes begin with
    // "ok", while the scripted engine error has "error" first, so the order also tells which side
    // made the reply.
    const QString nativeFailure =
        R"({"ok":false,"error":{"code":"native_failure","message":"Native storage operation failed."}})";
    QTest::newRow("the engine's error passes unchanged")
        << R"({"error":{"code":"not_found","message":"recording or revision not found"},"ok":false})" << false << "call"
        << R"({"op":"get","id":"x"})"
        << R"({"error":{"code":"not_found","message":"recording or revision not found"},"ok":false})";
    // The name is a text and so passes the check in handle(); the refusal has to come from the
    // bindings.
    QTest::newRow("an operation of no engine export") << "" << false << "snapshot"
                                                      << "{}" << nativeFailure;
    // The column can only hold text, so "7" is a marker that the test body turns into the number
    // 7. That fails handle()'s text check before the bindings are called.
    QTest::newRow("an operation that is not a text") << "" << false << "7"
                                                     << "{}" << nativeFailure;
    QTest::newRow("a null reply") << "<null>" << false << "call"
                                  << "{}" << nativeFailure;
    QTest::newRow("a reply that is not JSON") << R"({"ok":tru)" << false << "call"
                                              << "{}" << nativeFailure;
    QTest::newRow("no device identity")
        << "" << false << "transport_open"
        << "{}"
        << R"({"ok":false,"error":{"code":"identity_unavailable","message":"Device identity could not be opened."}})";
    QTest::newRow("a device identity") << "" << true << "transport_open"
                                       << "{}"
                                       << R"({"ok":true,"data":81})";
  }
  void theWorkerAnswersEveryRequestOnce() {
    QFETCH(QString, answer);
    QFETCH(bool, identity);
    QFETCH(QString, op);
    QFETCH(QString, args);
    QFETCH(QString, reply);
    const std::string answer8 = answer.toStdString();
    // An empty answer leaves "call" unscripted. "<null>" becomes a null pointer, which differs
    // from an empty reply text; `answer8` keeps the bytes alive behind the other pointers.
    Value script = answer.isEmpty() ? Value::object()
                                    : FakeNotebook::answers("call", {answer == "<null>" ? nullptr : answer8.c_str()});
    script.set("identity", identity);
    fake_.configure(script);
    auto worker = wait(StorageWorker::start(bindings_));
    QCOMPARE(StorageWorker::running(), 1);
    const Value opValue = op == "7" ? Value(7) : Value(op.toStdString());
    QCOMPARE(text(wait(ask(*worker, opValue, json(args.toStdString())))), reply);
    // The worker goes on with the next request.
    QCOMPARE(text(wait(ask(*worker, Value("close"), Value::object()))), QString(R"({"data":null,"ok":true})"));
    // Stopping joins the thread, so whatever the worker still had to release has been released
    // before the two counts are compared. They must agree for unreadable replies as well.
    worker->stop();
    const Value report = fake_.report();
    QCOMPARE(*report.find("freed")->to_u64(), *report.find("returned")->to_u64());
  }

  void aStoppedWorkersThreadHasEndedWithItsCleanUps() {
    ThreadEndBuffers buffers;
    NativeBindings bindings({QStringLiteral(ZELVAN_FAKE_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_NOTEBOOK)}, buffers);
    auto backend = wait(NotebookBackend::open(QStringLiteral("/notebook"), "a2V5IGtleSBrZXk=", bindings));
    // The open request has already allocated on the worker's thread, so the thread-local object
    // exists, but the thread is still running and nothing has been counted.
    QCOMPARE(buffers.ended.load(), 0);
    wait(backend->close());
    // Closing returned once the thread had ended, its clean-ups included.
    QCOMPARE(buffers.ended.load(), 1);
  }

  void theProgramsEndStopsWorkersThatNoOneWillStop() {
    // An owner that will never run again: its coroutine waited for an
    // answer when the window closed.
    std::unique_ptr<StorageWorker> forgotten = wait(StorageWorker::start(bindings_));
    auto kept = wait(StorageWorker::start(bindings_));
    QCOMPARE(StorageWorker::running(), 2);
    // The owners keep their worker objects; only the threads end. `forgotten` therefore still
    // holds its thread object, and the next send is turned away because that thread is marked
    // stopped.
    StorageWorker::stopAll();
    QCOMPARE(StorageWorker::running(), 0);
    // A request after the end is answered "closed" without reaching the engine.
    auto [port, reply] = ReplyPort::open([] { return zelvan::ui::failureEnvelope(StorageFailure::closed()); });
    forgotten->send({std::move(port), Value("call"), Value::object()});
    // `wait` takes a task, so a small coroutine wraps the one-shot reply. It has no captures and
    // takes `r` by value, since the lambda itself is gone after this statement.
    QCOMPARE(text(wait([](auto r) -> QCoro::Task<Value> { co_return co_await r; }(reply))),
             QString(R"({"ok":false,"error":{"code":"closed","message":"Notebook is locked."}})"));
    QVERIFY(engineCalls(fake_).isEmpty());
    // Stopping again is harmless: the thread has already been joined, so stop() returns before
    // touching the loop.
    forgotten.reset();
    kept->stop();
  }

  void argumentsThatCannotBeWrittenAreANativeFailure() {
    auto worker = wait(StorageWorker::start(bindings_));
    Value command = Value::object();
    // Infinity has no JSON form, so the encoding yields nothing and handle() throws before the
    // engine is called.
    command.set("ratio", Value::float64(std::numeric_limits<double>::infinity()));
    QCOMPARE(text(wait(ask(*worker, Value("call"), std::move(command)))),
             QString(R"({"ok":false,"error":{"code":"native_failure","message":"Native storage operation failed."}})"));
    QVERIFY(engineCalls(fake_).isEmpty());
  }

  void requestsLeftWhenTheWorkerStopsAnswerClosed() {
    auto worker = wait(StorageWorker::start(bindings_));
    auto [port, reply] = ReplyPort::open([] { return zelvan::ui::failureEnvelope(StorageFailure::closed()); });
    worker->stop();
    // Here the worker's own stop() has released its thread object, so send() returns at its null
    // check, unlike after stopAll(). The request is destroyed on the way out and its port gives
    // the "closed" answer.
    worker->send({std::move(port), Value("call"), Value::object()});
    QCOMPARE(text(wait([](auto r) -> QCoro::Task<Value> { co_return co_await r; }(reply))),
             QString(R"({"ok":false,"error":{"code":"closed","message":"Notebook is locked."}})"));
  }

  void openSendsTheRequestAndKeepsTheConfiguration() {
    auto backend = open();
    // The first recorded call is the open itself. The comparison fixes the order of the argument
    // keys too: root, key_base64, config.
    const Value open = fake_.recorded("calls").as_array().at(0);
    QCOMPARE(QString::fromStdString(open.find("text")->as_string()),
             QString(R"({"root":"/notebook","key_base64":"a2V5IGtleSBrZXk=","config":{}})"));
    QCOMPARE(*backend->openConfig().find("sample_rate_hz")->to_u64(), 16000u);
    QCOMPARE(*backend->openConfig().find("note_chunk_bytes")->to_u64(), 12000u);
    // Closing adds the second of the two buffers and joins the worker, so the thread that released
    // them has ended before they are examined.
    wait(backend->close());
    // Every request buffer, the open one with the key included, was all zeros when released.
    QCOMPARE(buffers_.released().size(), std::size_t{2});
    QVERIFY(buffers_.allZero());
    QCOMPARE(engineCalls(fake_), (QStringList{"open", "close"}));
  }

  void openFailuresLeaveNoWorker_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("the engine refuses the key")
        << R"({"error":{"code":"authentication_failed","message":"vault key is invalid or content authentication failed"},"ok":false})"
        << "authentication_failed"
        << "vault key is invalid or content authentication failed";
    // The envelope is a success, so replyData() passes the array on and it is open() that refuses
    // it. In the next row replyData() itself fails, having no code and message to report.
    QTest::newRow("a configuration that is not an object") << R"({"data":[],"ok":true})"
                                                           << "native_failure"
                                                           << "Native storage operation failed.";
    QTest::newRow("an envelope without an error") << R"({"ok":false})"
                                                  << "native_failure"
                                                  << "Native storage operation failed.";
  }
  void openFailuresLeaveNoWorker() {
    QFETCH(QString, reply);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Value script = Value::object();
    script.set("open", Value(core::json::Array{Value(reply.toStdString())}));
    fake_.configure(script);
    QCOMPARE_FAILURE(failureOf(NotebookBackend::open(QStringLiteral("/n"), "a2V5", bindings_)), code, message);
    // No further wait is needed: open() stops and joins the worker before it passes the failure
    // on.
    QCOMPARE(StorageWorker::running(), 0);
  }

  void repliesGiveTheirData_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("data");
    QTest::newRow("data") << R"({"ok":true,"data":{"a":[1]}})"
                          << R"({"a":[1]})";
    QTest::newRow("no data") << R"({"ok":true})"
                             << "null";
    // Only a boolean true counts as success. With "ok" as 1 the data 2 is ignored and the error is
    // thrown, so the `data` column holds the expected code "odd".
    QTest::newRow("ok that is not true") << R"({"ok":1,"data":2,"error":{"code":"odd","message":"Odd."}})"
                                         << "odd";
  }
  void repliesGiveTheirData() {
    QFETCH(QString, reply);
    QFETCH(QString, data);
    Value script = Value::object();
    script.set("call", Value(core::json::Array{Value(reply.toStdString())}));
    fake_.configure(script);
    auto backend = open();
    try {
      QCOMPARE(text(wait(backend->call(json(R"({"op":"settings"})")))), data);
    } catch (const StorageFailure& failure) {
      QCOMPARE(failure.code(), data);
    }
    wait(backend->close());
  }

  void closeIsFinal() {
    auto backend = open();
    wait(backend->close());
    QVERIFY(backend->isClosed());
    // The four refusals cover the ways in: plain, background and capture commands, which pass
    // through the scheduler, and the transport request, which does not.
    QCOMPARE_FAILURE(failureOf(backend->call(json(R"({"op":"settings"})"))), "closed", "Notebook is locked.");
    QCOMPARE_FAILURE(failureOf(backend->callWhile(json(R"({"op":"settings"})"), [] { return true; })), "closed",
                     "Notebook is locked.");
    QCOMPARE_FAILURE(failureOf(backend->captureBackend().call(json(R"({"op":"append"})"))), "closed",
                     "Notebook is locked.");
    QCOMPARE_FAILURE(failureOf(backend->openTransport()), "closed", "Notebook is locked.");
    // A second close returns at once, so the engine sees "close" a single time.
    wait(backend->close());
    QCOMPARE(engineCalls(fake_), (QStringList{"open", "close"}));
    // Closing cleared the engine's capture-priority flag.
    QCOMPARE(text(fake_.recorded("priority")), QString("[0]"));
  }

  void closeLetsTheRunningRequestFinish() {
    auto backend = open();
    QStringList record;
    // The first command goes to the worker at once as nothing is ahead of it; the other two stay
    // in the scheduler's queue.
    heard(record, "first", backend->call(json(R"({"op":"get","id":"1"})")));
    heard(record, "second", backend->call(json(R"({"op":"get","id":"2"})")));
    heard(record, "third", backend->callWhile(json(R"({"op":"get","id":"3"})"), [] { return true; }));
    auto closing = backend->close();
    // This finds the first close under way and waits on its latch instead of sending another
    // "close".
    auto again = backend->close();
    // The queued commands fail while close() is being called, before the event loop has run. The
    // third is "closed", not "cancelled", although its condition would allow it.
    QCOMPARE(record, (QStringList{"second closed", "third closed"}));
    wait(std::move(closing));
    wait(std::move(again));
    QCOMPARE(record, (QStringList{"second closed", "third closed", "first"}));
    QCOMPARE(engineCalls(fake_), (QStringList{"open", "call", "close"}));
  }

  void openTransportDoesNotWaitForQueuedCalls() {
    fake_.configure(json(R"({"identity":true})"));
    auto backend = open();
    QStringList record;
    for (int i = 0; i < 50; ++i) heard(record, QString::number(i), backend->call(json(R"({"op":"settings"})")));
    std::uint64_t handle = 0;
    // Everything is passed as a parameter because the closure is destroyed at the end of this
    // statement while its coroutine is still suspended; captures would dangle.
    [](QStringList& record, std::uint64_t& handle, QCoro::Task<std::uint64_t> task) -> QCoro::Task<> {
      handle = co_await task;
      record << "transport";
    }(record, handle, backend->openTransport());
    wait(backend->call(json(R"({"op":"settings"})")));
    // 0x51 is 81, the handle in the worker's "a device identity" row.
    QCOMPARE(handle, 0x51u);
    QCOMPARE(record.size(), 51);
    // The transport request skips the scheduler and joins the worker's own queue, where at most
    // the one command already sent is ahead of it. The other 49 come later, so its place is 0 or 1
    // of 51.
    QVERIFY2(record.indexOf("transport") <= 1, qPrintable(record.join(' ')));
    wait(backend->close());
  }

  void openTransportWithoutAnIdentityFails() {
    auto backend = open();
    QCOMPARE_FAILURE(failureOf(backend->openTransport()), "identity_unavailable",
                     "Device identity could not be opened.");
    wait(backend->close());
  }

  void backgroundWorkDeniedAtItsTurnIsNotSent() {
    auto backend = open();
    bool allowed = true;
    QStringList record;
    heard(record, "running", backend->call(json(R"({"op":"settings"})")));
    heard(record, "background", backend->callWhile(json(R"({"op":"list","query":""})"), [&] { return allowed; }));
    // The condition was true when the command was queued and turns false before its turn. Asking
    // early would have sent the "list", making three calls after "open" instead of two.
    allowed = false;
    wait(backend->call(json(R"({"op":"settings"})")));
    QCOMPARE(record, (QStringList{"background cancelled", "running"}));
    QCOMPARE(engineCalls(fake_), (QStringList{"open", "call", "call"}));
    wait(backend->close());
  }

  // The engine classes each command by its op and its variant's tag, and
  // the recording's commands pass every class.
  void commandsRunInTheirEngineClass() {
    // The keys are op and action joined by a slash, so "settings/" is an op without an action.
    // Lower classes run first.
    fake_.configure(json(R"({"work_classes":{"settings/":0,"notebooks/rename":1,"documents/create":3}})"));
    auto backend = open();
    QStringList record;
    heard(record, "running", backend->call(json(R"({"op":"settings"})")));
    // Queued from the highest class to the lowest, with the capture command last, so that running
    // in order of arrival would give the reverse of the expected order.
    heard(record, "documents", backend->call(json(R"({"op":"documents","command":{"op":"create"}})")));
    // The "action" wins over the inner "op": this is looked up as "notebooks/rename", class 1, and
    // not as "notebooks/x".
    heard(record, "notebooks", backend->call(json(R"({"op":"notebooks","command":{"action":"rename","op":"x"}})")));
    heard(record, "settings", backend->call(json(R"({"op":"settings"})")));
    heard(record, "append", backend->captureBackend().call(json(R"({"op":"append"})")));
    // Same class as "documents" and queued after it, so once this one ends the five recorded
    // commands have ended too.
    wait(backend->call(json(R"({"op":"documents","command":{"op":"create"}})")));
    QCOMPARE(record, (QStringList{"running", "append", "settings", "notebooks", "documents"}));
    wait(backend->close());
  }

  void workClassNames_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("action");
    QTest::newRow("op alone") << R"({"op":"list","query":""})"
                              << "list"
                              << "";
    QTest::newRow("action") << R"({"op":"tasks","command":{"action":"move"}})"
                            << "tasks"
                            << "move";
    QTest::newRow("action before the variant's op") << R"({"op":"x","command":{"op":"b","action":"a"}})"
                                                    << "x"
                                                    << "a";
    QTest::newRow("variant tagged by op") << R"({"op":"documents","command":{"op":"create"}})"
                                          << "documents"
                                          << "create";
    // A tag of another type counts as missing and gives "", with no conversion to text.
    QTest::newRow("tags that are not texts") << R"({"op":1,"command":{"action":2,"op":3}})"
                                             << ""
                                             << "";
    QTest::newRow("command that is not an object") << R"({"op":"a","command":"b"})"
                                                   << "a"
                                                   << "";
    QTest::newRow("not an object") << "[]"
                                   << ""
                                   << "";
  }
  void workClassNames() {
    QFETCH(QString, command);
    QFETCH(QString, op);
    QFETCH(QString, action);
    // The full name is needed: inside this class the plain name means the test slot.
    const auto [seenOp, seenAction] = zelvan::ui::workClassNames(json(command.toStdString()));
    QCOMPARE(QString::fromStdString(seenOp), op);
    QCOMPARE(QString::fromStdString(seenAction), action);
  }

  void reservingReachesTheEngine() {
    auto backend = open();
    backend->reserveCapture(true);
    backend->reserveCapture(false);
    wait(backend->close());
    // 1 and 0 are the two calls above; the last 0 is the release made by closing, which comes even
    // when nothing is reserved.
    QCOMPARE(text(fake_.recorded("priority")), QString("[1,0,0]"));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(BackendTest)
#include "backend_test.moc"
