/*
 * Keeps at most one detached drain per queue. add() stores a snapshot in the shared state and
 * starts a drain if none is running, the drain writes until nothing is pending, and flush() waits
 * on the latch that the drain opens at its end. The drain and a waiting flush each hold the state
 * by shared pointer. Nothing is locked, so calls and resumed coroutines must stay on one thread.
 */
#include "generation/generation_checkpoint_queue.h"

#include <utility>

#include "engine/storage_scheduler.h"
#include "engine/waits.h"

namespace zelvan::ui {

struct GenerationCheckpointQueue::State {
  struct Snapshot {
    QString raw;
    bool complete = false;
  };
  Writer write;
  std::function<void()> onFailure;
  std::optional<Snapshot> pending;
  std::optional<Latch> drained;  // present while a drain runs
  std::exception_ptr failure;
  bool complete = false;
};

GenerationCheckpointQueue::GenerationCheckpointQueue(Writer write, std::function<void()> onFailure)
    : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->onFailure = std::move(onFailure);
}

void GenerationCheckpointQueue::add(QString raw, bool complete) {
  if (state_->failure) std::rethrow_exception(state_->failure);
  if (state_->complete) throw std::logic_error("Checkpoint part is already complete");
  state_->pending = State::Snapshot{std::move(raw), complete};
  state_->complete = complete;
  if (state_->drained) return;
  // The latch must exist before the drain starts: a writer that never suspends lets the drain
  // reach its end inside this call, where it reads the latch.
  state_->drained.emplace();
  runDetached(drain(state_));
}

QCoro::Task<> GenerationCheckpointQueue::drain(std::shared_ptr<State> state) {
  while (state->pending) {
    State::Snapshot next = std::move(*state->pending);
    // Emptied before the await, so a snapshot added during the write is seen by the next loop test
    // and not erased after it.
    state->pending.reset();
    try {
      co_await state->write(std::move(next.raw), next.complete);
    } catch (...) {
      state->failure = std::current_exception();
      state->pending.reset();
      try {
        if (state->onFailure) state->onFailure();
      } catch (...) {
        logCaught();
      }
      break;
    }
  }
  // Cleared before it is opened: a flush resumed by open() must find no drain running, and an
  // add() made from there must be able to start a new one.
  Latch drained = *state->drained;
  state->drained.reset();
  drained.open();
}

QCoro::Task<> GenerationCheckpointQueue::flush() {
  const std::shared_ptr<State> state = state_;
  // Tested again after each wake, because an add() may have started another drain, with another
  // latch, before this coroutine resumed.
  while (state->drained) {
    const Latch drained = *state->drained;
    co_await drained;
  }
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace zelvan::ui
