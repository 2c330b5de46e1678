#include "ffi/engine.h"

#include <atomic>
#include <stdexcept>

namespace zelvan::ffi {
namespace {
std::atomic<bool> g_fail_next{false};
}  // namespace

Engine& Engine::instance() {
  static Engine engine;
  return engine;
}

JsonResult Engine::with_slot(const std::function<JsonResult(std::unique_ptr<NotebookStore>& slot)>& work) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return engine_failure(EngineError::Conflict);
  try {
    if (g_fail_next.exchange(false)) throw std::runtime_error("injected internal failure");
    return work(slot_);
  } catch (...) {
    poisoned_ = true;
    return engine_failure(EngineError::Conflict, "internal failure");
  }
}

bool Engine::poisoned() {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

namespace testing {
void fail_next_locked_work() { g_fail_next.store(true); }
void hold_lock_while(const std::function<void()>& while_held) {
  (void)Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>&) -> JsonResult {
    while_held();
    return core::json::Value();
  });
}
}  // namespace testing

}  // namespace zelvan::ffi
