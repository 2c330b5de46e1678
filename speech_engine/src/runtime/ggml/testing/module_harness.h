// Runs one module through a Session on the CPU backend, for tests: the
// model file is optional, the inputs and the first output are F32.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"

namespace ggml_runtime::testing {

struct Result {
  std::vector<float> values;
  std::array<int64_t, 4> ne{};
};

class ModuleHarness {
 public:
  explicit ModuleHarness(const std::filesystem::path& model = {}, BackendOptions options = {});

  // Makes the Session over the module and prepares it.
  Session& init(Module& module);
  // One run with a single F32 input named "x"; returns output 0.
  Result run(const std::vector<float>& x, const std::vector<int64_t>& shape);

  BackendSet backends;
  std::unique_ptr<GGUFLoader> loader;
  std::unique_ptr<Session> session;
};

// The text of the std::runtime_error that the call throws, or "no error".
std::string runtime_error_of(const std::function<void()>& call);
// The same for std::invalid_argument.
std::string invalid_argument_of(const std::function<void()>& call);

// Linear layer reference in double precision: x [in, rows] -> [out, rows],
// W stored [in, out], bias optional.
std::vector<float> linear_ref(const std::vector<float>& w, const std::vector<float>* b, const std::vector<float>& x,
                              int64_t in, int64_t out);

// Largest absolute difference; the sizes must agree.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace ggml_runtime::testing
