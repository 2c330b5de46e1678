// The position window and the relative-position attention against a naive
// reference that indexes positions directly as query minus key.
#include "asr/encoder/rel_pos_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace ggml_runtime {
namespace {

using testing::GgufWriter;
using testing::max_abs_diff;
using testing::ModuleHarness;
using testing::random_values;
using testing::round_trip;
using testing::runtime_error_of;
using testing::TempDir;
using Floats = std::vector<float>;

// x [in, rows] -> [out, rows]; W stored [in, out].
Floats linear_ref(const Floats& w, const Floats* b, const Floats& x, int64_t in, int64_t out) {
  const int64_t rows = static_cast<int64_t>(x.size()) / in;
  Floats y(static_cast<std::size_t>(out * rows));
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

float scaled_error(const Floats& got, const Floats& want) {
  float peak = 1.0f;
  for (const float v : want) {
    peak = std::max(peak, std::fabs(v));
  }
  return max_abs_diff(got, want) / peak;
}

// One attention block's weights as the model file stores them.
struct Weights {
  int64_t d_model, heads, max_len;
  bool bias;
  Floats pe, u, v, wq, wk, wv, bq, bk, bv, wpos, wout, bout;

  Weights(int64_t d_model_, int64_t heads_, int64_t max_len_, bool bias_, uint32_t seed)
      : d_model(d_model_), heads(heads_), max_len(max_len_), bias(bias_) {
    const auto n = static_cast<std::size_t>(d_model);
    pe = random_values(n * static_cast<std::size_t>(2 * max_len - 1), seed);
    u = random_values(n, seed + 1);
    v = random_values(n, seed + 2);
    wq = random_values(n * n, seed + 3, 0.5f);
    wk = random_values(n * n, seed + 4, 0.5f);
    wv = random_values(n * n, seed + 5, 0.5f);
    bq = random_values(n, seed + 6);
    bk = random_values(n, seed + 7);
    bv = random_values(n, seed + 8);
    wpos = random_values(n * n, seed + 9, 0.5f);
    wout = random_values(n * n, seed + 10, 0.5f);
    bout = random_values(n, seed + 11);
  }

  // Weights of the given matrix type; the table goes into the file unless
  // told otherwise, and the tensor named `skip` is left out.
  void add_to(GgufWriter& file, ggml_type type, bool with_pe = true, const std::string& skip = "") const {
    const int64_t d = d_model / heads;
    auto add = [&](const std::string& name, ggml_type t, std::vector<int64_t> ne, const Floats& values) {
      if (name != skip) {
        file.add_tensor(name, t, ne, values);
      }
    };
    if (with_pe) {
      add("enc.pos_enc.pe", GGML_TYPE_F32, {d_model, 2 * max_len - 1}, pe);
    }
    add("l.self_attn.pos_bias_u", GGML_TYPE_F32, {d, heads}, u);
    add("l.self_attn.pos_bias_v", GGML_TYPE_F32, {d, heads}, v);
    const char* names[] = {"q", "k", "v"};
    const Floats* ws[] = {&wq, &wk, &wv};
    const Floats* bs[] = {&bq, &bk, &bv};
    for (int i = 0; i < 3; ++i) {
      add(std::string("l.self_attn.linear_") + names[i] + ".weight", type, {d_model, d_model}, *ws[i]);
      if (bias) {
        add(std::string("l.self_attn.linear_") + names[i] + ".bias", GGML_TYPE_F32, {d_model}, *bs[i]);
      }
    }
    add("l.self_attn.linear_pos.weight", type, {d_model, d_model}, wpos);
    add("l.self_attn.linear_out.weight", type, {d_model, d_model}, wout);
    if (bias) {
      add("l.self_attn.linear_out.bias", GGML_TYPE_F32, {d_model}, bout);
    }
  }

  // Direct evaluation of x [D, T, B]; weights as seen through `type`.
  Floats reference(const Floats& x, int64_t t, int64_t b, ggml_type type) const {
    const int64_t n = d_model;
    const int64_t d = n / heads;
    const Floats q_w = round_trip(type, wq), k_w = round_trip(type, wk), v_w = round_trip(type, wv);
    const Floats pos_w = round_trip(type, wpos), out_w = round_trip(type, wout);
    const Floats q = linear_ref(q_w, bias ? &bq : nullptr, x, n, n);
    const Floats k = linear_ref(k_w, bias ? &bk : nullptr, x, n, n);
    const Floats val = linear_ref(v_w, bias ? &bv : nullptr, x, n, n);
    // Relative position r of the window is table row max_len - 1 - r.
    auto position = [&](int64_t rel, int64_t c) { return pe[(max_len - 1 - rel) * n + c]; };
    Floats context(x.size());
    for (int64_t s = 0; s < b; ++s) {
      for (int64_t hh = 0; hh < heads; ++hh) {
        for (int64_t i = 0; i < t; ++i) {
          std::vector<double> score(static_cast<std::size_t>(t));
          for (int64_t j = 0; j < t; ++j) {
            // The position projection of relative position i - j.
            Floats row(static_cast<std::size_t>(n));
            for (int64_t c = 0; c < n; ++c) {
              row[c] = position(i - j, c);
            }
            const Floats p = linear_ref(pos_w, nullptr, row, n, n);
            double sum = 0.0;
            for (int64_t c = hh * d; c < (hh + 1) * d; ++c) {
              const double qi = q[(s * t + i) * n + c];
              sum += (qi + u[c]) * k[(s * t + j) * n + c] + (qi + v[c]) * p[c];
            }
            score[j] = sum / std::sqrt(static_cast<double>(d));
          }
          const double top = *std::max_element(score.begin(), score.end());
          double total = 0.0;
          for (double& e : score) {
            e = std::exp(e - top);
            total += e;
          }
          for (int64_t c = hh * d; c < (hh + 1) * d; ++c) {
            double sum = 0.0;
            for (int64_t j = 0; j < t; ++j) {
              sum += score[j] / total * val[(s * t + j) * n + c];
            }
            context[(s * t + i) * n + c] = static_cast<float>(sum);
          }
        }
      }
    }
    return linear_ref(out_w, bias ? &bout : nullptr, context, n, n);
  }
};

std::unique_ptr<SequenceModule> attention_block(const Weights& w) {
  auto block = std::make_unique<SequenceModule>("block");
  block->append(std::make_unique<RelPositionalEncoding>("enc.pos_enc", w.d_model, w.max_len));
  block->append(std::make_unique<RelPositionMultiHeadAttention>("l.self_attn", w.heads, w.d_model, w.bias));
  return block;
}

// The window alone, copied out so that it can be read back.
class WindowOf : public Module {
 public:
  WindowOf(int32_t d_model, int32_t max_len) : pe_("enc.pos_enc", d_model, max_len) {}
  void create_tensors(Session& session) override { pe_.create_tensors(session); }
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    const ggml_bf_tensor p = pe_.forward(session, inputs, graph).at(1);
    return {{ggml_cont(graph.context_for(p.buft).first, p.tensor), p.buft}};
  }
  void load_weights(Session& session) override { pe_.load_weights(session); }

 private:
  RelPositionalEncoding pe_;
};

class RelPosAttentionTest : public ::testing::Test {
 protected:
  std::filesystem::path write(GgufWriter& w) {
    const auto path = dir_ / ("model" + std::to_string(files_++) + ".gguf");
    w.write(path);
    return path;
  }
  std::filesystem::path write_bytes(const Floats& values, std::size_t count) {
    const auto path = dir_ / ("pe" + std::to_string(files_++) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                static_cast<std::streamsize>(count * sizeof(float)));
    return path;
  }
  TempDir dir_;
  int files_ = 0;
};

TEST_F(RelPosAttentionTest, TheWindowHoldsTheRowsOfTheInputsPositions) {
  const Weights w(4, 2, 5, false, 1);
  GgufWriter file;
  w.add_to(file, GGML_TYPE_F32);
  ModuleHarness h(write(file));
  WindowOf window(4, 5);
  h.init(window);
  for (const int64_t t : {1, 3, 5}) {
    const auto got = h.run(Floats(static_cast<std::size_t>(4 * t * 2), 0.0f), {4, t, 2});
    EXPECT_EQ(got.ne, (std::array<int64_t, 4>{4, 2 * t - 1, 1, 1}));
    const Floats want(w.pe.begin() + (5 - t) * 4, w.pe.begin() + (5 - t) * 4 + (2 * t - 1) * 4);
    EXPECT_EQ(got.values, want) << "T " << t;
  }
  EXPECT_EQ(runtime_error_of([&] { h.run(Floats(4 * 6, 0.0f), {4, 6, 1}); }),
            "enc.pos_enc: input has 6 encoder frames, exceeding the offline positional-encoding limit of 5");
}

TEST_F(RelPosAttentionTest, AttentionMatchesTheDirectReference) {
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (const bool bias : {true, false}) {
      const Weights w(8, 2, 6, bias, 7);
      GgufWriter file;
      w.add_to(file, type);
      ModuleHarness h(write(file));
      auto block = attention_block(w);
      h.init(*block);
      for (const auto& [t, b] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {4, 2}, {6, 2}}) {
        const Floats x = random_values(static_cast<std::size_t>(8 * t * b), 40 + static_cast<uint32_t>(t));
        const auto got = h.run(x, {8, t, b});
        EXPECT_EQ(got.ne, (std::array<int64_t, 4>{8, t, b, 1}));
        EXPECT_LE(scaled_error(got.values, w.reference(x, t, b, type)), type == GGML_TYPE_F32 ? 1e-4f : 2e-3f)
            << ggml_type_name(type) << " bias " << bias << " T " << t << " B " << b;
      }
    }
  }
}

