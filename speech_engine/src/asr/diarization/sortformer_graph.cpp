/*
 * Builds the diarization network for two model generations and runs it from mel features to
 * speaker probabilities. The constructor creates only the modules its generation uses and leaves
 * the rest null, and the tensor and weight passes walk the same list and skip the nulls. In the
 * forward pass both generations encode the mel frames, put any earlier state in front, run their
 * encoder and project to the hidden size. One then mixes with a transformer while v3 upsamples in
 * time, and both end in the same head. The result also carries the chunk's own pre-encoded frames.
 */
#include "asr/diarization/sortformer_graph.h"

#include <array>
#include <vector>

namespace vocet_speech::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

// Fields not assigned here keep the defaults of FastConformerConfig.
FastConformerConfig sortformer_encoder_config(const SortformerConfig& c) {
  FastConformerConfig e;
  e.d_model = c.d_model;
  e.n_layers = c.n_layers;
  e.n_heads = c.n_heads;
  e.d_ff = c.d_ff;
  e.conv_kernel_size = c.conv_kernel_size;
  e.subsampling_factor = c.subsampling_factor;
  e.subsampling_conv_channels = c.subsampling_conv_channels;
  e.feat_in = c.feat_in;
  e.pos_emb_max_len = c.pos_emb_max_len;
  e.xscaling = c.xscaling;
  e.use_bias = c.use_bias;
  e.conv_norm = c.conv_norm_layer ? 1 : 0;
  return e;
}

RopeTransformerConfig sortformer_rope_config(const SortformerConfig& c) {
  RopeTransformerConfig r;
  r.d_model = c.d_model;
  r.n_layers = c.n_layers;
  r.n_heads = c.n_heads;
  r.d_ff = c.d_ff;
  r.qkv_bias = c.qkv_bias;
  r.pre_block_norm = c.pre_block_norm;
  r.rope_base = c.rope_base;
  r.rotary_fraction = c.rotary_fraction;
  r.rope_ctx_orig = c.pos_emb_max_len;
  return r;
}

// The values bind by position, so a change to the field order of TransformerConfig has to be
// matched here.
TransformerConfig sortformer_transformer_config(const SortformerConfig& c) {
  return {c.transformer.n_layers, c.transformer.hidden_size, c.transformer.inner_size, c.transformer.n_heads};
}

SortformerGraph::SortformerGraph(const SortformerConfig& config) : config_(config) {
  const int64_t hidden = config_.transformer.hidden_size;
  if (config_.is_v3 == 0) {
    encoder_ = std::make_unique<FastConformerEncoder>("encoder", sortformer_encoder_config(config_));
  } else {
    // The input width has to equal the s * feats values that forward stacks into one step. The
    // cast makes the product 64-bit.
    pre_encode_proj_ = std::make_unique<ggml_runtime::Linear>(
        "encoder.pre_encode.proj", static_cast<int64_t>(config_.features) * config_.subsampling_factor,
        config_.d_model, false);
    rope_encoder_ = std::make_unique<RopeTransformerEncoder>("encoder", sortformer_rope_config(config_));
  }
  encoder_proj_ = std::make_unique<ggml_runtime::Linear>("encoder_proj", config_.d_model, hidden, true);
  if (config_.is_v3 == 0) {
    transformer_ = std::make_unique<TransformerEncoderModule>("transformer", sortformer_transformer_config(config_));
  } else {
    // Widens H channels to u * H over the same T steps; forward then reads the extra channels as u
    // finer time steps.
    subpixel_upsample_ = std::make_unique<ggml_runtime::Conv1D>(
        "subpixel_upsample", hidden, static_cast<int64_t>(config_.upsample_factor) * hidden, 3, 1, 1, 1, true, false);
  }
  head_hidden_ = std::make_unique<ggml_runtime::Linear>("head.first_hidden_to_hidden", hidden, hidden, true);
  head_speakers_ = std::make_unique<ggml_runtime::Linear>("head.single_hidden_to_spks", hidden, config_.num_speakers, true);
}

SortformerGraph::~SortformerGraph() {
  encoder_.reset();
  pre_encode_proj_.reset();
  rope_encoder_.reset();
  encoder_proj_.reset();
  transformer_.reset();
  subpixel_upsample_.reset();
  head_hidden_.reset();
  head_speakers_.reset();
}

// Entries of the other generation are null, so callers have to test each one. The pointers are
// borrowed and remain owned by the graph.
std::array<ggml_runtime::Module*, 8> SortformerGraph::members() const {
  return {encoder_.get(),     pre_encode_proj_.get(),   rope_encoder_.get(), encoder_proj_.get(),
          transformer_.get(), subpixel_upsample_.get(), head_hidden_.get(),  head_speakers_.get()};
}

void SortformerGraph::create_tensors(Session& session) {
  for (ggml_runtime::Module* m : members()) {
    if (m != nullptr) m->create_tensors(session);
  }
}

void SortformerGraph::load_weights(Session& session) {
  for (ggml_runtime::Module* m : members()) {
    if (m != nullptr) m->load_weights(session);
  }
}

