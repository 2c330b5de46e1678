/*
 * Runs a module's graph on a set of ggml backends and keeps the built graphs for reuse. init has
 * to come first: it creates, allocates and loads the weights. run then hashes its inputs to a key,
 * finds or builds the matching CacheEntry, uploads host data, computes through the scheduler or
 * directly on one backend, and reads the outputs back. Cached graphs point into the scheduler's
 * buffers, so the cache, the scheduler and the generation counter have to be kept in step. init
 * and the main part of run hold the mutex of the backend set.
 */
#include "runtime/ggml/session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "runtime/ggml/logging.h"
#include "runtime/ggml/module.h"

namespace ggml_runtime {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr int kNodeHardCap = 62259;  // 95 % of the scheduler's graph size
constexpr int kNodeWarnCap = 52428;  // 80 %

// Diagnostic switches, read once per process.
struct Switches {
  bool timing = std::getenv("VOCET_SPEECH_TIMING") != nullptr;
  bool memstats = std::getenv("VOCET_SPEECH_MEMSTATS") != nullptr;
  bool schedule_capture = std::getenv("VOCET_SPEECH_SCHEDULE_CAPTURE") != nullptr;
};

// The static is filled on the first call, so later changes to the environment have no effect. A
// switch is on when its variable exists, whatever its value.
const Switches& switches() {
  static const Switches s;
  return s;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The integer part of 1.05 x, plus 64 KiB, padded up to 4 KiB.
std::size_t measured_size(std::size_t used) {
  // For example, 1000000 bytes grow to 1050000 + 65536 = 1115536 and are padded to 273 pages,
  // 1118208 bytes. A size of 0 still gives 65536.
  const auto grown = static_cast<std::size_t>(static_cast<double>(used) * 1.05) + 65536;
  return (grown + 4095) / 4096 * 4096;
}

// Treats the whole shape as one long row: {3, 2} in F32 is 6 elements, 24 bytes. An empty shape
// counts as one element.
std::size_t shape_bytes(ggml_type type, const std::vector<int64_t>& shape) {
  std::size_t n = 1;
  for (int64_t e : shape) {
    n *= static_cast<std::size_t>(e);
  }
  return ggml_row_size(type, static_cast<int64_t>(n));
}

void hash_bytes(uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

// Mixes in a whole 64-bit value in one step, multiplying before the xor where hash_bytes does the
// xor first. The value just added is still unmultiplied on return, so run multiplies once more
// after the last extent.
void hash_value(uint64_t& h, int64_t v) {
  h *= kFnvPrime;
  h ^= static_cast<uint64_t>(v);
}

}  // namespace

// One built graph with what it takes to run it again. container holds the tensors made for it,
// graph_memory backs graph_ctx, and graph lies inside that memory, so these have to live and die
// together. Copying is deleted because two copies would free the same graph_ctx.
struct Session::CacheEntry {
  std::unique_ptr<TensorContainer> container;
  TensorBag inputs;
  TensorBag outputs;
  std::vector<uint8_t> graph_memory;
  ggml_context* graph_ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  GraphWork work;
  std::vector<std::array<std::string, 3>> capture;
  // The session's generation_ when this entry last went through the scheduler. run throws the
  // entry away when the two differ.
  uint64_t generation = 0;
  // True after a scheduled run that put the whole graph on one non-CPU backend; the next hit then
  // computes on direct_backend without the scheduler.
  bool direct = false;
  ggml_backend_t direct_backend = nullptr;

  CacheEntry() = default;
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  // This body runs before the members are destroyed, so the context is freed while the memory it
  // was built in still exists.
  ~CacheEntry() {
    if (graph_ctx != nullptr) {
      ggml_free(graph_ctx);
    }
  }
};

namespace {

// Builds the graph of the outputs in `memory`, sized for `size` nodes.
std::pair<ggml_context*, ggml_cgraph*> build_graph(std::vector<uint8_t>& memory, std::size_t size,
                                                   const TensorBag& inputs, const TensorBag& outputs) {
  // assign overwrites the buffer, so an earlier context built in the same vector must be finished
  // with by now. The true passed to ggml_init is no_alloc: the context holds graph metadata, not
  // tensor data.
  memory.assign(ggml_graph_overhead_custom(size, false) + 4096, 0);
  ggml_init_params params{memory.size(), memory.data(), true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    throw std::runtime_error("failed to create ggml context");
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, size, false);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ggml_set_input(inputs.at(i).tensor);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Walks from a view to the tensor that owns the bytes. With the flag on the view alone, the
    // graph allocator could hand the source's memory to a later node before the output is read.
    for (ggml_tensor* t = outputs.at(i).tensor; t != nullptr; t = t->view_src) {
      ggml_set_output(t);
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ggml_build_forward_expand(graph, outputs.at(i).tensor);
  }
  return {ctx, graph};
}

const char* first_output_name(const TensorBag& outputs) {
  return outputs.size() > 0 ? outputs.at(0).tensor->name : "?";
}

}  // namespace

Session::Session(BackendSet* backends, Module* root, GGUFLoader* loader_)
    : options(backends->options()), loader(loader_), backend_set_(backends), root_(root) {}

Session::~Session() {
  // The order matters: cached graphs may use the scheduler's buffers and refer to the weights, so
  // they go first, then the scheduler, then the weights.
  cache_.clear();
  lru_.clear();
  if (sched_ != nullptr) {
    ggml_backend_sched_free(sched_);
  }
  weights.reset();
  load_hook = nullptr;
}

int Session::init() {
  std::lock_guard<std::mutex> lock(backend_set_->mutex());
  // Cleared first, so that if a later step throws, run refuses to work on a half-built session. It
  // is set again once the weights are loaded.
  initialized_ = false;
  bufts_ = backend_set_->buffer_types();
  backends_ = backend_set_->backends();
  set_threads_.clear();
  for (ggml_backend_t backend : backends_) {
    // Looks up the thread setter of each backend by name. The list keeps the same order as
    // backends_, and a backend without a setter gets a null entry that run skips.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    set_threads_.push_back(reinterpret_cast<ggml_backend_set_n_threads_t>(
        reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr));
  }
  cache_.clear();
  lru_.clear();

