/*
 * Builds the ggml graphs of the encoder, either over a full recording or as a streaming step that
 * carries each stream's state between calls. Both paths begin with subsampling; the full one then
 * adds encoded positions and optional masks, while the streaming one reads caches from an arena
 * held among the session's weights and returns copies that write the new caches back. The cache
 * mode in the configuration selects the path and also decides whether the arena exists. For
 * streaming the order is create the tensors, load the weights, run the precompute graph once, then
 * step, because the steps read position projections that only the precompute fills.
 */
#include "asr/encoder/fastconformer.h"

#include <cmath>
#include <stdexcept>

namespace vocet_speech::asr {

namespace {

using ggml_runtime::ggml_bf_tensor;

// The message is put together by the caller before the test runs, so this suits checks made at
// construction better than checks in a hot path.
void require(bool ok, const std::string& text) {
  if (!ok) {
    throw std::runtime_error("FastConformer: " + text);
  }
}

// Takes 64-bit values so that 32-bit fields widen without loss. With n_heads = 0 the text reads
// "encoder.n_heads = 0, must be at least 1" after the common prefix.
void at_least(const char* key, int64_t value, int64_t least) {
  require(value >= least, std::string(key) + " = " + std::to_string(value) + ", must be at least " +
                              std::to_string(least));
}

// Lets the check run inside the constructor's initializer list: config_ is declared ahead of the
// subsampling and position members, so a bad geometry throws before either is built from it.
const FastConformerConfig& checked(const FastConformerConfig& config) {
  check_encoder_config(config);
  return config;
}

std::string depthwise_weight_name(int32_t layer) {
  return "encoder.layers." + std::to_string(layer) + ".conv.depthwise_conv.weight";
}

// The type the model file stores layer i's depth-wise kernel in. The kernel
// loads only from F32 or F16; for any other type its own load refuses the
// file, and the transposed copy, never filled, takes the kernel's F16.
ggml_type depthwise_file_type(const ggml_runtime::Session& session, int32_t layer) {
  // With no loader there is no file whose type could be asked for, so the kernel's own F16 is
  // used.
  if (session.loader == nullptr) {
    return GGML_TYPE_F16;
  }
  const ggml_type type = session.loader->tensor_type(depthwise_weight_name(layer));
  return type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

}  // namespace

// The lower bounds come first because later checks rely on them: n_heads must be known to be
// positive before it divides d_model. The streaming limits are tested only when a cache mode is
// on, so an offline configuration may leave those fields unset.
void check_encoder_config(const FastConformerConfig& c) {
  at_least("encoder.d_model", c.d_model, 1);
  at_least("encoder.n_layers", c.n_layers, 1);
  at_least("encoder.n_heads", c.n_heads, 1);
  at_least("encoder.d_ff", c.d_ff, 1);
  at_least("encoder.feat_in", c.feat_in, 1);
  at_least("encoder.subsampling_conv_channels", c.subsampling_conv_channels, 1);
  at_least("encoder.pos_emb_max_len", c.pos_emb_max_len, 1);
  at_least("encoder.subsampling_factor", c.subsampling_factor, 2);
  at_least("encoder.conv_kernel_size", c.conv_kernel_size, 1);
  require(c.d_model % c.n_heads == 0, "encoder.d_model = " + std::to_string(c.d_model) +
                                          " is not a multiple of encoder.n_heads = " + std::to_string(c.n_heads));
  // A kernel of K taps needs K - 1 frames of padding, which split evenly between past and future
  // only when K is odd. With K = 4 the three frames cannot be halved; a causal convolution has no
  // such split to make.
  require(c.conv_context != 0 || c.conv_kernel_size % 2 == 1,
          "encoder.conv_kernel_size = " + std::to_string(c.conv_kernel_size) +
              " must be odd unless encoder.conv_context is causal");
  if (c.cache_mode == CacheMode::Disabled) {
    return;
  }
  // The streaming step's arena and position window.
  at_least("encoder.train_left_ctx", c.train_left_ctx, 1);
  at_least("encoder.train_right_ctx", c.train_right_ctx, 0);
  // Stricter than the bound of 1 above: the convolution state keeps K - 1 frames per stream, so K
  // = 1 would ask for an arena row of width zero.
  at_least("encoder.conv_kernel_size", c.conv_kernel_size, 2);
  at_least("chunk_frames", c.chunk_frames, 1);
  at_least("state_slots", c.state_slots, 1);
  // The precompute starts its view of the position table pos_emb_max_len - (C + L) rows in, which
  // would be negative for a longer window. With L = 6 and C = 3 the window is 9, so a table limit
  // of 8 is refused. The sum is widened first so that it cannot overflow 32 bits.
  require(static_cast<int64_t>(c.chunk_frames) + c.train_left_ctx <= c.pos_emb_max_len,
          "encoder.pos_emb_max_len = " + std::to_string(c.pos_emb_max_len) + " is below the " +
              std::to_string(static_cast<int64_t>(c.chunk_frames) + c.train_left_ctx) +
              " frames of a streaming window (encoder.train_left_ctx + chunk)");
}

// The name given here prefixes only the cache tensors. Subsampling, positions and layers use fixed
// "encoder." names, which must agree with the names looked up later for the precompute.
FastConformerEncoder::FastConformerEncoder(std::string name, const FastConformerConfig& config)
    : name_(std::move(name)),
      config_(checked(config)),
      pre_encode_("encoder.pre_encode", config_),
      pos_enc_("encoder.pos_enc", config_.d_model, config_.pos_emb_max_len) {
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    layers_.push_back(std::make_unique<ConformerLayer>("encoder.layers." + std::to_string(i), config_));
  }
}

void FastConformerEncoder::create_tensors(Session& session) {
  pre_encode_.create_tensors(session);
  pos_enc_.create_tensors(session);
  for (auto& layer : layers_) {
    layer->create_tensors(session);
  }
  if (config_.cache_mode == CacheMode::Disabled) {
    return;
  }
  const int64_t d = config_.d_model;
  const int64_t heads = config_.n_heads;
  const int64_t left = config_.train_left_ctx;
  const int64_t chunk = config_.chunk_frames;
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    // One row per slot holds L frames of d_model floats, and the third axis separates keys from
    // values. With d_model = 8, L = 3 and 4 slots a row is 24 floats, and the values begin at row
    // 4.
    session.weights->create_tensor_3d(kv_cache_name(i), GGML_TYPE_F32, d * left, config_.state_slots, 2);
    session.weights->create_tensor_2d(conv_cache_name(i), GGML_TYPE_F32, d * (config_.conv_kernel_size - 1),
                                      config_.state_slots);
    // Holds only the relative positions a step can need, already split by head. C = 2 and L = 3
    // give 2 * 2 + 3 - 1 = 6 rows per head.
    session.weights->create_tensor_3d(pos_proj_name(i), GGML_TYPE_F32, d / heads, 2 * chunk + left - 1, heads);
    session.weights->create_tensor_2d(dw_ct_name(i), depthwise_file_type(session, i), d, config_.conv_kernel_size);
  }
}

