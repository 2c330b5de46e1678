#include "runtime/ggml/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// Computations at once share the process's cores: each computes on the
// threads it asks for while cores are free, on one once none is, and gives
// its cores back when it ends.
TEST(CoreShare, ComputationsAtOnceShareTheCores) {
  const int32_t cores = process_cores();
  ASSERT_GE(cores, 1);
  {
    const CoreShare all(cores + 3);
    EXPECT_EQ(all.threads(), cores);
    const CoreShare later(4);
    EXPECT_EQ(later.threads(), 1);
  }
  EXPECT_EQ(CoreShare(2).threads(), std::min(2, cores));
  EXPECT_EQ(CoreShare(0).threads(), 1);
  std::optional<CoreShare> one(std::in_place, 1);
  EXPECT_EQ(CoreShare(cores).threads(), std::max(cores - 1, 1));
  one.reset();
  EXPECT_EQ(CoreShare(cores).threads(), cores);
}

}  // namespace
}  // namespace ggml_runtime
