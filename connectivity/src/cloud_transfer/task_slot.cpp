#include "cloud_transfer/task_slot.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <utility>

namespace quadrel::cloud_transfer {

TaskHandle::TaskHandle(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
    : strand_(std::move(strand)), signal_(std::move(signal)) {}

void TaskHandle::abort() const {
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_abortable(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Spawned from a posted step, never at once on a thread of the executor:
  // starters hold the slot's lock, which a task ending at its first step
  // takes. An abort, posted to the same strand later, finds it started. The
  // completion handler keeps the signal alive for as long as the task may
  // reach its slot, whenever the handle goes.
  asio::post(strand, [strand, signal, task = std::move(task)]() mutable {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
  });
  return TaskHandle(strand, std::move(signal));
}

TaskRegistration::TaskRegistration(std::weak_ptr<CloudTaskSlot> slot, std::uint64_t generation)
    : slot_(std::move(slot)), generation_(generation), held_(true) {}

TaskRegistration::TaskRegistration(TaskRegistration&& other) noexcept
    : slot_(std::move(other.slot_)), generation_(other.generation_), held_(std::exchange(other.held_, false)) {}

TaskRegistration& TaskRegistration::operator=(TaskRegistration&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    generation_ = other.generation_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

TaskRegistration::~TaskRegistration() { release(); }

void TaskRegistration::release() {
  if (!std::exchange(held_, false)) return;
  const std::shared_ptr<CloudTaskSlot> slot = slot_.lock();
  if (!slot) return;
  std::optional<TaskHandle> released;  // let go after the lock
  {
    std::lock_guard lock(slot->lock);
    if (slot->generation == generation_) released = std::exchange(slot->task, std::nullopt);
  }
}

TaskRegistration register_task(const std::shared_ptr<CloudTaskSlot>& slot, TaskHandle task, bool is_check) {
  std::optional<TaskHandle> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot->lock);
    generation = ++slot->generation;
    previous = std::exchange(slot->task, std::move(task));
    slot->is_check = is_check;
  }
  return TaskRegistration(slot, generation);
}

ForegroundHold::ForegroundHold(std::shared_ptr<CloudTaskSlot> slot) : slot_(std::move(slot)) {}

ForegroundHold::ForegroundHold(ForegroundHold&& other) noexcept : slot_(std::move(other.slot_)) {}

ForegroundHold& ForegroundHold::operator=(ForegroundHold&& other) noexcept {
  if (this != &other) {
    leave();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ForegroundHold::~ForegroundHold() { leave(); }

void ForegroundHold::leave() {
  const std::shared_ptr<CloudTaskSlot> slot = std::exchange(slot_, nullptr);
  if (!slot) return;
  std::lock_guard lock(slot->lock);
  --slot->foreground;
}

namespace {

// Under the slot's lock: unless a cloud check runs and the call is not
// forced, a new generation and the slot's task taken out.
std::optional<TaskHandle> push_aside(CloudTaskSlot& slot, bool forced) {
  if (slot.is_check && !forced) return std::nullopt;
  ++slot.generation;
  return std::exchange(slot.task, std::nullopt);
}

}  // namespace

ForegroundEntry enter_foreground(const std::shared_ptr<CloudTaskSlot>& slot, bool forced) {
  std::optional<TaskHandle> aborted;
  {
    std::lock_guard lock(slot->lock);
    ++slot->foreground;
    aborted = push_aside(*slot, forced);
  }
  if (aborted) aborted->abort();
  return ForegroundEntry{ForegroundHold(slot), aborted.has_value()};
}

void request_run(CloudTaskSlot& slot, bool forced) {
  std::optional<TaskHandle> aborted;
  {
    std::lock_guard lock(slot.lock);
    aborted = push_aside(slot, forced);
  }
  if (aborted) aborted->abort();
}

}  // namespace quadrel::cloud_transfer
