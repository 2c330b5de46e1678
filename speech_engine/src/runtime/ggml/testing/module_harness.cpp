/*
 * Drives a single module from input vector to output vector and supplies the reference math and
 * error capture that tests compare against. The constructor sets up the backends and optional
 * loader, init() builds the session from them, and run() uses that session, so init() must come
 * first.
 */
#include "runtime/ggml/testing/module_harness.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ggml_runtime::testing {

// With an empty path the loader stays null, and init() passes that null on to the Session.
ModuleHarness::ModuleHarness(const std::filesystem::path& model, BackendOptions options) : backends(options) {
  if (!model.empty()) {
    loader = std::make_unique<GGUFLoader>(model.string());
  }
}

Session& ModuleHarness::init(Module& module) {
  // A repeated init() replaces the session; the old one is destroyed only after the new one has
  // been constructed.
  session = std::make_unique<Session>(&backends, &module, loader.get());
  session->init();
  return *session;
}

Result ModuleHarness::run(const std::vector<float>& x, const std::vector<int64_t>& shape) {
  Session::Input in;
  in.name = "x";
  in.data = x.data();
  in.shape = shape;
  // Large enough for the tests' outputs.
  Result result;
  result.values.resize(1 << 20);
  Session::Output out;
  out.index = 0;
  out.host = result.values.data();
  out.host_size = result.values.size() * sizeof(float);
  Session::Output outs[] = {out};
  session->run({&in, 1}, outs);
  // Read from the array, not from "out": the array holds a copy, and that copy is what the run
  // fills in.
  result.ne = outs[0].ne;
  // Cuts the buffer to the real element count, so ne = [4, 3, 1, 1] leaves 12 values.
  result.values.resize(static_cast<std::size_t>(result.ne[0] * result.ne[1] * result.ne[2] * result.ne[3]));
  return result;
}

// Exceptions of other types pass through to the caller; std::invalid_argument is one, as it
// derives from std::logic_error.
std::string runtime_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

std::string invalid_argument_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// Weights for output o start at w[o * in]. With in = 2, w = {1, 2}, b = {0.5} and x = {3, 4}, the
// result is 3 + 8 + 0.5 = 11.5.
std::vector<float> linear_ref(const std::vector<float>& w, const std::vector<float>* b, const std::vector<float>& x,
                              int64_t in, int64_t out) {
  const int64_t rows = static_cast<int64_t>(x.size()) / in;
  std::vector<float> y(static_cast<std::size_t>(out * rows));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t o = 0; o < out; ++o) {
      double sum = b != nullptr ? (*b)[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) {
        sum += static_cast<double>(w[o * in + i]) * x[r * in + i];
      }
      y[r * out + o] = static_cast<float>(sum);
    }
  }
  return y;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    // Infinity makes a size mismatch fail every finite tolerance.
    return std::numeric_limits<float>::infinity();
  }
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= worst)) {
      worst = d;
    }
  }
  return worst;
}

}  // namespace ggml_runtime::testing
