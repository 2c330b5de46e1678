// A whole tiny encoder's weights and its direct evaluation: full context,
// and the streaming step of one stream with its carried caches.
#pragma once

#include <string>
#include <vector>

#include "asr/encoder/conformer.h"
#include "asr/encoder/testing/reference.h"

namespace vocet_speech::asr::testing {

// 8 wide, 2 layers of 2 heads, kernel 3, subsampling by 4 in 3 channels from 12 features.
inline FastConformerConfig tiny_encoder_config() {
  FastConformerConfig c;
  c.d_model = 8;
  c.n_layers = 2;
  c.n_heads = 2;
  c.d_ff = 12;
  c.conv_kernel_size = 3;
  c.subsampling_factor = 4;
  c.subsampling_conv_channels = 3;
  c.feat_in = 12;
  c.pos_emb_max_len = 8;
  return c;
}

// The encoder's keys under `prefix` (and the front end's feature count) as a model file stores them.
inline void add_encoder_keys(GgufWriter& file, const FastConformerConfig& encoder, const std::string& prefix) {
  const std::string e = prefix + ".encoder.";
  file.set_u32(e + "d_model", static_cast<uint32_t>(encoder.d_model));
  file.set_u32(e + "n_layers", static_cast<uint32_t>(encoder.n_layers));
  file.set_u32(e + "n_heads", static_cast<uint32_t>(encoder.n_heads));
  file.set_u32(e + "d_ff", static_cast<uint32_t>(encoder.d_ff));
  file.set_u32(e + "conv_kernel_size", static_cast<uint32_t>(encoder.conv_kernel_size));
  file.set_u32(e + "subsampling_factor", static_cast<uint32_t>(encoder.subsampling_factor));
  file.set_u32(e + "subsampling_conv_channels", static_cast<uint32_t>(encoder.subsampling_conv_channels));
  file.set_u32(e + "feat_in", static_cast<uint32_t>(encoder.feat_in));
  file.set_u32(e + "pos_emb_max_len", static_cast<uint32_t>(encoder.pos_emb_max_len));
  file.set_u32(prefix + ".preprocessor.features", static_cast<uint32_t>(encoder.feat_in));
}

// The keys of an encoder that streams with its caches (layer-norm causal
// convolutions, chunked attention with the encoder's trained contexts).
inline void add_cache_aware_keys(GgufWriter& file, const FastConformerConfig& encoder, const std::string& prefix) {
  const std::string e = prefix + ".encoder.";
  file.set_bool(e + "cache_supported", true);
  file.set_string(e + "conv_norm", "layer_norm");
  file.set_string(e + "conv_context", "causal");
  file.set_string(e + "att_context_style", "chunked_limited");
  file.set_u32(e + "train_left_ctx", static_cast<uint32_t>(encoder.train_left_ctx));
  file.set_u32(e + "train_right_ctx", static_cast<uint32_t>(encoder.train_right_ctx));
}

// A streaming step's mask over `left` cached and `chunk` new frames: the
// first step of a stream masks the empty cache, as a runner does.
inline Floats step_mask(int step, int64_t left, int64_t chunk) {
  Floats m(static_cast<std::size_t>(left + chunk), 0.0f);
  if (step == 0) {
    std::fill(m.begin(), m.begin() + left, -1e9f);
  }
  return m;
}

struct EncoderWeights {
  FastConformerConfig config;
  ggml_type type;
  SubsamplingWeights pre;
  Floats pe;
  std::vector<LayerWeights> layers;

  // Matrices of the layers are of `type`.
  EncoderWeights(const FastConformerConfig& c, ggml_type type_)
      : config(c),
        type(type_),
        pre(c.feat_in, c.subsampling_conv_channels, c.d_model, c.subsampling_factor, c.conv_context != 0,
            SubSampling("encoder.pre_encode", c).out_width()) {
    pre.prefix = "encoder.pre_encode";
    pe = random_values(static_cast<std::size_t>(c.d_model) * static_cast<std::size_t>(2 * c.pos_emb_max_len - 1), 5);
    for (int32_t i = 0; i < c.n_layers; ++i) {
      layers.emplace_back("encoder.layers." + std::to_string(i), c.d_model, c.n_heads, c.d_ff, c.conv_kernel_size,
                          c.use_bias, c.conv_norm != 0, c.conv_context != 0, c.pos_emb_max_len,
                          static_cast<uint32_t>(100 * (i + 1)));
      layers.back().attention.pe = pe;
    }
  }

  void add_to(GgufWriter& file) const {
    pre.add_to(file);
    file.add_tensor("encoder.pos_enc.pe", GGML_TYPE_F32, {config.d_model, 2 * config.pos_emb_max_len - 1}, pe);
    for (const LayerWeights& layer : layers) {
      layer.add_to(file, type);
    }
  }

  Floats scaled(Floats x) const {
    if (config.xscaling) {
      const float s = std::sqrt(static_cast<float>(config.d_model));
      for (float& v : x) v *= s;
    }
    return x;
  }

  // Features [feat_in, T, 1, N] -> [d_model, T', N]; mask(i, j) is added to every layer's scores.
  Floats full(const Floats& features, int64_t t, int64_t n, const AttentionWeights::Mask& mask,
              int64_t& t_out) const {
    const Floats x = scaled(pre.reference(features, t, n, t_out));
    Floats y;
    for (int64_t s = 0; s < n; ++s) {
      Floats h = stream(x, s, config.d_model * t_out);
      for (const LayerWeights& layer : layers) {
        h = layer.reference(h, t_out, type, mask);
      }
      y.insert(y.end(), h.begin(), h.end());
    }
    return y;
  }

  // One stream's caches, zeros before its first step.
  std::vector<LayerWeights::Carried> fresh_stream() const {
    const auto n = static_cast<std::size_t>(config.d_model) * static_cast<std::size_t>(config.train_left_ctx);
    return std::vector<LayerWeights::Carried>(layers.size(), {Floats(n, 0.0f), Floats(n, 0.0f), {}});
  }

  // One streaming step of features [feat_in, T] with the additive mask over
  // the L + C keys: [d_model, C].
  Floats step(std::vector<LayerWeights::Carried>& carried, const Floats& features, int64_t t,
              const Floats& mask) const {
    int64_t t_out = 0;
    Floats h = scaled(pre.reference(features, t, 1, t_out));
    h.erase(h.begin(), h.begin() + config.drop_extra_frames * config.d_model);
    const AttentionWeights::Mask add = [&](int64_t, int64_t j) { return static_cast<double>(mask[j]); };
    for (std::size_t i = 0; i < layers.size(); ++i) {
      h = layers[i].reference(h, t_out - config.drop_extra_frames, type, add, &carried[i]);
    }
    return h;
  }
};

}  // namespace vocet_speech::asr::testing
