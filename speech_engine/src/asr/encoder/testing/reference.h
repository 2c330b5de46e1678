// Naive references of the encoder blocks for the tests: direct loops in
// double precision over weights written to tiny model files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"
#include "runtime/ggml/testing/module_harness.h"

namespace vocet_speech::asr::testing {

using ggml_runtime::testing::GgufWriter;
using ggml_runtime::testing::linear_ref;
using ggml_runtime::testing::max_abs_diff;
using ggml_runtime::testing::random_values;
using ggml_runtime::testing::round_trip;
using Floats = std::vector<float>;

// A test that writes its model files into a fresh folder.
class ModelFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(GgufWriter& w) { return next("model", ".gguf", [&](const auto& path) { w.write(path); }); }
  template <typename Fill>
  std::filesystem::path next(const std::string& stem, const std::string& extension, Fill fill) {
    const auto path = dir_ / (stem + std::to_string(files_++) + extension);
    fill(path);
    return path;
  }
  ggml_runtime::testing::TempDir dir_;
  int files_ = 0;
};

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }

// Normalises each row of d values (eps 1e-5), then weight and bias.
inline Floats layer_norm_ref(const Floats& x, int64_t d, const Floats& w, const Floats& b) {
  Floats y(x.size());
  for (std::size_t r = 0; r < x.size() / static_cast<std::size_t>(d); ++r) {
    const float* row = x.data() + r * static_cast<std::size_t>(d);
    double mu = 0.0, sq = 0.0;
    for (int64_t c = 0; c < d; ++c) mu += row[c];
    mu /= static_cast<double>(d);
    for (int64_t c = 0; c < d; ++c) sq += (row[c] - mu) * (row[c] - mu);
    const double inv = 1.0 / std::sqrt(sq / static_cast<double>(d) + 1e-5);
    for (int64_t c = 0; c < d; ++c) {
      y[r * static_cast<std::size_t>(d) + c] = static_cast<float>((row[c] - mu) * inv) * w[c] + b[c];
    }
  }
  return y;
}

inline float scaled_error(const Floats& got, const Floats& want) {
  float peak = 1.0f;
  for (const float v : want) {
    peak = std::max(peak, std::fabs(v));
  }
  return max_abs_diff(got, want) / peak;
}

// One attention block's weights as the model file stores them.
struct AttentionWeights {
  int64_t d_model, heads, max_len;
  bool bias;
  std::string prefix = "l";
  Floats pe, u, v, wq, wk, wv, bq, bk, bv, wpos, wout, bout;

