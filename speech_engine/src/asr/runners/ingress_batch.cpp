/*
 * Forms groups of concurrent callers under one mutex. The first caller to join sets the group's
 * target and deadline; the caller that reaches the target, or first sees the deadline pass, closes
 * the group, which fixes the size, wakes the others and lets the next caller open a new group.
 */
#include "asr/runners/ingress_batch.h"

#include <algorithm>
#include <chrono>

namespace vocet_speech::asr {
namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IngressBatchCoordinator::IngressBatchCoordinator(const BatchingOptions& options)
    : enabled_(options.enabled != 0),
      window_us_(std::max(options.ingress_window_us, 0)),
      max_group_(std::max(options.max_batch, 1)) {}

void IngressBatchCoordinator::close(Group& group) {
  group.closed = true;
  group.final_size = group.count;
  if (current_.get() == &group) current_.reset();
  group.cv.notify_all();
}

int32_t IngressBatchCoordinator::join(int32_t participants) {
  if (!enabled_) return 0;
  if (participants == 1) return 1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!current_) current_ = std::make_shared<Group>();
  // This copy keeps the group alive for its waiters after close() has dropped current_.
  const std::shared_ptr<Group> group = current_;
  if (group->target == 0) {
    // Later callers' counts are ignored, as the target is set once per group.
    group->target = participants < 2 || participants > max_group_ ? max_group_ : participants;
  }
  if (++group->count == 1) group->deadline_ns = now_ns() + window_us_ * 1000;
  if (window_us_ == 0 || (group->target > 0 && group->count >= group->target)) {
    close(*group);
  }
  // Rechecked after each wake-up, since a wait may return early without a close.
  while (!group->closed) {
    const int64_t left = group->deadline_ns - now_ns();
    if (left <= 0) {
      close(*group);
      break;
    }
    group->cv.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return group->final_size;
}

}  // namespace vocet_speech::asr
