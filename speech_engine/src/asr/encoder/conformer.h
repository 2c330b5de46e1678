// The blocks of the conformer encoder: convolutional subsampling, the
// feed-forward and convolution blocks, and one conformer layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asr/encoder/rel_pos_attention.h"
#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

enum class CacheMode : int32_t { Disabled = 0, Streaming = 1 };

// The encoder's geometry and options, copied into every block.
struct FastConformerConfig {
  int32_t d_model = 1024;
  int32_t n_layers = 42;
  int32_t n_heads = 8;
  int32_t d_ff = 4096;
  int32_t conv_kernel_size = 9;
  int32_t subsampling_factor = 8;
  int32_t subsampling_conv_channels = 256;
  int32_t feat_in = 80;
  int32_t pos_emb_max_len = 5000;
  bool xscaling = true;
  bool use_bias = true;
  int32_t conv_norm = 0;     // 1: layer norm in the convolution block, 0: batch norm
  int32_t conv_context = 0;  // 1: causal convolutions
  bool att_context_style = false;  // true: chunked_limited
  bool cache_supported = false;
  CacheMode cache_mode = CacheMode::Disabled;
  int32_t train_left_ctx = 70;
  int32_t train_right_ctx = 13;
  int32_t chunk_frames = 14;
  int32_t state_slots = 1;
  int32_t drop_extra_frames = 2;
  int32_t offline_left_ctx = -1;
  int32_t offline_right_ctx = -1;
};

// Pads each axis i with pads[i].first zeros before and pads[i].second after.
ggml_tensor* pad_left(ggml_context* ctx, ggml_tensor* x, const std::array<std::pair<int, int>, 4>& pads);

// Stride-2 convolution stages over [feat_in, T, 1, B] features, flattened
// per frame (index channel·F + f) and projected to [d_model, T', B].
class SubSampling : public ggml_runtime::Module {
 public:
  SubSampling(std::string name, const FastConformerConfig& config);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;
  // Feature width after the stages.
  int64_t out_width() const { return width_; }

 private:
  struct Stage {
    std::unique_ptr<ggml_runtime::Module> module;
    bool causal_pad_before;
  };
  std::string name_;
  FastConformerConfig config_;
  int64_t width_;
  std::vector<Stage> conv_;
  ggml_runtime::Linear out_;
};

// linear2(SiLU(linear1(x))), without the residual.
class ConformerFF : public ggml_runtime::Module {
 public:
  ConformerFF(std::string name, int32_t d_model, int32_t d_ff, bool bias);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string name_;
  ggml_runtime::Linear linear1_;
  ggml_runtime::Linear linear2_;
};

// Point-wise conv, GLU, depth-wise conv, batch or layer norm, SiLU,
// point-wise conv, over [d_model, T, B].
class ConformerConv : public ggml_runtime::Module {
 public:
  ConformerConv(std::string name, int32_t d_model, int32_t kernel, bool bias, int32_t use_layer_norm, int32_t causal);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;
  // With a carried state [d_model, K - 1, B] (or none: zeros) in front of
  // the depth-wise convolution; *new_state receives the state after this input.
  TensorBag forward_cached(Session& session, const TensorBag& inputs, TensorContainer& graph, ggml_tensor* state,
                           ggml_tensor** new_state);

 private:
  ggml_tensor* pointwise(Session& session, ggml_context* ctx, const std::string& prefix, ggml_tensor* x) const;
  // From the GLU output [T, d_model, B] (time-major) to the block's result.
  ggml_tensor* tail(Session& session, TensorContainer& graph, ggml_tensor* glu);
  TensorBag run(Session& session, const TensorBag& inputs, TensorContainer& graph, bool cached, ggml_tensor* state,
                ggml_tensor** new_state);

  std::string name_;
  int32_t d_model_;
  int32_t kernel_;
  bool bias_;
  int32_t use_layer_norm_;
  int32_t causal_;
  ggml_runtime::Conv1D pointwise_conv1_;
  ggml_runtime::Conv1D pointwise_conv2_;
  ggml_runtime::Conv1D depthwise_conv_;
  std::unique_ptr<ggml_runtime::BatchNorm1d> batch_norm_;
  std::unique_ptr<ggml_runtime::LayerNorm> layer_norm_;
};

// What one layer of the streaming step reads and writes.
struct LayerCache {
  ggml_tensor* k_cache = nullptr;     // [d_model, L, B]
  ggml_tensor* v_cache = nullptr;     // [d_model, L, B]
  ggml_tensor* conv_state = nullptr;  // [d_model, K - 1, B]
  ggml_tensor* mask = nullptr;        // [L + T, B], added to every query's scores
  ggml_tensor* pos_proj = nullptr;    // [d_head, 2T + L - 1, n_heads]
  int32_t cache_len = 0;              // L
  // Written by the layer.
  ggml_tensor* k_out = nullptr;     // [d_model, L, B]
  ggml_tensor* v_out = nullptr;     // [d_model, L, B]
  ggml_tensor* conv_out = nullptr;  // [d_model, K - 1, B]
};

// One conformer layer: half-step feed-forward, attention, convolution,
// half-step feed-forward, each behind its own layer norm, then norm_out.
class ConformerLayer : public ggml_runtime::Module {
 public:
  ConformerLayer(std::string name, const FastConformerConfig& config);
  void create_tensors(Session& session) override;
  // Bag [x, P, optional additive attention mask, optional frame mask] ->
  // [y, P, masks as given].
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;
  // With a cache: one streaming step of [x] -> [y], the new caches written
  // into *cache; without one, forward.
  TensorBag forward_with_cache(Session& session, const TensorBag& inputs, TensorContainer& graph, LayerCache* cache);
  // The attention of a streaming step over a = norm_self_att(x).
  ggml_tensor* cached_attention(Session& session, TensorContainer& graph, const ggml_runtime::ggml_bf_tensor& a,
                                LayerCache& cache);

 private:
  std::string name_;
  FastConformerConfig config_;
  ggml_runtime::LayerNorm norm_feed_forward1_;
  ConformerFF feed_forward1_;
  ggml_runtime::LayerNorm norm_self_att_;
  ggml_runtime::RelPositionMultiHeadAttention self_attn_;
  ggml_runtime::LayerNorm norm_conv_;
  ConformerConv conv_;
  ggml_runtime::LayerNorm norm_feed_forward2_;
  ConformerFF feed_forward2_;
  ggml_runtime::LayerNorm norm_out_;
};

}  // namespace vocet_speech::asr
