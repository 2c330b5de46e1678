// Every basic module against a naive reference on random weights written to
// a tiny GGUF file.
#include "runtime/ggml/module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::runtime_error_of;

using testing::GgufWriter;
using testing::max_abs_diff;
using testing::ModuleHarness;
using testing::linear_ref;
using testing::random_values;
using testing::round_trip;
using testing::TempDir;
using Floats = std::vector<float>;

// Bound for paths that stay in single precision.
constexpr float kExact = 1e-5f;
// Wider bound for paths where a kernel, the patches or the result pass through F16 or BF16.
constexpr float kHalf = 1e-2f;

// A dilated kernel spans d * (k - 1) + 1 samples, and the integer division drops a last partial
// step. For in 9, k 3, s 2, p 1, d 2: (9 + 2 - 4 - 1) / 2 + 1 = 4.
int64_t out_size(int64_t in, int k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

// The test cases fill these fields by position, so reordering them silently changes what is
// tested.
struct Conv1DShape {
  int64_t t, in, out, n;
  int k, s, p, d;
  bool depthwise;
};

// x [T, in, N]; kernel [K, in, out] ([K, 1, C] depth-wise, [in, out] for K = 1).
Floats conv1d_ref(const Conv1DShape& c, const Floats& w, const Floats& b, const Floats& x) {
  const int64_t t_out = out_size(c.t, c.k, c.s, c.p, c.d);
  const int64_t channels_out = c.depthwise ? c.in : c.out;
  Floats y(static_cast<std::size_t>(t_out * channels_out * c.n));
  for (int64_t n = 0; n < c.n; ++n) {
    for (int64_t o = 0; o < channels_out; ++o) {
      for (int64_t t = 0; t < t_out; ++t) {
        // An empty b stands for a layer without bias.
        double sum = b.empty() ? 0.0 : b[o];
        for (int64_t ci = 0; ci < c.in; ++ci) {
          // A depth-wise output channel sees only the input channel of the same index.
          if (c.depthwise && ci != o) {
            continue;
          }
          for (int k = 0; k < c.k; ++k) {
            // Positions outside the input are skipped, which equals zero padding. With p 1, output
            // 0 starts at position -1 and so uses only the remaining kernel taps.
            const int64_t pos = t * c.s + k * c.d - c.p;
            if (pos < 0 || pos >= c.t) {
              continue;
            }
            // The first axis of a shape varies fastest, as in ggml. Depth-wise kernels have no
            // input-channel axis, hence o * K + k; the point-wise index is the general one with K
            // = 1 and k = 0.
            const float wv = c.depthwise ? w[o * c.k + k] : c.k == 1 ? w[o * c.in + ci] : w[(o * c.in + ci) * c.k + k];
            sum += static_cast<double>(wv) * x[(n * c.in + ci) * c.t + pos];
          }
        }
        y[(n * channels_out + o) * t_out + t] = static_cast<float>(sum);
      }
    }
  }
  return y;
}

struct Conv2DShape {
  int64_t w, h, in, out, n;
  int k, s, p, d;
  bool depthwise;
};

// x [W, H, in, N]; kernel [K, K, in, out] ([K, K, 1, C] depth-wise).
Floats conv2d_ref(const Conv2DShape& c, const Floats& w, const Floats& b, const Floats& x) {
  // Both axes share kernel, stride, padding and dilation, so only the input extent differs between
  // the two sizes.
  const int64_t ow = out_size(c.w, c.k, c.s, c.p, c.d);
  const int64_t oh = out_size(c.h, c.k, c.s, c.p, c.d);
  const int64_t channels_out = c.depthwise ? c.in : c.out;
  Floats y(static_cast<std::size_t>(ow * oh * channels_out * c.n));
  for (int64_t n = 0; n < c.n; ++n) {
    for (int64_t o = 0; o < channels_out; ++o) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          // Unlike the 1-D reference, this one always reads a bias, so b needs one value per
          // output channel.
          double sum = b[o];
          for (int64_t ci = 0; ci < c.in; ++ci) {
            if (c.depthwise && ci != o) {
              continue;
            }
            // Collapses the kernel's input axis to a single entry for depth-wise, so one index
            // formula serves both forms: kernel o then starts at o * K * K.
            const int64_t kc = c.depthwise ? 0 : ci;
            const int64_t kin = c.depthwise ? 1 : c.in;
            for (int ky = 0; ky < c.k; ++ky) {
              for (int kx = 0; kx < c.k; ++kx) {
                const int64_t px = ox * c.s + kx * c.d - c.p;
                const int64_t py = oy * c.s + ky * c.d - c.p;
                if (px < 0 || py < 0 || px >= c.w || py >= c.h) {
                  continue;
                }
                const float wv = w[((o * kin + kc) * c.k + ky) * c.k + kx];
                sum += static_cast<double>(wv) * x[((n * c.in + ci) * c.h + py) * c.w + px];
              }
            }
          }
          y[((n * channels_out + o) * oh + oy) * ow + ox] = static_cast<float>(sum);
        }
      }
    }
  }
  return y;
}