  weights = std::make_unique<TensorContainer>(bufts_);
  // The steps depend on each other: create_tensors declares the weights, allocate gives them
  // buffers, and load_weights writes into those buffers.
  root_->create_tensors(*this);
  weights->free_staging();
  weights->allocate();
  root_->load_weights(*this);

  // No new scheduler is made here. run creates one through fit_scheduler when the size of the
  // first graph is known.
  if (sched_ != nullptr) {
    ggml_backend_sched_free(sched_);
    sched_ = nullptr;
    sched_size_ = 0;
  }
  compute_sizes_.clear();
  // Counting can restart at 0 because the cache was emptied above, so no entry carries a number
  // from before.
  generation_ = 0;
  initialized_ = true;
  if (switches().memstats) {
    std::fprintf(stderr, "[memstats] session-init sched_graph_size=%zu\n", kSchedGraphSize);
  }
  if (loader != nullptr) {
    loader->close();
  }
  if (switches().memstats) {
    std::fprintf(stderr, "[memstats] model-container device=%.2f MB\n",
                 static_cast<double>(weights->device_bytes()) / 1048576.0);
  }
  return 0;
}

// Makes one tensor per input, in the order given, since forward addresses them by position.
// build_entry calls this twice, with a probe container and then with the real one. A persistent
// input creates nothing: it stands for a weight that already exists.
TensorBag Session::build_inputs(std::span<const Input> inputs, TensorContainer& container) const {
  TensorBag bag;
  for (const Input& in : inputs) {
    const char* name = in.name.c_str();
    if (in.persistent) {
      if (in.device != nullptr) {
        throw std::runtime_error(format("Session::Input '%s': persistent and device bindings are mutually exclusive", name));
      }
      bag.push_back(weights->get(in.name));
      continue;
    }
    ggml_bf_tensor t;
    const auto& s = in.shape;
    switch (s.size()) {
      case 1: t = container.create_tensor_1d(in.name, in.dtype, s[0]); break;
      case 2: t = container.create_tensor_2d(in.name, in.dtype, s[0], s[1]); break;
      case 3: t = container.create_tensor_3d(in.name, in.dtype, s[0], s[1], s[2]); break;
      case 4: t = container.create_tensor_4d(in.name, in.dtype, s[0], s[1], s[2], s[3]); break;
      default:
        throw std::runtime_error(format("Session::Input '%s': shape rank %zu unsupported (need 1..4)", name, s.size()));
    }
    if (in.device != nullptr) {
      if (in.persistent || in.upload) {
        throw std::runtime_error(format("Session::Input '%s': device input cannot be persistent or uploaded", name));
      }
      const ggml_bf_tensor& src = in.device->tensor;
      if (src.tensor == nullptr || src.tensor->buffer == nullptr || src.tensor->data == nullptr ||
          src.buft == nullptr || src.tensor->type != in.dtype) {
        throw std::runtime_error(format("Session::Input '%s': invalid device tensor or dtype mismatch", name));
      }
      const std::size_t n = shape_bytes(in.dtype, s);
      const std::size_t size = ggml_nbytes(src.tensor);
      const std::size_t offset = in.device->offset;
      // Tests offset first and then compares by subtraction, so a large sum cannot wrap around.
      // With size 100 and offset 96, an n of 8 is refused because 4 < 8.
      if (offset > size || size - offset < n) {
        throw std::runtime_error(
            format("Session::Input '%s': device range [%zu, %zu) exceeds source size %zu", name, offset, offset + n, size));
      }
      if (src.buft != t.buft) {
        throw std::runtime_error(format("Session::Input '%s': device buffer type does not match session placement", name));
      }
      // Binds the new tensor to the source's memory at the offset instead of copying. The address
      // is thereby fixed in the graph, so run makes it part of the cache key.
      if (ggml_backend_tensor_alloc(src.tensor->buffer, t.tensor, static_cast<char*>(src.tensor->data) + offset) !=
          GGML_STATUS_SUCCESS) {
        throw std::runtime_error(format("Session::Input '%s': invalid device tensor handle", name));
      }
    }
    bag.push_back(t);
  }
  return bag;
}

