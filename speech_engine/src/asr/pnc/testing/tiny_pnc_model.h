// A tiny punctuation and capitalisation model file on random weights, and
// the network evaluated directly in double precision for one sequence.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/ggml/testing/module_harness.h"
#include "testing/gguf_writer.h"

namespace vocet_speech::asr::testing {

// The tensors map is the single source of weights: add_to() writes it to the file and logits()
// computes from it, so a tensor edited by a test changes both sides alike. The sizes and label
// lists must agree with the tensors, hence fill() after changing them.
struct TinyPncModel {
  using Floats = std::vector<float>;

  int32_t hidden = 8;
  // Must divide hidden; here each head gets 8 / 2 = 4 columns.
  int32_t heads = 2;
  int32_t layers = 2;
  int32_t inter = 12;
  int32_t positions = 40;
  int32_t max_seq = 16;
  // The position is the token id, so the four special tokens must stay where the ids written by
  // add_to() point.
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "the", "##s", "cat", "sat"};
  std::vector<std::string> punct = {"O", ",", ".", "?"};
  std::vector<std::string> capit = {"O", "U"};
  std::map<std::string, Floats> tensors;
  // Advances with each tensor so that no two share a seed. fill() does not reset it, so a second
  // call draws from new seeds.
  uint32_t seed = 100;

  TinyPncModel() { fill(); }

  // Random weights for the current sizes (call again after changing them).
  void fill() {
    // Drops blocks left over from a larger layer count, which add_to() would otherwise still
    // write.
    tensors.clear();
    add("pnc.token_embd.weight", hidden * static_cast<int64_t>(vocab.size()), 0.5f);
    add("pnc.pos_embd.weight", static_cast<int64_t>(hidden) * positions, 0.5f);
    add("pnc.type_embd.weight", static_cast<int64_t>(hidden) * 2, 0.5f);
    norm("pnc.embd_norm");
    for (int32_t l = 0; l < layers; ++l) {
      const std::string p = "pnc.blk." + std::to_string(l) + ".";
      for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_out"}) linear(p + m, hidden, hidden);
      norm(p + "attn_norm");
      linear(p + "ffn_up", hidden, inter);
      linear(p + "ffn_down", inter, hidden);
      norm(p + "ffn_norm");
    }
    // The head widths follow the label lists, so a changed list also needs a new fill().
    linear("pnc.punct_head", hidden, static_cast<int32_t>(punct.size()));
    linear("pnc.capit_head", hidden, static_cast<int32_t>(capit.size()));
  }

  void add_to(ggml_runtime::testing::GgufWriter& file) const {
    file.set_u32("pnc.hidden_size", static_cast<uint32_t>(hidden));
    file.set_u32("pnc.n_layers", static_cast<uint32_t>(layers));
    file.set_u32("pnc.n_heads", static_cast<uint32_t>(heads));
    file.set_u32("pnc.intermediate_size", static_cast<uint32_t>(inter));
    file.set_u32("pnc.max_position_embeddings", static_cast<uint32_t>(positions));
    file.set_u32("pnc.max_seq_length", static_cast<uint32_t>(max_seq));
    file.set_u32("pnc.tokenizer.cls_id", 2);
    file.set_u32("pnc.tokenizer.sep_id", 3);
    file.set_u32("pnc.tokenizer.pad_id", 0);
    file.set_u32("pnc.tokenizer.unk_id", 1);
    file.set_string_array("pnc.punct.labels", punct);
    file.set_string_array("pnc.capit.labels", capit);
    file.set_string_array("pnc.tokenizer.vocab", vocab);
    for (const auto& [name, values] : tensors) file.add_tensor(name, GGML_TYPE_F32, extents(name), values);
  }

