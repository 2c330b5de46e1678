// Naive references of the encoder blocks for the tests: direct loops in
// double precision over weights written to tiny model files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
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

// Q8_0 blocks of the values, rows of `row` values.
inline std::vector<uint8_t> q8_0_bytes(const Floats& values, int64_t row) {
  // Rows are counted by whole division, so the values should fill them exactly. A Q8_0 block holds
  // 32 values in 34 bytes, and a row must be a multiple of 32. 64 values in rows of 32 make 2 rows
  // and 68 bytes.
  const int64_t rows = static_cast<int64_t>(values.size()) / row;
  std::vector<uint8_t> bytes(ggml_row_size(GGML_TYPE_Q8_0, row) * static_cast<std::size_t>(rows));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), bytes.data(), 0, rows, row, nullptr);
  return bytes;
}

// The values as a weight of that type gives them back (F32, F16, BF16 or Q8_0).
inline Floats as_stored(ggml_type type, const Floats& values) {
  if (type != GGML_TYPE_Q8_0) {
    return round_trip(type, values);
  }
  // The whole array is quantised as one row, so its length must be a multiple of 32. Blocks then
  // fall in the same places as in add_weight's row by row bytes, provided each row there is a
  // multiple of 32 too.
  const std::vector<uint8_t> bytes = q8_0_bytes(values, static_cast<int64_t>(values.size()));
  Floats back(values.size());
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(bytes.data(), back.data(), static_cast<int64_t>(back.size()));
  return back;
}

// A weight of that type (F32, F16, BF16 or Q8_0).
inline void add_weight(GgufWriter& file, const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                       const Floats& values) {
  if (type == GGML_TYPE_Q8_0) {
    // In ggml's order ne[0] is the contiguous dimension, so it is the row length to quantise by.
    file.add_raw_tensor(name, type, ne, q8_0_bytes(values, ne[0]));
  } else {
    file.add_tensor(name, type, ne, values);
  }
}

// A test that writes its model files into a fresh folder.
class ModelFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(GgufWriter& w) { return next("model", ".gguf", [&](const auto& path) { w.write(path); }); }
  template <typename Fill>
  std::filesystem::path next(const std::string& stem, const std::string& extension, Fill fill) {
    // The counter is shared by all stems and moves on with each call, so two files of one test
    // never share a name: model0.gguf, then model1.gguf. GoogleTest builds a new fixture for each
    // test, which starts the count at 0 again.
    const auto path = dir_ / (stem + std::to_string(files_++) + extension);
    // The file is filled before its path is returned, so a caller can open it at once.
    fill(path);
    return path;
  }
  ggml_runtime::testing::TempDir dir_;
  int files_ = 0;
};

// A tone with noise, n samples: varied enough that random weights emit
// varied tokens.
inline std::vector<float> speechlike(std::size_t n, uint32_t seed) {
  std::vector<float> s(n);
  uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step. Unsigned arithmetic wraps modulo 2^32 by definition, so a seed
    // gives the same sequence everywhere.
    x = x * 1664525u + 1013904223u;
    // The shift leaves 23 bits, so the cast can't turn negative and the remainder is 0 to 999. The
    // noise is therefore 0 to just under 0.25, not centred on zero.
    const float noise = static_cast<float>(static_cast<int32_t>(x >> 9) % 1000) / 4000.0f;
    // The fast sine repeats about every 209 samples and the slow one shapes its loudness over
    // thousands. With the noise added, samples stay between -0.4 and 0.65.
    s[i] = 0.4f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + noise;
  }
  return s;
}

// Stream s of a batch of streams of n values each.
inline Floats stream(const Floats& x, int64_t s, int64_t n) {
  // A copy of the half-open range from s·n to (s + 1)·n, which must lie inside x. With n = 4,
  // stream 1 is values 4 to 7.
  return Floats(x.begin() + s * n, x.begin() + (s + 1) * n);
}

// v times sigmoid(v), written as one division. A very negative v makes the exponential infinite
// and the result zero, not NaN.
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
    // The variance divides by d, not d - 1, and eps sits inside the root. A constant row therefore
    // gives zeros instead of dividing by zero, and only the bias remains. The row {1, 3} has mean
    // 2 and variance 1, so it becomes about {-1, 1}.
    const double inv = 1.0 / std::sqrt(sq / static_cast<double>(d) + 1e-5);
    for (int64_t c = 0; c < d; ++c) {
      y[r * static_cast<std::size_t>(d) + c] = static_cast<float>((row[c] - mu) * inv) * w[c] + b[c];
    }
  }
  return y;
}

