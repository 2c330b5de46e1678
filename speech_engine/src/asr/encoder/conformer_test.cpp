// The conformer blocks against naive references on random weights.
#include "asr/encoder/conformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/testing/reference.h"
#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Module;
using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::ModuleHarness;
using ggml_runtime::testing::random_values;
using Floats = std::vector<float>;
using testing::ConvWeights;
using testing::linear_ref;
using testing::scaled_error;
using testing::silu;

using ConformerTest = testing::ModelFileTest;

// Applies pad_left to its input.
class Padded : public Module {
 public:
  explicit Padded(std::array<std::pair<int, int>, 4> pads) : pads_(pads) {}
  void create_tensors(Session&) override {}
  TensorBag forward(Session&, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor x = inputs.at(0);
    return {{pad_left(graph.context_for(x.buft).first, x.tensor, pads_), x.buft}};
  }
  void load_weights(Session&) override {}

 private:
  std::array<std::pair<int, int>, 4> pads_;
};

TEST_F(ConformerTest, PadLeftPutsZerosOnBothSidesOfEachAxis) {
  const Floats x = random_values(4 * 3 * 2, 1);
  ModuleHarness h;
  Padded pad({{{2, 1}, {1, 0}, {0, 2}, {0, 0}}});
  h.init(pad);
  const auto got = h.run(x, {4, 3, 2});
  ASSERT_EQ(got.ne, (std::array<int64_t, 4>{7, 4, 4, 1}));
  Floats want(7 * 4 * 4, 0.0f);
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t i = 0; i < 4; ++i) {
        want[(c * 4 + r + 1) * 7 + i + 2] = x[(c * 3 + r) * 4 + i];
      }
    }
  }
  EXPECT_EQ(got.values, want);
}

TEST_F(ConformerTest, FeedForwardMatchesItsReference) {
  const int64_t d = 6, ff = 10, t = 5;
  const Floats w1 = random_values(d * ff, 2), b1 = random_values(ff, 3);
  const Floats w2 = random_values(ff * d, 4), b2 = random_values(d, 5);
  const Floats x = random_values(d * t * 2, 6);
  for (const bool bias : {true, false}) {
    GgufWriter file;
    file.add_tensor("ff.linear1.weight", GGML_TYPE_F32, {d, ff}, w1);
    file.add_tensor("ff.linear2.weight", GGML_TYPE_F32, {ff, d}, w2);
    if (bias) {
      file.add_tensor("ff.linear1.bias", GGML_TYPE_F32, {ff}, b1);
      file.add_tensor("ff.linear2.bias", GGML_TYPE_F32, {d}, b2);
    }
    ModuleHarness h(write(file));
    ConformerFF block("ff", d, ff, bias);
    h.init(block);
    Floats hidden = linear_ref(w1, bias ? &b1 : nullptr, x, d, ff);
    std::transform(hidden.begin(), hidden.end(), hidden.begin(), silu);
    EXPECT_LE(scaled_error(h.run(x, {d, t, 2}).values, linear_ref(w2, bias ? &b2 : nullptr, hidden, ff, d)), 1e-4f)
        << "bias " << bias;
  }
}

TEST_F(ConformerTest, ConvolutionBlockMatchesItsReferenceInEveryForm) {
  for (const bool layer_norm : {false, true}) {
    for (const bool causal : {false, true}) {
      for (const bool bias : {true, false}) {
        const ConvWeights w(6, 5, bias, layer_norm, causal);
        GgufWriter file;
        w.add_to(file);
        ModuleHarness h(write(file));
        ConformerConv block("c", 6, 5, bias, layer_norm, causal);
        h.init(block);
        const Floats x = random_values(6 * 7 * 2, 30);
        EXPECT_LE(scaled_error(h.run(x, {6, 7, 2}).values, w.reference(x, 7, 2)), 2e-3f)
            << "layer norm " << layer_norm << " causal " << causal << " bias " << bias;
      }
    }
  }
}

