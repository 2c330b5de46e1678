// The one cloud task a client runs at a time (the periodic cloud check or
// a maintenance step for one peer), the foreground sync operations that
// take precedence over it, and the task's registration that gives the
// slot back when the task ends. Guarded by the slot's own lock, which may
// be held while the cloud state lock is taken, never the other way round.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quadrel::cloud_transfer {

// The abort handle of a spawned cloud task: aborting emits the terminal
// cancellation on the task's own strand; dropping the handle leaves the
// task running.
class TaskHandle {
 public:
  TaskHandle(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal);
  void abort() const;

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Spawns the task on a strand of its own, abortable through the handle.
TaskHandle spawn_abortable(const asio::any_io_executor& executor, asio::awaitable<void> task);

struct CloudTaskSlot {
  std::mutex lock;
  std::uint64_t generation = 0;  // raised at every start and every let-through request
  std::optional<TaskHandle> task;
  std::uint64_t foreground = 0;  // foreground sync operations in progress
  bool is_check = false;         // the task in the slot is a cloud check
};

// A running task's claim on the slot: the slot (held weakly, through its
// client) and the generation the start gave it. Releasing it, or dropping
// it, gives the slot back only while no newer start or request came.
class TaskRegistration {
 public:
  TaskRegistration() = default;
  TaskRegistration(std::weak_ptr<CloudTaskSlot> slot, std::uint64_t generation);
  TaskRegistration(TaskRegistration&& other) noexcept;
  TaskRegistration& operator=(TaskRegistration&& other) noexcept;
  TaskRegistration(const TaskRegistration&) = delete;
  TaskRegistration& operator=(const TaskRegistration&) = delete;
  ~TaskRegistration();

  std::uint64_t generation() const { return generation_; }
  // Empties the task field when the slot's generation is still this
  // registration's (the handle is released, its task not aborted);
  // nothing when the client has gone or a newer generation came. Once.
  void release();

 private:
  std::weak_ptr<CloudTaskSlot> slot_;
  std::uint64_t generation_ = 0;
  bool held_ = false;
};

// Puts a started task in the slot: the generation raised, the previous
// handle dropped (not aborted), the kind noted. The task keeps the
// registration for as long as it runs.
TaskRegistration register_task(const std::shared_ptr<CloudTaskSlot>& slot, TaskHandle task, bool is_check);

// One foreground sync operation's hold on the slot: no cloud task starts
// while one is held. Leaving happens exactly once, when the hold is
// dropped (also early, when its operation is dropped).
class ForegroundHold {
 public:
  ForegroundHold() = default;
  explicit ForegroundHold(std::shared_ptr<CloudTaskSlot> slot);
  ForegroundHold(ForegroundHold&& other) noexcept;
  ForegroundHold& operator=(ForegroundHold&& other) noexcept;
  ForegroundHold(const ForegroundHold&) = delete;
  ForegroundHold& operator=(const ForegroundHold&) = delete;
  ~ForegroundHold();

 private:
  void leave();
  std::shared_ptr<CloudTaskSlot> slot_;
};

// A foreground operation begins: the count raised; unless a cloud check
// runs and the entry is not forced, the generation raised and the task in
// the slot taken out and aborted. True when a task was aborted (the caller
// then waits, at most 500 ms, for the permit the task gives back).
struct ForegroundEntry {
  ForegroundHold hold;
  bool aborted = false;
};
ForegroundEntry enter_foreground(const std::shared_ptr<CloudTaskSlot>& slot, bool forced);

// How long a foreground operation waits for an aborted task to make way.
inline constexpr std::int64_t kAbortWaitMs = 500;

// A request for new cloud work: a new generation, and the task in the slot
// taken out and aborted unless it is a cloud check and the request is not
// forced. Never waits.
void request_run(CloudTaskSlot& slot, bool forced);

}  // namespace quadrel::cloud_transfer
