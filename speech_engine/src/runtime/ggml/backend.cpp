#include "runtime/ggml/backend.h"

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <stdexcept>
#include <string>

#include "runtime/ggml/logging.h"

namespace ggml_runtime {

void load_backend_plugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr) {
      return;
    }
    // The build links the plugins beside this library (and beside the
    // programs that link the runtime statically).
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&load_backend_plugins), &info) == 0 || info.dli_fname == nullptr) {
      return;
    }
    const std::string dir = std::filesystem::path(info.dli_fname).parent_path().string();
    ggml_backend_load_all_from_path(dir.empty() ? "." : dir.c_str());
  });
}

int32_t process_cores() {
  static const int32_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

namespace {
// The threads that computations hold now, all BackendSets together, the
// computations holding them, and how many of those there have mostly been
// of late (a mean over the last computations).
std::mutex g_share_mutex;
int32_t g_held_threads = 0;
int32_t g_computations = 0;
double g_recent_computations = 1;

double process_cpu_seconds() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

// This process's own share of the machine's one-minute load average: the
// threads it kept running, its CPU time per second, averaged over the last
// minute the way the kernel averages the load (a decay of e per minute).
// Guarded by g_share_mutex.
double own_load() {
  using clock = std::chrono::steady_clock;
  static clock::time_point sampled = clock::now();
  static double cpu_at_sample = process_cpu_seconds();
  static double mean = 0;
  const clock::time_point now = clock::now();
  const double seconds = std::chrono::duration<double>(now - sampled).count();
  if (seconds < 1) return mean;
  const double cpu = process_cpu_seconds();
  const double kept = std::exp(-seconds / 60);
  mean = mean * kept + (cpu - cpu_at_sample) / seconds * (1 - kept);
  sampled = now;
  cpu_at_sample = cpu;
  return mean;
}

// The machine's cores that other processes leave idle by its one-minute
// load average, less this process's own part of it; every core when the
// load cannot be read. Guarded by g_share_mutex.
int32_t idle_cores() {
  static const long online = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  double load = 0;
  if (getloadavg(&load, 1) != 1) return static_cast<int32_t>(online);
  const double others = std::max(0.0, load - own_load());
  return static_cast<int32_t>(std::max(0L, online - std::lround(others)));
}
}  // namespace

CoreShare::CoreShare(int32_t wanted) {
  const std::lock_guard lock(g_share_mutex);
  ++g_computations;
  g_recent_computations = 0.9 * g_recent_computations + 0.1 * g_computations;
  // Threads beyond the cores that other processes leave would spin too.
  const int32_t cores = std::min(process_cores(), std::max(idle_cores(), 1));
  // A thread more makes a computation faster but costs more CPU than it
  // saves wall time (the others wait for the slowest at every barrier):
  // while several streams compute by turns, each takes no more than its
  // part of the cores, rounded down, not all that happen to be free when
  // it comes.
  const auto part = static_cast<int32_t>(cores / std::max(g_recent_computations, 1.0));
  threads_ = std::clamp(std::min(cores - g_held_threads, part), 1, std::max(wanted, 1));
  g_held_threads += threads_;
}

CoreShare::~CoreShare() {
  const std::lock_guard lock(g_share_mutex);
  g_held_threads -= threads_;
  --g_computations;
}

GraphWork graph_work(ggml_cgraph* graph) {
  GraphWork total;
  const int n = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    const ggml_tensor* a = node->src[0];
    const auto written = static_cast<double>(ggml_nelements(node));
    switch (node->op) {
      case GGML_OP_NONE:
      case GGML_OP_VIEW:
      case GGML_OP_RESHAPE:
      case GGML_OP_PERMUTE:
      case GGML_OP_TRANSPOSE:
        continue;
      case GGML_OP_MUL_MAT:
      case GGML_OP_MUL_MAT_ID:
        total.work += written * static_cast<double>(a->ne[0]);
        break;
      case GGML_OP_OUT_PROD:
        total.work += written * static_cast<double>(a->ne[1]);
        break;
      case GGML_OP_CONV_2D:
        total.work += written * static_cast<double>(a->ne[0] * a->ne[1] * a->ne[2]);
        break;
      case GGML_OP_CONV_2D_DW:
        total.work += written * static_cast<double>(a->ne[0] * a->ne[1]);
        break;
      case GGML_OP_CONV_TRANSPOSE_1D:
        total.work += static_cast<double>(ggml_nelements(node->src[1])) * static_cast<double>(a->ne[0] * a->ne[1]);
        break;
      case GGML_OP_FLASH_ATTN_EXT:
        // Q·Kᵀ and its weights times V: twice the keys per value written.
        total.work += 2 * written * static_cast<double>(node->src[1]->ne[1]);
        break;
      default:
        total.work += written;
        break;
    }
    ++total.steps;
  }
  return total;
}

