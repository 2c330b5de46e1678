/*
 * Tests the sigmoid gate by running it through a whole session instead of calling the callback.
 * GluModule wraps sigmoid_glu as a module without weights; the tests feed it host data and compare
 * what comes back with sigmoid_gate or with fixed numbers. The cases cover a split row in both
 * orders, many rows in both element types, and a gate held in its own tensor.
 */
#include "runtime/ggml/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/ggml/module.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::ModuleHarness;

// Runs sigmoid_glu on input "x" (and "g" when given) in the element type of the input.
class GluModule : public Module {
 public:
  GluModule(bool swapped, ggml_type type) : swapped_(swapped), type_(type) {}
  void create_tensors(Session&) override {}
  void load_weights(Session&) override {}
  TensorBag forward(Session&, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor in = inputs.at(0);
    ggml_context* ctx = graph.context_for(in.buft).first;
    // For F16 the input is cast inside the graph and the result is cast back to F32 at the end, so
    // the tests handle plain floats on the host side.
    ggml_tensor* a = type_ == GGML_TYPE_F16 ? ggml_cast(ctx, in.tensor, GGML_TYPE_F16) : in.tensor;
    ggml_tensor* b = nullptr;
    if (inputs.size() > 1) {
      b = type_ == GGML_TYPE_F16 ? ggml_cast(ctx, inputs.at(1).tensor, GGML_TYPE_F16) : inputs.at(1).tensor;
    }
    ggml_tensor* y = sigmoid_glu(ctx, a, b, swapped_);
    EXPECT_EQ(y->type, type_);
    return {{type_ == GGML_TYPE_F16 ? ggml_cast(ctx, y, GGML_TYPE_F32) : y, in.buft}};
  }

 private:
  bool swapped_;
  ggml_type type_;
};

float sigmoid_gate(float x, float g) { return g / (1.0f + std::exp(-x)); }

TEST(SigmoidGlu, HalvesEachRowIntoValueAndGate) {
  struct Case {
    bool swapped;
    float want;
  };
  // The row is {0, 5}. Unswapped it gives 5 * sigmoid(0) = 5 / 2 = 2.5; swapped it gives 0 *
  // sigmoid(5) = 0. Both are exact in float, so the test can ask for equality.
  for (const Case c : {Case{false, 2.5f}, Case{true, 0.0f}}) {
    ModuleHarness h;
    GluModule glu(c.swapped, GGML_TYPE_F32);
    h.init(glu);
    const auto y = h.run({0.0f, 5.0f}, {2});
    ASSERT_EQ(y.values.size(), 1u);
    EXPECT_EQ(y.values[0], c.want) << "swapped " << c.swapped;
  }
}

TEST(SigmoidGlu, ManyRowsOverThreadsInF32AndF16) {
  const int64_t nc = 7;
  // 13 is prime, so with 2 to 12 threads the rows cannot be shared evenly and the last ranges come
  // out short or empty.
  const int64_t rows = 13;
  const std::vector<float> x = testing::random_values(2 * nc * rows, 3, 4.0f);
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (const bool swapped : {false, true}) {
      ModuleHarness h;
      GluModule glu(swapped, type);
      h.init(glu);
      const auto y = h.run(x, {2 * nc, rows});
      EXPECT_EQ(y.ne, (std::array<int64_t, 4>{nc, rows, 1, 1}));
      // The expected values start from inputs rounded to the tested type, because that is what the
      // operation sees after the cast.
      const std::vector<float> in = testing::round_trip(type, x);
      std::vector<float> want;
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t j = 0; j < nc; ++j) {
          const float first = in[r * 2 * nc + j];
          const float second = in[r * 2 * nc + nc + j];
          want.push_back(swapped ? sigmoid_gate(second, first) : sigmoid_gate(first, second));
        }
      }
      // F16 results are the single-precision result narrowed to half precision.
      EXPECT_EQ(y.values, testing::round_trip(type, want)) << ggml_type_name(type) << " swapped " << swapped;
    }
  }
}

TEST(SigmoidGlu, ASeparateGateTensor) {
  ModuleHarness h;
  GluModule glu(false, GGML_TYPE_F32);
  h.init(glu);
  const std::vector<float> x{0.0f, 1.0f, -2.0f};
  const std::vector<float> g{4.0f, 2.0f, 3.0f};
  // The order matters: forward takes the first input as x and the second as the gate.
  Session::Input inputs[2];
  inputs[0].name = "x";
  inputs[0].data = x.data();
  inputs[0].shape = {3};
  inputs[1].name = "g";
  inputs[1].data = g.data();
  inputs[1].shape = {3};
  std::vector<float> y(3);
  Session::Output out;
  out.index = 0;
  out.host = y.data();
  // Three F32 results take 12 bytes; read_outputs throws if the host buffer is smaller than the
  // tensor.
  out.host_size = 12;
  h.session->run(inputs, {&out, 1});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(y[i], sigmoid_gate(x[i], g[i]));
  }
}

}  // namespace
}  // namespace ggml_runtime
