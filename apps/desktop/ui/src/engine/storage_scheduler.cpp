/*
 * Queues engine commands and starts them singly through the runner. A call classifies its command,
 * queues it and pumps; the pump picks a request and starts its run, which pumps again when it
 * ends, before its caller hears. The running latch both marks a command in flight and gives close
 * something to wait on.
 */
#include "engine/storage_scheduler.h"

#include "engine/failure_log.h"
#include "engine/storage_failure.h"

namespace zelvan::ui {

StorageScheduler::StorageScheduler(Runner runner, WorkClass workClass, CapturePriority capturePriority)
    : runner_(std::move(runner)), workClass_(std::move(workClass)), capturePriority_(std::move(capturePriority)) {}

QCoro::Task<core::json::Value> StorageScheduler::call(core::json::Value command, Options options) {
  if (closed_) {
    core::json::wipe_strings(command);
    throw StorageFailure::closed();
  }
  auto request = std::make_shared<Request>();
  if (options.capture) {
    request->workClass = -1;
  } else {
    const std::uint8_t workClass = workClass_(command);
    // A class byte of 5 gives class 1, deferrable; 3 gives class 3, not deferrable.
    request->workClass = workClass & 0x3;
    request->deferrable = (workClass & 0x4) != 0;
  }
  request->command = std::move(command);
  request->allowed = std::move(options.allowed);
  request->gate = std::move(options.gate);
  // Shares the request's state, so the result stays reachable after the request moves into the
  // queue, even if the pump below ends it at once.
  const OneShot<core::json::Value> result = request->result;
  queue_.push_back(std::move(request));
  if (options.capture && reserved_) capturePriority_(true);
  pump();
  co_return co_await result;
}

void StorageScheduler::reserveCapture(bool reserved) {
  reserved_ = reserved;
  capturePriority_(reserved);
  pump();
}

void StorageScheduler::pump() {
  // A request that ends at once (cancelled) pumps again from inside this
  // loop; the loop goes on instead of nesting.
  if (pumping_) return;
  pumping_ = true;
  while (!running_ && !closed_) {
    auto chosen = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (reserved_ && (*it)->workClass == 2) continue;
      // The strict comparison keeps the earliest of equals: classes 1, 1, 0 run third, first,
      // second.
      if (chosen == queue_.end() || (*it)->workClass < (*chosen)->workClass) chosen = it;
    }
    if (chosen == queue_.end()) break;
    auto request = std::move(*chosen);
    queue_.erase(chosen);
    // Set before the run starts, because the run goes on at once and reads this latch when it
    // ends.
    running_.emplace();
    runDetached(run(std::move(request)));
  }
  pumping_ = false;
}

core::json::Value StorageScheduler::handOver(Request& request) {
  if (request.deferrable) return request.command;
  return std::move(request.command);
}

QCoro::Task<> StorageScheduler::run(std::shared_ptr<Request> request) {
  std::optional<core::json::Value> data;
  std::exception_ptr failure;
  bool putBack = false;
  try {
    if (request->allowed && !request->allowed()) throw StorageFailure::cancelled();
    if (request->gate && !request->gate(request->command)) throw StorageFailure::cancelled();
    data = co_await runner_(handOver(*request));
  } catch (const StorageFailure& refused) {
    // After close nothing would pump a request put back, so its caller gets the refusal instead.
    if (!closed_ && request->deferrable && refused.code() == QLatin1String("capture_priority")) {
      // Class 2 keeps the pump from resending it while the reservation lasts.
      request->workClass = 2;
      queue_.push_front(request);
      putBack = true;
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The caller hears of its request last: its continuation may go on to
  // close the backend that owns this scheduler.
  Latch finished = *running_;
  running_.reset();
  pump();
  finished.open();
  if (putBack) co_return;
  // Commands may hold the notebook key or recorded audio.
  core::json::wipe_strings(request->command);
  if (failure) {
    request->result.fail(failure);
  } else {
    request->result.complete(std::move(*data));
  }
}

QCoro::Task<> StorageScheduler::close() {
  closed_ = true;
  capturePriority_(false);
  // Failing a request resumes its caller at once, so the loop walks a list that no caller can
  // reach.
  auto queued = std::exchange(queue_, {});
  for (auto& request : queued) {
    core::json::wipe_strings(request->command);
    request->result.fail(StorageFailure::closed());
  }
  if (running_) {
    // A copy, since the run resets the member before opening the latch.
    const Latch finished = *running_;
    co_await finished;
  }
}

}  // namespace zelvan::ui
