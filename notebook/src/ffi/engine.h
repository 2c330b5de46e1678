// The one engine instance of the process: a slot holding at most one open
// notebook, guarded by a lock that an internal failure poisons for good.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::ffi {

class Engine {
 public:
  static Engine& instance();

  // Runs `work` with the lock held and the slot. Poisoned: Conflict without
  // running it. An exception escaping `work` poisons the lock and answers
  // Conflict.
  JsonResult with_slot(const std::function<JsonResult(std::unique_ptr<NotebookStore>& slot)>& work);

  bool poisoned();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<NotebookStore> slot_;
};

namespace testing {
// Makes the next piece of work under the lock throw, as an internal
// failure would.
void fail_next_locked_work();
// Runs `while_held` while holding the engine lock (the lock is not poisoned).
void hold_lock_while(const std::function<void()>& while_held);
}  // namespace testing

}  // namespace zelvan::ffi
