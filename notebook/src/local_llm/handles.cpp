/*
 * Keeps at most one open generation in a process-wide slot and lets callers reach it by number.
 * begin_generation fills the slot, the calls in between look the handle up under the slot lock,
 * and end_generation empties it. A handle that is not the open one makes these calls do nothing or
 * return a zero or empty value. Pollers read progress through generation_snapshot, while
 * publish_update writes to the same shared state through a reference of its own.
 */
#include "local_llm/handles.h"

#include <utility>

#include "json/value.h"
#include "json/write.h"
#include "text/utf8.h"

namespace zelvan::local_llm {
namespace {

struct Slot {
  std::mutex mutex;
  // Only counts up, so an old handle cannot match a later generation: after 1 has ended, the next
  // one gets 2.
  std::uint64_t next_handle = 1;
  std::uint64_t handle = 0;  // 0: empty
  std::shared_ptr<SharedGeneration> generation;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// Runs `read` on the open generation with that handle, under the slot lock;
// `fallback` when there is none.
template <class F, class T>
T with_generation(std::uint64_t handle, T fallback, F read) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (handle == 0 || s.handle != handle) return fallback;
  // The slot mutex is not recursive, so `read` must not call anything that takes the slot lock
  // again.
  return read(s.generation);
}

const char* backend_name(std::uint32_t backend) {
  switch (static_cast<Backend>(backend)) {
    case Backend::Cpu: return "cpu";
    case Backend::Gpu: return "gpu";
    case Backend::CpuNoGpu: return "cpu_no_gpu";
    default: return "detecting";
  }
}

}  // namespace

void Updates::publish(std::uint32_t index, std::string_view bytes, bool complete) {
  // A character cut in half at the end of the bytes is held back until a later call brings the
  // rest. The copy is made before the lock is taken.
  Update update{index, std::string(bytes.substr(0, core::text::valid_utf8_prefix(bytes))), complete};
  std::lock_guard lock(mutex_);
  if (index == list_.size()) {
    list_.push_back(std::move(update));
  } else if (index < list_.size()) {
    list_[index] = std::move(update);
  }
}

std::vector<Update> Updates::copy() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void publish_update(Updates& updates, std::uint32_t index, std::string_view bytes, bool complete) {
  updates.publish(index, bytes, complete);
}

std::uint64_t begin_generation() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // One generation at a time: while one is open the caller gets 0, which the other calls treat as
  // no handle.
  if (s.handle != 0) return 0;
  s.handle = s.next_handle++;
  s.generation = std::make_shared<SharedGeneration>();
  return s.handle;
}

void cancel_generation(std::uint64_t handle) {
  with_generation(handle, 0, [](const std::shared_ptr<SharedGeneration>& g) {
    // Set before stop_waiting, so a thread that sees the wait ended by this call also sees the
    // cancel.
    g->cancel = true;
    g->stop_waiting = true;
    return 0;
  });
}

void allow_part(std::uint64_t handle, std::uint32_t part) {
  with_generation(handle, 0, [part](const std::shared_ptr<SharedGeneration>& g) {
    // Permission counts only for the part being waited for at this moment; one given early, late
    // or for part 0 is dropped.
    if (part != 0 && g->gate.waiting.load() == part) g->gate.allowed = part;
    return 0;
  });
}

std::uint32_t generation_progress(std::uint64_t handle) {
  return with_generation(handle, std::uint32_t{0}, [](const std::shared_ptr<SharedGeneration>& g) { return g->tokens.load(); });
}

std::string generation_snapshot(std::uint64_t handle) {
  // The updates are copied without the slot lock, through a reference of their own.
  const std::shared_ptr<SharedGeneration> generation = find_generation(handle);
  const std::vector<Update> updates = generation ? generation->updates.copy() : std::vector<Update>{};
  // Each value is read under a lock of its own, so the snapshot is not one instant. If the handle
  // is released in between, the later values fall back to 0 and the backend reads "detecting".
  const std::uint32_t backend =
      with_generation(handle, std::uint32_t{0}, [](const std::shared_ptr<SharedGeneration>& g) { return g->backend.load(); });
  const std::uint32_t awaiting =
      with_generation(handle, std::uint32_t{0}, [](const std::shared_ptr<SharedGeneration>& g) { return g->gate.waiting.load(); });
  const std::uint32_t tokens = generation_progress(handle);

  core::json::Array list;
  list.reserve(updates.size());
  for (const Update& u : updates) {
    list.emplace_back(core::json::Object{{"index", u.index}, {"raw", u.raw}, {"complete", u.complete}});
  }
  const core::json::Value snapshot(core::json::Object{{"updates", std::move(list)},
                                                      {"awaiting_part", awaiting},
                                                      {"tokens", tokens},
                                                      {"backend", backend_name(backend)}});
  return core::json::write(snapshot).value_or(std::string());
}

void end_generation(std::uint64_t handle) {
  std::shared_ptr<SharedGeneration> released;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (handle == 0 || s.handle != handle) return;
    s.handle = 0;
    // Moved out so that, if this is the last reference, the state is destroyed after the slot lock
    // is released.
    released = std::move(s.generation);
  }
  // A generation waiting for its next part would wait for ever: nobody can
  // allow it once the handle is gone. One that is decoding finishes its part.
  released->stop_waiting = true;
}

std::shared_ptr<SharedGeneration> find_generation(std::uint64_t handle) {
  return with_generation(handle, std::shared_ptr<SharedGeneration>(),
                         [](const std::shared_ptr<SharedGeneration>& g) { return g; });
}

}  // namespace zelvan::local_llm
