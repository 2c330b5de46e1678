#include "runtime/ggml/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <stdexcept>

namespace ggml_runtime {
namespace {

TEST(BackendSet, CpuOnlySetEndsWithTheCpuBackendAndBufferType) {
  BackendSet set(BackendOptions{});
  const auto backends = set.backends();
  ASSERT_FALSE(backends.empty());
  EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(backends.back())), GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_EQ(set.gpu_backend(), nullptr);

  const auto bufts = set.buffer_types();
  ASSERT_FALSE(bufts.empty());
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_EQ(bufts.back().first, cpu);
  EXPECT_EQ(bufts.back().second, ggml_backend_dev_buffer_type(cpu));
  for (const auto& [device, buft] : bufts) {
    EXPECT_EQ(device, cpu) << ggml_backend_buft_name(buft);
  }
}

TEST(BackendSet, MissingGpuIsARuntimeError) {
  BackendOptions options;
  options.use_gpu = true;
  options.gpu_device_idx = 1;
  try {
    BackendSet set(options);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "use_gpu=true but no matching GPU device found (gpu_device_idx=1)");
  }
}

TEST(BackendSet, InfoLinesStayOffStandardError) {
  ::testing::internal::CaptureStderr();
  { BackendSet set(BackendOptions{}); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Computations at once share the process's cores: each computes on at
// least one thread and at most the threads it asks for and the cores, and
// on one while others hold every core. (How many the machine's load
// leaves varies from run to run.)
TEST(CoreShare, ComputationsAtOnceShareTheCores) {
  const int32_t cores = process_cores();
  ASSERT_GE(cores, 1);
  for (const int32_t wanted : {0, 1, 2, cores, cores + 3}) {
    const CoreShare share(wanted);
    EXPECT_GE(share.threads(), 1) << wanted;
    EXPECT_LE(share.threads(), std::max(std::min(wanted, cores), 1)) << wanted;
  }
  {
    std::deque<CoreShare> all;
    for (int32_t i = 0; i < cores; ++i) all.emplace_back(1);
    EXPECT_EQ(CoreShare(4).threads(), 1);
  }
}

// While computations keep coming two at a time, each takes at most its half
// of the cores, not all that the other leaves free.
TEST(CoreShare, ComputationsThatComeTogetherTakeTheirPart) {
  const int32_t cores = process_cores();
  const CoreShare other(1);
  for (int i = 0; i < 60; ++i) {
    const CoreShare share(cores);
    if (i >= 40) EXPECT_LE(share.threads(), std::max(cores / 2, 1)) << i;
  }
}

// A graph's work counts the multiply-adds of its matrix products and one
// per element of its other computing nodes; views and reshapes are neither
// work nor steps.
TEST(GraphWork, CountsTheProductsAndTheComputingNodes) {
  ggml_init_params params{16 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* weight = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);  // 64 inputs, 32 outputs
  ggml_tensor* frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 16);
  ggml_tensor* product = ggml_mul_mat(ctx, weight, frames);          // 32 x 16, 64 each
  ggml_tensor* flat = ggml_reshape_1d(ctx, product, 32 * 16);
  ggml_tensor* half = ggml_view_1d(ctx, flat, 256, 0);
  ggml_tensor* out = ggml_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, half, 16, 16))));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);

  const GraphWork work = graph_work(graph);
  EXPECT_EQ(work.steps, 3);  // the product, the copy out of the transpose, the GELU
  EXPECT_DOUBLE_EQ(work.work, 32.0 * 16 * 64 + 256 + 256);
  ggml_free(ctx);
}

// A computation gets one thread per kStepWorkPerThread of its mean work per
// step, within one and the threads asked for.
TEST(GraphWork, ThreadsFollowTheWorkPerStep) {
  constexpr double k = kStepWorkPerThread;
  struct Case {
    double work;
    int32_t steps;
    int32_t wanted;
    int32_t threads;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, 0, 8, 1},                // nothing to compute
           {1000, 10, 8, 1},            // tiny steps
           {0.99 * k * 400, 400, 8, 1}, // just under one thread's work per step
           {2 * k * 400, 400, 8, 2},
           {3.5 * k * 400, 400, 8, 3},  // whole threads only
           {100 * k * 400, 400, 8, 8},  // no more than asked for
           {100 * k * 400, 400, 0, 1},  // asking for none gets one
           {2 * k * 400, 400, 1, 1},
           {6 * k, 1, 4, 4},            // one big product alone
           {0.95e6 * 300, 300, 8, 3},   // a small encoder's streaming step
           {30e6 * 300, 300, 8, 8},     // a long offline window
       }) {
    EXPECT_EQ(threads_for_work(GraphWork{c.work, c.steps}, c.wanted), c.threads)
        << c.work << " over " << c.steps << " steps, " << c.wanted << " wanted";
  }
}

}  // namespace
}  // namespace ggml_runtime
