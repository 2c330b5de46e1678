// The ggml devices one recogniser or diarizer computes on: one backend per
// device in use and the buffer types on which its tensors may be placed.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace ggml_runtime {

struct BackendOptions {
  bool use_gpu = false;
  // Counted among GPU and integrated-GPU devices only, from 0.
  int32_t gpu_device_idx = 0;
  // Positional-encoding table file of the encoder; empty for none.
  const char* pe_bin_path = "";
  // Handed to every backend before each graph computation.
  int32_t n_threads = 4;
  // Asked by the CPU backend during a computation, which stops when it
  // answers true; models also hand it to their loaders as the cancel check.
  ggml_abort_callback abort_callback = nullptr;
  void* abort_callback_data = nullptr;
};

// (device, buffer type) pairs in placement order.
using BufferTypeList = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;

// Loads the CPU backend plugins from the folder of this library, once per
// process, unless the host program has already registered a CPU device.
void load_backend_plugins();

// The cores this process may run on (its CPU affinity), counted once.
int32_t process_cores();

// The process's cores, shared by the computations of every BackendSet: a
// computation computes on the threads it asks for, but no more than the
// cores that neither another computation holds nor other processes take
// (the machine's one-minute load average less this process's own part),
// nor, while computations have mostly come several at a time, more than
// its part of the cores; and at least one. So the threads of sessions
// computing at once do not outnumber the cores, where the tensor library's
// threads would spin at their barriers for threads that have no core to
// run on; a computation alone on an idle machine gets what it asks for, up
// to every core.
class CoreShare {
 public:
  explicit CoreShare(int32_t wanted);
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

  int32_t threads() const { return threads_; }

 private:
  int32_t threads_;
};

// What one computation of a graph asks of the CPU: its multiply-adds (those
// of matrix products and convolutions, one per element written for every
// other node) and its steps, the nodes that compute (views and reshapes do
// not), after each of which the CPU backend's threads wait at a barrier for
// the slowest of them, spinning.
struct GraphWork {
  double work = 0;
  int32_t steps = 0;
};
GraphWork graph_work(ggml_cgraph* graph);

// Multiply-adds per step that keep one more thread busy for longer than it
// spins at the steps' barriers. The benchmarks' small streaming encoder (27
// frames a step, about a million per step) gets 3 threads; a long offline
// window every thread asked for.
inline constexpr double kStepWorkPerThread = 1 << 18;

// The threads a computation of that work keeps busy: one per
// kStepWorkPerThread of its mean work per step, at least one and at most
// `wanted`. A streaming step's small matrices gain little from more threads,
// which would only spin at every barrier while the few rows are computed.
int32_t threads_for_work(const GraphWork& work, int32_t wanted);

class BackendSet {
 public:
  // Throws std::runtime_error when the requested devices cannot be opened.
  explicit BackendSet(const BackendOptions& options);
  ~BackendSet();
  BackendSet(const BackendSet&) = delete;
  BackendSet& operator=(const BackendSet&) = delete;

  const BackendOptions& options() const { return options_; }
  // The owned backends in scheduler order: the GPU backend, accelerators, the CPU backend last.
  std::vector<ggml_backend_t> backends() const { return backends_; }
  BufferTypeList buffer_types() const { return bufts_; }
  // The GPU backend in use, or null.
  ggml_backend_t gpu_backend() const { return gpu_backend_; }
  // Serialises Session preparation and every Session run on this set.
  std::mutex& mutex() { return mutex_; }

 private:
  void init_backends();
  void free_backends();

  BackendOptions options_;
  std::vector<ggml_backend_t> backends_;
  ggml_backend_t gpu_backend_ = nullptr;
  BufferTypeList bufts_;
  std::mutex mutex_;
};

}  // namespace ggml_runtime
