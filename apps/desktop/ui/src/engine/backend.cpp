#include "engine/backend.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "text/secure.h"

namespace zelvan::ui {
namespace {

std::atomic<int> workersRunning{0};

core::json::Value closedEnvelope() { return failureEnvelope(StorageFailure::closed()); }
// What a worker that stopped before it was ready answers for its port.
QObject* noWorkerPort() { return nullptr; }

// One request on the storage worker: the argument object as JSON text to
// the engine, the reply text decoded as deep as an answer may nest. Any
// failure on the way is the worker's "native_failure" envelope; the worker
// goes on either way.
void handle(NativeBindings& bindings, StorageRequest request) {
  core::json::Value reply;
  try {
    auto encoded = core::json::write_secret(request.args);
    // The arguments may hold the notebook key or recorded audio.
    core::json::wipe_strings(request.args);
    const core::text::WipedText text(encoded ? std::move(*encoded) : std::string());
    if (!request.op.is_string()) throw std::invalid_argument("Operation is not a text");
    if (!encoded) throw std::invalid_argument("Arguments cannot be encoded");
    auto decoded =
        core::json::parse(bindings.nativeRequest(request.op.as_string(), text.text), core::json::kAnswerDepth);
    if (!decoded) throw std::runtime_error("Reply is not JSON");
    reply = std::move(*decoded);
  } catch (...) {
    reply = failureEnvelope(StorageFailure::nativeFailure());
  }
  request.reply.send(std::move(reply));
}

const std::string* textMember(const core::json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const core::json::Value* member = object.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

// The worker's thread: it makes its own event loop and port, sends the
// port's address to its starter as its first message, then handles
// requests until stopped. A thread of the standard library rather than a
// QThread, whose threads are detached: waiting for a QThread ends before
// its thread has run its thread-local clean-ups (the engine's and
// OpenSSL's), which then raced with the clean-up at the process's exit.
// Joining this one waits for them.
class StorageWorker::Thread final {
 public:
  Thread(NativeBindings& bindings, Port<QObject*>&& starter)
      : bindings_(bindings), thread_([this, starter = std::move(starter)]() mutable { run(std::move(starter)); }) {
    std::lock_guard lock(liveMutex());
    live().insert(this);
  }
  ~Thread() {
    stop();
    std::lock_guard lock(liveMutex());
    live().erase(this);
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  NativeBindings& bindings() { return bindings_; }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Ends the event loop, leaving the requests it has not handled, and waits
  // until the thread is gone; a loop that has not begun yet never begins.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (loop_ != nullptr) loop_->quit();
    }
    thread_.join();
  }

 private:
  void run(Port<QObject*> starter) {
    pthread_setname_np(pthread_self(), "storage worker");
    ++workersRunning;
    {
      QEventLoop loop;
      QObject port;
      if (begin()) {
        starter.send(&port);
        loop.exec();
        end();
      }
      // Destroying the port drops the requests it was not given; each of
      // them answers "closed" from its reply port.
    }
    --workersRunning;
  }
  // False when stopped before the loop began.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    loop_ = QThread::currentThread();
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

  friend class StorageWorker;
  // Every worker thread of the process that has not been destroyed.
  static std::set<Thread*>& live() {
    static std::set<Thread*> threads;
    return threads;
  }
  static std::mutex& liveMutex() {
    static std::mutex mutex;
    return mutex;
  }

  NativeBindings& bindings_;
  std::mutex mutex_;
  bool stopping_ = false;
  // The thread whose event loop handles the requests, while it runs.
  QThread* loop_ = nullptr;
  std::thread thread_;
};

StorageWorker::StorageWorker(std::unique_ptr<Thread> thread, QObject* port) : thread_(std::move(thread)), port_(port) {}

StorageWorker::~StorageWorker() { stop(); }

QCoro::Task<std::unique_ptr<StorageWorker>> StorageWorker::start(NativeBindings& bindings) {
  // A named function and named members, not a lambda and a structured
  // binding: GCC 12 fails on their debug information inside a coroutine.
  auto opened = Port<QObject*>::open(noWorkerPort);
  auto thread = std::make_unique<Thread>(bindings, std::move(opened.first));
  QObject* port = co_await opened.second;
  if (port == nullptr) throw StorageFailure::nativeFailure();
  co_return std::unique_ptr<StorageWorker>(new StorageWorker(std::move(thread), port));
}

void StorageWorker::send(StorageRequest request) {
  if (!thread_ || thread_->stopped()) return;  // the reply port answers "closed" as it goes
  QMetaObject::invokeMethod(
      port_,
      [&bindings = thread_->bindings(), request = std::move(request)]() mutable {
        handle(bindings, std::move(request));
      },
      Qt::QueuedConnection);
}

void StorageWorker::stop() {
  if (!thread_) return;
  thread_->stop();
  thread_.reset();
  port_ = nullptr;
}

int StorageWorker::running() { return workersRunning.load(); }

void StorageWorker::stopAll() {
  std::vector<Thread*> threads;
  {
    std::lock_guard lock(Thread::liveMutex());
    threads.assign(Thread::live().begin(), Thread::live().end());
  }
  for (Thread* thread : threads) thread->stop();
}

class NotebookBackend::CaptureBackend final : public NotebookApi {
 public:
  explicit CaptureBackend(NotebookBackend& backend) : backend_(backend) {}
  QCoro::Task<core::json::Value> call(core::json::Value command) override {
    return backend_.scheduled(std::move(command), {.allowed = {}, .gate = {}, .capture = true});
  }