// Runs the causal block over the input in two halves, carrying the state
// from the first into the second; returns both outputs joined, then the state.
class TwoChunks : public Module {
 public:
  explicit TwoChunks(bool layer_norm) : conv_("c", 6, 5, true, layer_norm, 1) {}
  void create_tensors(Session& s) override { conv_.create_tensors(s); }
  void load_weights(Session& s) override { conv_.load_weights(s); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor in = inputs.at(0);
    ggml_context* ctx = graph.context_for(in.buft).first;
    ggml_tensor* x = in.tensor;
    const int64_t half = x->ne[1] / 2;
    auto part = [&](int64_t from) {
      return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], half, x->ne[2], x->nb[1], x->nb[2],
                                         static_cast<std::size_t>(from) * x->nb[1]));
    };
    ggml_tensor* state = nullptr;
    ggml_tensor* first = conv_.forward_cached(session, {{part(0), in.buft}}, graph, nullptr, &state).at(0).tensor;
    ggml_tensor* last_state = nullptr;
    ggml_tensor* second =
        conv_.forward_cached(session, {{part(half), in.buft}}, graph, state, &last_state).at(0).tensor;
    return {{ggml_concat(ctx, first, second, 1), in.buft}};
  }

 private:
  ConformerConv conv_;
};

TEST_F(ConformerTest, CarriedConvolutionStateContinuesTheSequence) {
  for (const bool layer_norm : {false, true}) {
    const ConvWeights w(6, 5, true, layer_norm, true);
    GgufWriter file;
    w.add_to(file);
    ModuleHarness h(write(file));
    TwoChunks block(layer_norm);
    h.init(block);
    const Floats x = random_values(6 * 8 * 1, 31);
    EXPECT_LE(scaled_error(h.run(x, {6, 8, 1}).values, w.reference(x, 8, 1)), 2e-3f) << "layer norm " << layer_norm;
  }
}

TEST_F(ConformerTest, LayerMatchesTheCompositionOfItsBlocks) {
  const int64_t d = 8, ff = 12, t = 5, b = 2;
  for (const bool layer_norm : {false, true}) {
    for (const bool bias : {true, false}) {
      FastConformerConfig config;
      config.d_model = d;
      config.n_heads = 2;
      config.d_ff = ff;
      config.conv_kernel_size = 5;
      config.use_bias = bias;
      config.conv_norm = layer_norm;
      config.conv_context = layer_norm;  // causal with layer norm, symmetric with batch norm
      testing::AttentionWeights attention(d, 2, 6, bias, 60);
      ConvWeights conv(d, 5, bias, layer_norm, layer_norm);
      conv.prefix = "l.conv";
      GgufWriter file;
      attention.add_to(file, GGML_TYPE_F32);
      conv.add_to(file);
      struct Norm {
        Floats w, b;
      };
      std::map<std::string, Norm> norms;
      for (const char* name : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
        const auto seed = static_cast<uint32_t>(70 + norms.size() * 2);
        Norm& n = norms[name] = {random_values(d, seed), random_values(d, seed + 1)};
        file.add_tensor(std::string("l.") + name + ".weight", GGML_TYPE_F32, {d}, n.w);
        file.add_tensor(std::string("l.") + name + ".bias", GGML_TYPE_F32, {d}, n.b);
      }
      struct FF {
        Floats w1, b1, w2, b2;
      };
      std::map<std::string, FF> ffs;
      for (const char* name : {"feed_forward1", "feed_forward2"}) {
        const auto seed = static_cast<uint32_t>(80 + ffs.size() * 4);
        FF& f = ffs[name] = {random_values(d * ff, seed, 0.5f), random_values(ff, seed + 1),
                             random_values(ff * d, seed + 2, 0.5f), random_values(d, seed + 3)};
        file.add_tensor(std::string("l.") + name + ".linear1.weight", GGML_TYPE_F32, {d, ff}, f.w1);
        file.add_tensor(std::string("l.") + name + ".linear2.weight", GGML_TYPE_F32, {ff, d}, f.w2);
        if (bias) {
          file.add_tensor(std::string("l.") + name + ".linear1.bias", GGML_TYPE_F32, {ff}, f.b1);
          file.add_tensor(std::string("l.") + name + ".linear2.bias", GGML_TYPE_F32, {d}, f.b2);
        }
      }
      ModuleHarness h(write(file));
      ggml_runtime::SequenceModule block("block");
      block.append(std::make_unique<ggml_runtime::RelPositionalEncoding>("enc.pos_enc", d, 6));
      block.append(std::make_unique<ConformerLayer>("l", config));
      h.init(block);

      auto norm = [&](const char* name, const Floats& v) {
        return testing::layer_norm_ref(v, d, norms[name].w, norms[name].b);
      };
      auto feed_forward = [&](const char* name, const Floats& v) {
        const FF& f = ffs[name];
        Floats hidden = linear_ref(f.w1, bias ? &f.b1 : nullptr, v, d, ff);
        std::transform(hidden.begin(), hidden.end(), hidden.begin(), silu);
        return linear_ref(f.w2, bias ? &f.b2 : nullptr, hidden, ff, d);
      };
      auto add = [](Floats a, const Floats& v, float scale) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] += scale * v[i];
        return a;
      };
      const Floats x = random_values(d * t * b, 99);
      Floats y = add(x, feed_forward("feed_forward1", norm("norm_feed_forward1", x)), 0.5f);
      y = add(y, attention.reference(norm("norm_self_att", y), t, b, GGML_TYPE_F32), 1.0f);
      y = add(y, conv.reference(norm("norm_conv", y), t, b), 1.0f);
      y = add(y, feed_forward("feed_forward2", norm("norm_feed_forward2", y)), 0.5f);
      y = norm("norm_out", y);
      EXPECT_LE(scaled_error(h.run(x, {d, t, b}).values, y), 2e-3f) << "layer norm " << layer_norm << " bias " << bias;
    }
  }
}

