/*
 * Builds ggml graphs for two transformer stacks and creates and loads their weights through the
 * layers they own. A block's forward takes a bag whose first entry is x [channels, T, B] and
 * returns one with the new x in that place, so a stack feeds one block's bag to the next. The RoPE
 * stack normalises ahead of each sub-layer and needs positions as second input; the other
 * normalises after each residual sum and takes an optional mask there. Head sizes that do not fit
 * throw in the constructors, before a graph is built.
 */
#include "asr/encoder/transformer.h"

#include <cmath>
#include <stdexcept>

namespace vocet_speech::asr {

namespace {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::LayerNorm;
using ggml_runtime::Linear;
using ggml_runtime::Module;

LayerNorm::Shape norm_shape(int32_t d) { return {d, 1, 1, 1}; }

// The pointers are borrowed: the parent owns the layers, and the list is built afresh for each
// call and not kept.
void create_all(Session& session, const std::vector<Module*>& modules) {
  for (Module* m : modules) {
    m->create_tensors(session);
  }
}

void load_all(Session& session, const std::vector<Module*>& modules) {
  for (Module* m : modules) {
    m->load_weights(session);
  }
}

// Runs a one-input layer and unwraps its first output. The input is labelled with the buffer type
// of `like`, so a block keeps the buffer type of its own input while x changes from step to step.
ggml_tensor* through(Session& session, TensorContainer& graph, Module& m, const ggml_bf_tensor& like, ggml_tensor* x) {
  return m.forward(session, {{x, like.buft}}, graph).at(0).tensor;
}

// A [d_model, T, B] projection seen per head as [d, H, T, B].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t d, int64_t h, std::size_t offset) {
  // Copies nothing. The row stride stays that of x, so the view can cover part of a wider row.
  // With d_model 8, two heads and F32, a joined qkv row is 96 bytes, heads lie 16 bytes apart, and
  // offsets 0, 32 and 64 select queries, keys and values.
  return ggml_view_4d(ctx, x, d, h, x->ne[1], x->ne[2], static_cast<std::size_t>(d) * ggml_element_size(x), x->nb[1],
                      x->nb[2], offset);
}

}  // namespace

// The result is the head width times the fraction, truncated: 512 / 8 = 64 at fraction 0.5 gives
// 32.
int32_t rotary_dims(const RopeTransformerConfig& c) {
  const bool sizes = c.d_model > 0 && c.n_heads > 0 && c.n_layers > 0 && c.d_ff > 0 && c.rope_ctx_orig > 0;
  const bool base = std::isfinite(c.rope_base) && c.rope_base > 0.0f;
  const bool fraction = std::isfinite(c.rotary_fraction) && c.rotary_fraction > 0.0f && c.rotary_fraction <= 1.0f;
  // n_heads is tested first, so a zero head count does not reach the modulo.
  const bool divisible = c.n_heads > 0 && c.d_model % c.n_heads == 0;
  const int32_t rot =
      divisible ? static_cast<int32_t>(static_cast<float>(c.d_model / c.n_heads) * c.rotary_fraction) : 0;
  // Rotation works on pairs of dimensions, so an odd count is refused: a head of 6 at fraction 0.5
  // gives 3. A count of 0 means a failed division or a product below 1.
  if (!sizes || !base || !fraction || !divisible || rot == 0 || rot % 2 != 0) {
    throw std::runtime_error("RoPE transformer has incompatible head/rotary dimensions");
  }
  return rot;
}

// --- RopeTransformerBlock

RopeTransformerBlock::RopeTransformerBlock(const std::string& prefix, const RopeTransformerConfig& config)
    : config_(config),
      rot_(rotary_dims(config)),
      norm1_(prefix + ".norm1", norm_shape(config.d_model)),
      w_qkv_(prefix + ".attn.w_qkv", config.d_model, 3 * static_cast<int64_t>(config.d_model), config.qkv_bias),
      out_proj_(prefix + ".attn.out_proj", config.d_model, config.d_model, true),
      norm2_(prefix + ".norm2", norm_shape(config.d_model)),
      ffn_in_(prefix + ".ffn.net.0", config.d_model, config.d_ff, true),
      ffn_out_(prefix + ".ffn.net.3", config.d_ff, config.d_model, true) {}

// Both create_tensors and load_weights walk this list, so a layer missing here would have neither
// tensors nor weights when forward uses it.
std::vector<Module*> RopeTransformerBlock::children() {
  return {&norm1_, &w_qkv_, &out_proj_, &norm2_, &ffn_in_, &ffn_out_};
}

void RopeTransformerBlock::create_tensors(Session& session) { create_all(session, children()); }
void RopeTransformerBlock::load_weights(Session& session) { load_all(session, children()); }

