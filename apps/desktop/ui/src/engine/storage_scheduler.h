// Engine commands run one at a time, in the order the engine classifies
// them: the commands of a recording first, then the lowest work class, with
// class 2 held back while a recording holds priority. Everything here runs
// on the main worker.
#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "json/value.h"

namespace zelvan::ui {

// A result completed once on the main worker and awaited by one coroutine,
// which is resumed at once by the completion. Later completions are ignored.
template <class T>
class OneShot {
  struct State {
    std::optional<T> value;
    std::exception_ptr failure;
    std::coroutine_handle<> waiter;
    bool done = false;
  };

 public:
  OneShot() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->done; }
  void complete(T value) {
    if (state_->done) return;
    state_->value.emplace(std::move(value));
    finish();
  }
  void fail(std::exception_ptr failure) {
    if (state_->done) return;
    state_->failure = std::move(failure);
    finish();
  }
  template <class E>
  void fail(E failure) {
    fail(std::make_exception_ptr(std::move(failure)));
  }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      std::coroutine_handle<> suspended = {};
      // A coroutine destroyed while it waits leaves no handle to resume.
      ~Awaiter() {
        if (suspended && state->waiter == suspended) state->waiter = {};
      }
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> waiter) noexcept {
        state->waiter = waiter;
        suspended = waiter;
      }
      T await_resume() {
        if (state->failure) std::rethrow_exception(state->failure);
        return std::move(*state->value);
      }
    };
    return Awaiter{state_};
  }

 private:
  void finish() {
    auto state = state_;  // the resumed coroutine may drop this handle
    state->done = true;
    if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
  }

  std::shared_ptr<State> state_;
};

// A signal that any number of coroutines await; opened once.
class Latch {
  struct State {
    std::vector<std::coroutine_handle<>> waiters;
    bool open = false;
  };

 public:
  Latch() : state_(std::make_shared<State>()) {}

  void open() {
    auto state = state_;
    if (state->open) return;
    state->open = true;
    for (auto waiter : std::exchange(state->waiters, {})) waiter.resume();
  }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      std::coroutine_handle<> suspended = {};
      // A coroutine destroyed while it waits leaves no handle to resume.
      ~Awaiter() {
        if (suspended) std::erase(state->waiters, suspended);
      }
      bool await_ready() const noexcept { return state->open; }
      void await_suspend(std::coroutine_handle<> waiter) {
        state->waiters.push_back(waiter);
        suspended = waiter;
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{state_};
  }

 private:
  std::shared_ptr<State> state_;
};

struct ScheduleOptions {
  // Asked when the request's turn comes; unless it answers true the request
  // fails "cancelled" unsent.
  std::function<bool()> allowed;
  // Asked after `allowed` with the command itself, which it may still
  // change; unless it answers true the request fails "cancelled" unsent.
  std::function<bool(core::json::Value& command)> gate;
  // A command of the recording in progress: runs before every other.
  bool capture = false;
};

class StorageScheduler {
 public:
  // Sends one command to the storage worker and completes with its data.
  // The command is the runner's own, to wipe once sent.
  using Runner = std::function<QCoro::Task<core::json::Value>(core::json::Value command)>;
  // The engine's work class of a command: bits 0-1 the class, bit 2 deferrable.
  using WorkClass = std::function<std::uint8_t(const core::json::Value& command)>;
  // Sets the engine's capture-priority flag.
  using CapturePriority = std::function<void(bool reserved)>;

  using Options = ScheduleOptions;

  StorageScheduler(Runner runner, WorkClass workClass, CapturePriority capturePriority);
  StorageScheduler(const StorageScheduler&) = delete;
  StorageScheduler& operator=(const StorageScheduler&) = delete;

  // The command's data, or a StorageFailure.
  QCoro::Task<core::json::Value> call(core::json::Value command, Options options = {});
  // A recording takes (true) or releases (false) priority.
  void reserveCapture(bool reserved);
  // Refuses all further work, fails the queued requests "closed" and
  // completes once the running request, if any, has finished.
  QCoro::Task<> close();

 private:
  struct Request {
    core::json::Value command;
    int workClass = 0;  // -1 for a capture request
    bool deferrable = false;
    std::function<bool()> allowed;
    std::function<bool(core::json::Value& command)> gate;
    OneShot<core::json::Value> result;
  };

  void pump();
  // The command as the runner gets it: moved out, unless a refusal may put
  // the request back; the copy kept is wiped once the request has ended.
  static core::json::Value handOver(Request& request);
  QCoro::Task<> run(std::shared_ptr<Request> request);

  Runner runner_;
  WorkClass workClass_;
  CapturePriority capturePriority_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool reserved_ = false;
  bool closed_ = false;
  bool pumping_ = false;
  std::optional<Latch> running_;
};

}  // namespace zelvan::ui
