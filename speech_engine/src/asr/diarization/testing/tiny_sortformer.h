// A tiny diarization model file of either generation on random weights, and
// the direct evaluation of its network for one stream.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/diarization/sortformer_graph.h"
#include "asr/encoder/testing/encoder_reference.h"

namespace vocet_speech::asr::testing {

// A random filter bank of non-negative weights, as the log of the mel
// energies needs.
inline void add_filter_bank(GgufWriter& file, const SortformerConfig& c, uint32_t seed) {
  Floats bank = random_values(static_cast<std::size_t>((c.n_fft / 2 + 1) * c.features), seed, 0.1f);
  // The sign is dropped after drawing, so the values still depend on the seed alone.
  for (float& v : bank) v = std::fabs(v);
  file.add_tensor("preprocessor.fb", GGML_TYPE_F32, {c.n_fft / 2 + 1, c.features}, bank);
}

// Writes the "sortformer." keys of `c`.
inline void add_sortformer_keys(GgufWriter& file, const SortformerConfig& c) {
  auto u32 = [&](const char* key, int32_t v) { file.set_u32(std::string("sortformer.") + key, static_cast<uint32_t>(v)); };
  file.set_string("sortformer.version", c.is_v3 != 0 ? "v3" : "v2");
  u32("encoder.d_model", c.d_model);
  u32("encoder.n_layers", c.n_layers);
  u32("encoder.n_heads", c.n_heads);
  u32("encoder.d_ff", c.d_ff);
  u32("encoder.conv_kernel_size", c.conv_kernel_size);
  u32("encoder.subsampling_factor", c.subsampling_factor);
  u32("encoder.subsampling_conv_channels", c.subsampling_conv_channels);
  u32("encoder.feat_in", c.feat_in);
  u32("encoder.pos_emb_max_len", c.pos_emb_max_len);
  u32("transformer.n_layers", c.transformer.n_layers);
  u32("transformer.hidden_size", c.transformer.hidden_size);
  u32("transformer.inner_size", c.transformer.inner_size);
  u32("transformer.n_heads", c.transformer.n_heads);
  u32("num_speakers", c.num_speakers);
  u32("output_subsampling_factor", c.output_subsampling_factor);
  u32("upsample_factor", c.upsample_factor);
  file.set_bool("sortformer.high_resolution", c.high_resolution);
  file.set_bool("sortformer.learnable_silence", c.learnable_silence);
}

// Builds the model file and keeps the same weights in members, so that probabilities can compute
// in plain loops what a graph loaded from the file should give. The constructor draws nearly all
// weights through tensor, which takes a new seed each time; adding or reordering a tensor
// therefore changes the values of those drawn after it.
class TinySortformer {
 public:
  // 8 wide, 2 heads, 12 features, 3 speakers; the transformer 6 wide.
  // The tensor named `skip` stays out of the file. With `constant_logits`
  // (one per speaker) the last head layer ignores its input: every row is
  // the sigmoid of those logits. A `step_local` v3 model gives every row
  // from its own encoder step alone: the attention adds nothing (its output
  // projection is zero) and the upsampling reads only the centre tap, so a
  // stream's rows equal those of one pass over the whole recording.
  TinySortformer(bool v3, int32_t factor, std::string skip = "", int32_t max_positions = 64,
                 const Floats& constant_logits = {}, bool step_local = false)
      : skip_(std::move(skip)), step_local_(v3 && step_local) {
    SortformerConfig& c = config;
    c.is_v3 = v3 ? 1 : 0;
    c.d_model = 8;
    c.n_layers = v3 ? 1 : 2;
    c.n_heads = 2;
    c.d_ff = 12;
    c.conv_kernel_size = 3;
    c.subsampling_factor = factor;
    c.subsampling_conv_channels = 3;
    c.feat_in = 12;
    c.features = 12;
    c.pos_emb_max_len = max_positions;
    c.transformer = {1, 6, 10, 2, false};
    c.num_speakers = 3;
    if (v3) {
      c.high_resolution = true;
      c.output_subsampling_factor = 1;
      // Upsampling by the same factor as the subsampling brings the output back to one row per mel
      // frame, counting the padding of the last group.
      c.upsample_factor = factor;
      c.learnable_silence = true;
    }
    const int64_t d = c.d_model, hidden = c.transformer.hidden_size;
    if (v3) {
      // One input row is `factor` consecutive mel frames laid end to end; this projection has no
      // bias.
      pre_proj_ = tensor("encoder.pre_encode.proj.weight", {c.features * factor, d}, 0.3f);
      embed_norm_ = norm("encoder.embed_norm", d);
      for (int32_t i = 0; i < c.n_layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        // Braced lists evaluate from left to right, so the seeds are handed out in the written
        // order.
        rope_.push_back({norm(p + ".norm1", d), linear(p + ".attn.w_qkv", d, 3 * d, false),
                         linear(p + ".attn.out_proj", d, d, true), norm(p + ".norm2", d),
                         linear(p + ".ffn.net.0", d, c.d_ff, true), linear(p + ".ffn.net.3", c.d_ff, d, true)});
      }
      final_norm_ = norm("encoder.final_norm", d);
    } else {
      encoder_ = std::make_unique<EncoderWeights>(sortformer_encoder_config(c), GGML_TYPE_F32);
      encoder_->add_to(file);
    }
    encoder_proj_ = linear("encoder_proj", d, hidden, true);
    if (v3) {
      // Kernel of 3 taps, `hidden` input channels and `factor` groups of `hidden` output channels,
      // one group for each upsampled frame.
      up_w_ = tensor("subpixel_upsample.weight", {3, hidden, factor * hidden}, 0.4f);
      up_b_ = tensor("subpixel_upsample.bias", {factor * hidden});
    } else {
      for (int32_t i = 0; i < c.transformer.n_layers; ++i) {
        const std::string p = "transformer.layers." + std::to_string(i);
        post_.push_back({linear(p + ".first_sub_layer.query_net", hidden, hidden, true),
                         linear(p + ".first_sub_layer.key_net", hidden, hidden, true),
                         linear(p + ".first_sub_layer.value_net", hidden, hidden, true),
                         linear(p + ".first_sub_layer.out_projection", hidden, hidden, true),
                         norm(p + ".layer_norm_1", hidden),
                         linear(p + ".second_sub_layer.dense_in", hidden, c.transformer.inner_size, true),
                         linear(p + ".second_sub_layer.dense_out", c.transformer.inner_size, hidden, true),
                         norm(p + ".layer_norm_2", hidden)});
      }
    }
    head1_ = linear("head.first_hidden_to_hidden", hidden, hidden, true);
    if (constant_logits.empty()) {
      head2_ = linear("head.single_hidden_to_spks", hidden, c.num_speakers, true);
    } else {
      // With zero weights only the bias is left, so constant_logits needs one value per speaker; a
      // logit of 0 gives 0.5. No seeds are used here, so the filter bank and the silence embedding
      // differ from those of a model with a random head.
      head2_ = {Floats(static_cast<std::size_t>(hidden * c.num_speakers), 0.0f), constant_logits, hidden,
                c.num_speakers, true};
      file.add_tensor("head.single_hidden_to_spks.weight", GGML_TYPE_F32, {hidden, c.num_speakers}, head2_.w);
      file.add_tensor("head.single_hidden_to_spks.bias", GGML_TYPE_F32, {c.num_speakers}, head2_.b);
    }
    if (skip_ != "preprocessor.fb") add_filter_bank(file, c, seed_);
    // Advances even when the filter bank is skipped, so the silence embedding keeps its values.
    ++seed_;
    // Stays empty for v2, which AoscState takes as the request for a running mean.
    if (v3) silence = tensor("learnable_sil_emb", {d});
    add_sortformer_keys(file, c);
  }