inline float scaled_error(const Floats& got, const Floats& want) {
  // The peak starts at 1, so the error is absolute while the reference stays within ±1 and
  // relative above that. A difference of 0.02 against a peak of 4 counts as 0.005.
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
  std::string pe_name = "enc.pos_enc.pe";
  // The arrays are flat with the input index running fastest. u and v hold d_model values each,
  // which the heads share out in slices of d_model / heads.
  Floats pe, u, v, wq, wk, wv, bq, bk, bv, wpos, wout, bout;

  AttentionWeights(int64_t d_model_, int64_t heads_, int64_t max_len_, bool bias_, uint32_t seed)
      : d_model(d_model_), heads(heads_), max_len(max_len_), bias(bias_) {
    const auto n = static_cast<std::size_t>(d_model);
    // Each array has a seed of its own, from seed to seed + 11. LayerWeights starts its norms at
    // seed + 70, so a new array here must stay below that to keep the seeds apart.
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
    // Heads must divide d_model evenly, because every head takes an equal slice of the columns.
    const int64_t d = d_model / heads;
    auto add = [&](const std::string& name, ggml_type t, std::vector<int64_t> ne, const Floats& values) {
      // The comparison takes the full name with its prefix, such as l.self_attn.linear_q.weight. A
      // partial name leaves nothing out.
      if (name != skip) {
        add_weight(file, name, t, ne, values);
      }
    };
    if (with_pe) {
      // One row for each relative position from max_len - 1 down to -(max_len - 1), so a max_len
      // of 8 gives 15 rows. The table stays F32 whatever the matrix type.
      add(pe_name, GGML_TYPE_F32, {d_model, 2 * max_len - 1}, pe);
    }
    add(prefix + ".self_attn.pos_bias_u", GGML_TYPE_F32, {d, heads}, u);
    add(prefix + ".self_attn.pos_bias_v", GGML_TYPE_F32, {d, heads}, v);
    // The three arrays run in parallel, so an entry must keep the same place in each.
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

  // Additive score of query i and key j; none when empty.
  using Mask = std::function<double(int64_t i, int64_t j)>;

  // A projection of one stream's frames [D, rows], weights as seen through `type`.
  Floats project(const Floats& w, const Floats* b, const Floats& x, ggml_type type) const {
    // The weight is first rounded as its file type would round it, so the reference carries the
    // same storage loss as the model under test. The block's bias flag wins over a bias passed in.
    return linear_ref(as_stored(type, w), bias ? b : nullptr, x, d_model, d_model);
  }
  Floats keys(const Floats& x, ggml_type type) const { return project(wk, &bk, x, type); }
  Floats values(const Floats& x, ggml_type type) const { return project(wv, &bv, x, type); }

  // The output for one stream's queries x [D, T] over projected keys and
  // values [D, J], query i sitting at key position offset + i.
  Floats attend(const Floats& x, const Floats& k, const Floats& val, int64_t t, int64_t offset, const Mask& mask,
                ggml_type type) const {
    const int64_t n = d_model;
    const int64_t d = n / heads;
    // The key count comes from k itself, since cached frames may stand before the current ones and
    // make it larger than t. There must be at least one key, as the softmax below reads the
    // largest score.
    const int64_t j_count = static_cast<int64_t>(k.size()) / n;
    const Floats q = project(wq, &bq, x, type);
    const Floats pos_w = as_stored(type, wpos);
    // The position projection of each relative position, table row max_len - 1 - rel.
    std::vector<Floats> by_row(static_cast<std::size_t>(2 * max_len - 1));
    auto position = [&](int64_t rel) -> const Floats& {
      // rel must stay within ±(max_len - 1), which the index does not check. With max_len 8, rel 0
      // is row 7, rel 3 is row 4 and rel -7 is row 14.
      Floats& p = by_row[static_cast<std::size_t>(max_len - 1 - rel)];
      // An empty entry means not projected yet. The table lives outside the head loop, so a
      // position is projected once for all heads, and it is never resized, so the returned
      // references stay valid.
      if (p.empty()) {
        const auto row = pe.begin() + (max_len - 1 - rel) * n;
        p = linear_ref(pos_w, nullptr, Floats(row, row + n), n, n);
      }
      return p;
    };
    Floats context(static_cast<std::size_t>(n * t));
    for (int64_t hh = 0; hh < heads; ++hh) {
      for (int64_t i = 0; i < t; ++i) {
        std::vector<double> score(static_cast<std::size_t>(j_count));
        for (int64_t j = 0; j < j_count; ++j) {
          // A positive distance means the key is older than the query. With 4 cached frames the
          // first query sits at position 4, so its distance to key 4, its own frame, is 0 and to
          // key 0 it is 4.
          const Floats& p = position(offset + i - j);
          double sum = 0.0;
          for (int64_t c = hh * d; c < (hh + 1) * d; ++c) {
            const double qi = q[i * n + c];
            // Two scores in one sum: the query shifted by u against the key's content, and the
            // query shifted by v against the projected distance. u and v depend on the head's
            // columns only, not on the frame.
            sum += (qi + u[c]) * k[j * n + c] + (qi + v[c]) * p[c];
          }
          // The mask is added after the scaling, so its values act on the softmax at full size
          // whatever the head width.
          score[j] = sum / std::sqrt(static_cast<double>(d)) + (mask ? mask(i, j) : 0.0);
        }
        // Subtracting the largest score makes the largest exponential 1, so nothing overflows and
        // the total is at least 1. Scores 2 and -1e9 become weights 1 and 0. A value added equally
        // to every key cancels out here, so a mask works only through differences between keys.
        const double top = *std::max_element(score.begin(), score.end());
        double total = 0.0;
        for (double& e : score) {
          e = std::exp(e - top);
          total += e;
        }
        for (int64_t c = hh * d; c < (hh + 1) * d; ++c) {
          double sum = 0.0;
          for (int64_t j = 0; j < j_count; ++j) {
            sum += score[j] / total * val[j * n + c];
          }
          // Each head writes its own columns, which leaves the heads already concatenated for the
          // output projection.
          context[i * n + c] = static_cast<float>(sum);
        }
      }
    }
    return linear_ref(as_stored(type, wout), bias ? &bout : nullptr, context, n, n);
  }

  // Direct evaluation of x [D, T, B] over its own frames.
  Floats reference(const Floats& x, int64_t t, int64_t b, ggml_type type, const Mask& mask = {}) const {
    Floats y;
    for (int64_t s = 0; s < b; ++s) {
      const Floats xs = stream(x, s, d_model * t);
      // Every stream is attended alone, so frames never see another stream. Keys and queries are
      // the same frames, hence offset 0.
      const Floats out = attend(xs, keys(xs, type), values(xs, type), t, 0, mask, type);
      y.insert(y.end(), out.begin(), out.end());
    }
    return y;
  }
};

// One convolution block's weights and its direct evaluation.
struct ConvWeights {
  int64_t d, k;
  bool bias, layer_norm, causal;
  std::string prefix = "c";
  Floats pw1, pw1_b, dw, dw_b, norm_w, norm_b, mean, var, pw2, pw2_b;
  ggml_type dw_type = GGML_TYPE_F32;  // of the depth-wise kernel in the file

  ConvWeights(int64_t d_, int64_t k_, bool bias_, bool layer_norm_, bool causal_)
      : d(d_), k(k_), bias(bias_), layer_norm(layer_norm_), causal(causal_) {
    const auto n = static_cast<std::size_t>(d);
    // The seeds are fixed, unlike those of the attention block, so every ConvWeights asks for its
    // arrays with the same seeds.
    pw1 = random_values(n * 2 * n, 11, 0.5f);
    pw1_b = random_values(2 * n, 12);
    dw = random_values(static_cast<std::size_t>(k) * n, 13, 0.5f);
    dw_b = random_values(n, 14);
    norm_w = random_values(n, 15);
    norm_b = random_values(n, 16);
    mean = random_values(n, 17);
    var = random_values(n, 18, 0.4f);
    // The reference takes the square root of var + 1e-5, which a clearly negative variance would
    // turn into NaN. The shift moves the drawn values up around 1.
    for (float& v : var) {
      v += 1.0f;
    }
    pw2 = random_values(n * n, 19, 0.5f);
    pw2_b = random_values(n, 20);
  }

  void add_to(GgufWriter& file) const {
    file.add_tensor(prefix + ".pointwise_conv1.weight", GGML_TYPE_F32, {d, 2 * d}, pw1);
    // The k taps of a channel lie next to each other, which is the layout the reference indexes as
    // kernel[c * k + j].
    add_weight(file, prefix + ".depthwise_conv.weight", dw_type, {k, 1, d}, dw);
    file.add_tensor(prefix + ".pointwise_conv2.weight", GGML_TYPE_F32, {d, d}, pw2);
    if (bias) {
      file.add_tensor(prefix + ".pointwise_conv1.bias", GGML_TYPE_F32, {2 * d}, pw1_b);
      file.add_tensor(prefix + ".depthwise_conv.bias", GGML_TYPE_F32, {d}, dw_b);
      file.add_tensor(prefix + ".pointwise_conv2.bias", GGML_TYPE_F32, {d}, pw2_b);
    }
    // Both kinds of norm use the batch_norm names. They differ in shape, {d} against {1, d}, and
    // only the batch norm brings running statistics and an eps.
    if (layer_norm) {
      file.add_tensor(prefix + ".batch_norm.weight", GGML_TYPE_F32, {d}, norm_w);
      file.add_tensor(prefix + ".batch_norm.bias", GGML_TYPE_F32, {d}, norm_b);
    } else {
      file.add_tensor(prefix + ".batch_norm.weight", GGML_TYPE_F32, {1, d}, norm_w);
      file.add_tensor(prefix + ".batch_norm.bias", GGML_TYPE_F32, {1, d}, norm_b);
      file.add_tensor(prefix + ".batch_norm.running_mean", GGML_TYPE_F32, {1, d}, mean);
      file.add_tensor(prefix + ".batch_norm.running_var", GGML_TYPE_F32, {1, d}, var);
      // The reference has the same 1e-5 written into its formula, so the two must change together.
      file.add_tensor(prefix + ".batch_norm.eps", GGML_TYPE_F32, {1}, Floats{1e-5f});
    }
  }

  // x [d, T, B]; the depth-wise kernel and its input pass through F16 as in the engine.
  Floats reference(const Floats& x, int64_t t, int64_t b) const {
    const Floats h = linear_ref(pw1, bias ? &pw1_b : nullptr, x, d, 2 * d);
    Floats glu(static_cast<std::size_t>(d * t * b));
    for (int64_t r = 0; r < t * b; ++r) {
      for (int64_t c = 0; c < d; ++c) {
        // A gated linear unit: the second d outputs pass through a sigmoid and scale the first d.
        // A value of 3 with gate 0 gives 1.5.
        const float g = h[r * 2 * d + d + c];
        glu[r * d + c] = h[r * 2 * d + c] / (1.0f + std::exp(-g));
      }
    }
    const Floats kernel = round_trip(GGML_TYPE_F16, dw);
    const Floats in = round_trip(GGML_TYPE_F16, glu);
    // With k = 3 the causal form reaches 2 frames back, so output i sees i - 2, i - 1 and i. The
    // centred form reaches 1 back and sees i - 1, i and i + 1.
    const int64_t left = causal ? k - 1 : (k - 1) / 2;
    Floats y(glu.size());
    for (int64_t s = 0; s < b; ++s) {
      for (int64_t i = 0; i < t; ++i) {
        Floats frame(static_cast<std::size_t>(d));
        for (int64_t c = 0; c < d; ++c) {
          double sum = bias ? dw_b[c] : 0.0;
          for (int64_t j = 0; j < k; ++j) {
            const int64_t src = i + j - left;
            // Frames outside the stream count as zeros, which keeps the output at t frames. The
            // bound is tested within the stream, since a plain index would run into its neighbour
            // in the batch.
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
            // Batch norm as used at inference: stored mean and variance instead of those of the
            // batch, so a frame's result doesn't depend on the others.
            frame[c] = (frame[c] - mean[c]) / std::sqrt(var[c] + 1e-5f) * norm_w[c] + norm_b[c];
          }
        }
        for (int64_t c = 0; c < d; ++c) y[(s * t + i) * d + c] = silu(frame[c]);
      }
    }
    return linear_ref(pw2, bias ? &pw2_b : nullptr, y, d, d);
  }
};

// Square 2-D convolution of [W, H, C, N] with kernel [K, K, in, out] (or
// [K, K, 1, C] depth-wise) and bias.
inline Floats conv2d_ref(const Floats& x, int64_t w, int64_t h, int64_t c, int64_t n, const Floats& kernel,
                         const Floats& bias, int64_t out, int k, int stride, int pad, bool depthwise, int64_t& ow,
                         int64_t& oh) {
  // Whole division drops a last step that doesn't fit. A width of 12 with k 3, stride 2 and pad 1
  // gives (12 + 2 - 3) / 2 + 1 = 6. The padded side must be at least k.
  ow = (w + 2 * pad - k) / stride + 1;
  oh = (h + 2 * pad - k) / stride + 1;
  Floats y(static_cast<std::size_t>(ow * oh * out * n));
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t o = 0; o < out; ++o) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          double sum = bias[o];
          // Depth-wise, output channel o reads input channel o alone, so c and out must be equal.
          // Otherwise the sum runs over all input channels.
          for (int64_t i = depthwise ? o : 0; i < (depthwise ? o + 1 : c); ++i) {
            for (int ky = 0; ky < k; ++ky) {
              for (int kx = 0; kx < k; ++kx) {
                const int64_t sx = ox * stride + kx - pad, sy = oy * stride + ky - pad;
                // Skipping positions outside the image is the same as padding it with zeros.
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
inline Floats pad2d(const Floats& x, int64_t& w, int64_t& h, int64_t cn, int before, int after) {
  // C and N come merged as cn, because each plane is padded on its own.
  const int64_t nw = w + before + after, nh = h + before + after;
  Floats y(static_cast<std::size_t>(nw * nh * cn), 0.0f);
  for (int64_t p = 0; p < cn; ++p)
    for (int64_t r = 0; r < h; ++r)
      for (int64_t i = 0; i < w; ++i) y[(p * nh + r + before) * nw + i + before] = x[(p * h + r) * w + i];
  // The caller's sizes change only now, because the copy above still needs the old ones to find
  // its source values.
  w = nw;
  h = nh;
  return y;
}

// The subsampling's convolutions and projection, for `factor` (4 or 8) and
// C channels from feat_in features to d_model.
struct SubsamplingWeights {
  struct Conv {
    Floats kernel, bias;
    bool depthwise;
    int k, stride;
  };
  // width is the feature width left after the last convolution. The caller works it out, and it
  // sets the size of out_w.
  int64_t feat_in, channels, d_model, width;
  bool causal;
  std::string prefix = "p";
  std::vector<Conv> convs;
  Floats out_w, out_b;

  SubsamplingWeights(int64_t feat_in_, int64_t channels_, int64_t d_model_, int factor, bool causal_, int64_t width_)
      : feat_in(feat_in_), channels(channels_), d_model(d_model_), width(width_), causal(causal_) {
    const int64_t c = channels;
    convs.push_back({random_values(9 * c, 40, 0.5f), random_values(c, 41), false, 3, 2});
    // The first convolution halves once, and each pass adds a depth-wise and point-wise pair that
    // halves again. Factor 4 gives one pair and 3 convolutions, factor 8 two pairs and 5.
    for (int s = 1; (1 << (s + 1)) <= factor; ++s) {
      const auto seed = static_cast<uint32_t>(50 + 10 * s);
      convs.push_back({random_values(9 * c, seed, 0.5f), random_values(c, seed + 1), true, 3, 2});
      convs.push_back({random_values(c * c, seed + 2, 0.5f), random_values(c, seed + 3), false, 1, 1});
    }
    out_w = random_values(width * c * d_model, 90, 0.3f);
    out_b = random_values(d_model, 91);
  }

  void add_to(GgufWriter& file) const {
    // Indices for factor 8 come out as 0, 2, 3, 5, 6, with 1, 4 and 7 left to the activations.
    // Factor 4 stops after 0, 2, 3.
    int index = 0;
    for (const Conv& conv : convs) {
      const std::string name = prefix + ".conv." + std::to_string(index);
      // The third dimension counts input channels per filter: 1 for a depth-wise kernel, and 1 for
      // the first convolution since the features form a single plane.
      file.add_tensor(name + ".weight", GGML_TYPE_F32, {conv.k, conv.k, conv.depthwise || index == 0 ? 1 : channels, channels},
                      conv.kernel);
      file.add_tensor(name + ".bias", GGML_TYPE_F32, {1, 1, channels, 1}, conv.bias);
      // Activations take an index after the first convolution and after each point-wise one.
      index += conv.depthwise ? 1 : 2;
    }
    file.add_tensor(prefix + ".out.weight", GGML_TYPE_F32, {width * channels, d_model}, out_w);
    file.add_tensor(prefix + ".out.bias", GGML_TYPE_F32, {d_model}, out_b);
  }

  // x [feat_in, T, 1, N] -> [d_model, T', N].
  Floats reference(const Floats& x, int64_t t, int64_t n, int64_t& t_out) const {
    const int64_t c = channels;
    Floats cur = x;
    int64_t w = feat_in, ht = t, ch = 1;
    for (const Conv& conv : convs) {
      int pad = 0;
      if (conv.stride == 2 && causal) {
        // Two zeros before and one after on both axes, so the convolution itself runs with pad 0.
        // ch is still the input's channel count here. 12 features go to 7 and then 4, against 6
        // and then 3 with the centred padding.
        cur = pad2d(cur, w, ht, ch * n, 2, 1);
      } else if (conv.stride == 2) {
        pad = 1;
      }
      int64_t ow = 0, oh = 0;
      cur = conv2d_ref(cur, w, ht, ch, n, conv.kernel, conv.bias, c, conv.k, conv.stride, pad, conv.depthwise, ow, oh);
      w = ow;
      ht = oh;
      ch = c;
      // The ReLU follows the first and the point-wise convolutions but not the depth-wise ones,
      // matching the gaps in the tensor indices of add_to.
      if (!conv.depthwise) {
        for (float& v : cur) v = std::max(v, 0.0f);
      }
    }
    // The projection was sized from width, so a different value here means its rows and the weight
    // no longer fit. The check records a failure and carries on.
    EXPECT_EQ(w, width);
    // [F, T', C, N] -> rows of C·F per frame.
    Floats rows(static_cast<std::size_t>(w * c * ht * n));
    for (int64_t b = 0; b < n; ++b)
      for (int64_t r = 0; r < ht; ++r)
        for (int64_t k = 0; k < c; ++k)
          for (int64_t i = 0; i < w; ++i) rows[((b * ht + r) * c + k) * w + i] = cur[((b * c + k) * ht + r) * w + i];
    t_out = ht;
    return linear_ref(out_w, &out_b, rows, w * c, d_model);
  }
};

// One conformer layer's weights and its direct evaluation, over whole
// sequences or step by step with carried caches.
struct LayerWeights {
  struct Norm {
    Floats w, b;
  };
  struct FeedForward {
    Floats w1, b1, w2, b2;
  };
  // What a stream carries from one step to the next.
  struct Carried {
    Floats keys, values;  // [D, L], oldest first
    Floats conv_input;    // every norm_conv output so far
  };

  int64_t d, ff;
  bool bias;
  std::string prefix;
  AttentionWeights attention;
  ConvWeights conv;
  std::map<std::string, Norm> norms;
  std::map<std::string, FeedForward> ffs;

  LayerWeights(std::string prefix_, int64_t d_, int64_t heads, int64_t ff_, int64_t kernel, bool bias_,
               bool layer_norm, bool causal, int64_t max_len, uint32_t seed)
      : d(d_), ff(ff_), bias(bias_), prefix(std::move(prefix_)), attention(d_, heads, max_len, bias_, seed),
        conv(d_, kernel, bias_, layer_norm, causal) {
    // The blocks' default prefixes are replaced, so attention tensors sit directly under the layer
    // and convolution tensors under its .conv.
    attention.prefix = prefix;
    conv.prefix = prefix + ".conv";
    for (const char* name : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      // The seed follows from how many norms are already in the map, giving seed + 70 to seed +
      // 79. The feed-forwards below take seed + 80 to seed + 87, so layers whose seeds are 100
      // apart don't overlap.
      const auto s = static_cast<uint32_t>(seed + 70 + norms.size() * 2);
      norms[name] = {random_values(static_cast<std::size_t>(d), s), random_values(static_cast<std::size_t>(d), s + 1)};
    }
    for (const char* name : {"feed_forward1", "feed_forward2"}) {
      const auto s = static_cast<uint32_t>(seed + 80 + ffs.size() * 4);
      const auto n = static_cast<std::size_t>(d * ff);
      ffs[name] = {random_values(n, s, 0.5f), random_values(static_cast<std::size_t>(ff), s + 1),
                   random_values(n, s + 2, 0.5f), random_values(static_cast<std::size_t>(d), s + 3)};
    }
  }

  // Matrices of `type`; the table stays out (the caller writes it once).
  void add_to(GgufWriter& file, ggml_type type) const {
    attention.add_to(file, type, /*with_pe=*/false);
    conv.add_to(file);
    for (const auto& [name, n] : norms) {
      file.add_tensor(prefix + "." + name + ".weight", GGML_TYPE_F32, {d}, n.w);
      file.add_tensor(prefix + "." + name + ".bias", GGML_TYPE_F32, {d}, n.b);
    }
    for (const auto& [name, f] : ffs) {
      add_weight(file, prefix + "." + name + ".linear1.weight", type, {d, ff}, f.w1);
      add_weight(file, prefix + "." + name + ".linear2.weight", type, {ff, d}, f.w2);
      if (bias) {
        file.add_tensor(prefix + "." + name + ".linear1.bias", GGML_TYPE_F32, {ff}, f.b1);
        file.add_tensor(prefix + "." + name + ".linear2.bias", GGML_TYPE_F32, {d}, f.b2);
      }
    }
  }

  Floats norm(const char* name, const Floats& v) const {
    // at() throws on a name the constructor didn't enter, so a misspelt norm fails instead of
    // using empty weights.
    return layer_norm_ref(v, d, norms.at(name).w, norms.at(name).b);
  }
  Floats feed_forward(const char* name, const Floats& v, ggml_type type) const {
    const FeedForward& f = ffs.at(name);
    Floats hidden = linear_ref(as_stored(type, f.w1), bias ? &f.b1 : nullptr, v, d, ff);
    std::transform(hidden.begin(), hidden.end(), hidden.begin(), silu);
    return linear_ref(as_stored(type, f.w2), bias ? &f.b2 : nullptr, hidden, ff, d);
  }
  // a is taken by value, so the caller's vector stays as it was until the result is assigned.
  static Floats add(Floats a, const Floats& v, float scale) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += scale * v[i];
    return a;
  }

  // One stream x [D, T]: over its own frames, or after the carried ones.
  Floats reference(const Floats& x, int64_t t, ggml_type type, const AttentionWeights::Mask& mask,
                   Carried* carried = nullptr) const {
    // Both feed-forwards add only half of their output to the residual, while attention and
    // convolution add all of it. Each block reads a normalised copy and adds to the plain values.
    Floats y = add(x, feed_forward("feed_forward1", norm("norm_feed_forward1", x), type), 0.5f);
    const Floats a = norm("norm_self_att", y);
    Floats k = attention.keys(a, type), v = attention.values(a, type);
    int64_t offset = 0;
    if (carried != nullptr) {
      // The cache length is taken before anything is inserted, and the same number is kept
      // afterwards, so L stays constant over the stream. An empty cache stays empty and gives
      // offset 0.
      const std::size_t keep = carried->keys.size();
      offset = static_cast<int64_t>(keep) / d;
      k.insert(k.begin(), carried->keys.begin(), carried->keys.end());
      v.insert(v.begin(), carried->values.begin(), carried->values.end());
      // The newest L frames remain. With L = 4 and 2 new frames, k holds frames 0 to 5 and the
      // cache keeps 2 to 5. k itself keeps all six for the attention that follows.
      carried->keys.assign(k.end() - static_cast<std::ptrdiff_t>(keep), k.end());
      carried->values.assign(v.end() - static_cast<std::ptrdiff_t>(keep), v.end());
    }
    y = add(y, attention.attend(a, k, v, t, offset, mask, type), 1.0f);
    const Floats c = norm("norm_conv", y);
    if (carried == nullptr) {
      y = add(y, conv.reference(c, t, 1), 1.0f);
    } else {
      // The causal convolution over everything so far, of which this step's frames count.
      Floats& seen = carried->conv_input;
      // The history is never trimmed, so each step recomputes the whole stream so far. That costs
      // time but needs no separate convolution state to compare against.
      seen.insert(seen.end(), c.begin(), c.end());
      const Floats all = conv.reference(seen, static_cast<int64_t>(seen.size()) / d, 1);
      // The last c.size() values belong to this step's frames. They match a full run only if the
      // convolution is causal, as a centred one would take the frames still to come as zeros.
      y = add(y, Floats(all.end() - static_cast<std::ptrdiff_t>(c.size()), all.end()), 1.0f);
    }
    y = add(y, feed_forward("feed_forward2", norm("norm_feed_forward2", y), type), 0.5f);
    return norm("norm_out", y);
  }
};

// softmax(q·k / sqrt(d) + mask) v per head over rows of width d·heads; x rows are [T, B].
inline Floats attention_ref(const Floats& q, const Floats& k, const Floats& v, int64_t width, int64_t heads, int64_t t,
                     int64_t b, const Floats* mask) {
  // Queries, keys and values arrive already projected, and the result gets no output projection.
  const int64_t d = width / heads;
  Floats out(q.size());
  for (int64_t s = 0; s < b; ++s) {
    for (int64_t hh = 0; hh < heads; ++hh) {
      for (int64_t i = 0; i < t; ++i) {
        std::vector<double> score(static_cast<std::size_t>(t));
        for (int64_t j = 0; j < t; ++j) {
          double sum = 0.0;
          for (int64_t c = hh * d; c < (hh + 1) * d; ++c) sum += q[(s * t + i) * width + c] * k[(s * t + j) * width + c];
          // One [T, T] mask serves all streams and heads, with the query as its row. Entry i * t +
          // j is added to the score of query i and key j.
          score[j] = sum / std::sqrt(static_cast<double>(d)) + (mask != nullptr ? (*mask)[i * t + j] : 0.0f);
        }
        const double top = *std::max_element(score.begin(), score.end());
        double total = 0.0;
        // Exponentiates the shifted score in place and sums it in the same step. The largest term
        // is 1, so the total can't be zero.
        for (double& e : score) total += (e = std::exp(e - top));
        for (int64_t c = hh * d; c < (hh + 1) * d; ++c) {
          double sum = 0.0;
          for (int64_t j = 0; j < t; ++j) sum += score[j] / total * v[(s * t + j) * width + c];
          out[(s * t + i) * width + c] = static_cast<float>(sum);
        }
      }
    }
  }
  return out;
}

// NeoX rotation of the first rot values of each head of every row at its frame's position.
inline Floats rotate_ref(Floats x, int64_t width, int64_t heads, int64_t rot, float base, const std::vector<int32_t>& pos,
                  int64_t t) {
  const int64_t d = width / heads;
  for (std::size_t r = 0; r < x.size() / static_cast<std::size_t>(width); ++r) {
    // pos holds one position for each of the t frames, and the remainder applies the same list to
    // every stream of the batch.
    const double p = pos[r % static_cast<std::size_t>(t)];
    for (int64_t hh = 0; hh < heads; ++hh) {
      float* head = x.data() + r * static_cast<std::size_t>(width) + hh * d;
      for (int64_t i = 0; i < rot / 2; ++i) {
        // The angle shrinks as i grows. With rot 4 and base 10000, pair 0 turns by p and pair 1 by
        // p / 100. Position 0 leaves the values as they are.
        const double theta = p * std::pow(static_cast<double>(base), -2.0 * static_cast<double>(i) / static_cast<double>(rot));
        // Value i pairs with value i + rot / 2, not with its neighbour. Both are read before
        // either is written, since the second result needs the old first value. rot must be even
        // and no larger than d, and values from rot on stay unrotated.
        const double x0 = head[i], x1 = head[i + rot / 2];
        head[i] = static_cast<float>(x0 * std::cos(theta) - x1 * std::sin(theta));
        head[i + rot / 2] = static_cast<float>(x0 * std::sin(theta) + x1 * std::cos(theta));
      }
    }
  }
  return x;
}

}  // namespace vocet_speech::asr::testing