TEST_F(RelPosAttentionTest, TheTableComesFromPeBinWhenTheFileHasNone) {
  const Weights w(8, 2, 6, true, 3);
  GgufWriter file;
  w.add_to(file, GGML_TYPE_F32, /*with_pe=*/false);
  const auto model = write(file);
  const std::string full = write_bytes(w.pe, w.pe.size()).string();
  BackendOptions options;
  options.pe_bin_path = full.c_str();
  ModuleHarness h(model, options);
  auto block = attention_block(w);
  h.init(*block);
  const Floats x = random_values(8 * 5, 11);
  EXPECT_LE(scaled_error(h.run(x, {8, 5, 1}).values, w.reference(x, 5, 1, GGML_TYPE_F32)), 1e-4f);
}

TEST_F(RelPosAttentionTest, AMissingOrDamagedTableRefusesTheModel) {
  const Weights w(8, 2, 6, true, 3);
  GgufWriter without;
  w.add_to(without, GGML_TYPE_F32, /*with_pe=*/false);
  const auto model = write(without);
  const std::string short_file = write_bytes(w.pe, w.pe.size() - 1).string();
  const std::string absent = (dir_ / "absent.bin").string();

  GgufWriter wrong_shape;
  w.add_to(wrong_shape, GGML_TYPE_F32, /*with_pe=*/false);
  wrong_shape.add_tensor("enc.pos_enc.pe", GGML_TYPE_F32, {8, 9}, Floats(w.pe.begin(), w.pe.begin() + 72));
  GgufWriter wrong_type;
  w.add_to(wrong_type, GGML_TYPE_F32, /*with_pe=*/false);
  wrong_type.add_tensor("enc.pos_enc.pe", GGML_TYPE_F16, {8, 11}, w.pe);

  const struct {
    std::filesystem::path model;
    const char* pe_bin;
    std::string error;
  } cases[] = {
      {model, "", "pos_enc: no GGUF pe tensor and no pe_bin_path set"},
      {model, absent.c_str(), "open pe.bin failed"},
      {model, short_file.c_str(), "read pe.bin failed"},
      {write(wrong_shape), "", "enc.pos_enc.pe: stored as type 0 [8, 9], expected F32 [8, 11]"},
      {write(wrong_type), "", "enc.pos_enc.pe: stored as type 1 [8, 11], expected F32 [8, 11]"},
  };
  for (const auto& c : cases) {
    BackendOptions options;
    options.pe_bin_path = c.pe_bin;
    ModuleHarness h(c.model, options);
    auto block = attention_block(w);
    EXPECT_EQ(runtime_error_of([&] { h.init(*block); }), c.error);
  }
}