  AttentionWeights(int64_t d_model_, int64_t heads_, int64_t max_len_, bool bias_, uint32_t seed)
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
    add(prefix + ".self_attn.pos_bias_u", GGML_TYPE_F32, {d, heads}, u);
    add(prefix + ".self_attn.pos_bias_v", GGML_TYPE_F32, {d, heads}, v);
    const char* names[] = {"q", "k", "v"};
    const Floats* ws[] = {&wq, &wk, &wv};
    const Floats* bs[] = {&bq, &bk, &bv};
    for (int i = 0; i < 3; ++i) {
      add(std::string(prefix + ".self_attn.linear_") + names[i] + ".weight", type, {d_model, d_model}, *ws[i]);
      if (bias) {
        add(std::string(prefix + ".self_attn.linear_") + names[i] + ".bias", GGML_TYPE_F32, {d_model}, *bs[i]);
      }
    }
    add(prefix + ".self_attn.linear_pos.weight", type, {d_model, d_model}, wpos);
    add(prefix + ".self_attn.linear_out.weight", type, {d_model, d_model}, wout);
    if (bias) {
      add(prefix + ".self_attn.linear_out.bias", GGML_TYPE_F32, {d_model}, bout);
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

// One convolution block's weights and its direct evaluation.
struct ConvWeights {
  int64_t d, k;
  bool bias, layer_norm, causal;
  std::string prefix = "c";
  Floats pw1, pw1_b, dw, dw_b, norm_w, norm_b, mean, var, pw2, pw2_b;

  ConvWeights(int64_t d_, int64_t k_, bool bias_, bool layer_norm_, bool causal_)
      : d(d_), k(k_), bias(bias_), layer_norm(layer_norm_), causal(causal_) {
    const auto n = static_cast<std::size_t>(d);
    pw1 = random_values(n * 2 * n, 11, 0.5f);
    pw1_b = random_values(2 * n, 12);
    dw = random_values(static_cast<std::size_t>(k) * n, 13, 0.5f);
    dw_b = random_values(n, 14);
    norm_w = random_values(n, 15);
    norm_b = random_values(n, 16);
    mean = random_values(n, 17);
    var = random_values(n, 18, 0.4f);
    for (float& v : var) {
      v += 1.0f;
    }
    pw2 = random_values(n * n, 19, 0.5f);
    pw2_b = random_values(n, 20);
  }

  void add_to(GgufWriter& file) const {
    file.add_tensor(prefix + ".pointwise_conv1.weight", GGML_TYPE_F32, {d, 2 * d}, pw1);
    file.add_tensor(prefix + ".depthwise_conv.weight", GGML_TYPE_F32, {k, 1, d}, dw);
    file.add_tensor(prefix + ".pointwise_conv2.weight", GGML_TYPE_F32, {d, d}, pw2);
    if (bias) {
      file.add_tensor(prefix + ".pointwise_conv1.bias", GGML_TYPE_F32, {2 * d}, pw1_b);
      file.add_tensor(prefix + ".depthwise_conv.bias", GGML_TYPE_F32, {d}, dw_b);
      file.add_tensor(prefix + ".pointwise_conv2.bias", GGML_TYPE_F32, {d}, pw2_b);
    }
    if (layer_norm) {
      file.add_tensor(prefix + ".batch_norm.weight", GGML_TYPE_F32, {d}, norm_w);
      file.add_tensor(prefix + ".batch_norm.bias", GGML_TYPE_F32, {d}, norm_b);
    } else {
      file.add_tensor(prefix + ".batch_norm.weight", GGML_TYPE_F32, {1, d}, norm_w);
      file.add_tensor(prefix + ".batch_norm.bias", GGML_TYPE_F32, {1, d}, norm_b);
      file.add_tensor(prefix + ".batch_norm.running_mean", GGML_TYPE_F32, {1, d}, mean);
      file.add_tensor(prefix + ".batch_norm.running_var", GGML_TYPE_F32, {1, d}, var);
      file.add_tensor(prefix + ".batch_norm.eps", GGML_TYPE_F32, {1}, Floats{1e-5f});
    }
  }

  // x [d, T, B]; the depth-wise kernel and its input pass through F16 as in the engine.
  Floats reference(const Floats& x, int64_t t, int64_t b) const {
    const Floats h = linear_ref(pw1, bias ? &pw1_b : nullptr, x, d, 2 * d);
    Floats glu(static_cast<std::size_t>(d * t * b));
    for (int64_t r = 0; r < t * b; ++r) {
      for (int64_t c = 0; c < d; ++c) {
        const float g = h[r * 2 * d + d + c];
        glu[r * d + c] = h[r * 2 * d + c] / (1.0f + std::exp(-g));
      }
    }
    const Floats kernel = round_trip(GGML_TYPE_F16, dw);
    const Floats in = round_trip(GGML_TYPE_F16, glu);
    const int64_t left = causal ? k - 1 : (k - 1) / 2;
    Floats y(glu.size());
    for (int64_t s = 0; s < b; ++s) {
      for (int64_t i = 0; i < t; ++i) {
        Floats frame(static_cast<std::size_t>(d));
        for (int64_t c = 0; c < d; ++c) {
          double sum = bias ? dw_b[c] : 0.0;
          for (int64_t j = 0; j < k; ++j) {
            const int64_t src = i + j - left;
            if (src >= 0 && src < t) {
              sum += static_cast<double>(kernel[c * k + j]) * in[(s * t + src) * d + c];
            }
          }
          frame[c] = static_cast<float>(sum);
        }
        if (layer_norm) {
          frame = layer_norm_ref(frame, d, norm_w, norm_b);
        } else {
          for (int64_t c = 0; c < d; ++c) {
            frame[c] = (frame[c] - mean[c]) / std::sqrt(var[c] + 1e-5f) * norm_w[c] + norm_b[c];
          }
        }
        for (int64_t c = 0; c < d; ++c) y[(s * t + i) * d + c] = silu(frame[c]);
      }
    }
    return linear_ref(pw2, bias ? &pw2_b : nullptr, y, d, d);
  }
};

}  // namespace vocet_speech::asr::testing
