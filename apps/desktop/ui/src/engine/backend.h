// The user interface's handle on one opened notebook, and the storage
// worker that alone calls the engine's open, call, close and transport
// identity. Services reach the engine through NotebookApi::call; commands
// and replies are JSON values.
#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/native_bindings.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"

class QObject;

namespace zelvan::ui {

// The one operation through which services reach the engine: the reply's
// "data", or a StorageFailure.
class NotebookApi {
 public:
  virtual ~NotebookApi() = default;
  virtual QCoro::Task<core::json::Value> call(core::json::Value command) = 0;
  // The same for background work: unless `allowed` answers true when the
  // request's turn comes, it fails "cancelled" unsent. Without a queue of
  // its own an engine access asks at once.
  virtual QCoro::Task<core::json::Value> callWhile(core::json::Value command, std::function<bool()> allowed);
  // The same with a gate that may still change the command (a time stamped
  // at the last moment); asked just before the command runs.
  using CommandGate = std::function<bool(core::json::Value& command)>;
  virtual QCoro::Task<core::json::Value> callGated(core::json::Value command, CommandGate gate);
};

// The sending side of a one-shot port. It answers once, from any thread;
// the answer completes its OneShot on the main worker. A port dropped
// without an answer gives what `unanswered` makes instead, so that no one
// waits for a worker that has stopped.
template <class T>
class Port {
 public:
  using Unanswered = T (*)();

  static std::pair<Port, OneShot<T>> open(Unanswered unanswered) {
    OneShot<T> result;
    return {Port(result, unanswered), result};
  }

  Port(Port&& other) noexcept
      : result_(std::exchange(other.result_, std::nullopt)), unanswered_(other.unanswered_) {}
  Port& operator=(Port&& other) noexcept {
    if (this != &other) {
      answerUnanswered();
      result_ = std::exchange(other.result_, std::nullopt);
      unanswered_ = other.unanswered_;
    }
    return *this;
  }
  ~Port() { answerUnanswered(); }

  void send(T answer) {
    if (!result_) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [result = *std::exchange(result_, std::nullopt), answer = std::move(answer)]() mutable {
          result.complete(std::move(answer));
        },
        Qt::QueuedConnection);
  }

 private:
  Port(OneShot<T> result, Unanswered unanswered) : result_(std::move(result)), unanswered_(unanswered) {}
  void answerUnanswered() {
    if (result_) send(unanswered_());
  }

  std::optional<OneShot<T>> result_;
  Unanswered unanswered_;
};

using ReplyPort = Port<core::json::Value>;

// A request to the storage worker: the port of its one reply, the
// operation ("open", "call", "close" or "transport_open") and its argument
// object. The reply is the engine's envelope, or one of the worker's own.
// The arguments may hold the notebook key or recorded audio: they are
// wiped however the request goes, handled or dropped.
struct StorageRequest {
  ReplyPort reply;
  core::json::Value op;
  core::json::Value args;

  StorageRequest(ReplyPort port, core::json::Value operation, core::json::Value arguments)
      : reply(std::move(port)), op(std::move(operation)), args(std::move(arguments)) {}
  StorageRequest(StorageRequest&&) = default;
  StorageRequest& operator=(StorageRequest&&) = default;
  ~StorageRequest() { core::json::wipe_strings(args); }
};

// The storage worker: a thread of its own with an event loop, handling its
// requests one at a time in arrival order.
class StorageWorker {
 public:
  // Starts a worker; completes with it once its first message, the address
  // of its own port, has arrived.
  static QCoro::Task<std::unique_ptr<StorageWorker>> start(NativeBindings& bindings);
  ~StorageWorker();
  StorageWorker(const StorageWorker&) = delete;
  StorageWorker& operator=(const StorageWorker&) = delete;

  void send(StorageRequest request);
  // Ends the thread; requests not yet handled are answered "closed".
  void stop();

  // Storage workers whose thread is running, in this process.
  static int running();
  // Stops every worker of the process, each after the engine call it is in:
  // for the program's end, when a worker whose owner waits for an answer
  // that can no longer come (an open the window's close cut short) would
  // otherwise call the engine while the process tears its libraries down.
  static void stopAll();

 private:
  class Thread;
  StorageWorker(std::unique_ptr<Thread> thread, QObject* port);

  std::unique_ptr<Thread> thread_;
  QObject* port_;
};

class NotebookBackend final : public NotebookApi, public std::enable_shared_from_this<NotebookBackend> {
  struct Made {};

 public:
  // Starts a storage worker and opens the notebook under `root` with the
  // key (base64 text, wiped once sent). A failure stops the worker before it
  // is passed on.
  static QCoro::Task<std::shared_ptr<NotebookBackend>> open(QString root, std::string keyBase64,
                                                            NativeBindings& bindings = NativeBindings::standard());

  NotebookBackend(Made, NativeBindings& bindings, std::unique_ptr<StorageWorker> worker);
  ~NotebookBackend() override;

  // One engine command in the work class the engine gives it.
  QCoro::Task<core::json::Value> call(core::json::Value command) override;
  // The same for background work: unless `allowed` answers true when the
  // request's turn comes, it fails "cancelled" unsent.
  QCoro::Task<core::json::Value> callWhile(core::json::Value command, std::function<bool()> allowed) override;
  QCoro::Task<core::json::Value> callGated(core::json::Value command, CommandGate gate) override;
  // A recording takes (true) or releases (false) priority.
  void reserveCapture(bool reserved);
  // A new transport handle of the connectivity library; not queued.
  QCoro::Task<std::uint64_t> openTransport();
  // Closes the scheduler, then the notebook, and stops the worker. Idempotent.
  QCoro::Task<> close();
  // The path of a recording's commands, which run before all other work.
  NotebookApi& captureBackend();

  // The engine's open configuration, kept whole.
  const core::json::Value& openConfig() const { return openConfig_; }
  bool isClosed() const { return closed_; }
  // The libraries the notebook was opened with.
  NativeBindings& bindings() const { return bindings_; }

 private:
  class CaptureBackend;

  QCoro::Task<core::json::Value> request(std::string op, core::json::Value args);
  QCoro::Task<core::json::Value> scheduled(core::json::Value command, StorageScheduler::Options options);
  StorageScheduler& scheduler();
  void stopWorker();

  NativeBindings& bindings_;
  std::unique_ptr<StorageWorker> worker_;
  bool closed_ = false;
  std::optional<Latch> closing_;
  core::json::Value openConfig_ = core::json::Value::object();
  std::unique_ptr<StorageScheduler> scheduler_;
  std::unique_ptr<CaptureBackend> captureBackend_;
};

// The data of a reply envelope: "data" when "ok" is true (null when
// absent); otherwise a StorageFailure with the envelope's code and message.
core::json::Value replyData(core::json::Value envelope);

// The op and action of a command by which the engine classes it: its "op",
// and its "command" object's "action", else that object's "op"; "" when missing.
std::pair<std::string, std::string> workClassNames(const core::json::Value& command);

}  // namespace zelvan::ui
