/*
 * Carries a call from invoke() to its handler and the answer back. invoke() creates a PendingCall,
 * starts its time-out, runs the handler with a Reply on that call and then suspends. An answer is
 * posted to the registry's context object, and whichever of deliver() and timeOut() runs first
 * finishes the call and resumes the caller.
 */
#include "registry.h"

#include <QMetaObject>
#include <map>

#include "pending_call.h"

namespace channel {
namespace detail {

PendingCall::PendingCall(std::shared_ptr<DeliveryTarget> target, Clock& clock, LateReply lateReply)
    : target_(std::move(target)), clock_(clock), lateReply_(std::move(lateReply)) {}

bool PendingCall::answer(CallResult result) {
  // The atomic exchange lets one answer through even when threads race; true means it came first,
  // not that it was delivered.
  if (answered_.exchange(true)) return false;
  // Held while posting: the registry's destructor takes the same mutex, so the context cannot go
  // between the check and the post.
  std::lock_guard lock(target_->mutex);
  if (target_->context) {
    QMetaObject::invokeMethod(
        target_->context,
        [call = shared_from_this(), result = std::move(result)]() mutable { call->deliver(std::move(result)); },
        Qt::QueuedConnection);
  }
  return true;
}

void PendingCall::startTimeout(Clock::Duration timeout) {
  // The weak pointer keeps a waiting timer from prolonging the call's life.
  timer_ = clock_.oneShot(timeout, [weak = weak_from_this()] {
    if (auto call = weak.lock()) call->timeOut();
  });
}

void PendingCall::deliver(CallResult result) {
  if (finished_) {
    if (timedOut_ && lateReply_) lateReply_(std::move(result));
    return;
  }
  clock_.stop(timer_);
  finish(std::move(result));
}

void PendingCall::timeOut() {
  if (finished_) return;
  // Leaves answered_ unset, so that a later answer is still accepted and deliver() can pass it to
  // lateReply_.
  timedOut_ = true;
  finish(CallResult{CallResult::Status::timedOut, {}, {}, {}});
}

void PendingCall::finish(CallResult result) {
  finished_ = true;
  result_ = std::move(result);
  // The result is stored before this, since resuming reads it at once. Without a waiter yet,
  // await_ready() finds it later.
  if (auto waiter = std::exchange(waiter_, {})) waiter.resume();
}

}  // namespace detail

struct LocalRegistry::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  QObject context;
  // Shared with each PendingCall, so an answer after the registry's end still finds a valid mutex.
  std::shared_ptr<detail::DeliveryTarget> target = std::make_shared<detail::DeliveryTarget>();
  std::map<std::string, Handler, std::less<>> handlers;
};

LocalRegistry::LocalRegistry(Clock& clock) : state_(std::make_unique<State>(clock)) {
  state_->target->context = &state_->context;
}

LocalRegistry::~LocalRegistry() {
  std::lock_guard lock(state_->target->mutex);
  state_->target->context = nullptr;
}

void LocalRegistry::setHandler(const std::string& channel, Handler handler) {
  if (!handler) {
    clearHandler(channel);
    return;
  }
  state_->handlers.insert_or_assign(channel, std::move(handler));
}

void LocalRegistry::clearHandler(const std::string& channel) { state_->handlers.erase(channel); }

QCoro::Task<CallResult> LocalRegistry::invoke(std::string channel, std::string method, Value arguments,
                                              std::chrono::milliseconds timeout, LateReply lateReply) {
  auto found = state_->handlers.find(channel);
  if (found == state_->handlers.end()) {
    co_return CallResult{CallResult::Status::noHandler, {}, "no_handler",
                         "No handler is registered for the channel " + channel + "."};
  }
  // The handler is copied: it may replace or clear itself while it runs.
  Handler handler = found->second;
  auto call = std::make_shared<detail::PendingCall>(state_->target, state_->clock, std::move(lateReply));
  call->startTimeout(timeout);
  handler(method, std::move(arguments), Reply(call));
  detail::PendingCall::Awaiter answered{call.get()};
  CallResult result = co_await answered;
  co_return result;
}

}  // namespace channel
