// Time for the desktop program: wall-clock milliseconds, a monotonic clock in
// nanoseconds, and one-shot and periodic timers that fire on the thread that
// owns the clock (the UI thread). The channel's time-outs, the host and the
// user interface all take it, so that tests can advance time by hand.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace channel {

class Clock {
 public:
  using TimerId = std::uint64_t;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t wallMs() const = 0;
  // The same clock in microseconds since the Unix epoch.
  virtual std::int64_t wallUs() const = 0;
  // Nanoseconds of a clock that never goes back; any thread. The system
  // clock answers 0 when it cannot be read.
  virtual std::int64_t monotonicNs() const = 0;
  // Calls `fire` once after `delay`; the id stops it before then.
  virtual TimerId oneShot(Duration delay, std::function<void()> fire) = 0;
  // Calls `fire` every `interval` until stopped.
  virtual TimerId periodic(Duration interval, std::function<void()> fire) = 0;
  // Stops a timer; an id that has fired (one-shot) or was stopped is ignored.
  virtual void stop(TimerId id) = 0;
};

// The real clock: the system's time and Qt timers of the calling thread.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  std::int64_t wallMs() const override;
  std::int64_t wallUs() const override;
  std::int64_t monotonicNs() const override;
  TimerId oneShot(Duration delay, std::function<void()> fire) override;
  TimerId periodic(Duration interval, std::function<void()> fire) override;
  void stop(TimerId id) override;

 private:
  TimerId start(Duration delay, std::function<void()> fire, bool repeat);
  TimerId next_ = 1;
  std::map<TimerId, std::unique_ptr<QTimer>> timers_;
};

// A clock that moves only when a test advances it. Timers that fall due
// fire in the order of their due times (then of their starting), each seeing
// the clock at its own due time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wallMs = 1'700'000'000'000, std::int64_t monotonicNs = 0);
  std::int64_t wallMs() const override;
  std::int64_t wallUs() const override;
  std::int64_t monotonicNs() const override;
  TimerId oneShot(Duration delay, std::function<void()> fire) override;
  TimerId periodic(Duration interval, std::function<void()> fire) override;
  void stop(TimerId id) override;

  // Moves both clocks forward, firing every timer that falls due on the way.
  void advance(Duration by);
  // Sets the wall clock forward (or back, for a negative step) without
  // moving the monotonic clock or firing a timer, as a changed system time.
  void jumpWall(std::int64_t byMs) { wallJumpMs_ += byMs; }
  // Timers still waiting.
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    std::int64_t dueNs;
    Duration interval;  // zero for a one-shot timer
    std::function<void()> fire;
  };
  TimerId start(Duration delay, std::function<void()> fire, Duration interval);
  std::int64_t wallStartMs_;
  std::int64_t monotonicStartNs_;
  // Read by threads of the code under test while the test advances it.
  std::atomic<std::int64_t> elapsedNs_{0};
  std::atomic<std::int64_t> wallJumpMs_{0};
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

}  // namespace channel
