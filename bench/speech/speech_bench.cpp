// The speech engine's tensor runtime against bare ggml: Session::run of a
// Linear 1024 -> 1024 over 256 frames and of a depth-wise Conv1D (K 9, 512
// channels, 256 frames) against the same graph computed directly on the CPU
// backend with the same threads; a tiny graph's cost per cached run; and
// loading a ~200 MB GGUF file against read(2) of the same bytes in 1 MiB
// pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"
#include "testing/gguf_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace ggml_runtime;

// Used for both the Session's backends and the bare CPU backend; the comparison holds only while
// the two agree.
constexpr int kThreads = 4;
constexpr int64_t kFrames = 256;

// The session is given raw pointers to the backends, module and loader, so it is declared after
// them and destroyed before them. A model without weights leaves the loader null.
struct Model {
  testing::TempDir dir;
  // The options are filled in a lambda because the set takes them at construction, inside a
  // default member initializer.
  BackendSet backends{[] {
    BackendOptions o;
    o.n_threads = kThreads;
    return o;
  }()};
  std::unique_ptr<GGUFLoader> loader;
  std::unique_ptr<Module> module;
  std::unique_ptr<Session> session;
  // Input extents in ggml order, with the fastest-varying dimension first.
  std::vector<int64_t> shape;
};

std::unique_ptr<Model> make_linear() {
  auto m = std::make_unique<Model>();
  testing::GgufWriter file;
  file.add_tensor("l.weight", GGML_TYPE_F32, {1024, 1024}, testing::random_values(1024 * 1024, 1, 0.05f));
  file.add_tensor("l.bias", GGML_TYPE_F32, {1024}, testing::random_values(1024, 2));
  file.write(m->dir / "linear.gguf");
  m->loader = std::make_unique<GGUFLoader>((m->dir / "linear.gguf").string());
  m->module = std::make_unique<Linear>("l", 1024, 1024, true);
  // 1024 values per frame are contiguous, 256 frames in all: 262144 floats.
  m->shape = {1024, kFrames};
  return m;
}

std::unique_ptr<Model> make_depthwise() {
  auto m = std::make_unique<Model>();
  testing::GgufWriter file;
  file.add_tensor("c.weight", GGML_TYPE_F16, {9, 1, 512}, testing::random_values(9 * 512, 3, 0.3f));
  file.add_tensor("c.bias", GGML_TYPE_F32, {512}, testing::random_values(512, 4));
  file.write(m->dir / "dw.gguf");
  m->loader = std::make_unique<GGUFLoader>((m->dir / "dw.gguf").string());
  m->module = std::make_unique<Conv1D>("c", 512, 512, 9, 1, 4, 1, true, true);
  // Here time is the fastest dimension: each of the 512 channels holds its 256 frames in a row,
  // the reverse of the linear layer's layout.
  m->shape = {kFrames, 512, 1};
  return m;
}

// Eight elements make the computation itself negligible, so what remains is the fixed cost of a
// run. No file is written, as the module has no weights to load.
std::unique_ptr<Model> make_tiny() {
  auto m = std::make_unique<Model>();
  m->module = std::make_unique<ReLU>("relu");
  m->shape = {8};
  return m;
}

// An empty shape gives 1, the product over no extents.
int64_t elements(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  return n;
}

// Takes the maker as a function pointer so that run_session and run_bare can be given the same
// model and differ only in how they compute it.
void run_session(benchmark::State& state, std::unique_ptr<Model> (*make)()) {
  auto m = make();
  m->session = std::make_unique<Session>(&m->backends, m->module.get(), m->loader.get());
  m->session->init();
  const std::vector<float> x = testing::random_values(static_cast<std::size_t>(elements(m->shape)), 5);
  // Room for four times the input's elements, 32 floats for the tiny graph. host_size below states
  // this capacity in bytes.
  std::vector<float> y(x.size() * 4);
  Session::Input in;
  in.name = "x";
  in.data = x.data();
  in.shape = m->shape;
  Session::Output out;
  out.index = 0;
  out.host = y.data();
  out.host_size = y.size() * sizeof(float);
  for (auto _ : state) {
    m->session->run({&in, 1}, {&out, 1});
    benchmark::DoNotOptimize(y.data());
  }
}