  // The probabilities of one stream's mel frames [features, F] after its
  // state [d_model, S]: [speakers, T] (v2) or [speakers, u T] (v3); E
  // receives the chunk's embeddings.
  Floats probabilities(const Floats& mel, int64_t f, const Floats& state, Floats& e) const {
    const SortformerConfig& c = config;
    const int64_t d = c.d_model;
    Floats x;
    if (c.is_v3 == 0) {
      int64_t tc = 0;
      e = encoder_->pre.reference(mel, f, 1, tc);
      // The state goes in front before scaling, so it must hold unscaled embeddings, the same kind
      // that e returns.
      x = state;
      x.insert(x.end(), e.begin(), e.end());
      x = encoder_->scaled(x);
      // Counts the state's frames as well as the chunk's, so the result has rows for both.
      const int64_t t = static_cast<int64_t>(x.size()) / d;
      for (const LayerWeights& layer : encoder_->layers) x = layer.reference(x, t, GGML_TYPE_F32, {});
      x = encoder_proj_(x);
      for (const PostBlock& blk : post_) x = blk(x, t);
      return head(x);
    }
    const int64_t s = c.subsampling_factor;
    Floats stacked = mel;
    // Fills the last group with zero frames: f = 10 and s = 8 round up to 16 frames, which become
    // 2 embeddings.
    stacked.resize(static_cast<std::size_t>((f + s - 1) / s * s * c.features), 0.0f);
    e = linear_ref(pre_proj_, nullptr, stacked, s * c.features, d);
    // As in v2, the state holds embeddings as they leave the projection; the norm below is applied
    // to state and chunk together.
    x = state;
    x.insert(x.end(), e.begin(), e.end());
    const int64_t t = static_cast<int64_t>(x.size()) / d;
    std::vector<int32_t> positions(static_cast<std::size_t>(t));
    // Positions run from 0 through state and chunk without a break, so a chunk frame's position
    // depends on the length of the state.
    for (int64_t i = 0; i < t; ++i) positions[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
    x = embed_norm_(x);
    const int64_t rot = rotary_dims(sortformer_rope_config(c));
    for (const RopeBlock& blk : rope_) x = blk(x, t, d, c.n_heads, rot, c.rope_base, positions);
    x = final_norm_(x);
    // Upsampling takes the place of the v2 transformer blocks, and the head then runs on u * t
    // rows.
    return head(upsample(encoder_proj_(x), t));
  }

  SortformerConfig config;
  GgufWriter file;
  Floats silence;

 private:
  struct Lin {
    Floats w, b;
    int64_t in, out;
    bool bias;
    Floats operator()(const Floats& x) const { return linear_ref(w, bias ? &b : nullptr, x, in, out); }
  };
  struct Norm {
    Floats w, b;
    int64_t d;
    Floats operator()(const Floats& x) const { return layer_norm_ref(x, d, w, b); }
  };
  // Takes `a` by value and returns the sum, so callers keep their input for the residual path; v
  // must be at least as long as a.
  static Floats add(Floats a, const Floats& v) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += v[i];
    return a;
  }
  // Pre-norm block: each sublayer reads a normalized copy and its result is added to the
  // unnormalized input.
  struct RopeBlock {
    Norm norm1;
    Lin qkv, out;
    Norm norm2;
    Lin ffn_in, ffn_out;
    Floats operator()(const Floats& x, int64_t t, int64_t d, int64_t heads, int64_t rot, float base,
                      const std::vector<int32_t>& pos) const {
      // Each row holds query, key and value side by side, d values each, and is split into three
      // arrays below.
      const Floats all = qkv(norm1(x));
      Floats q, k, v;
      for (int64_t r = 0; r < t; ++r) {
        q.insert(q.end(), all.begin() + r * 3 * d, all.begin() + r * 3 * d + d);
        k.insert(k.end(), all.begin() + r * 3 * d + d, all.begin() + r * 3 * d + 2 * d);
        v.insert(v.end(), all.begin() + r * 3 * d + 2 * d, all.begin() + r * 3 * d + 3 * d);
      }
      // Only queries and keys are rotated; the values carry no position.
      q = rotate_ref(q, d, heads, rot, base, pos, t);
      k = rotate_ref(k, d, heads, rot, base, pos, t);
      // In a step_local model `out` has zero weights and bias, so y equals x and no step sees
      // another.
      const Floats y = add(x, out(attention_ref(q, k, v, d, heads, t, 1, nullptr)));
      Floats hidden = ffn_in(norm2(y));
      // The exact GELU through erf, not the tanh approximation: an input of 1 gives about 0.841.
      for (float& e : hidden) e = static_cast<float>(0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0))));
      return add(y, ffn_out(hidden));
    }
  };
  // Post-norm block, the reverse of RopeBlock: the residual sum is formed first and then
  // normalized.
  struct PostBlock {
    Lin q, k, v, o;
    Norm n1;
    Lin in, out;
    Norm n2;
    Floats operator()(const Floats& x, int64_t t) const {
      // The fixed 2 is the number of heads and has to match config.transformer.n_heads.
      const Floats context = attention_ref(q(x), k(x), v(x), q.out, 2, t, 1, nullptr);
      const Floats hidden = n1(add(x, o(context)));
      Floats f = in(hidden);
      for (float& e : f) e = std::max(e, 0.0f);
      return n2(add(hidden, out(f)));
    }
  };

  Floats tensor(const std::string& name, std::vector<int64_t> ne, float scale = 1.0f) {
    int64_t n = 1;
    for (const int64_t e : ne) n *= e;
    // Values are drawn before the name is compared with skip_, so leaving a tensor out of the file
    // does not change the others.
    Floats v = random_values(static_cast<std::size_t>(n), seed_++, scale);
    // The trailing dot matches both the weight and the bias; the projection adds nothing only if
    // both are zero.
    if (step_local_ && name.find(".attn.out_proj.") != std::string::npos) {
      std::fill(v.begin(), v.end(), 0.0f);
    }
    if (step_local_ && name == "subpixel_upsample.weight") {
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The tap is the innermost dimension of the kernel, so i % 3 is the tap and 1 the centre.
        if (i % 3 != 1) v[i] = 0.0f;  // taps of the neighbouring steps
      }
    }
    if (name != skip_) file.add_tensor(name, GGML_TYPE_F32, ne, v);
    return v;
  }
  Lin linear(const std::string& name, int64_t in, int64_t out, bool bias) {
    // The weight is drawn in its own statement, so it always takes its seed before the bias.
    Floats w = tensor(name + ".weight", {in, out}, 0.5f);
    return {w, bias ? tensor(name + ".bias", {out}) : Floats{}, in, out, bias};
  }
  Norm norm(const std::string& name, int64_t d) {
    Floats w = tensor(name + ".weight", {d});
    return {w, tensor(name + ".bias", {d}), d};
  }

  // The sub-pixel convolution over [H, T] rows (kernel 3, zero padding 1)
  // with the half-precision kernel and patches of the graph, then frame
  // u t + k = channel group k of step t.
  Floats upsample(const Floats& x, int64_t t) const {
    const int64_t hidden = config.transformer.hidden_size, u = config.upsample_factor;
    // Only the kernel and the input lose precision; the bias below is added as stored, and the sum
    // runs in double.
    const Floats w = round_trip(GGML_TYPE_F16, up_w_);
    const Floats xin = round_trip(GGML_TYPE_F16, x);
    Floats y(static_cast<std::size_t>(t * u * hidden));
    for (int64_t step = 0; step < t; ++step) {
      for (int64_t o = 0; o < u * hidden; ++o) {
        double sum = up_b_[static_cast<std::size_t>(o)];
        for (int64_t k = 0; k < 3; ++k) {
          const int64_t src = step + k - 1;
          // Skipping a step outside the sequence equals zero padding: step 0 has no tap 0 and the
          // last step no tap 2.
          if (src < 0 || src >= t) continue;
          for (int64_t ch = 0; ch < hidden; ++ch) {
            sum += static_cast<double>(w[static_cast<std::size_t>((o * hidden + ch) * 3 + k)]) *
                   xin[static_cast<std::size_t>(src * hidden + ch)];
          }
        }
        // This index already puts the groups in frame order. With u = 8 and hidden = 6, step 1 and
        // o = 13 land at 61, which is channel 1 of frame 10 = 8 * 1 + 2.
        y[static_cast<std::size_t>(step * u * hidden + o)] = static_cast<float>(sum);
      }
    }
    return y;
  }

  // Works on each row by itself, so it serves both the t rows of v2 and the u * t rows of v3.
  Floats head(Floats x) const {
    for (float& v : x) v = std::max(v, 0.0f);
    x = head1_(x);
    for (float& v : x) v = std::max(v, 0.0f);
    x = head2_(x);
    for (float& v : x) v = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v))));
    return x;
  }

  std::string skip_;
  bool step_local_;
  uint32_t seed_ = 500;
  // Set for v2 only and null for v3, so probabilities has to branch on the version before using
  // it.
  std::unique_ptr<EncoderWeights> encoder_;
  Floats pre_proj_;
  Norm embed_norm_;
  std::vector<RopeBlock> rope_;
  Norm final_norm_;
  Lin encoder_proj_;
  std::vector<PostBlock> post_;
  Floats up_w_, up_b_;
  Lin head1_, head2_;
};

}  // namespace vocet_speech::asr::testing
