/*
 * Two clocks share one interface. SystemClock reads the system's time and keeps a QTimer per id in
 * a map, while FakeClock derives its three readings from one elapsed count that advance() moves.
 * oneShot() and periodic() of either end in its start(), and firing a one-shot or calling stop()
 * takes the entry out. Ids count up from 1, so stopping id 0 does nothing.
 */
#include "clock.h"

#include <QTimer>
#include <ctime>

#include "platform/clock.h"

namespace channel {

SystemClock::SystemClock() = default;
SystemClock::~SystemClock() = default;

std::int64_t SystemClock::wallMs() const { return core::platform::now_unix_ms(); }
std::int64_t SystemClock::wallUs() const { return core::platform::now_unix_100ns() / 10; }

std::int64_t SystemClock::monotonicNs() const {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec < 0) return 0;
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

Clock::TimerId SystemClock::oneShot(Duration delay, std::function<void()> fire) {
  return start(delay, std::move(fire), false);
}

Clock::TimerId SystemClock::periodic(Duration interval, std::function<void()> fire) {
  return start(interval, std::move(fire), true);
}

Clock::TimerId SystemClock::start(Duration delay, std::function<void()> fire, bool repeat) {
  const TimerId id = next_++;
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(!repeat);
  timer->setTimerType(Qt::PreciseTimer);
  // Rounds up so that the timer is not set shorter than the delay: 1.2 ms becomes 2 ms, where
  // truncation would give 1 ms.
  timer->setInterval(std::chrono::ceil<std::chrono::milliseconds>(delay));
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, id, repeat, fire = std::move(fire)] {
    if (repeat) {
      fire();
      return;
    }
    // The one-shot timer is done: keep the callback alive while it runs,
    // and let the timer go once its signal has returned.
    auto done = timers_.extract(id);
    auto callback = fire;
    if (!done.empty()) done.mapped().release()->deleteLater();
    callback();
  });
  timer->start();
  timers_.emplace(id, std::move(timer));
  return id;
}

void SystemClock::stop(TimerId id) {
  auto done = timers_.extract(id);
  if (done.empty()) return;
  done.mapped()->stop();
  // A periodic callback may stop its own timer, so deletion waits for the event loop; without
  // release() the map node would delete the timer while its signal is still running.
  done.mapped().release()->deleteLater();
}

FakeClock::FakeClock(std::int64_t wallMs, std::int64_t monotonicNs)
    : wallStartMs_(wallMs), monotonicStartNs_(monotonicNs) {}

std::int64_t FakeClock::wallMs() const { return wallStartMs_ + wallJumpMs_ + elapsedNs_ / 1'000'000; }
// After 1'500'000 ns this has grown by 1500 and wallMs() by 1; a wall jump moves both but leaves
// monotonicNs() alone.
std::int64_t FakeClock::wallUs() const { return (wallStartMs_ + wallJumpMs_) * 1000 + elapsedNs_ / 1000; }
std::int64_t FakeClock::monotonicNs() const { return monotonicStartNs_ + elapsedNs_; }

Clock::TimerId FakeClock::oneShot(Duration delay, std::function<void()> fire) {
  return start(delay, std::move(fire), Duration::zero());
}

Clock::TimerId FakeClock::periodic(Duration interval, std::function<void()> fire) {
  // A periodic timer of no interval would fire forever within one advance.
  return start(interval, std::move(fire), std::max(interval, Duration(1)));
}

Clock::TimerId FakeClock::start(Duration delay, std::function<void()> fire, Duration interval) {
  const TimerId id = next_++;
  // A negative delay counts as zero: the timer is due now, yet fires only in the next advance().
  timers_.emplace(id, Timer{elapsedNs_.load() + std::max<std::int64_t>(delay.count(), 0), interval, std::move(fire)});
  return id;
}

void FakeClock::stop(TimerId id) { timers_.erase(id); }

void FakeClock::advance(Duration by) {
  const std::int64_t target = elapsedNs_ + std::max<std::int64_t>(by.count(), 0);
  // Searches afresh on each pass, because a callback may start or stop timers; one it starts that
  // is due by the target still fires in this advance.
  for (;;) {
    // The earliest due timer; ids break ties, so timers started first fire first.
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.dueNs <= target && (due == timers_.end() || it->second.dueNs < due->second.dueNs)) due = it;
    }
    if (due == timers_.end()) break;
    elapsedNs_ = std::max(elapsedNs_.load(), due->second.dueNs);
    std::function<void()> fire;
    if (due->second.interval == Duration::zero()) {
      fire = std::move(due->second.fire);
      // Erased before its callback runs, so pendingTimers() no longer counts it there and stopping
      // its id is harmless.
      timers_.erase(due);
    } else {
      fire = due->second.fire;
      // Counts from the last due time, not from the target, so an interval of 15 ms fires at 15
      // and 30 within an advance of 31 ms.
      due->second.dueNs += due->second.interval.count();
    }
    fire();
  }
  elapsedNs_ = target;
}

}  // namespace channel
