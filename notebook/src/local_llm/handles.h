// The open local generation and its handle: one process-wide slot behind the
// slot lock, and the state a running generation shares with its pollers.
//
// The shared state is reference-counted: the slot holds one reference and a
// running generation its own, so releasing the handle never frees what the
// generation still uses. The slot lock and the updates lock are never held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local_llm/part_gate.h"

namespace zelvan::local_llm {

enum class Backend : std::uint32_t { Detecting = 0, Cpu = 1, Gpu = 2, CpuNoGpu = 3 };

struct Update {
  std::uint32_t index = 0;
  std::string raw;  // the longest valid UTF-8 prefix of the chunk's output so far
  bool complete = false;
};

// The latest text of every chunk, position = chunk index, behind its own lock.
class Updates {
 public:
  // Records the latest text of chunk `index`: appended when it is the next
  // chunk, replaced when it is an earlier one, dropped when it is beyond.
  void publish(std::uint32_t index, std::string_view bytes, bool complete);
  std::vector<Update> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Update> list_;
};

struct SharedGeneration {
  std::atomic<bool> cancel{false};
  // Set by a cancel and by the release of the handle: ends a wait at the part
  // gate, which nobody could allow any more once the handle is released.
  std::atomic<bool> stop_waiting{false};
  std::atomic<std::uint32_t> tokens{0};
  std::atomic<std::uint32_t> backend{0};
  PartCounters gate;
  Updates updates;
};

void publish_update(Updates& updates, std::uint32_t index, std::string_view bytes, bool complete);

// The exports' work, under the slot lock.
std::uint64_t begin_generation();
void cancel_generation(std::uint64_t handle);
void allow_part(std::uint64_t handle, std::uint32_t part);
std::uint32_t generation_progress(std::uint64_t handle);
// The snapshot object as compact JSON.
std::string generation_snapshot(std::uint64_t handle);
void end_generation(std::uint64_t handle);
// A reference to the open generation's shared state; null when `handle` is
// not the open generation.
std::shared_ptr<SharedGeneration> find_generation(std::uint64_t handle);

}  // namespace zelvan::local_llm