// The module's own graph, allocated once and computed straight on the CPU backend.
void run_bare(benchmark::State& state, std::unique_ptr<Model> (*make)()) {
  auto m = make();
  // The session is still needed here: forward takes it as an argument after init, but Session::run
  // is not called on this path.
  m->session = std::make_unique<Session>(&m->backends, m->module.get(), m->loader.get());
  m->session->init();
  TensorContainer::Options options;
  options.alloc_named = true;
  TensorContainer graph_tensors(m->backends.buffer_types(), options);
  const auto& s = m->shape;
  // The rank of the shape picks the constructor; three is the largest rank the models above use.
  const ggml_bf_tensor x = s.size() == 1   ? graph_tensors.create_tensor_1d("x", GGML_TYPE_F32, s[0])
                           : s.size() == 2 ? graph_tensors.create_tensor_2d("x", GGML_TYPE_F32, s[0], s[1])
                                           : graph_tensors.create_tensor_3d("x", GGML_TYPE_F32, s[0], s[1], s[2]);
  const TensorBag outputs = m->module->forward(*m->session, TensorBag{x}, graph_tensors);
  // The container's tensors get their memory before the graph allocator runs, which leaves tensors
  // that already have a buffer alone and places the rest.
  graph_tensors.allocate();
  // The last field is no_alloc: this context holds only the graph's bookkeeping, not tensor data,
  // so the graph overhead plus a small margin is enough.
  ggml_init_params params{ggml_graph_overhead() + 4096, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_tensor* y_tensor = outputs.at(0).tensor;
  // Must come before the allocation below. Without the output flag the allocator may reuse the
  // result's memory for another node.
  ggml_set_output(y_tensor);
  ggml_build_forward_expand(graph, y_tensor);
  // Takes the last backend of the set as the CPU one; the thread setter fetched below is looked up
  // through that backend's registry.
  ggml_backend_t cpu = m->backends.backends().back();
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(galloc, graph);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
      ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
  set_threads(cpu, kThreads);

  const std::vector<float> host_x = testing::random_values(static_cast<std::size_t>(elements(s)), 5);
  std::vector<float> y(ggml_nelements(y_tensor));
  for (auto _ : state) {
    // The copies in and out are timed on purpose: Session::run also starts from and ends in host
    // memory, so both sides carry the same transfers.
    ggml_backend_tensor_set(x.tensor, host_x.data(), 0, ggml_nbytes(x.tensor));
    ggml_backend_graph_compute(cpu, graph);
    ggml_backend_tensor_get(y_tensor, y.data(), 0, ggml_nbytes(y_tensor));
    benchmark::DoNotOptimize(y.data());
  }
  // The allocator and the context are released by hand, as they are plain C handles; the container
  // and the model clean up on leaving the scope, after them.
  ggml_gallocr_free(galloc);
  ggml_free(ctx);
}

void BM_LinearSession(benchmark::State& state) { run_session(state, make_linear); }
void BM_LinearBare(benchmark::State& state) { run_bare(state, make_linear); }
void BM_DepthwiseConvSession(benchmark::State& state) { run_session(state, make_depthwise); }
void BM_DepthwiseConvBare(benchmark::State& state) { run_bare(state, make_depthwise); }
void BM_TinySessionCacheHit(benchmark::State& state) { run_session(state, make_tiny); }
void BM_TinyBare(benchmark::State& state) { run_bare(state, make_tiny); }

// No iteration count is fixed, so the library chooses one and may call the function several times,
// each time making the model anew outside the timed loop.
BENCHMARK(BM_LinearSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepthwiseConvSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepthwiseConvBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TinySessionCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TinyBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 50 tensors of 4 MiB: a ~200 MB model file.
constexpr int kBigTensors = 50;
// 1 << 20 floats are 4 MiB, so 50 tensors make 200 MiB or 209715200 bytes of data.
constexpr int64_t kBigElements = 1 << 20;

// Names run from t0 to t49; the writer and the loading loop both use this function, so they cannot
// drift apart.
std::string big_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "t%d", i);
  return name;
}

// The statics are initialised on the first call, so the file is written once and shared by both
// loading benchmarks. dir must be declared before path, whose initialiser writes into it.
const fs::path& big_model() {
  static testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "big.gguf";
    testing::GgufWriter file;
    const std::vector<float> values = testing::random_values(kBigElements, 6);
    for (int i = 0; i < kBigTensors; ++i) {
      file.add_tensor(big_name(i), GGML_TYPE_F32, {kBigElements}, values);
    }
    file.write(p);
    return p;
  }();
  return path;
}

void BM_LoadGgufTensors(benchmark::State& state) {
  const fs::path& path = big_model();
  for (auto _ : state) {
    // The loader is made anew in each iteration, so opening the file and reading its header count
    // as part of the load.
    GGUFLoader loader(path.string());
    for (int i = 0; i < kBigTensors; ++i) {
      benchmark::DoNotOptimize(loader.read_tensor_data(big_name(i), kBigElements * sizeof(float)));
    }
  }
  // Counts tensor data only, without the header. iterations() comes first and is 64-bit, so the
  // whole product is computed in 64 bits.
  state.SetBytesProcessed(state.iterations() * kBigTensors * kBigElements * 4);
}

void BM_ReadSameBytes(benchmark::State& state) {
  const fs::path& path = big_model();
  // One tensor plus one read of slack: in_tensor stays below 4 MiB and a read adds at most 1 MiB,
  // so it ends within the 5 MiB.
  std::vector<char> buffer(kBigElements * sizeof(float) + (1 << 20));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t in_tensor = 0;
    for (;;) {
      const ssize_t r = ::read(fd, buffer.data() + in_tensor, 1 << 20);
      if (r <= 0) break;
      // Wraps at the tensor size, so the reads keep touching a buffer of about one tensor instead
      // of the whole file. Full reads land at 0, 1, 2 and 3 MiB, then at 0 again; a short read
      // just shifts the positions.
      in_tensor = (in_tensor + static_cast<std::size_t>(r)) % (kBigElements * sizeof(float));
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kBigTensors * kBigElements * 4);
}

BENCHMARK(BM_LoadGgufTensors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