 private:
  NotebookBackend& backend_;
};

core::json::Value replyData(core::json::Value envelope) {
  const core::json::Value* ok = envelope.is_object() ? envelope.find("ok") : nullptr;
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    core::json::Value* data = envelope.find("data");
    return data != nullptr ? std::move(*data) : core::json::Value();
  }
  const core::json::Value* error = envelope.is_object() ? envelope.find("error") : nullptr;
  const std::string* code = error != nullptr ? textMember(*error, "code") : nullptr;
  const std::string* message = error != nullptr ? textMember(*error, "message") : nullptr;
  if (code == nullptr || message == nullptr) throw StorageFailure::nativeFailure();
  const std::string* cause = textMember(*error, "cause");
  throw StorageFailure(QString::fromStdString(*code), QString::fromStdString(*message),
                       cause != nullptr ? QString::fromStdString(*cause) : QString());
}

std::pair<std::string, std::string> workClassNames(const core::json::Value& command) {
  const std::string* op = textMember(command, "op");
  const std::string* action = nullptr;
  if (const core::json::Value* inner = command.is_object() ? command.find("command") : nullptr) {
    action = textMember(*inner, "action");
    if (action == nullptr) action = textMember(*inner, "op");
  }
  return {op != nullptr ? *op : std::string(), action != nullptr ? *action : std::string()};
}

NotebookBackend::NotebookBackend(Made, NativeBindings& bindings, std::unique_ptr<StorageWorker> worker)
    : bindings_(bindings), worker_(std::move(worker)) {}

NotebookBackend::~NotebookBackend() = default;

QCoro::Task<std::shared_ptr<NotebookBackend>> NotebookBackend::open(QString root, std::string keyBase64,
                                                                    NativeBindings& bindings) {
  core::json::Value args = core::json::Value::object();
  args.set("root", root.toStdString());
  args.set("key_base64", std::move(keyBase64));
  core::wipe_text(keyBase64);
  args.set("config", core::json::Value::object());

  std::unique_ptr<StorageWorker> worker;
  try {
    worker = co_await StorageWorker::start(bindings);
  } catch (...) {
    core::json::wipe_strings(args);
    throw;
  }
  auto backend = std::make_shared<NotebookBackend>(Made{}, bindings, std::move(worker));
  try {
    core::json::Value config = co_await backend->request("open", std::move(args));
    if (!config.is_object()) throw StorageFailure::nativeFailure();
    backend->openConfig_ = std::move(config);
  } catch (...) {
    backend->stopWorker();
    throw;
  }
  co_return backend;
}

QCoro::Task<core::json::Value> NotebookBackend::request(std::string op, core::json::Value args) {
  if (closed_ || !worker_) {
    core::json::wipe_strings(args);
    throw StorageFailure::closed();
  }
  const auto self = shared_from_this();
  auto opened = ReplyPort::open(closedEnvelope);
  worker_->send({std::move(opened.first), core::json::Value(std::move(op)), std::move(args)});
  co_return replyData(co_await opened.second);
}

StorageScheduler& NotebookBackend::scheduler() {
  if (!scheduler_) {
    scheduler_ = std::make_unique<StorageScheduler>(
        [this](core::json::Value command) { return request("call", std::move(command)); },
        [this](const core::json::Value& command) {
          const auto [op, action] = workClassNames(command);
          return bindings_.nativeWorkClass(op, action);
        },
        [this](bool reserved) { bindings_.nativeCapturePriority(reserved); });
  }
  return *scheduler_;
}

QCoro::Task<core::json::Value> NotebookBackend::scheduled(core::json::Value command,
                                                          StorageScheduler::Options options) {
  // Held until the reply: the scheduler's run goes on after the runner.
  const auto self = shared_from_this();
  co_return co_await scheduler().call(std::move(command), std::move(options));
}

QCoro::Task<core::json::Value> NotebookBackend::call(core::json::Value command) {
  return scheduled(std::move(command), {});
}

QCoro::Task<core::json::Value> NotebookApi::callWhile(core::json::Value command, std::function<bool()> allowed) {
  if (allowed && !allowed()) throw StorageFailure::cancelled();
  co_return co_await call(std::move(command));
}

QCoro::Task<core::json::Value> NotebookBackend::callWhile(core::json::Value command, std::function<bool()> allowed) {
  return scheduled(std::move(command), {.allowed = std::move(allowed), .gate = {}, .capture = false});
}

QCoro::Task<core::json::Value> NotebookApi::callGated(core::json::Value command, CommandGate gate) {
  if (gate && !gate(command)) throw StorageFailure::cancelled();
  co_return co_await call(std::move(command));
}

QCoro::Task<core::json::Value> NotebookBackend::callGated(core::json::Value command, CommandGate gate) {
  return scheduled(std::move(command), {.allowed = {}, .gate = std::move(gate), .capture = false});
}

void NotebookBackend::reserveCapture(bool reserved) { scheduler().reserveCapture(reserved); }

QCoro::Task<std::uint64_t> NotebookBackend::openTransport() {
  const core::json::Value handle = co_await request("transport_open", core::json::Value::object());
  const auto value = handle.to_u64();
  if (!value || *value == 0) throw StorageFailure::identityUnavailable();
  co_return *value;
}

QCoro::Task<> NotebookBackend::close() {
  const auto self = shared_from_this();
  if (closed_) co_return;
  if (closing_) {
    const Latch closing = *closing_;
    co_await closing;
    co_return;
  }
  closing_.emplace();
  std::exception_ptr failure;
  try {
    co_await scheduler().close();
    co_await request("close", core::json::Value::object());
  } catch (...) {
    failure = std::current_exception();
  }
  closed_ = true;
  stopWorker();
  closing_->open();
  if (failure) std::rethrow_exception(failure);
}

NotebookApi& NotebookBackend::captureBackend() {
  if (!captureBackend_) captureBackend_ = std::make_unique<CaptureBackend>(*this);
  return *captureBackend_;
}

void NotebookBackend::stopWorker() {
  if (worker_) worker_->stop();
  worker_.reset();
}

}  // namespace zelvan::ui