std::unique_ptr<Session::CacheEntry> Session::build_entry(std::span<const Input> inputs) {
  // The front of lru_ is the key unused for longest. Entries go until there is room for one more;
  // with a limit of 0 the cache is emptied, and run still adds the new entry.
  while (!lru_.empty() && cache_.size() >= max_cached_graphs) {
    evict(lru_.front());
  }

  TensorContainer::Options options;
  {
    // A trial pass: forward builds into a probe container that is measured and dropped at the end
    // of the block, and the sizes found set up the real one. forward thus runs twice per new entry
    // and must ask for the same tensors both times, or the measured sizes do not fit.
    TensorContainer probe(bufts_);
    TensorBag bag = build_inputs(inputs, probe);
    root_->forward(*this, bag, probe);
    const auto [staging, used] = probe.measure();
    options.meta_ctx_size = measured_size(staging);
    options.ctx_size = 4194304;
    for (const auto& [buft, bytes] : used) {
      options.ctx_size_by_buft[buft] = measured_size(bytes);
    }
    options.alloc_named = true;
  }

  auto entry = std::make_unique<CacheEntry>();
  entry->container = std::make_unique<TensorContainer>(bufts_, options);
  entry->inputs = build_inputs(inputs, *entry->container);
  entry->outputs = root_->forward(*this, TensorBag(entry->inputs), *entry->container);
  // Comes after forward, because by then the tensors that need storage have been declared.
  entry->container->allocate();
  entry->container->free_staging();

  // Builds a throwaway graph at the full scheduler size just to count nodes, as the count is not
  // known beforehand. It has to be read before the context is freed. scratch_ belongs to the
  // session, so its memory is used again for the next new graph.
  auto [scratch_ctx, measured] = build_graph(scratch_, kSchedGraphSize, entry->inputs, entry->outputs);
  const int nodes = ggml_graph_n_nodes(measured);
  ggml_free(scratch_ctx);
  if (nodes > kNodeHardCap) {
    throw std::runtime_error(format("graph has %d nodes, above %.0f%% of scheduler cap %zu — bump kSchedGraphSize in session",
                                    nodes, 95.0, kSchedGraphSize));
  }
  if (nodes > kNodeWarnCap) {
    RT_LOG_WARN("graph has %d nodes, above %.0f%% of scheduler cap %zu — consider bumping kSchedGraphSize\n", nodes,
                80.0, kSchedGraphSize);
  }
  // The graph that is kept gets a size near its need: 1000 nodes give 2 * 1000 + 2048 = 4048, with
  // kSchedGraphSize as the upper bound.
  const std::size_t size = std::min<std::size_t>(2 * static_cast<std::size_t>(nodes) + 2048, kSchedGraphSize);
  std::tie(entry->graph_ctx, entry->graph) = build_graph(entry->graph_memory, size, entry->inputs, entry->outputs);
  // Worked out once and stored, because run needs it on each call to choose the number of threads.
  entry->work = graph_work(entry->graph);

  if (switches().memstats) {
    std::fprintf(stderr, "[memstats] cache-entry out=%-20s nodes=%d graph_meta=%.2f MB device_arenas=%.2f MB (entries now %zu)\n",
                 first_output_name(entry->outputs), nodes, static_cast<double>(entry->graph_memory.size()) / 1048576.0,
                 static_cast<double>(entry->container->device_bytes()) / 1048576.0, cache_.size() + 1);
    entry->container->report_memory(12);
  }
  return entry;
}