// Zeroing the arena gives each slot an empty past for its first step. The position projections and
// transposed kernels are not filled here, since they are computed from the loaded weights by the
// precompute graph.
void FastConformerEncoder::load_weights(Session& session) {
  pre_encode_.load_weights(session);
  pos_enc_.load_weights(session);
  for (auto& layer : layers_) {
    layer->load_weights(session);
  }
  if (config_.cache_mode == CacheMode::Disabled) {
    return;
  }
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    for (const std::string& name : {kv_cache_name(i), conv_cache_name(i)}) {
      ggml_tensor* t = session.weights->get(name).tensor;
      // All-zero bytes are 0.0f in F32, so a byte fill is enough for these tensors.
      ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
  }
}

TensorBag FastConformerEncoder::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  if (config_.cache_mode != CacheMode::Disabled) {
    return streaming_step(session, inputs, graph);
  }
  // Subsampling takes the features alone; the masks rejoin the bag afterwards because they are
  // counted in encoder frames, not input frames.
  TensorBag bag = forward_pre_encode(session, {inputs.at(0)}, graph);
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    bag.push_back(inputs.at(i));
  }
  return forward_layers(session, bag, graph);
}

TensorBag FastConformerEncoder::forward_pre_encode(Session& session, const TensorBag& inputs,
                                                   TensorContainer& graph) {
  return pre_encode_.forward(session, inputs, graph);
}