// Each sub-layer reads a normalised copy of x, and its result is added to the x that was not
// normalised.
TensorBag RopeTransformerBlock::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  ggml_tensor* x = in.tensor;
  ggml_tensor* positions = inputs.at(1).tensor;
  const int64_t h = config_.n_heads;
  const int64_t d = config_.d_model / config_.n_heads;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];

  // One projection yields queries, keys and values side by side in rows of 3 * d_model.
  ggml_tensor* qkv = through(session, graph, w_qkv_, in, through(session, graph, norm1_, in, x));
  const std::size_t third = static_cast<std::size_t>(config_.d_model) * ggml_element_size(qkv);
  // Rotates the first rot_ dimensions of each head and passes the rest unchanged. ggml_rope_ext
  // matches positions against the third dimension, so this has to happen while T is still there,
  // before the permute. ggml_cont packs the view, whose rows are spread over the wider qkv rows.
  auto rotate = [&](ggml_tensor* part) {
    return ggml_rope_ext(ctx, ggml_cont(ctx, part), positions, nullptr, rot_, GGML_ROPE_TYPE_NEOX,
                         config_.rope_ctx_orig, config_.rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
  };
  ggml_tensor* q = rotate(heads(ctx, qkv, d, h, 0));          // [d, H, T, B]
  ggml_tensor* k = rotate(heads(ctx, qkv, d, h, third));      // [d, H, T, B]
  // Position enters attention through the query-key products alone, so the values skip the
  // rotation.
  ggml_tensor* v = heads(ctx, qkv, d, h, 2 * third);           // [d, H, T, B]
  // The fused operation takes [d, T, H, B] with F16 keys and values.
  q = ggml_permute(ctx, q, 0, 2, 1, 3);
  k = ggml_cast(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), GGML_TYPE_F16);
  v = ggml_cast(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), GGML_TYPE_F16);
  // No mask is passed, so a frame attends to all frames of its batch entry, padded ones included.
  // Scores are scaled by 1 / sqrt(d), 0.125 for heads of 64.
  ggml_tensor* attention = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(d)), 0.0f,
                                               0.0f);  // [d, H, T, B]
  ggml_prec_set_acc(attention, GGML_PREC_F32);
  // H already comes before T here, so d and H merge into d_model without another permute.
  attention = ggml_reshape_3d(ctx, attention, config_.d_model, t, b);
  x = ggml_add(ctx, x, through(session, graph, out_proj_, in, attention));

  // Starts from the x that already contains the attention result. This GELU is the erf form, not
  // the tanh approximation.
  ggml_tensor* f = ggml_gelu_erf(ctx, through(session, graph, ffn_in_, in, through(session, graph, norm2_, in, x)));
  x = ggml_add(ctx, x, through(session, graph, ffn_out_, in, f));
  return {{x, in.buft}, inputs.at(1)};
}

// --- RopeTransformerEncoder

RopeTransformerEncoder::RopeTransformerEncoder(const std::string& name, const RopeTransformerConfig& config)
    : config_(config), final_norm_(name + ".final_norm", norm_shape(config.d_model)) {
  // The blocks check this too, but with n_layers 0 none would be built and the configuration would
  // pass.
  rotary_dims(config);
  if (config.pre_block_norm) {
    embed_norm_ = std::make_unique<LayerNorm>(name + ".embed_norm", norm_shape(config.d_model));
  }
  for (int32_t i = 0; i < config.n_layers; ++i) {
    blocks_.push_back(std::make_unique<RopeTransformerBlock>(name + ".layers." + std::to_string(i), config));
  }
}

// The optional norm is listed only when it was built, so a model without it is not asked for those
// weights.
std::vector<Module*> RopeTransformerEncoder::children() {
  std::vector<Module*> all;
  if (embed_norm_) {
    all.push_back(embed_norm_.get());
  }
  for (auto& block : blocks_) {
    all.push_back(block.get());
  }
  all.push_back(&final_norm_);
  return all;
}

void RopeTransformerEncoder::create_tensors(Session& session) { create_all(session, children()); }
void RopeTransformerEncoder::load_weights(Session& session) { load_all(session, children()); }

// Needs x and positions; further entries are not carried along. The final norm receives x alone.
TensorBag RopeTransformerEncoder::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  TensorBag bag{inputs.at(0), inputs.at(1)};
  if (embed_norm_) {
    // Replaces x only, so the positions stay at index 1 for the blocks.
    bag.set_first(embed_norm_->forward(session, bag, graph).at(0));
  }
  for (auto& block : blocks_) {
    bag = block->forward(session, bag, graph);
  }
  return final_norm_.forward(session, {bag.at(0)}, graph);
}

// --- TransformerBlock