// cache_ and lru_ must hold the same keys, so removal goes through both. Erasing destroys the
// entry, and pointers to it are dead afterwards.
void Session::evict(uint64_t key) {
  cache_.erase(key);
  lru_.remove(key);
}

// The scheduler holds every node and leaf of the graph it runs: a graph of
// size n has at most 2 n of them. A graph larger than the scheduler admits
// replaces it; the cached graphs keep their tensors in the old scheduler's
// buffers, so they go with it. Graphs that ran fit the scheduler already,
// so only a new one can outgrow it.
void Session::fit_scheduler(ggml_cgraph* graph) {
  // Rounding up to a power of two makes the scheduler grow in jumps. A graph of size 4048 needs
  // 8096 and gets 8192, so later graphs up to size 4096 fit without a replacement.
  const std::size_t needed = std::min(kSchedGraphSize, std::bit_ceil(2 * static_cast<std::size_t>(ggml_graph_size(graph))));
  if (sched_ != nullptr && needed <= sched_size_) {
    return;
  }
  // run calls this before it puts the new entry into the cache, so clearing here does not destroy
  // the graph being fitted.
  cache_.clear();
  lru_.clear();
  if (sched_ != nullptr) {
    ggml_backend_sched_free(sched_);
    sched_ = nullptr;
    sched_size_ = 0;
  }
  sched_ = ggml_backend_sched_new(backends_.data(), nullptr, static_cast<int>(backends_.size()), needed, false, false);
  if (sched_ == nullptr) {
    throw std::runtime_error("failed to create backend scheduler");
  }
  sched_size_ = needed;
}

