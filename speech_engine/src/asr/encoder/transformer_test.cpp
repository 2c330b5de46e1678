// Both transformer stacks against direct references on random weights.
#include "asr/encoder/transformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "asr/encoder/testing/reference.h"

namespace vocet_speech::asr {
namespace {

using ggml_runtime::testing::ModuleHarness;
using ggml_runtime::testing::runtime_error_of;
using testing::Floats;
using testing::attention_ref;
using testing::GgufWriter;
using testing::layer_norm_ref;
using testing::linear_ref;
using testing::random_values;
using testing::rotate_ref;
using testing::scaled_error;

// Runs the session on F32 x, an optional second input and reads output 0.
Floats run(ModuleHarness& h, const Floats& x, std::vector<int64_t> shape, const char* second_name, ggml_type second_type,
           const void* second, std::vector<int64_t> second_shape) {
  std::vector<ggml_runtime::Session::Input> inputs(1);
  inputs[0].name = "x";
  inputs[0].data = x.data();
  inputs[0].shape = std::move(shape);
  // A null `second` leaves the input out altogether, so the post-norm stack sees a bag of one and
  // adds no mask.
  if (second != nullptr) {
    inputs.emplace_back();
    inputs[1].name = second_name;
    inputs[1].dtype = second_type;
    inputs[1].data = second;
    inputs[1].shape = std::move(second_shape);
  }
  // Both stacks keep the shape of x, so the output buffer is sized from the input.
  Floats y(x.size());
  ggml_runtime::Session::Output out;
  out.index = 0;
  out.host = y.data();
  out.host_size = y.size() * sizeof(float);
  h.session->run(inputs, {&out, 1});
  return y;
}

// Sums into its own copy of a, so the caller's residual stays intact. v must be at least as long
// as a.
Floats add(Floats a, const Floats& v) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += v[i];
  return a;
}

using TransformerTest = testing::ModelFileTest;

// Bad configurations must already fail in the encoder's constructor, before a session or weights
// exist.
TEST_F(TransformerTest, RotaryDimensionsAreCheckedAtOnce) {
  // Everything but the two arguments is valid, so a throw comes from the fraction or the base.
  auto config = [](float fraction, float base) {
    RopeTransformerConfig c;
    c.d_model = 512;
    c.n_heads = 8;
    c.n_layers = 1;
    c.d_ff = 16;
    c.rope_ctx_orig = 4096;
    c.rotary_fraction = fraction;
    c.rope_base = base;
    return c;
  };
  EXPECT_EQ(rotary_dims(config(0.5f, 10000.0f)), 32);
  EXPECT_EQ(rotary_dims(config(1.0f, 10000.0f)), 64);
  const float inf = std::numeric_limits<float>::infinity();
  // In turn: 64 * 0.01 truncates to 0 dimensions, a fraction above 1, a base that is not positive,
  // and a base that is not finite.
  for (const auto& [fraction, base] : std::vector<std::pair<float, float>>{{0.01f, 10000.0f}, {1.5f, 10000.0f},
                                                                           {0.5f, 0.0f}, {0.5f, inf}}) {
    const RopeTransformerConfig checked = config(fraction, base);
    EXPECT_EQ(runtime_error_of([&] { RopeTransformerEncoder("encoder", checked); }),
              "RoPE transformer has incompatible head/rotary dimensions")
        << fraction << " " << base;
  }
}

// Draws random weights, computes the expected output from them step by step with the reference
// functions, then runs the encoder on a file holding the same weights.
TEST_F(TransformerTest, RopeStackMatchesItsReference) {
  const int64_t d = 8, ff = 12, t = 5, b = 2;
  // The first case rotates 2 of the 4 dimensions per head and has both the qkv bias and the
  // embedding norm. The second rotates all 4, has neither, and chains two blocks.
  for (const auto& [fraction, pre_norm, layers] :
       std::vector<std::tuple<float, bool, int>>{{0.5f, true, 1}, {1.0f, false, 2}}) {
    RopeTransformerConfig config;
    config.d_model = d;
    config.n_heads = 2;
    config.n_layers = layers;
    config.d_ff = ff;
    config.qkv_bias = pre_norm;
    config.pre_block_norm = pre_norm;
    config.rope_base = 100.0f;
    config.rotary_fraction = fraction;
    config.rope_ctx_orig = 64;
    const int64_t rot = rotary_dims(config);
    GgufWriter file;
    uint32_t seed = 100;
    // Draws one weight tensor, stores it in the file and returns it for the reference, so both
    // sides use the same numbers. The seed advances with each call, so tensors of equal shape
    // still differ.
    auto tensor = [&](const std::string& name, std::vector<int64_t> ne, float scale = 1.0f) {
      int64_t n = 1;
      for (const int64_t e : ne) n *= e;
      Floats v = random_values(static_cast<std::size_t>(n), seed++, scale);
      file.add_tensor(name, GGML_TYPE_F32, ne, v);
      return v;
    };
    auto norm = [&](const std::string& name) {
      // The tensors are made when norm(name) is called; the returned function holds copies and can
      // be applied later.
      const Floats w = tensor(name + ".weight", {d}), bias = tensor(name + ".bias", {d});
      return [w, bias](const Floats& x) { return layer_norm_ref(x, static_cast<int64_t>(w.size()), w, bias); };
    };
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool with_bias) {
      const Floats w = tensor(name + ".weight", {in, out}, 0.5f);
      // An absent bias is not written to the file either, which matches a projection built with
      // qkv_bias false.
      const Floats bias = with_bias ? tensor(name + ".bias", {out}) : Floats{};
      return [w, bias, in, out, with_bias](const Floats& x) {
        return linear_ref(w, with_bias ? &bias : nullptr, x, in, out);
      };
    };
    // The positions are out of order and have gaps, so a block that used the frame index instead
    // would give another result.
    const std::vector<int32_t> pos{0, 3, 1, 7, 2};
    const Floats x0 = random_values(static_cast<std::size_t>(d * t * b), 5);
    Floats x = x0;
    if (pre_norm) x = norm("encoder.embed_norm")(x);
    for (int i = 0; i < layers; ++i) {
      const std::string p = "encoder.layers." + std::to_string(i);
      auto norm1 = norm(p + ".norm1");
      auto qkv_net = linear(p + ".attn.w_qkv", d, 3 * d, pre_norm);
      auto out_proj = linear(p + ".attn.out_proj", d, d, true);
      auto norm2 = norm(p + ".norm2");
      auto ffn_in = linear(p + ".ffn.net.0", d, ff, true);
      auto ffn_out = linear(p + ".ffn.net.3", ff, d, true);
      const Floats qkv = qkv_net(norm1(x));
      Floats q, k, v;
      // Each of the t * b rows holds 24 values: 0 to 7 are the query, 8 to 15 the key and 16 to 23
      // the value.
      for (int64_t r = 0; r < t * b; ++r) {
        q.insert(q.end(), qkv.begin() + r * 3 * d, qkv.begin() + r * 3 * d + d);
        k.insert(k.end(), qkv.begin() + r * 3 * d + d, qkv.begin() + r * 3 * d + 2 * d);
        v.insert(v.end(), qkv.begin() + r * 3 * d + 2 * d, qkv.begin() + r * 3 * d + 3 * d);
      }
      // Queries and keys are rotated alike over the first rot dimensions of each head; v stays as
      // projected.
      q = rotate_ref(q, d, 2, rot, config.rope_base, pos, t);
      k = rotate_ref(k, d, 2, rot, config.rope_base, pos, t);
      // The residual is x itself, not norm1(x), as in the block.
      x = add(x, out_proj(attention_ref(q, k, v, d, 2, t, b, nullptr)));
      Floats hidden = ffn_in(norm2(x));
      // GELU written through erf, the counterpart of ggml_gelu_erf.
      for (float& e : hidden) e = static_cast<float>(0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0))));
      x = add(x, ffn_out(hidden));
    }
    x = norm("encoder.final_norm")(x);
    // The reference above adds tensors to the file as it goes, the final norm last, so the file
    // can be written only now.
    ModuleHarness h(write(file));
    RopeTransformerEncoder encoder("encoder", config);
    h.init(encoder);
    // The encoder rounds keys and values to F16 and the reference does not, so the two agree only
    // within a tolerance.
    EXPECT_LE(scaled_error(run(h, x0, {d, t, b}, "positions", GGML_TYPE_I32, pos.data(), {t}), x), 2e-3f)
        << "fraction " << fraction << " layers " << layers;
  }
}

