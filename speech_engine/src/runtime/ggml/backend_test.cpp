#include "runtime/ggml/backend.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ggml_runtime