// Climbs from a view to the tensor that has a buffer, then picks the backend that sits on the
// buffer's device and supports its type. Null means that none matches, and the callers then use
// the plain ggml copy instead of the async one.
ggml_backend_t Session::backend_for(const ggml_tensor* tensor) const {
  while (tensor != nullptr && tensor->buffer == nullptr) {
    tensor = tensor->view_src;
  }
  if (tensor == nullptr) {
    return nullptr;
  }
  ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(tensor->buffer);
  ggml_backend_dev_t device = ggml_backend_buft_get_device(buft);
  for (ggml_backend_t backend : backends_) {
    if (ggml_backend_get_device(backend) == device && ggml_backend_supports_buft(backend, buft)) {
      return backend;
    }
  }
  return nullptr;
}

// Copies host data into the input tensors and returns whether a copy was queued asynchronously.
// For a queued copy, in.data has to stay valid until run has synchronized.
bool Session::set_inputs(CacheEntry& entry, std::span<const Input> inputs) const {
  bool async = false;
  for (const Input& in : inputs) {
    // Device inputs already share the source's memory, and an input without upload keeps what its
    // tensor holds.
    if (in.device != nullptr || !in.upload) {
      continue;
    }
    ggml_tensor* t = in.persistent ? weights->get(in.name).tensor : entry.container->get(in.name).tensor;
    const std::size_t n = shape_bytes(in.dtype, in.shape);
    // The copy length comes from the caller's shape, so it has to match the tensor. For a
    // persistent input this is the first comparison of the two, since its key is made from the
    // weight's own type and extents.
    if (n != ggml_nbytes(t)) {
      throw std::runtime_error(
          format("Session::Input '%s': host size %zu != declared tensor size %zu", in.name.c_str(), n, ggml_nbytes(t)));
    }
    ggml_backend_t backend = backend_for(t);
    if (backend == nullptr || in.blocking) {
      ggml_backend_tensor_set(t, in.data, 0, n);
    } else {
      ggml_backend_tensor_set_async(backend, t, in.data, 0, n);
      async = true;
    }
  }
  return async;
}

// Hands out device views and starts the copies to host memory. The result tells whether a copy was
// queued; out.host is then not filled until run synchronizes.
bool Session::read_outputs(CacheEntry& entry, std::span<Output> outputs) const {
  bool async = false;
  for (Output& out : outputs) {
    // The two sides are equal when both index and name are given or when neither is: index 0 with
    // name "y" throws, and so does index -1 with an empty name.
    if ((out.index >= 0) == !out.name.empty()) {
      throw std::runtime_error("Session::Output: exactly one of `index` (>=0) or `name` must be set");
    }
    ggml_bf_tensor t;
    if (!out.name.empty()) {
      t = entry.container->get(out.name);
    } else {
      if (static_cast<std::size_t>(out.index) >= entry.outputs.size()) {
        throw std::runtime_error(format("Session::Output index %d out of range (graph has %zu outputs)", out.index,
                                        entry.outputs.size()));
      }
      t = entry.outputs.at(static_cast<std::size_t>(out.index));
    }
    // The view refers to the graph's own tensor and is no copy. A later run of the same entry can
    // overwrite it, and evicting the entry takes its container away.
    if (out.device_dst != nullptr) {
      *out.device_dst = DeviceView{t, 0};
    }
    if (out.host != nullptr) {
      const std::size_t n = ggml_nbytes(t.tensor);
      if (out.host_size < n) {
        throw std::runtime_error(format("Session::Output buffer too small for tensor (have %zu, need %zu)", out.host_size, n));
      }
      if (ggml_backend_t backend = backend_for(t.tensor)) {
        ggml_backend_tensor_get_async(backend, t.tensor, out.host, 0, n);
        async = true;
      } else {
        ggml_backend_tensor_get(t.tensor, out.host, 0, n);
      }
    } else if (out.device_dst == nullptr) {
      throw std::runtime_error("Session::Output requires a host buffer or a device tensor destination");
    }
    for (int d = 0; d < 4; ++d) {
      out.ne[d] = t.tensor->ne[d];
    }
  }
  return async;
}