  // Logits of one sequence: T rows of (punctuation, capitalisation) values.
  void logits(const std::vector<int32_t>& ids, std::vector<Floats>& punct_out, std::vector<Floats>& capit_out) const {
    const auto t = static_cast<int64_t>(ids.size());
    std::vector<double> x(static_cast<std::size_t>(t * hidden));
    for (int64_t i = 0; i < t; ++i) {
      for (int64_t k = 0; k < hidden; ++k) {
        // Tables are flat with hidden values per row: id 4 and column 3 read element 4 * 8 + 3 =
        // 35. The type index is just k, which fixes every token to type 0.
        x[at(i, k)] = value("pnc.token_embd.weight", ids[static_cast<std::size_t>(i)] * hidden + k) +
                      value("pnc.pos_embd.weight", i * hidden + k) + value("pnc.type_embd.weight", k);
      }
    }
    x = layer_norm(x, t, "pnc.embd_norm");
    const int64_t d = hidden / heads;
    // With 4 columns per head the scale is 1 / sqrt(4) = 0.5.
    const double scale = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(d)));
    for (int32_t l = 0; l < layers; ++l) {
      const std::string p = "pnc.blk." + std::to_string(l) + ".";
      const auto q = apply(p + "attn_q", x, t, hidden, hidden);
      const auto k = apply(p + "attn_k", x, t, hidden, hidden);
      const auto v = apply(p + "attn_v", x, t, hidden, hidden);
      std::vector<double> att(x.size(), 0.0);
      // The projections cover the full width and a head is a slice of it: head 1 reads and writes
      // columns 4 to 7. Every token attends to every other, as one unpadded sequence needs no
      // mask.
      for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < t; ++i) {
          std::vector<double> s(static_cast<std::size_t>(t));
          double peak = -1e300;
          for (int64_t j = 0; j < t; ++j) {
            double dot = 0.0;
            for (int64_t e = 0; e < d; ++e) dot += q[at(i, h * d + e)] * k[at(j, h * d + e)];
            s[static_cast<std::size_t>(j)] = dot * scale;
            peak = std::max(peak, s[static_cast<std::size_t>(j)]);
          }
          double sum = 0.0;
          // Subtracting the peak makes the largest exponent 0, so exp cannot overflow and the sum
          // is at least 1, while the ratios stay the same. Each score is replaced by its
          // exponential as it is summed.
          for (double& e : s) sum += (e = std::exp(e - peak));
          for (int64_t j = 0; j < t; ++j) {
            for (int64_t e = 0; e < d; ++e) att[at(i, h * d + e)] += s[static_cast<std::size_t>(j)] / sum * v[at(j, h * d + e)];
          }
        }
      }
      auto x1 = add(x, apply(p + "attn_out", att, t, hidden, hidden));
      // The norm comes after the residual sum, not before the attention, and the feed-forward part
      // below follows the same order.
      x1 = layer_norm(x1, t, p + "attn_norm");
      auto up = apply(p + "ffn_up", x1, t, hidden, inter);
      // The tanh approximation of GELU rather than the exact erf form; u = 1 gives about 0.841.
      for (double& u : up) u = 0.5 * u * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (u + 0.044715 * u * u * u)));
      x = layer_norm(add(x1, apply(p + "ffn_down", up, t, inter, hidden)), t, p + "ffn_norm");
    }
    const auto to_rows = [&](const std::vector<double>& y, int64_t width) {
      std::vector<Floats> rows(static_cast<std::size_t>(t));
      for (int64_t i = 0; i < t; ++i) {
        for (int64_t c = 0; c < width; ++c) rows[static_cast<std::size_t>(i)].push_back(static_cast<float>(y[static_cast<std::size_t>(i * width + c)]));
      }
      return rows;
    };
    const auto np = static_cast<int64_t>(punct.size()), nc = static_cast<int64_t>(capit.size());
    // Raw scores without a softmax, which would not change which label is largest.
    punct_out = to_rows(apply("pnc.punct_head", x, t, hidden, np), np);
    capit_out = to_rows(apply("pnc.capit_head", x, t, hidden, nc), nc);
  }

 private:
  // Valid only for buffers that are hidden wide; the wider feed-forward buffer is indexed inside
  // apply().
  std::size_t at(int64_t row, int64_t col) const { return static_cast<std::size_t>(row * hidden + col); }
  // A tensor name that is not in the map throws std::out_of_range; the element index is not
  // checked.
  double value(const std::string& name, int64_t i) const {
    return static_cast<double>(tensors.at(name)[static_cast<std::size_t>(i)]);
  }
  void add(const std::string& name, int64_t n, float scale) {
    tensors[name] = ggml_runtime::testing::random_values(static_cast<std::size_t>(n), seed++, scale);
  }
  void linear(const std::string& prefix, int32_t in, int32_t out) {
    // Scaling by 1 / sqrt(in) keeps the outputs of similar size whatever the input width: about
    // 0.35 for 8 inputs and 0.29 for 12.
    add(prefix + ".weight", static_cast<int64_t>(in) * out, 1.0f / std::sqrt(static_cast<float>(in)));
    add(prefix + ".bias", out, 0.2f);
  }
  void norm(const std::string& prefix) {
    add(prefix + ".weight", hidden, 0.3f);
    // Centres the gains near 1 rather than 0, so the norm does not shrink its rows away.
    for (float& w : tensors[prefix + ".weight"]) w += 1.0f;
    add(prefix + ".bias", hidden, 0.1f);
  }
  // Shapes are recovered from the name and the element count, fastest-running extent first. The
  // order of the tests matters: a norm bias also ends in ".bias" and must be caught before the
  // plain one.
  std::vector<int64_t> extents(const std::string& name) const {
    const auto n = static_cast<int64_t>(tensors.at(name).size());
    if (name.ends_with("embd.weight")) return {hidden, n / hidden};
    if (name.ends_with("norm.weight") || name.ends_with("norm.bias")) return {hidden, 1, 1, 1};
    if (name.ends_with(".bias")) return {n};
    // Only ffn_down takes inter inputs: its 96 weights become {12, 8}, while the 32 of punct_head
    // become {8, 4}.
    const int64_t in = name.find("ffn_down") != std::string::npos ? inter : hidden;
    return {in, n / in};
  }
  std::vector<double> apply(const std::string& prefix, const std::vector<double>& x, int64_t rows, int64_t in,
                            int64_t out) const {
    std::vector<double> y(static_cast<std::size_t>(rows * out));
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t o = 0; o < out; ++o) {
        double s = value(prefix + ".bias", o);
        // Row o of the weights starts at o * in, matching the {in, out} extents written to the
        // file.
        for (int64_t i = 0; i < in; ++i) s += value(prefix + ".weight", o * in + i) * x[static_cast<std::size_t>(r * in + i)];
        y[static_cast<std::size_t>(r * out + o)] = s;
      }
    }
    return y;
  }
  static std::vector<double> add(std::vector<double> a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  }
  // Works on its own copy, one token at a time. The variance divides by hidden, not hidden - 1,
  // and the epsilon inside the root keeps a constant row finite, leaving just the bias.
  std::vector<double> layer_norm(std::vector<double> x, int64_t rows, const std::string& prefix) const {
    for (int64_t r = 0; r < rows; ++r) {
      double mean = 0.0, var = 0.0;
      for (int64_t k = 0; k < hidden; ++k) mean += x[at(r, k)];
      mean /= hidden;
      for (int64_t k = 0; k < hidden; ++k) var += (x[at(r, k)] - mean) * (x[at(r, k)] - mean);
      var /= hidden;
      for (int64_t k = 0; k < hidden; ++k) {
        x[at(r, k)] = (x[at(r, k)] - mean) / std::sqrt(var + 1e-5) * value(prefix + ".weight", k) +
                      value(prefix + ".bias", k);
      }
    }
    return x;
  }
};

}  // namespace vocet_speech::asr::testing