// Supplies the model files for the tests. The counter gives each file its own name, so a test that
// loops over cases never writes over a model it has already opened.
class ModuleTest : public ::testing::Test {
 protected:
  std::filesystem::path write(GgufWriter& w) {
    const auto path = dir_ / ("model" + std::to_string(files_++) + ".gguf");
    w.write(path);
    return path;
  }
  TempDir dir_;
  int files_ = 0;
};

TEST_F(ModuleTest, LinearMatchesItsReference) {
  const int64_t in = 8;
  const int64_t out = 5;
  const Floats w = random_values(in * out, 1);
  const Floats b = random_values(out, 2);
  const Floats x = random_values(in * 6 * 2, 3);
  // The same values are stored in both types; only the tolerance changes, because F16 storage
  // rounds the weights.
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (const bool bias : {true, false}) {
      GgufWriter file;
      file.add_tensor("l.weight", type, {in, out}, w);
      if (bias) {
        file.add_tensor("l.bias", GGML_TYPE_F32, {out}, b);
      }
      ModuleHarness h(write(file));
      Linear linear("l", in, out, bias);
      h.init(linear);
      // Two matrices of 6 rows check that the layer keeps the axes behind the feature axis: [8, 6,
      // 2] has to come out as [5, 6, 2].
      const auto y = h.run(x, {in, 6, 2});
      EXPECT_EQ(y.ne, (std::array<int64_t, 4>{out, 6, 2, 1}));
      EXPECT_LE(max_abs_diff(y.values, linear_ref(w, bias ? &b : nullptr, x, in, out)),
                type == GGML_TYPE_F32 ? kExact : kHalf)
          << ggml_type_name(type) << " bias " << bias;
    }
  }
}

TEST_F(ModuleTest, Conv1DMatchesItsReferenceInEveryForm) {
  const Conv1DShape cases[] = {
      {10, 4, 4, 1, 3, 1, 1, 1, true},   // depth-wise
      {10, 4, 4, 3, 3, 1, 1, 1, true},   // depth-wise over a batch of 3
      {11, 4, 4, 2, 5, 2, 2, 1, true},   // depth-wise, strided
      {9, 3, 4, 1, 3, 1, 1, 1, false},   // K > 1
      {9, 3, 4, 2, 3, 2, 1, 2, false},   // K > 1, batch, stride and dilation
      {7, 6, 5, 2, 1, 1, 0, 1, false},   // point-wise
  };
  for (const Conv1DShape& c : cases) {
    // Only the point-wise form keeps its F32 weights in single precision, so only it is held to
    // the tight bound.
    const bool pointwise = c.k == 1 && !c.depthwise;
    // The file shape follows what Conv1D creates for each form: [K, 1, C], [in, out] or [K, in,
    // out].
    const std::vector<int64_t> wshape = c.depthwise ? std::vector<int64_t>{c.k, 1, c.in}
                                        : pointwise ? std::vector<int64_t>{c.in, c.out}
                                                    : std::vector<int64_t>{c.k, c.in, c.out};
    const Floats w = random_values(static_cast<std::size_t>(wshape[0] * wshape[1] * (wshape.size() > 2 ? wshape[2] : 1)), 4, 0.5f);
    // A depth-wise layer has one bias per input channel, and the expected channel count below is
    // taken from this length.
    const Floats b = random_values(static_cast<std::size_t>(c.depthwise ? c.in : c.out), 5);
    const Floats x = random_values(static_cast<std::size_t>(c.t * c.in * c.n), 6, 0.5f);
    GgufWriter file;
    // Kernels above K = 1 load from F32 files into F16 tensors.
    file.add_tensor("c.weight", GGML_TYPE_F32, wshape, w);
    file.add_tensor("c.bias", GGML_TYPE_F32, {static_cast<int64_t>(b.size())}, b);
    ModuleHarness h(write(file));
    Conv1D conv("c", c.in, c.out, c.k, c.s, c.p, c.d, true, c.depthwise);
    h.init(conv);
    const auto y = h.run(x, {c.t, c.in, c.n});
    // The strided depth-wise case gives (11 + 4 - 4 - 1) / 2 + 1 = 6 steps; the dilated batch case
    // gives 4.
    const int64_t t_out = out_size(c.t, c.k, c.s, c.p, c.d);
    EXPECT_EQ(y.ne, (std::array<int64_t, 4>{t_out, static_cast<int64_t>(b.size()), c.n, 1}));
    EXPECT_LE(max_abs_diff(y.values, conv1d_ref(c, w, b, x)), pointwise ? kExact : kHalf)
        << "T " << c.t << " K " << c.k << " N " << c.n << " depthwise " << c.depthwise;
  }
}