// Computes the mask with graph operations, so the caller has no extra input to fill. Entry (k, q)
// is 0 where query q may see key k and -1e9 where it may not, ready to be added to attention
// scores.
ggml_tensor* FastConformerEncoder::context_mask(ggml_context* ctx, int64_t t) const {
  // A negative limit means unlimited. It becomes t, which exceeds the largest possible distance t
  // - 1 and so never blocks a frame.
  const int64_t left = config_.offline_left_ctx >= 0 ? config_.offline_left_ctx : t;
  const int64_t right = config_.offline_right_ctx >= 0 ? config_.offline_right_ctx : t;
  ggml_tensor* m = ggml_arange(ctx, 0.0f, static_cast<float>(t), 1.0f);  // frame index
  if (config_.att_context_style) {
    // With a right context of 1 a chunk is two frames long, and frames 0, 1, 2, 3 become chunks 0,
    // 0, 1, 1.
    m = ggml_floor(ctx, ggml_scale(ctx, m, 1.0f / static_cast<float>(right + 1)));  // chunk index
  }
  // The keys are expanded to the full square because ggml broadcasts only the second operand of a
  // subtraction. This is also why the chunked branch subtracts the queries and then negates.
  ggml_tensor* by_key = ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, m, t, 1), t, t, 1, 1);  // m[k] at (k, q)
  ggml_tensor* by_query = ggml_reshape_2d(ctx, m, 1, t);                                 // m[q]
  ggml_tensor* blocked = nullptr;
  if (config_.att_context_style) {
    // A = m[q] - m[k]: more whole chunks back than the left context holds, or a later chunk.
    ggml_tensor* a = ggml_neg(ctx, ggml_sub(ctx, by_key, by_query));
    // Integer division keeps whole chunks only. Left 4 and right 1 give 2, so a query in chunk 3
    // sees chunk 1 (2 - 2 = 0) but not chunk 0 (3 - 2 = 1).
    const auto chunks = static_cast<float>(left / (right + 1));
    blocked = ggml_add(ctx, ggml_relu(ctx, ggml_scale_bias(ctx, a, 1.0f, -chunks)),
                       ggml_relu(ctx, ggml_scale(ctx, a, -1.0f)));
  } else {
    // A = m[k] - m[q]: further back than the left context or further ahead than the right one.
    ggml_tensor* a = ggml_sub(ctx, by_key, by_query);
    // Each term is positive on one side of the window only. With left 2 and right 0, query 5
    // blocks key 2 (3 - 2 = 1) and key 6 (1 - 0 = 1), while key 3 gives 0 and stays visible.
    blocked = ggml_add(ctx, ggml_relu(ctx, ggml_scale_bias(ctx, a, -1.0f, -static_cast<float>(left))),
                       ggml_relu(ctx, ggml_scale_bias(ctx, a, 1.0f, -static_cast<float>(right))));
  }
  // The step turns any positive excess into exactly 1, so a frame far outside the window gets the
  // same penalty as one just outside it.
  return ggml_reshape_4d(ctx, ggml_scale(ctx, ggml_step(ctx, blocked), -1e9f), t, t, 1, 1);
}

TensorBag FastConformerEncoder::forward_layers(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  if (config_.cache_mode != CacheMode::Disabled) {
    throw std::logic_error("cfg_.cache_mode == CacheMode::Disabled");
  }
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  ggml_tensor* x = in.tensor;
  if (config_.xscaling) {
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(config_.d_model)));
  }
  TensorBag bag = pos_enc_.forward(session, {{x, in.buft}}, graph);  // [x, P]
  // Layer 0's weight type decides for all layers, so the positions are cast once here, before the
  // loop.
  const ggml_tensor* pos_w = session.weights->get("encoder.layers.0.self_attn.linear_pos.weight").tensor;
  if (session.options.use_gpu && pos_w->type == GGML_TYPE_BF16) {
    const ggml_bf_tensor p = bag.at(1);
    bag = {bag.at(0), {ggml_cast(ctx, p.tensor, GGML_TYPE_BF16), p.buft}};
  }
  const int64_t t = x->ne[1];
  ggml_tensor* mask = inputs.size() > 1 ? inputs.at(1).tensor : nullptr;
  if (config_.offline_left_ctx >= 0 || config_.offline_right_ctx >= 0) {
    ggml_tensor* limited = context_mask(ctx, t);
    if (mask != nullptr) {
      // The limit has no batch axis while the caller's mask may have one, so it is repeated per
      // stream to be the larger, first operand. Adding the two blocks a key that either of them
      // blocks.
      limited = ggml_add(ctx, ggml_repeat_4d(ctx, limited, t, t, 1, x->ne[2]), mask);
    }
    mask = limited;
  }
  if (mask != nullptr) {
    bag.push_back({mask, in.buft});
  }
  // The bag is positional: x, positions, attention mask, frame mask. The frame mask must therefore
  // follow the attention mask.
  if (inputs.size() > 2) {
    bag.push_back(inputs.at(2));
  }
  for (auto& layer : layers_) {
    bag = layer->forward(session, bag, graph);
  }
  return {bag.at(0)};
}

