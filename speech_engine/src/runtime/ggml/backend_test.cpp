#include "runtime/ggml/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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

}  // namespace
}  // namespace ggml_runtime