TEST_F(RelPosAttentionTest, StoredProjectionsThatDoNotFitTheFusedOneAreRefused) {
  const Weights w(8, 2, 6, true, 5);
  const Floats half(w.wk.begin(), w.wk.begin() + 32);
  const struct {
    const char* tensor;
    ggml_type type;
    std::vector<int64_t> ne;
    const Floats* values;
    std::string error;
  } cases[] = {
      {"l.self_attn.linear_k.weight", GGML_TYPE_F16, {8, 8}, &w.wk,
       "fused qkv(l.self_attn): l.self_attn.linear_k.weight dtype 1 != fused dtype 0"},
      {"l.self_attn.linear_v.weight", GGML_TYPE_F32, {8, 4}, &half,
       "fused qkv(l.self_attn): l.self_attn.linear_v.weight has extents [8, 4], expected [8, 8]"},
      {"l.self_attn.linear_q.bias", GGML_TYPE_F16, {8}, &w.bq, "fused qkv(l.self_attn): l.self_attn.linear_q.bias is not f32"},
      {"l.self_attn.linear_v.bias", GGML_TYPE_F32, {4}, &w.bv,
       "fused qkv(l.self_attn): l.self_attn.linear_v.bias has extents [4], expected [8]"},
  };
  for (const auto& c : cases) {
    GgufWriter file;
    w.add_to(file, GGML_TYPE_F32, true, c.tensor);
    const auto count = static_cast<std::size_t>(c.ne[0] * (c.ne.size() > 1 ? c.ne[1] : 1));
    file.add_tensor(c.tensor, c.type, c.ne, std::span<const float>(c.values->data(), count));
    ModuleHarness h(write(file));
    auto block = attention_block(w);
    EXPECT_EQ(runtime_error_of([&] { h.init(*block); }), c.error);
  }
}

TEST_F(RelPosAttentionTest, HeadsMustDivideTheWidth) {
  for (const auto& [heads, width] : std::vector<std::pair<int32_t, int32_t>>{{0, 8}, {3, 8}, {2, 0}}) {
    EXPECT_NE(runtime_error_of([&] { RelPositionMultiHeadAttention("a", heads, width, true); }), "no error");
  }
}

}  // namespace
}  // namespace ggml_runtime
