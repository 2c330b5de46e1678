// Two transformer stacks: a pre-norm one with rotary position embedding on
// part of each head, and a post-norm one with a ReLU feed-forward.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

// The sizes default to 0, which rotary_dims refuses, so d_model, n_layers, n_heads, d_ff and
// rope_ctx_orig must be set before a block or encoder is built.
struct RopeTransformerConfig {
  int32_t d_model = 0;
  int32_t n_layers = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  // Concerns the joined query, key and value projection; the block's other linear layers have a
  // bias regardless.
  bool qkv_bias = false;
  // Adds a norm with its own weights ahead of the first block.
  bool pre_block_norm = false;
  float rope_base = 10000.0f;
  // Share of each head that is rotated, above 0 and at most 1. Head width times this, truncated,
  // must be even and at least 2.
  float rotary_fraction = 1.0f;
  int32_t rope_ctx_orig = 0;
};

// Rotated dimensions per head; throws for a configuration that cannot run.
int32_t rotary_dims(const RopeTransformerConfig& config);

class RopeTransformerBlock : public ggml_runtime::Module {
 public:
  RopeTransformerBlock(const std::string& prefix, const RopeTransformerConfig& config);
  void create_tensors(Session& session) override;
  // [x [d_model, T, B], positions (int32, T)] -> [x', positions].
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::vector<ggml_runtime::Module*> children();

  RopeTransformerConfig config_;
  // Initialised ahead of the layers, so a bad configuration throws before they are built.
  int32_t rot_;
  ggml_runtime::LayerNorm norm1_;
  ggml_runtime::Linear w_qkv_;
  ggml_runtime::Linear out_proj_;
  ggml_runtime::LayerNorm norm2_;
  ggml_runtime::Linear ffn_in_;
  ggml_runtime::Linear ffn_out_;
};

class RopeTransformerEncoder : public ggml_runtime::Module {
 public:
  RopeTransformerEncoder(const std::string& name, const RopeTransformerConfig& config);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::vector<ggml_runtime::Module*> children();

  RopeTransformerConfig config_;
  // Null when pre_block_norm is false; forward and children test for that.
  std::unique_ptr<ggml_runtime::LayerNorm> embed_norm_;
  std::vector<std::unique_ptr<RopeTransformerBlock>> blocks_;
  ggml_runtime::LayerNorm final_norm_;
};

// Field order matters to callers that fill this by position: {2, 8, 12, 2} means two layers, 8
// channels, inner size 12 and two heads.
struct TransformerConfig {
  int32_t n_layers = 0;
  int32_t hidden_size = 0;
  int32_t inner_size = 0;
  int32_t n_heads = 0;
};

class TransformerBlock : public ggml_runtime::Module {
 public:
  TransformerBlock(std::string name, const TransformerConfig& config);
  void create_tensors(Session& session) override;
  // [x [hidden, T, B], optional additive mask, ...] -> [y, the rest as given].
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::vector<ggml_runtime::Module*> children();

  // Must stay declared ahead of the layers: members are built in declaration order, and the layer
  // names are made from this one.
  std::string name_;
  TransformerConfig config_;
  ggml_runtime::Linear query_net_;
  ggml_runtime::Linear key_net_;
  ggml_runtime::Linear value_net_;
  ggml_runtime::Linear out_projection_;
  ggml_runtime::LayerNorm layer_norm_1_;
  ggml_runtime::Linear dense_in_;
  ggml_runtime::Linear dense_out_;
  ggml_runtime::LayerNorm layer_norm_2_;
};

class TransformerEncoderModule : public ggml_runtime::Module {
 public:
  TransformerEncoderModule(std::string name, const TransformerConfig& config);
  void create_tensors(Session& session) override;
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  void load_weights(Session& session) override;

 private:
  std::string name_;
  TransformerConfig config_;
  // Run in index order, which is also the number in each block's weight names.
  std::vector<std::unique_ptr<TransformerBlock>> blocks_;
};

}  // namespace vocet_speech::asr