// ReLU, first head layer, ReLU, speaker head, sigmoid.
ggml_tensor* SortformerGraph::head(Session& session, TensorContainer& graph, const ggml_bf_tensor& x) {
  ggml_context* ctx = graph.context_for(x.buft).first;
  ggml_tensor* h = ggml_relu(ctx, x.tensor);
  h = head_hidden_->forward(session, {{h, x.buft}}, graph).at(0).tensor;
  h = ggml_relu(ctx, h);
  h = head_speakers_->forward(session, {{h, x.buft}}, graph).at(0).tensor;
  // A sigmoid per speaker, not a softmax across them: the values are independent, so a row need
  // not sum to 1 and several speakers can be active in one frame.
  return ggml_sigmoid(ctx, h);
}

// Tensors are looked up in the graph by name and the inputs bag is ignored. The state and the
// masks are optional, but the v3 path requires the positions.
TensorBag SortformerGraph::forward(Session& session, const TensorBag& /*inputs*/, TensorContainer& graph) {
  const ggml_bf_tensor mel = graph.get(kSortformerMel);
  ggml_context* ctx = graph.context_for(mel.buft).first;
  const bool has_state = graph.has(kSortformerState);
  auto joined = [&](ggml_tensor* e) {
    // Dimension 1 is time. The state goes first, so the chunk's own frames are the last rows of
    // the output.
    return has_state ? ggml_concat(ctx, graph.get(kSortformerState).tensor, e, 1) : e;
  };

  if (config_.is_v3 == 0) {
    const ggml_bf_tensor e = encoder_->forward_pre_encode(session, {mel}, graph).at(0);
    TensorBag bag{{joined(e.tensor), e.buft}};
    // The attention mask alone decides whether both masks are fetched, so the valid mask has to be
    // present whenever it is.
    if (graph.has(kSortformerAttentionMask)) {
      bag.push_back(graph.get(kSortformerAttentionMask));
      bag.push_back(graph.get(kSortformerValidMask));
    }
    const ggml_bf_tensor encoded = encoder_->forward_layers(session, bag, graph).at(0);
    const ggml_bf_tensor projected = encoder_proj_->forward(session, {encoded}, graph).at(0);
    TensorBag tbag{projected};
    if (graph.has(kSortformerAttentionMask)) tbag.push_back(graph.get(kSortformerAttentionMask));
    const ggml_bf_tensor mixed = transformer_->forward(session, tbag, graph).at(0);
    // The second tensor is the pre-encoder output before the state was joined, so it holds this
    // chunk's frames only.
    return {{head(session, graph, mixed), mixed.buft}, e};
  }

  // v3: stack s mel frames per step, the last step completed with zeros.
  const int64_t s = config_.subsampling_factor;
  const int64_t u = config_.upsample_factor;
  const int64_t h = config_.transformer.hidden_size;
  ggml_tensor* x = mel.tensor;
  const int64_t feats = x->ne[0];
  const int64_t frames = x->ne[1];
  const int64_t b = x->ne[3];
  // Rounds up: 101 frames with s = 4 make 26 steps, and 3 zero frames are added to complete the
  // last.
  const int64_t steps = (frames + s - 1) / s;
  if (steps * s != frames) {
    x = ggml_pad(ctx, x, 0, static_cast<int>(steps * s - frames), 0, 0);
  }
  // Dimension 0 is contiguous in memory, so s successive frames of feats values become one row
  // without being reordered. The reshape needs contiguous data, hence ggml_cont.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), s * feats, steps, b);
  const ggml_bf_tensor e = pre_encode_proj_->forward(session, {{x, mel.buft}}, graph).at(0);
  const ggml_bf_tensor positions = graph.get(kSortformerPositions);
  const ggml_bf_tensor encoded =
      rope_encoder_->forward(session, {{joined(e.tensor), e.buft}, positions}, graph).at(0);
  ggml_tensor* projected = encoder_proj_->forward(session, {encoded}, graph).at(0).tensor;  // [H, T, B]
  const int64_t t = projected->ne[1];
  // The convolution takes time as its first dimension. A transpose is only a view with swapped
  // strides, so it is copied into contiguous memory before the views below are cut from it.
  ggml_tensor* by_time = ggml_cont(ctx, ggml_transpose(ctx, projected));                  // [T, H, B]
  std::vector<ggml_tensor*> items;
  for (int64_t i = 0; i < b; ++i) {
    // Each batch item goes through the convolution alone, as a view that starts i * nb[2] bytes
    // into the tensor.
    ggml_tensor* item = ggml_view_3d(ctx, by_time, t, h, 1, by_time->nb[1], by_time->nb[2],
                                     static_cast<std::size_t>(i) * by_time->nb[2]);
    items.push_back(subpixel_upsample_->forward(session, {{item, encoded.buft}}, graph).at(0).tensor);  // [T, u H, 1]
  }
  // Joins neighbours pairwise, so 5 items shrink to 3, 2 and 1 and the concat chain stays shallow.
  // An odd last item is carried over at the end, which preserves the batch order.
  while (items.size() > 1) {
    std::vector<ggml_tensor*> next;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) next.push_back(ggml_concat(ctx, items[i], items[i + 1], 2));
    if (items.size() % 2 == 1) next.push_back(items.back());
    items.swap(next);
  }
  ggml_tensor* up = ggml_cont(ctx, ggml_transpose(ctx, items.front()));  // [u H, T, B]
  // Splits each row of u * H values into u successive rows of H. With u = 2 and T = 3, three rows
  // become six, and step k supplies rows 2k and 2k + 1.
  up = ggml_reshape_3d(ctx, up, h, u * t, b);
  return {{head(session, graph, {up, encoded.buft}), encoded.buft}, e};
}

}  // namespace vocet_speech::asr
