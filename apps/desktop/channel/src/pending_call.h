// One call in flight, shared by the caller's wait and the handler's Reply.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "clock.h"
#include "registry.h"

namespace channel::detail {

// The UI-thread object that answers are posted to; the registry clears it
// when it goes, after which answers are dropped.
struct DeliveryTarget {
  std::mutex mutex;
  QObject* context = nullptr;
};

class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(std::shared_ptr<DeliveryTarget> target, Clock& clock, LateReply lateReply);

  // Any thread. Hands the first answer to the UI thread; false for any later one.
  bool answer(CallResult result);

  // UI thread.
  void startTimeout(Clock::Duration timeout);
  void deliver(CallResult result);
  void timeOut();

  // Awaited as a named object: GCC 12 may destroy a temporary awaiter twice.
  struct Awaiter {
    PendingCall* call;
    bool await_ready() const noexcept { return call->result_.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { call->waiter_ = waiter; }
    CallResult await_resume() { return std::move(*call->result_); }
  };

 private:
  void finish(CallResult result);

  std::atomic<bool> answered_{false};
  std::shared_ptr<DeliveryTarget> target_;
  Clock& clock_;
  Clock::TimerId timer_ = 0;
  LateReply lateReply_;
  bool finished_ = false;
  bool timedOut_ = false;
  std::optional<CallResult> result_;
  std::coroutine_handle<> waiter_;
};

}  // namespace channel::detail
