#include "kit/onnx_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

namespace rudozazirer::kit {
namespace {

std::ptrdiff_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// Each case runs in a process of its own, as the runtime decides about its
// telemetry once per process, at its first environment; the variable starts
// as the case gives it, whatever earlier tests of this program set.
TEST(RuntimeEnvironment, StartsNoThreadOfTheRuntimeWhateverTheVariableSaid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::optional<std::string>& before : {std::optional<std::string>{}, std::optional<std::string>{"0"},
                                                   std::optional<std::string>{""}, std::optional<std::string>{"1"}}) {
    SCOPED_TRACE(before.value_or("(unset)"));
    EXPECT_EXIT(
        {
          if (before) {
            setenv("ORT_DISABLE_TELEMETRY", before->c_str(), 1);
          } else {
            unsetenv("ORT_DISABLE_TELEMETRY");
          }
          const std::ptrdiff_t threads = thread_count();
          bool same = false;
          {
            const Ort::Env env = runtime_environment(ORT_LOGGING_LEVEL_FATAL, "environment-test");
            same = thread_count() == threads;
          }
          std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "making the first environment started a thread (the runtime's telemetry uploader)";
  }
}

}  // namespace
}  // namespace rudozazirer::kit
