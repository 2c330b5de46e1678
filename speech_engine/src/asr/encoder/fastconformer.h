// The acoustic encoder: convolutional subsampling, relative positions and
// conformer layers, built either as a full-context graph or as the streaming
// step that advances many streams' caches, kept in a slot arena among the
// session's weights.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/conformer.h"
#include "asr/encoder/rel_pos_attention.h"

namespace vocet_speech::asr {

// Refuses a geometry that the graphs cannot be built for, with a runtime
// error naming the model file's key.
void check_encoder_config(const FastConformerConfig& config);

class FastConformerEncoder : public ggml_runtime::Module {
 public:
  // Throws what check_encoder_config throws.
  FastConformerEncoder(std::string name, const FastConformerConfig& config);

  void create_tensors(Session& session) override;
  // Full context, bag [features [feat_in, T, 1, B], optional additive
  // attention mask, optional frame mask] -> [y [d_model, T', B]].
  // Streaming, bag [features, attention mask [L + C, B], slot ids (I32
  // [B, 2]: the B slots twice), ring heads] -> [y [d_model, C, B], then the
  // copies that write every layer's new caches back into the arena].
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  // Fills the layers, then zeroes the cache arena.
  void load_weights(Session& session) override;

  // The subsampling alone: [features] -> [x [d_model, T', B]].
  TensorBag forward_pre_encode(Session& session, const TensorBag& inputs, TensorContainer& graph);
  // The rest of the full-context graph: [x, optional additive mask
  // broadcastable to [T, T, 1, B], optional frame mask] -> [y].
  TensorBag forward_layers(Session& session, const TensorBag& inputs, TensorContainer& graph);
  // The copies that fill each layer's position projections of the streaming
  // step and its depth-wise kernel with the channel axis innermost.
  TensorBag build_precompute(Session& session, TensorContainer& graph);

  const FastConformerConfig& config() const { return config_; }
  // The arena of layer i: keys (plane 0) and values (plane 1) [d_model L, slots, 2],
  // and the convolution states [d_model (K - 1), slots].
  std::string kv_cache_name(int layer) const { return name_ + ".cache.kv." + std::to_string(layer); }
  std::string conv_cache_name(int layer) const { return name_ + ".cache.conv." + std::to_string(layer); }

 private:
  TensorBag streaming_step(Session& session, const TensorBag& inputs, TensorContainer& graph);
  // The limited-context mask [T, T, 1, 1] of the offline left and right context.
  ggml_tensor* context_mask(ggml_context* ctx, int64_t t) const;
  std::string pos_proj_name(int layer) const { return name_ + ".cache.pos_proj." + std::to_string(layer); }
  // Layer i's depth-wise kernel transposed to [d_model, K], of the type the model file stores it in.
  std::string dw_ct_name(int layer) const { return name_ + ".cache.dw_ct." + std::to_string(layer); }

  std::string name_;
  FastConformerConfig config_;
  SubSampling pre_encode_;
  ggml_runtime::RelPositionalEncoding pos_enc_;
  std::vector<std::unique_ptr<ConformerLayer>> layers_;
};

}  // namespace vocet_speech::asr