// One loaded stack serves both passes, first with x alone and then with x and the mask.
TEST_F(TransformerTest, PostNormStackMatchesItsReferenceWithAndWithoutMask) {
  const int64_t d = 8, inner = 12, t = 4, b = 2;
  TransformerConfig config{2, static_cast<int32_t>(d), static_cast<int32_t>(inner), 2};
  GgufWriter file;
  uint32_t seed = 200;
  auto tensor = [&](const std::string& name, std::vector<int64_t> ne, float scale = 1.0f) {
    int64_t n = 1;
    for (const int64_t e : ne) n *= e;
    Floats v = random_values(static_cast<std::size_t>(n), seed++, scale);
    file.add_tensor(name, GGML_TYPE_F32, ne, v);
    return v;
  };
  // Keeps copies of its weights, so the reference can apply it again in the second pass.
  struct Lin {
    Floats w, b;
    int64_t in, out;
    Floats operator()(const Floats& x) const { return linear_ref(w, &b, x, in, out); }
  };
  auto linear = [&](const std::string& name, int64_t in, int64_t out) {
    Floats w = tensor(name + ".weight", {in, out}, 0.5f);
    return Lin{w, tensor(name + ".bias", {out}), in, out};
  };
  struct Block {
    Lin q, k, v, o, in, out;
    Floats n1w, n1b, n2w, n2b;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "tr.layers." + std::to_string(i);
    // The four empty entries are the norm weights, filled in just below.
    Block blk{linear(p + ".first_sub_layer.query_net", d, d), linear(p + ".first_sub_layer.key_net", d, d),
              linear(p + ".first_sub_layer.value_net", d, d), linear(p + ".first_sub_layer.out_projection", d, d),
              linear(p + ".second_sub_layer.dense_in", d, inner), linear(p + ".second_sub_layer.dense_out", inner, d),
              {}, {}, {}, {}};
    blk.n1w = tensor(p + ".layer_norm_1.weight", {d});
    blk.n1b = tensor(p + ".layer_norm_1.bias", {d});
    blk.n2w = tensor(p + ".layer_norm_2.weight", {d});
    blk.n2b = tensor(p + ".layer_norm_2.bias", {d});
    blocks.push_back(std::move(blk));
  }
  ModuleHarness h(write(file));
  TransformerEncoderModule stack("tr", config);
  h.init(stack);
  const Floats x0 = random_values(static_cast<std::size_t>(d * t * b), 7);
  // Row i is the query and column j the key, so frame 1 of 4 cannot see frames 2 and 3. After the
  // softmax, -1e9 leaves those keys a weight of zero.
  Floats mask(static_cast<std::size_t>(t * t), 0.0f);
  for (int64_t i = 0; i < t; ++i)
    for (int64_t j = i + 1; j < t; ++j) mask[i * t + j] = -1e9f;
  for (const bool masked : {false, true}) {
    Floats x = x0;
    for (const Block& blk : blocks) {
      const Floats context = attention_ref(blk.q(x), blk.k(x), blk.v(x), d, 2, t, b, masked ? &mask : nullptr);
      // Post-norm order: add the residual first, then normalise. The result feeds the ReLU part
      // and is also its residual.
      const Floats hidden = layer_norm_ref(add(x, blk.o(context)), d, blk.n1w, blk.n1b);
      Floats f = blk.in(hidden);
      for (float& e : f) e = std::max(e, 0.0f);
      x = layer_norm_ref(add(hidden, blk.out(f)), d, blk.n2w, blk.n2b);
    }
    // Without a mask the null pointer drops the second input, and the {t, t} shape goes unused.
    const Floats got = run(h, x0, {d, t, b}, "mask", GGML_TYPE_F32, masked ? mask.data() : nullptr, {t, t});
    EXPECT_LE(scaled_error(got, x), 1e-4f) << "masked " << masked;
  }
}

}  // namespace
}  // namespace vocet_speech::asr