// The file shape [1, 6, 5] and the module's [6, 5] hold the same 30 values in the same order, so
// the result must match a reference that reads them as [6, 5].
TEST_F(ModuleTest, PointwiseConv1DLoadsAKernelStoredWithALeadingUnitAxis) {
  const Floats w = random_values(6 * 5, 7);
  const Floats x = random_values(7 * 6, 8);
  GgufWriter file;
  file.add_tensor("c.weight", GGML_TYPE_F32, {1, 6, 5}, w);
  ModuleHarness h(write(file));
  Conv1D conv("c", 6, 5, 1, 1, 0, 1, false, false);
  h.init(conv);
  EXPECT_LE(max_abs_diff(h.run(x, {7, 6, 1}).values, conv1d_ref({7, 6, 5, 1, 1, 1, 0, 1, false}, w, {}, x)), kExact);
}

// One instance per kernel type of the file.
class Conv2DTest : public ModuleTest, public ::testing::WithParamInterface<ggml_type> {};

// Runs four shapes for each kernel type: both forms, with stride 1 and stride 2. Width and height
// differ in three of them, so swapped spatial axes would show up in the output shape.
TEST_P(Conv2DTest, BothFormsMatchTheirReferences) {
  const ggml_type type = GetParam();
  const Conv2DShape cases[] = {
      {6, 5, 2, 3, 2, 3, 1, 1, 1, false},
      {7, 6, 2, 3, 1, 3, 2, 1, 1, false},
      {6, 5, 3, 3, 2, 3, 1, 1, 1, true},
      {7, 7, 3, 3, 1, 3, 2, 2, 2, true},
  };
  for (const Conv2DShape& c : cases) {
    // The depth-wise kernel stores one input channel per output channel, which also fixes how many
    // random weights are needed.
    const int64_t kin = c.depthwise ? 1 : c.in;
    const int64_t cout = c.depthwise ? c.in : c.out;
    const Floats w = random_values(static_cast<std::size_t>(c.k * c.k * kin * cout), 9, 0.5f);
    const Floats b = random_values(static_cast<std::size_t>(cout), 10);
    const Floats x = random_values(static_cast<std::size_t>(c.w * c.h * c.in * c.n), 11, 0.5f);
    GgufWriter file;
    file.add_tensor("c.weight", type, {c.k, c.k, kin, cout}, w);
    // The bias is stored in the four-axis shape that Conv2DBase declares, with the channel count
    // on ne2.
    file.add_tensor("c.bias", GGML_TYPE_F32, {1, 1, cout, 1}, b);
    ModuleHarness h(write(file));
    std::unique_ptr<Module> conv;
    if (c.depthwise) {
      conv = std::make_unique<Conv2DDW>("c", c.in, c.in, c.k, c.s, c.p, c.d);
    } else {
      conv = std::make_unique<Conv2D>("c", c.in, c.out, c.k, c.s, c.p, c.d);
    }
    h.init(*conv);
    const auto y = h.run(x, {c.w, c.h, c.in, c.n});
    // The last case, 7 x 7 with K 3, stride 2, padding 2 and dilation 2, gives (7 + 4 - 4 - 1) / 2
    // + 1 = 4 along each axis.
    const std::array<int64_t, 4> ne{out_size(c.w, c.k, c.s, c.p, c.d), out_size(c.h, c.k, c.s, c.p, c.d), cout, c.n};
    EXPECT_EQ(y.ne, ne);
    // An F32 depth-wise kernel computes in single precision throughout.
    const float tolerance = c.depthwise && type == GGML_TYPE_F32 ? kExact : kHalf;
    EXPECT_LE(max_abs_diff(y.values, conv2d_ref(c, w, b, x)), tolerance)
        << ggml_type_name(type) << " depthwise " << c.depthwise << " stride " << c.s;
  }
}