void Session::run(std::span<const Input> inputs, std::span<Output> outputs) {
  if (!initialized_) {
    throw std::runtime_error("Session::run before init");
  }
  // The key covers name, type and four extents of each input, plus the address for device inputs.
  // Host data is left out, so new values in the same shapes reuse the graph, and what forward
  // builds must depend on nothing else that changes between calls. Missing extents count as 1, so
  // {3} and {3, 1} give the same key.
  uint64_t key = kFnvOffset;
  for (const Input& in : inputs) {
    if (in.persistent) {
      const ggml_tensor* t = weights->get(in.name).tensor;
      hash_bytes(key, in.name.data(), in.name.size());
      hash_value(key, static_cast<int64_t>(t->type));
      for (int d = 0; d < 4; ++d) {
        hash_value(key, t->ne[d]);
      }
    } else {
      hash_bytes(key, in.name.data(), in.name.size());
      hash_value(key, static_cast<int64_t>(in.dtype));
      for (std::size_t d = 0; d < 4; ++d) {
        hash_value(key, d < in.shape.size() ? in.shape[d] : 1);
      }
    }
    key *= kFnvPrime;
    if (in.device != nullptr) {
      const ggml_bf_tensor& v = in.device->tensor;
      if (v.tensor == nullptr || v.buft == nullptr || v.tensor->buffer == nullptr || v.tensor->data == nullptr) {
        throw std::runtime_error(format("Session::Input '%s': invalid device tensor handle", in.name.c_str()));
      }
      // The graph is bound to this address, so another buffer or offset needs a graph of its own.
      key ^= reinterpret_cast<uintptr_t>(static_cast<char*>(v.tensor->data) + in.device->offset);
      key *= kFnvPrime;
    }
  }

  // Held until run returns, including the wait for results, so sessions on the same backend set
  // compute one after another.
  std::lock_guard<std::mutex> lock(backend_set_->mutex());
  const Switches& sw = switches();
  auto found = cache_.find(key);
  // The scheduler's buffer sizes have changed since this entry last ran, so its tensors may point
  // at memory that has been replaced. It is rebuilt from the start.
  if (found != cache_.end() && found->second->generation != generation_) {
    evict(key);
    found = cache_.end();
  }
  bool built = false;
  CacheEntry* entry = nullptr;
  if (found == cache_.end()) {
    auto fresh = build_entry(inputs);
    // Neither cache_ nor lru_ knows the key yet, so a throw while building or fitting leaves no
    // half-made entry behind.
    fit_scheduler(fresh->graph);
    entry = fresh.get();
    cache_.emplace(key, std::move(fresh));
    lru_.push_back(key);
    built = true;
  } else {
    entry = found->second.get();
    // Moves the key to the back, which marks the entry as the most recently used.
    lru_.remove(key);
    lru_.push_back(key);
  }

  bool scheduled = false;
  try {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    // Can run before the scheduler allocates anything, because input tensors got their storage
    // when the entry was built or belong to the weights or a device source.
    const bool async_in = set_inputs(*entry, inputs);
    const auto t1 = clock::now();
    const int n_nodes = ggml_graph_n_nodes(entry->graph);
    // The threads this computation's work keeps busy, out of the cores all
    // computations share.
    const CoreShare share(threads_for_work(entry->work, options.n_threads));
    // Set on each run, because the backends are shared and the previous computation may have left
    // another count.
    for (std::size_t i = 0; i < backends_.size(); ++i) {
      if (set_threads_[i] != nullptr) {
        set_threads_[i](backends_[i], share.threads());
      }
    }

    // Computes on the addresses left by the entry's last scheduled run. That relies on the
    // generation test above, which sends an entry with outdated buffers to be rebuilt.
    if (!built && entry->direct) {
      if (ggml_backend_graph_compute_async(entry->direct_backend, entry->graph) != GGML_STATUS_SUCCESS) {
        RT_LOG_ERROR("Failed to compute graph (direct)\n");
        throw std::runtime_error("failed to compute graph");
      }
      const auto t2 = clock::now();
      const bool async_out = read_outputs(*entry, outputs);
      if (async_in || async_out) {
        ggml_backend_synchronize(entry->direct_backend);
      }
      const auto t3 = clock::now();
      if (sw.timing) {
        std::fputs(direct_timing_line(first_output_name(entry->outputs), n_nodes, ms_between(t0, t1),
                                      ms_between(t1, t2), ms_between(t2, t3), ms_between(t0, t3))
                       .c_str(),
                   stderr);
      }
      return;
    }

    // Set before the allocation, so the handler below resets the scheduler even if allocation
    // fails. On the direct path it stays false, as the scheduler was not touched.
    scheduled = true;
    if (!ggml_backend_sched_alloc_graph(sched_, entry->graph)) {
      RT_LOG_ERROR("Failed to allocate graph\n");
      throw std::runtime_error("failed to allocate graph");
    }
    entry->direct = false;
    entry->direct_backend = nullptr;
    // One split means the scheduler gave the whole graph to one backend, with no copies in
    // between. That backend must also not be a CPU and must support each node, because a direct
    // compute has no other backend to fall back on.
    if (ggml_backend_sched_get_n_splits(sched_) == 1 && n_nodes > 0) {
      ggml_backend_t first = ggml_backend_sched_get_tensor_backend(sched_, ggml_graph_node(entry->graph, 0));
      if (first != nullptr && ggml_backend_dev_type(ggml_backend_get_device(first)) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        bool all = true;
        for (int i = 0; i < n_nodes && all; ++i) {
          all = ggml_backend_supports_op(first, ggml_graph_node(entry->graph, i));
        }
        if (all) {
          entry->direct = true;
          entry->direct_backend = first;
        }
      }
    }
    std::vector<std::size_t> sizes;
    for (ggml_backend_t backend : backends_) {
      sizes.push_back(ggml_backend_sched_get_buffer_size(sched_, backend));
    }
    // Detects that the scheduler's buffers changed. Say the sizes go from an empty list to {8 MB,
    // 0}: generation_ becomes 1. A second graph that raises them to {12 MB, 0} makes it 2, and the
    // first entry is rebuilt at its next call. Unchanged sizes leave cached entries valid.
    if (sizes != compute_sizes_) {
      compute_sizes_ = std::move(sizes);
      ++generation_;
    }
    // Stamped after the possible increment, so the entry that caused the change counts as current.
    entry->generation = generation_;

    // Recorded once per entry. It has to happen before the reset below, after which the scheduler
    // no longer knows which backend each node was given. The buffer sizes are printed just when
    // both switches are on.
    if (sw.schedule_capture && entry->capture.empty()) {
      if (sw.memstats) {
        for (std::size_t i = 0; i < backends_.size(); ++i) {
          if (compute_sizes_[i] != 0) {
            std::fprintf(stderr, "[memstats] sched-compute-buffer backend=%s size=%.2f MB\n",
                         ggml_backend_name(backends_[i]), static_cast<double>(compute_sizes_[i]) / 1048576.0);
          }
        }
      }
      for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(entry->graph, i);
        ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched_, node);
        entry->capture.push_back({ggml_op_desc(node), node->name, b != nullptr ? ggml_backend_name(b) : "<unassigned>"});
      }
    }

    const auto t2 = clock::now();
    if (ggml_backend_sched_graph_compute_async(sched_, entry->graph) != GGML_STATUS_SUCCESS) {
      RT_LOG_ERROR("Failed to compute graph\n");
      throw std::runtime_error("failed to compute graph");
    }
    const auto t3 = clock::now();
    read_outputs(*entry, outputs);
    // Waits for the compute and the queued copies together. It is unconditional, so the result of
    // read_outputs is not needed here.
    ggml_backend_sched_synchronize(sched_);
    const auto t4 = clock::now();
    if (sw.timing) {
      std::fputs(scheduled_timing_line(first_output_name(entry->outputs), n_nodes, ms_between(t0, t1),
                                       ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4), ms_between(t0, t4))
                     .c_str(),
                 stderr);
    }
    // Clears the node assignments so that the next graph can be allocated. The compute buffers
    // themselves stay, and direct runs depend on that.
    ggml_backend_sched_reset(sched_);
  } catch (...) {
    if (scheduled) {
      ggml_backend_sched_reset(sched_);
    }
    // A new entry that failed is dropped, so the next call with this key builds afresh. An entry
    // that was cached before the call stays.
    if (built) {
      evict(key);
    }
    throw;
  }
}