int32_t threads_for_work(const GraphWork& work, int32_t wanted) {
  if (work.steps == 0) return 1;
  const double per_step = work.work / work.steps;
  return static_cast<int32_t>(std::clamp(per_step / kStepWorkPerThread, 1.0, static_cast<double>(std::max(wanted, 1))));
}

BackendSet::BackendSet(const BackendOptions& options) : options_(options) {
  install_log_sink();
  load_backend_plugins();
  try {
    init_backends();
  } catch (...) {
    free_backends();
    throw;
  }
}

BackendSet::~BackendSet() { free_backends(); }

void BackendSet::free_backends() {
  for (ggml_backend_t backend : backends_) {
    ggml_backend_free(backend);
  }
  backends_.clear();
  bufts_.clear();
  gpu_backend_ = nullptr;
}

void BackendSet::init_backends() {
  // Sets up ggml's clock and global tables.
  ggml_init_params params{0, nullptr, true};
  ggml_free(ggml_init(params));

  const std::size_t n_devices = ggml_backend_dev_count();
  RT_LOG_INFO("Found %zu devices.\n", n_devices);

  if (options_.use_gpu) {
    ggml_backend_dev_t selected = nullptr;
    int gpu_seen = 0;
    for (std::size_t i = 0; i < n_devices && gpu_seen <= options_.gpu_device_idx; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      RT_LOG_INFO("Device %d: %s\n", static_cast<int>(i), ggml_backend_dev_name(device));
      const auto kind = ggml_backend_dev_type(device);
      if (kind != GGML_BACKEND_DEVICE_TYPE_GPU && kind != GGML_BACKEND_DEVICE_TYPE_IGPU) {
        continue;
      }
      if (gpu_seen == options_.gpu_device_idx) {
        selected = device;
        if (ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(device)) {
          bufts_.emplace_back(device, buft);
        }
      }
      ++gpu_seen;
    }
    if (selected == nullptr) {
      throw std::runtime_error("use_gpu=true but no matching GPU device found (gpu_device_idx=" +
                               std::to_string(options_.gpu_device_idx) + ")");
    }
    RT_LOG_INFO("Using GPU backend: %s\n", ggml_backend_dev_name(selected));
    ggml_backend_t gpu = ggml_backend_dev_init(selected, nullptr);
    if (gpu == nullptr) {
      throw std::runtime_error(std::string("use_gpu=true but ggml_backend_dev_init failed for ") +
                               ggml_backend_dev_name(selected));
    }
    gpu_backend_ = gpu;
    backends_.push_back(gpu);
  }

  for (std::size_t i = 0; i < n_devices; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      continue;
    }
    RT_LOG_INFO("Using %s backend\n", ggml_backend_dev_name(device));
    if (ggml_backend_t backend = ggml_backend_dev_init(device, nullptr)) {
      backends_.push_back(backend);
    } else {
      RT_LOG_INFO("failed to initialize %s backend\n", ggml_backend_dev_name(device));
    }
  }

  ggml_backend_dev_t cpu_device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t cpu = cpu_device != nullptr ? ggml_backend_dev_init(cpu_device, nullptr) : nullptr;
  if (cpu == nullptr) {
    throw std::runtime_error("failed to initialize CPU backend");
  }
  RT_LOG_INFO("Using CPU backend\n");
  backends_.push_back(cpu);
  ggml_backend_reg_t cpu_reg = ggml_backend_dev_backend_reg(cpu_device);
  if (auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
          ggml_backend_reg_get_proc_address(cpu_reg, "ggml_backend_set_abort_callback"))) {
    set_abort(cpu, options_.abort_callback, options_.abort_callback_data);
  }

  if (auto extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
          ggml_backend_reg_get_proc_address(cpu_reg, "ggml_backend_dev_get_extra_bufts"))) {
    for (ggml_backend_buffer_type_t* buft = extra(cpu_device); buft != nullptr && *buft != nullptr; ++buft) {
      bufts_.emplace_back(cpu_device, *buft);
    }
  }
  bufts_.emplace_back(cpu_device, ggml_backend_dev_buffer_type(cpu_device));

  for (const auto& [device, buft] : bufts_) {
    RT_LOG_INFO("Buffer type: %s\n", ggml_backend_buft_name(buft));
  }
}

}  // namespace ggml_runtime