// Runs each layer on the chunk plus its cached past and gathers the new caches as copies into the
// arena. The copies are returned as outputs because nothing computed for y depends on them, so a
// graph built from y alone would leave them out.
TensorBag FastConformerEncoder::streaming_step(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  if (inputs.size() < 4) {
    throw std::runtime_error("FastConformer: the streaming step takes features, mask, slot ids and ring heads");
  }
  const ggml_bf_tensor pre = pre_encode_.forward(session, {inputs.at(0)}, graph).at(0);
  ggml_context* ctx = graph.context_for(pre.buft).first;
  ggml_tensor* x = pre.tensor;  // [d_model, T', B]
  if (config_.xscaling) {
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(config_.d_model)));
  }
  const int64_t drop = config_.drop_extra_frames;
  const int64_t t = x->ne[1] - drop;
  // The precomputed positions have a row count fixed by chunk_frames, so a chunk of another length
  // has to be stopped before the layers are built.
  if (t != config_.chunk_frames) {
    throw std::runtime_error("FastConformer: the streaming chunk gives " + std::to_string(t) +
                             " encoder frames after dropping " + std::to_string(drop) + ", expected " +
                             std::to_string(config_.chunk_frames));
  }
  if (drop > 0) {
    // Skips the leading frames without copying. The stride between streams stays that of the
    // undropped tensor, so the skip applies to each stream and not just to the first.
    x = ggml_view_3d(ctx, x, x->ne[0], t, x->ne[2], x->nb[1], x->nb[2], static_cast<std::size_t>(drop) * x->nb[1]);
  }
  const int64_t b = x->ne[2];
  const int64_t d = config_.d_model;
  const int64_t left = config_.train_left_ctx;
  const int64_t kept = config_.conv_kernel_size - 1;
  // With one slot and one stream the arena is itself the batch, so gathering and scattering rows
  // can be skipped and the slot ids go unread.
  const bool direct = config_.state_slots == 1 && b == 1;
  ggml_tensor* ids = inputs.at(2).tensor;  // [B, 2]
  // Row selection on the three-dimensional arena takes one column of ids per plane, hence the
  // slots twice: streams in slots 2 and 0 pass 2, 0, 2, 0. The ids within one batch must differ,
  // since two streams on one slot would share its state and write to the same row.
  if (!direct && (ids->type != GGML_TYPE_I32 || ids->ne[0] != b || ids->ne[1] != 2)) {
    throw std::runtime_error("FastConformer: the slot ids must be " + std::to_string(b) + " x 2 int32 values");
  }
  // The convolution arena has a single plane, so the first B ids suffice.
  ggml_tensor* stream_ids = direct ? nullptr : ggml_view_1d(ctx, ids, b, 0);

  TensorBag bag{{x, pre.buft}};
  std::vector<ggml_bf_tensor> write_backs;
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    const ggml_bf_tensor kv = session.weights->get(kv_cache_name(i));
    const ggml_bf_tensor conv = session.weights->get(conv_cache_name(i));
    ggml_tensor* rows = direct ? kv.tensor : ggml_get_rows(ctx, kv.tensor, ids);  // [d L, B, 2]
    ggml_tensor* state = direct ? conv.tensor : ggml_get_rows(ctx, conv.tensor, stream_ids);  // [d (K - 1), B]
    LayerCache cache;
    cache.k_cache = ggml_view_3d(ctx, rows, d, left, b, static_cast<std::size_t>(d) * sizeof(float), rows->nb[1], 0);
    // The values start one whole plane after the keys, at the third stride of the gathered rows.
    cache.v_cache = ggml_view_3d(ctx, rows, d, left, b, static_cast<std::size_t>(d) * sizeof(float), rows->nb[1],
                                 rows->nb[2]);
    cache.conv_state = ggml_view_3d(ctx, state, d, kept, b, static_cast<std::size_t>(d) * sizeof(float), state->nb[1], 0);
    cache.mask = inputs.at(1).tensor;
    cache.pos_proj = session.weights->get(pos_proj_name(i)).tensor;
    cache.cache_len = config_.train_left_ctx;
    // The layer leaves its updated state in k_out, v_out and conv_out of the cache struct, which
    // the lines below read; they are not valid before this call.
    bag = layers_[static_cast<std::size_t>(i)]->forward_with_cache(session, bag, graph, &cache);
    const std::string prefix = name_ + ".cache.";
    graph.cache(prefix + "k_out." + std::to_string(i), {cache.k_out, pre.buft});
    graph.cache(prefix + "v_out." + std::to_string(i), {cache.v_out, pre.buft});
    graph.cache(prefix + "conv_out." + std::to_string(i), {cache.conv_out, pre.buft});

    // Keys and values as the arena's two planes, then the convolution state.
    auto flat = [&](ggml_tensor* s, int64_t n) { return ggml_reshape_3d(ctx, ggml_cont(ctx, s), n, b, 1); };
    ggml_tensor* planes = ggml_concat(ctx, flat(cache.k_out, d * left), flat(cache.v_out, d * left), 2);
    ggml_tensor* conv_rows = ggml_reshape_2d(ctx, ggml_cont(ctx, cache.conv_out), d * kept, b);
    // The direct copy replaces the whole arena; otherwise only the rows of the batch's slots are
    // written and the other streams keep their state. In the direct case the layer reads the arena
    // in place, so a write must not run ahead of that read.
    if (direct) {
      write_backs.push_back({ggml_cpy(ctx, planes, kv.tensor), kv.buft});
      write_backs.push_back({ggml_cpy(ctx, conv_rows, conv.tensor), conv.buft});
    } else {
      write_backs.push_back({ggml_set_rows(ctx, kv.tensor, planes, ids), kv.buft});
      write_backs.push_back({ggml_set_rows(ctx, conv.tensor, conv_rows, stream_ids), conv.buft});
    }
  }
  // y stays at index 0, followed by two copies per layer; two layers give five entries.
  TensorBag out{bag.at(0)};
  for (const ggml_bf_tensor& w : write_backs) {
    out.push_back(w);
  }
  return out;
}