// Formats the line for a run without the scheduler. The compute is submitted asynchronously, so
// time spent waiting for it can appear under out. total starts after the cache lookup and does not
// include building a graph.
std::string direct_timing_line(const char* out, int nodes, double in, double compute, double out_ms, double total) {
  return format("[timing] session out=%-20s nodes=%d in=%.2f direct compute=%.2f out=%.2f total=%.2f ms\n", out, nodes,
                in, compute, out_ms, total);
}

// Has alloc as an extra column, which spans setting the thread counts, the scheduler's allocation,
// the test for a direct run and any capture.
std::string scheduled_timing_line(const char* out, int nodes, double in, double alloc, double compute, double out_ms,
                                  double total) {
  return format("[timing] session out=%-20s nodes=%d in=%.2f alloc=%.2f compute=%.2f out=%.2f total=%.2f ms\n", out,
                nodes, in, alloc, compute, out_ms, total);
}

// Fills one weight from the model file, matched by name. It has to run after init has allocated
// the weights and before it closes the loader, which is the time when load_weights is called.
void load_weight(Session& session, const std::string& name) {
  ggml_bf_tensor t = session.weights->get(name);
  if (session.loader == nullptr) {
    throw std::runtime_error("load_weight(" + name + "): no model file");
  }
  const ggml_type disk = session.loader->tensor_type(name);
  const ggml_type type = t.tensor->type;
  const std::size_t n = ggml_nbytes(t.tensor);
  // The hook runs before the type and size checks, so it also sees tensors that are then refused.
  if (session.load_hook) {
    session.load_hook(name, t, session.loader);
  }
  const bool convert = disk == GGML_TYPE_F32 && type == GGML_TYPE_F16;
  if (disk != type && !convert) {
    throw std::runtime_error("load_weight(" + name + "): cannot load on-disk dtype " +
                             std::to_string(static_cast<int>(disk)) + " into in-memory dtype " +
                             std::to_string(static_cast<int>(type)) +
                             " (only same-dtype copy or F32->F16 convert supported)");
  }
  // A file whose tensor table disagrees with the model must not load a
  // neighbour's bytes as weights.
  const std::size_t on_disk = session.loader->tensor_nbytes(name);
  // F32 on disk takes twice the bytes of F16 in memory: 100 elements have n = 200 and need 400
  // bytes in the file.
  const std::size_t wanted = convert ? 2 * n : n;
  if (on_disk != wanted) {
    throw std::runtime_error("load_weight(" + name + "): on-disk size " + std::to_string(on_disk) +
                             " bytes does not match tensor size " + std::to_string(n) + " bytes");
  }
  const uint8_t* data = session.loader->read_tensor_data(name, wanted);
  if (!convert) {
    ggml_backend_tensor_set(t.tensor, data, 0, n);
    return;
  }
  // The conversion is done in host memory and the result is then uploaded through ggml, so the
  // weight itself may lie in device memory.
  std::vector<ggml_fp16_t> half(static_cast<std::size_t>(ggml_nelements(t.tensor)));
  ggml_fp32_to_fp16_row(reinterpret_cast<const float*>(data), half.data(), static_cast<int64_t>(half.size()));
  ggml_backend_tensor_set(t.tensor, half.data(), 0, n);
}

}  // namespace ggml_runtime