// The type name becomes the test's suffix, such as bf16, so a failure shows which kernel type
// broke.
INSTANTIATE_TEST_SUITE_P(KernelTypes, Conv2DTest, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16),
                         [](const auto& info) { return std::string(ggml_type_name(info.param)); });

TEST_F(ModuleTest, LayerNormMatchesItsReference) {
  const int64_t e0 = 16;
  const Floats w = random_values(e0, 12);
  const Floats b = random_values(e0, 13);
  const Floats x = random_values(e0 * 5 * 2, 14, 3.0f);
  GgufWriter file;
  file.add_tensor("n.weight", GGML_TYPE_F32, {e0}, w);
  file.add_tensor("n.bias", GGML_TYPE_F32, {e0}, b);
  ModuleHarness h(write(file));
  LayerNorm norm("n", {e0, 1, 1, 1});
  h.init(norm);
  Floats want(x.size());
  // Each of the 5 * 2 = 10 rows of 16 values is normalised on its own, without mixing rows or
  // batch items.
  for (std::size_t r = 0; r < x.size() / e0; ++r) {
    double mean = 0;
    double var = 0;
    for (int64_t i = 0; i < e0; ++i) mean += x[r * e0 + i];
    mean /= e0;
    for (int64_t i = 0; i < e0; ++i) var += (x[r * e0 + i] - mean) * (x[r * e0 + i] - mean);
    // Divides by the count, not the count minus one, to match ggml_norm.
    var /= e0;
    for (int64_t i = 0; i < e0; ++i) {
      want[r * e0 + i] = static_cast<float>((x[r * e0 + i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
    }
  }
  EXPECT_LE(max_abs_diff(h.run(x, {e0, 5, 2}).values, want), kExact);
}

TEST_F(ModuleTest, BatchNormIgnoresTheFilesEpsilon) {
  const int64_t c = 4;
  const Floats w = random_values(c, 15);
  const Floats b = random_values(c, 16);
  const Floats mean = random_values(c, 17);
  Floats var = random_values(c, 18);
  // Squaring and adding 0.1 keeps every variance positive and well above the 1e-5 epsilon.
  for (float& v : var) v = v * v + 0.1f;
  const Floats x = random_values(7 * c * 2, 19, 2.0f);
  GgufWriter file;
  file.add_tensor("bn.weight", GGML_TYPE_F32, {1, c}, w);
  file.add_tensor("bn.bias", GGML_TYPE_F32, {1, c}, b);
  file.add_tensor("bn.running_mean", GGML_TYPE_F32, {1, c}, mean);
  file.add_tensor("bn.running_var", GGML_TYPE_F32, {1, c}, var);
  // An epsilon of 0.5 would be clearly visible if it were used: for a variance of 0.1 the divisor
  // would be about 0.77 instead of 0.32.
  file.add_tensor("bn.eps", GGML_TYPE_F32, {1}, Floats{0.5f});
  ModuleHarness h(write(file));
  BatchNorm1d bn("bn", c, true);
  h.init(bn);
  Floats want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Seven time steps per channel, then four channels per item: index 30 is in block 4, which is
    // channel 0 of the second item.
    const std::size_t ch = (i / 7) % c;
    want[i] = static_cast<float>((x[i] - mean[ch]) / std::sqrt(var[ch] + 1e-5) * w[ch] + b[ch]);
  }
  EXPECT_LE(max_abs_diff(h.run(x, {7, c, 2}).values, want), kExact);
}

TEST_F(ModuleTest, SequenceFeedsEachChildIntoTheNext) {
  const Floats w = random_values(6 * 5, 20);
  const Floats x = random_values(7 * 6, 21);
  GgufWriter file;
  file.add_tensor("c.weight", GGML_TYPE_F32, {6, 5}, w);
  ModuleHarness h(write(file));
  SequenceModule seq("seq");
  // The convolution is appended first, so the expected values are clamped after it; running the
  // children in the other order would clamp the input instead.
  seq.append(std::make_unique<Conv1D>("c", 6, 5, 1, 1, 0, 1, false, false));
  seq.append(std::make_unique<ReLU>("relu"));
  h.init(seq);
  Floats want = conv1d_ref({7, 6, 5, 1, 1, 1, 0, 1, false}, w, {}, x);
  for (float& v : want) v = std::max(v, 0.0f);
  EXPECT_LE(max_abs_diff(h.run(x, {7, 6, 1}).values, want), kExact);
}

TEST_F(ModuleTest, ATruncatedModelFailsToLoad) {
  GgufWriter file;
  file.add_tensor("l.weight", GGML_TYPE_F32, {64, 64}, Floats(64 * 64, 0.5f));
  const auto path = write(file);
  // The weight takes 64 * 64 * 4 = 16384 bytes, so cutting 1000 bytes off the end shortens the
  // tensor data and leaves the header readable.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1000);
  ModuleHarness h(path);
  Linear linear("l", 64, 64, false);
  // The harness is built outside the checked call, so opening the shortened file has to succeed
  // and the error has to come from init.
  EXPECT_EQ(runtime_error_of([&] { h.init(linear); }), "Tensor data out of range: l.weight");
}

TEST_F(ModuleTest, FilesThatDisagreeWithTheModuleAreErrors) {
  // fill writes the model file, make builds a module that disagrees with it, and error is the
  // complete message expected.
  struct Case {
    const char* name;
    std::function<void(GgufWriter&)> fill;
    std::function<std::unique_ptr<Module>()> make;
    std::string error;
  };
  const auto values = [](std::size_t n) { return Floats(n, 0.25f); };
  // Sizes in the messages are bytes. An [8, 4] F32 weight has 8 * 4 * 4 = 128 where the module
  // needs 8 * 5 * 4 = 160. The converted kernel compares 3 * 3 * 4 * 4 = 144 bytes of F32 on disk
  // with 3 * 3 * 5 * 2 = 90 bytes of F16 in memory.
  const Case cases[] = {
      {"linear bias not f32",
       [&](GgufWriter& f) {
         f.add_tensor("l.weight", GGML_TYPE_F32, {8, 5}, values(40));
         // Creation accepts this BF16 bias because it copies the file's type; the refusal comes
         // from load_weights.
         f.add_tensor("l.bias", GGML_TYPE_BF16, {5}, values(5));
       },
       [] { return std::make_unique<Linear>("l", 8, 5, true); }, "linear(l) bias l.bias is not f32 (got type 30)"},
      {"weight of a neighbour's size",
       [&](GgufWriter& f) { f.add_tensor("l.weight", GGML_TYPE_F32, {8, 4}, values(32)); },
       [] { return std::make_unique<Linear>("l", 8, 5, false); },
       "load_weight(l.weight): on-disk size 128 bytes does not match tensor size 160 bytes"},
      {"converted kernel of the wrong size",
       [&](GgufWriter& f) { f.add_tensor("c.weight", GGML_TYPE_F32, {3, 3, 4}, values(36)); },
       [] { return std::make_unique<Conv1D>("c", 3, 5, 3, 1, 1, 1, false, false); },
       "load_weight(c.weight): on-disk size 144 bytes does not match tensor size 90 bytes"},
      {"unconvertible kernel",
       [&](GgufWriter& f) { f.add_tensor("c.weight", GGML_TYPE_BF16, {3, 3, 5}, values(45)); },
       [] { return std::make_unique<Conv1D>("c", 3, 5, 3, 1, 1, 1, false, false); },
       "load_weight(c.weight): cannot load on-disk dtype 30 into in-memory dtype 1 (only same-dtype copy or F32->F16 "
       "convert supported)"},
      {"missing tensor", [&](GgufWriter& f) { f.add_tensor("l.weight", GGML_TYPE_F32, {8, 5}, values(40)); },
       [] { return std::make_unique<Linear>("l", 8, 5, true); }, "Tensor not found: l.bias"},
      {"layer norm not f32",
       [&](GgufWriter& f) {
         // Only the weight has the wrong type, yet the message lists both, hence 1/0 for F16 and
         // F32.
         f.add_tensor("n.weight", GGML_TYPE_F16, {4}, values(4));
         f.add_tensor("n.bias", GGML_TYPE_F32, {4}, values(4));
       },
       [] { return std::make_unique<LayerNorm>("n", LayerNorm::Shape{4, 1, 1, 1}); },
       "layer norm(n) weight n.weight or bias n.bias is not f32 (got types 1/0)"},
      {"conv2d kernel of integers",
       [&](GgufWriter& f) {
         // The factor 4 is the size of one I32 value. The zeros never matter, since the type alone
         // makes create_tensors throw.
         f.add_raw_tensor("c.weight", GGML_TYPE_I32, {3, 3, 2, 3}, std::vector<uint8_t>(3 * 3 * 2 * 3 * 4));
         f.add_tensor("c.bias", GGML_TYPE_F32, {1, 1, 3, 1}, values(3));
       },
       [] { return std::make_unique<Conv2D>("c", 2, 3, 3, 1, 1, 1); },
       "Conv2D requires F16, BF16, or F32 weights: c.weight"},
      {"depth-wise conv2d kernel of integers",
       [&](GgufWriter& f) {
         // No bias is written, because the kernel's type is rejected before the bias is declared.
         f.add_raw_tensor("c.weight", GGML_TYPE_I32, {3, 3, 1, 3}, std::vector<uint8_t>(3 * 3 * 3 * 4));
       },
       [] { return std::make_unique<Conv2DDW>("c", 3, 3, 3, 1, 1, 1); },
       "Conv2DDW requires F16, BF16, or F32 weights: c.weight"},
      {"batch norm without affine", [&](GgufWriter& f) { f.set_u32("unused", 1); },
       [] { return std::make_unique<BatchNorm1d>("bn", 4, false); }, "BatchNorm1d without affine is not supported"},
      {"linear weight of integers",
       [&](GgufWriter& f) { f.add_raw_tensor("l.weight", GGML_TYPE_I32, {8, 5}, std::vector<uint8_t>(160)); },
       [] { return std::make_unique<Linear>("l", 8, 5, false); },
       "l.weight: weight type 26 is neither a float nor a quantised type"},
      {"point-wise kernel of integers",
       [&](GgufWriter& f) { f.add_raw_tensor("c.weight", GGML_TYPE_I16, {8, 5}, std::vector<uint8_t>(80)); },
       [] { return std::make_unique<Conv1D>("c", 8, 5, 1, 1, 0, 1, false, false); },
       "c.weight: weight type 25 is neither a float nor a quantised type"},
      {"quantised linear weight with a partial block",
       [&](GgufWriter& f) {
         // Q8_0 packs 32 values into 34 bytes, so two rows take 68 bytes. The module wants rows of
         // 30, which is not a whole number of blocks.
         f.add_raw_tensor("l.weight", GGML_TYPE_Q8_0, {32, 2}, std::vector<uint8_t>(2 * 34));
       },
       [] { return std::make_unique<Linear>("l", 30, 2, false); }, "tensor l.weight: type 8 cannot hold rows of 30 values"},
  };
  for (const Case& c : cases) {
    GgufWriter file;
    c.fill(file);
    ModuleHarness h(write(file));
    std::unique_ptr<Module> module = c.make();
    // Creation, loading and computation all run inside the checked call, so the comparison holds
    // wherever the error is raised.
    const std::string error = runtime_error_of([&] {
      h.init(*module);
      h.run(Floats(8 * 3, 1.0f), {8, 3});
    });
    // The whole text is compared, so rewording a message in the modules or the loader means
    // updating the table. The case name tells which entry failed.
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace ggml_runtime