// Square 2-D convolution of [W, H, C, N] with kernel [K, K, in, out] (or
// [K, K, 1, C] depth-wise) and bias.
Floats conv2d_ref(const Floats& x, int64_t w, int64_t h, int64_t c, int64_t n, const Floats& kernel,
                  const Floats& bias, int64_t out, int k, int stride, int pad, bool depthwise, int64_t& ow,
                  int64_t& oh) {
  ow = (w + 2 * pad - k) / stride + 1;
  oh = (h + 2 * pad - k) / stride + 1;
  Floats y(static_cast<std::size_t>(ow * oh * out * n));
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t o = 0; o < out; ++o) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          double sum = bias[o];
          for (int64_t i = depthwise ? o : 0; i < (depthwise ? o + 1 : c); ++i) {
            for (int ky = 0; ky < k; ++ky) {
              for (int kx = 0; kx < k; ++kx) {
                const int64_t sx = ox * stride + kx - pad, sy = oy * stride + ky - pad;
                if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                const int64_t ki = depthwise ? 0 : i;
                sum += static_cast<double>(kernel[((o * (depthwise ? 1 : c) + ki) * k + ky) * k + kx]) *
                       x[((b * c + i) * h + sy) * w + sx];
              }
            }
          }
          y[((b * out + o) * oh + oy) * ow + ox] = static_cast<float>(sum);
        }
      }
    }
  }
  return y;
}

// Zero-pads [W, H, C, N] by (before, after) on W and H.
Floats pad2d(const Floats& x, int64_t& w, int64_t& h, int64_t cn, int before, int after) {
  const int64_t nw = w + before + after, nh = h + before + after;
  Floats y(static_cast<std::size_t>(nw * nh * cn), 0.0f);
  for (int64_t p = 0; p < cn; ++p)
    for (int64_t r = 0; r < h; ++r)
      for (int64_t i = 0; i < w; ++i) y[(p * nh + r + before) * nw + i + before] = x[(p * h + r) * w + i];
  w = nw;
  h = nh;
  return y;
}

TEST_F(ConformerTest, SubsamplingWidthFollowsTheStagesAndTheirPadding) {
  FastConformerConfig config;
  config.feat_in = 80;
  config.subsampling_factor = 8;
  EXPECT_EQ(SubSampling("p", config).out_width(), 10);
  config.conv_context = 1;
  EXPECT_EQ(SubSampling("p", config).out_width(), 11);
  config.subsampling_factor = 4;
  EXPECT_EQ(SubSampling("p", config).out_width(), 21);
}

