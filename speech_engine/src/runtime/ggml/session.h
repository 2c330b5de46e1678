// One runnable network: a root module with its weights, run on the backends
// of a BackendSet. Graphs are built once per input signature and cached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/tensor_container.h"

namespace ggml_runtime {

class Module;

// A range of an existing device tensor.
struct DeviceView {
  ggml_bf_tensor tensor;
  std::size_t offset = 0;
};

class Session {
 public:
  struct Input {
    std::string name;
    ggml_type dtype = GGML_TYPE_F32;
    const void* data = nullptr;
    // Extents, ne0 first; 1 to 4 of them.
    std::vector<int64_t> shape;
    // Use the state tensor of this name in `weights` instead of a new one.
    bool persistent = false;
    // Copy `data` into the tensor before computing.
    bool upload = true;
    // Copy with a blocking call even when an asynchronous one is possible.
    bool blocking = false;
    // Bind the input to a range of an existing device tensor (no copy).
    DeviceView* device = nullptr;
  };

  struct Output {
    // Position in the graph's outputs, or -1 to select by name.
    int32_t index = -1;
    std::string name;
    void* host = nullptr;
    std::size_t host_size = 0;
    // Written: the tensor's extents.
    std::array<int64_t, 4> ne{};
    // Written with the tensor instead of a copy.
    DeviceView* device_dst = nullptr;
  };

  using LoadHook = std::function<void(const std::string& name, ggml_bf_tensor& tensor, GGUFLoader* loader)>;

  // The largest graph a Session runs. The scheduler itself is made for the
  // largest graph run so far: its arrays grow with its graph size (64 MB of
  // them at this size), and a model made and freed for every job would
  // otherwise clear them each time.
  static constexpr std::size_t kSchedGraphSize = 65536;

  // The backend set and the module must outlive the Session; the loader is
  // closed by init and may be null for a network without file weights.
  Session(BackendSet* backends, Module* root, GGUFLoader* loader);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void set_load_hook(LoadHook hook) { load_hook = std::move(hook); }
  // Creates and loads the module's tensors; must precede run.
  int init();
  // One computation; throws std::runtime_error.
  void run(std::span<const Input> inputs, std::span<Output> outputs);

  std::size_t cached_graphs() const { return cache_.size(); }

  // What modules read and fill.
  BackendOptions options;
  std::unique_ptr<TensorContainer> weights;
  GGUFLoader* loader;
  LoadHook load_hook;
  std::size_t max_cached_graphs = 4;

 private:
  struct CacheEntry;

  std::unique_ptr<CacheEntry> build_entry(std::span<const Input> inputs);
  TensorBag build_inputs(std::span<const Input> inputs, TensorContainer& container) const;
  bool set_inputs(CacheEntry& entry, std::span<const Input> inputs) const;
  bool read_outputs(CacheEntry& entry, std::span<Output> outputs) const;
  ggml_backend_t backend_for(const ggml_tensor* tensor) const;
  void evict(uint64_t key);
  void fit_scheduler(ggml_cgraph* graph);

  BackendSet* backend_set_;
  Module* root_;
  BufferTypeList bufts_;
  std::vector<ggml_backend_t> backends_;
  std::vector<ggml_backend_set_n_threads_t> set_threads_;
  ggml_backend_sched_t sched_ = nullptr;
  // The graph size the scheduler was made for (0: none yet).
  std::size_t sched_size_ = 0;
  bool initialized_ = false;
  std::vector<uint8_t> scratch_;
  std::unordered_map<uint64_t, std::unique_ptr<CacheEntry>> cache_;
  std::list<uint64_t> lru_;
  std::vector<std::size_t> compute_sizes_;
  uint64_t generation_ = 0;
};

// Copies one named weight from the model file into its tensor in `weights`.
void load_weight(Session& session, const std::string& name);

// The line "VOCET_SPEECH_TIMING" has a run write to standard error, its
// first output's name padded to 20 characters and its times in
// milliseconds: a graph computed directly on its one backend (setting the
// inputs, computing, reading the outputs, the whole run), or one computed
// on the scheduler (with its allocation after the inputs).
std::string direct_timing_line(const char* out, int nodes, double in, double compute, double out_ms, double total);
std::string scheduled_timing_line(const char* out, int nodes, double in, double alloc, double compute, double out_ms,
                                  double total);

}  // namespace ggml_runtime