TransformerBlock::TransformerBlock(std::string name, const TransformerConfig& config)
    : name_(std::move(name)),
      config_(config),
      query_net_(name_ + ".first_sub_layer.query_net", config.hidden_size, config.hidden_size, true),
      key_net_(name_ + ".first_sub_layer.key_net", config.hidden_size, config.hidden_size, true),
      value_net_(name_ + ".first_sub_layer.value_net", config.hidden_size, config.hidden_size, true),
      out_projection_(name_ + ".first_sub_layer.out_projection", config.hidden_size, config.hidden_size, true),
      layer_norm_1_(name_ + ".layer_norm_1", norm_shape(config.hidden_size)),
      dense_in_(name_ + ".second_sub_layer.dense_in", config.hidden_size, config.inner_size, true),
      dense_out_(name_ + ".second_sub_layer.dense_out", config.inner_size, config.hidden_size, true),
      layer_norm_2_(name_ + ".layer_norm_2", norm_shape(config.hidden_size)) {
  // The head test comes first, so the modulo cannot divide by zero. Without an exact multiple the
  // reshape into heads would not fit: 10 channels over 4 heads give 2 * 4 = 8.
  if (config.n_heads < 1 || config.hidden_size < 1 || config.inner_size < 1 ||
      config.hidden_size % config.n_heads != 0) {
    throw std::runtime_error(name_ + ": hidden_size " + std::to_string(config.hidden_size) +
                             " is not a positive multiple of " + std::to_string(config.n_heads) + " heads");
  }
}

std::vector<Module*> TransformerBlock::children() {
  return {&query_net_, &key_net_, &value_net_, &out_projection_, &layer_norm_1_, &dense_in_, &dense_out_,
          &layer_norm_2_};
}

void TransformerBlock::create_tensors(Session& session) { create_all(session, children()); }
void TransformerBlock::load_weights(Session& session) { load_all(session, children()); }

// Attention is spelled out in separate steps here, which lets a mask be added to the raw scores.
TensorBag TransformerBlock::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  ggml_tensor* x = in.tensor;
  const int64_t h = config_.n_heads;
  const int64_t d = config_.hidden_size / config_.n_heads;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  // ggml_permute alters only the strides; ggml_cont then writes the values out in the new order.
  auto per_head = [&](Linear& net) {  // [d, T, H, B]
    ggml_tensor* p = through(session, graph, net, in, x);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, d, h, t, b), 0, 2, 1, 3));
  };
  ggml_tensor* q = per_head(query_net_);
  ggml_tensor* k = per_head(key_net_);
  ggml_tensor* v = per_head(value_net_);
  // ggml_mul_mat sums over the shared first dimension d. Keys go first so that they become the
  // first dimension of the scores, the one ggml_soft_max normalises over.
  ggml_tensor* scores = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 1.0f / std::sqrt(static_cast<float>(d)));
  // A second entry is taken as an additive mask: 0 keeps a score, a large negative number drives
  // its probability to about zero. A [T, T] mask is broadcast over heads and batch.
  if (inputs.size() > 1) {
    scores = ggml_add(ctx, scores, inputs.at(1).tensor);
  }
  ggml_tensor* probs = ggml_soft_max(ctx, scores);                                      // [T keys, T, H, B]
  // T moves to the front because the next product sums over the keys, the first dimension of
  // probs.
  ggml_tensor* values = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));               // [T, d, H, B]
  ggml_tensor* context = ggml_mul_mat(ctx, values, probs);                              // [d, T, H, B]
  context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));                     // [d, H, T, B]
  context = ggml_reshape_3d(ctx, context, config_.hidden_size, t, b);
  // The residual sum is normalised as a whole, and the result is both input and residual of the
  // feed-forward part.
  ggml_tensor* hidden =
      through(session, graph, layer_norm_1_, in, ggml_add(ctx, x, through(session, graph, out_projection_, in, context)));
  ggml_tensor* inner = ggml_relu(ctx, through(session, graph, dense_in_, in, hidden));
  ggml_tensor* y =
      through(session, graph, layer_norm_2_, in, ggml_add(ctx, hidden, through(session, graph, dense_out_, in, inner)));
  // Copying the input bag keeps the mask in place for the next block.
  TensorBag out = inputs;
  out.set_first({y, in.buft});
  return out;
}

// --- TransformerEncoderModule

TransformerEncoderModule::TransformerEncoderModule(std::string name, const TransformerConfig& config)
    : name_(std::move(name)), config_(config) {
  for (int32_t i = 0; i < config.n_layers; ++i) {
    blocks_.push_back(std::make_unique<TransformerBlock>(name_ + ".layers." + std::to_string(i), config));
  }
}

void TransformerEncoderModule::create_tensors(Session& session) {
  for (auto& block : blocks_) {
    block->create_tensors(session);
  }
}

void TransformerEncoderModule::load_weights(Session& session) {
  for (auto& block : blocks_) {
    block->load_weights(session);
  }
}

// With n_layers 0 there is no block, and the inputs come back unchanged.
TensorBag TransformerEncoderModule::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  TensorBag bag = inputs;
  for (auto& block : blocks_) {
    bag = block->forward(session, bag, graph);
  }
  return bag;
}

}  // namespace vocet_speech::asr