TEST_F(ConformerTest, SubsamplingMatchesItsReference) {
  for (const int factor : {4, 8}) {
    for (const int causal : {0, 1}) {
      FastConformerConfig config;
      config.feat_in = 12;
      config.d_model = 8;
      config.subsampling_factor = factor;
      config.subsampling_conv_channels = 3;
      config.conv_context = causal;
      const int64_t c = 3, t = 17, n = 2;
      SubSampling block("p", config);
      const int64_t f = block.out_width();
      GgufWriter file;
      struct Conv {
        Floats kernel, bias;
        bool depthwise;
        int k, stride;
      };
      std::vector<Conv> convs;
      convs.push_back({random_values(9 * c, 40, 0.5f), random_values(c, 41), false, 3, 2});
      file.add_tensor("p.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, c}, convs.back().kernel);
      file.add_tensor("p.conv.0.bias", GGML_TYPE_F32, {1, 1, c, 1}, convs.back().bias);
      int index = 2;
      for (int s = 1; (1 << (s + 1)) <= factor; ++s, index += 3) {
        const auto seed = static_cast<uint32_t>(50 + 10 * s);
        convs.push_back({random_values(9 * c, seed, 0.5f), random_values(c, seed + 1), true, 3, 2});
        file.add_tensor("p.conv." + std::to_string(index) + ".weight", GGML_TYPE_F32, {3, 3, 1, c}, convs.back().kernel);
        file.add_tensor("p.conv." + std::to_string(index) + ".bias", GGML_TYPE_F32, {1, 1, c, 1}, convs.back().bias);
        convs.push_back({random_values(c * c, seed + 2, 0.5f), random_values(c, seed + 3), false, 1, 1});
        file.add_tensor("p.conv." + std::to_string(index + 1) + ".weight", GGML_TYPE_F32, {1, 1, c, c},
                        convs.back().kernel);
        file.add_tensor("p.conv." + std::to_string(index + 1) + ".bias", GGML_TYPE_F32, {1, 1, c, 1},
                        convs.back().bias);
      }
      const Floats out_w = random_values(f * c * 8, 90, 0.3f), out_b = random_values(8, 91);
      file.add_tensor("p.out.weight", GGML_TYPE_F32, {f * c, 8}, out_w);
      file.add_tensor("p.out.bias", GGML_TYPE_F32, {8}, out_b);
      ModuleHarness h(write(file));
      h.init(block);

      const Floats x = random_values(12 * t * n, 99);
      Floats cur = x;
      int64_t w = 12, ht = t, ch = 1;
      for (const Conv& conv : convs) {
        const bool strided = conv.stride == 2;
        int pad = 0;
        if (strided && causal) {
          cur = pad2d(cur, w, ht, ch * n, 2, 1);
        } else if (strided) {
          pad = 1;
        }
        int64_t ow = 0, oh = 0;
        cur = conv2d_ref(cur, w, ht, ch, n, conv.kernel, conv.bias, c, conv.k, conv.stride, pad, conv.depthwise, ow, oh);
        w = ow;
        ht = oh;
        ch = c;
        if (!conv.depthwise) {
          for (float& v : cur) v = std::max(v, 0.0f);
        }
      }
      ASSERT_EQ(w, f);
      // [F, T', C, N] -> rows of C·F per frame.
      Floats rows(static_cast<std::size_t>(f * c * ht * n));
      for (int64_t b = 0; b < n; ++b)
        for (int64_t r = 0; r < ht; ++r)
          for (int64_t k = 0; k < c; ++k)
            for (int64_t i = 0; i < f; ++i) rows[((b * ht + r) * c + k) * f + i] = cur[((b * c + k) * ht + r) * f + i];
      const auto got = h.run(x, {12, t, 1, n});
      EXPECT_EQ(got.ne, (std::array<int64_t, 4>{8, ht, n, 1}));
      EXPECT_LE(scaled_error(got.values, linear_ref(out_w, &out_b, rows, f * c, 8)), 1e-4f)
          << "factor " << factor << " causal " << causal;
    }
  }
}

}  // namespace
}  // namespace vocet_speech::asr