// Depends on the weights alone and not on any stream, so one run after loading serves all later
// steps. The layers are handled in two passes, positions first and kernels second.
TensorBag FastConformerEncoder::build_precompute(Session& session, TensorContainer& graph) {
  const ggml_bf_tensor table = session.weights->get("encoder.pos_enc.pe");
  ggml_context* ctx = graph.context_for(table.buft).first;
  const int64_t d = config_.d_model;
  const int64_t heads = config_.n_heads;
  const int64_t chunk = config_.chunk_frames;
  const int64_t left = config_.train_left_ctx;
  // Relative positions W - 1 down to -(W - 1), of which the step uses C + L - 1 down to -(C - 1).
  const int64_t window = chunk + left;
  const int64_t rows = 2 * chunk + left - 1;
  // Row 0 of the table is position pos_emb_max_len - 1. With a limit of 8 and W = 5 the view
  // starts at row 3, which is position 4, and takes the nine rows down to -4.
  ggml_tensor* positions = ggml_view_2d(ctx, table.tensor, d, 2 * window - 1, table.tensor->nb[1],
                                        static_cast<std::size_t>(config_.pos_emb_max_len - window) * table.tensor->nb[1]);
  TensorBag copies;
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    const std::string layer = "encoder.layers." + std::to_string(i);
    ggml_tensor* w = session.weights->get(layer + ".self_attn.linear_pos.weight").tensor;
    ggml_tensor* p = ggml_mul_mat(ctx, w, positions);  // [d_model, 2W - 1]
    // Splits d_model into heads and moves the head axis outermost, giving [d_model / heads, 2W -
    // 1, heads].
    p = ggml_permute(ctx, ggml_reshape_3d(ctx, p, d / heads, heads, 2 * window - 1), 0, 2, 1, 3);
    // Keeps the leading rows of each head. With C = 2 and L = 3 those are positions 4 down to -1,
    // because the oldest key is 4 frames behind the newest query and the newest key 1 ahead of the
    // oldest.
    p = ggml_view_3d(ctx, p, d / heads, rows, heads, p->nb[1], p->nb[2], 0);
    const ggml_bf_tensor dst = session.weights->get(pos_proj_name(i));
    copies.push_back({ggml_cpy(ctx, p, dst.tensor), dst.buft});
  }
  for (int32_t i = 0; i < config_.n_layers; ++i) {
    // [K, 1, d_model] viewed as [K, d_model], transposed to [d_model, K].
    ggml_tensor* w = session.weights->get(depthwise_weight_name(i)).tensor;
    ggml_tensor* kernel = ggml_transpose(ctx, ggml_reshape_2d(ctx, w, config_.conv_kernel_size, d));
    const ggml_bf_tensor dst = session.weights->get(dw_ct_name(i));
    // The copy converts when the types differ: the loaded kernel may be F16 while the destination
    // follows the file's F32.
    copies.push_back({ggml_cpy(ctx, kernel, dst.tensor), dst.buft});
  }
  return copies;
}

}  // namespace vocet_speech::asr
