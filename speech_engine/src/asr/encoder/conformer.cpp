/*
 * Builds the ggml graph for the conformer encoder: strided convolutions shorten the feature
 * sequence, then each layer adds feed-forward, attention and convolution results to a running sum.
 * The forward methods only append graph nodes in the context that belongs to a tensor's buffer
 * type, and blocks hand tensors on in a bag whose first entry is the activation. The offline and
 * streaming paths share the layer body. A streaming step takes its past from a LayerCache and
 * leaves new graph tensors there for the next step. Weights are looked up by name in the session,
 * so the prefixes built in the constructors must match the model file.
 */
#include "asr/encoder/conformer.h"

#include <cmath>
#include <algorithm>

#include "runtime/ggml/ops.h"

namespace vocet_speech::asr {

namespace {

using ggml_runtime::ggml_bf_tensor;

// On the GPU path an F32 activation meets a BF16 weight as BF16.
ggml_tensor* match_bf16(const Session& session, ggml_context* ctx, ggml_tensor* x, const ggml_tensor* w) {
  if (session.options.use_gpu && x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_BF16) {
    return ggml_cast(ctx, x, GGML_TYPE_BF16);
  }
  return x;
}

ggml_context* context_of(TensorContainer& graph, const ggml_bf_tensor& t) { return graph.context_for(t.buft).first; }

}  // namespace

// ggml_pad adds zeros only at the end of an axis, so the full amount goes there first and a roll
// then wraps part of it round to the front. With length 4 and pads {2, 1}, the padded axis is x0
// x1 x2 x3 0 0 0, and a roll by 2 gives 0 0 x0 x1 x2 x3 0.
ggml_tensor* pad_left(ggml_context* ctx, ggml_tensor* x, const std::array<std::pair<int, int>, 4>& pads) {
  ggml_tensor* padded = ggml_pad(ctx, x, pads[0].first + pads[0].second, pads[1].first + pads[1].second,
                                 pads[2].first + pads[2].second, pads[3].first + pads[3].second);
  std::array<int, 4> shift{};
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    // ggml_roll wants a shift shorter than the axis. A shift by the whole length would change
    // nothing, so 0 stands in for it.
    shift[i] = pads[i].first < padded->ne[i] ? pads[i].first : 0;
    any = any || shift[i] != 0;
  }
  return any ? ggml_roll(ctx, padded, shift[0], shift[1], shift[2], shift[3]) : padded;
}

// --- SubSampling

namespace {

// Repeats the size rule of a kernel-3, stride-2 convolution on the feature axis, and must stay in
// step with the padding chosen in the constructor. Three zeros in total (causal) give f / 2 + 1,
// one on each side gives (f + 1) / 2. From 80, three stages give 41, 21, 11 or 40, 20, 10.
int64_t subsampled_width(const FastConformerConfig& config, int stages) {
  int64_t f = config.feat_in;
  for (int i = 0; i < stages; ++i) {
    f = config.conv_context != 0 ? f / 2 + 1 : (f + 1) / 2;
  }
  return f;
}

// Each stage halves the time axis, so a factor of 8 means 3 stages. The cast truncates, so a
// factor between powers of two rounds down: 6 gives 2.
int stage_count(int32_t factor) { return static_cast<int>(std::log2(static_cast<double>(factor))); }

}  // namespace

SubSampling::SubSampling(std::string name, const FastConformerConfig& config)
    : name_(std::move(name)),
      config_(config),
      width_(subsampled_width(config, stage_count(config.subsampling_factor))),
      out_(name_ + ".out", width_ * config.subsampling_conv_channels, config.d_model, true) {
  const int stages = stage_count(config.subsampling_factor);
  const bool causal = config.conv_context != 0;
  // Causal convolutions get no padding of their own, because forward() puts uneven zeros in front
  // of them instead.
  const int pad = causal ? 0 : 1;
  const int64_t c = config.subsampling_conv_channels;
  const std::string prefix = name_ + ".conv.";
  int index = 0;
  // The index advances for activations too, so weight names follow a module's position in the
  // whole chain. With a factor of 8 the convolutions are numbered 0, 2, 3, 5 and 6, and adding or
  // dropping a ReLU would rename the ones after it.
  auto add = [&](std::unique_ptr<ggml_runtime::Module> module, bool pad_before) {
    conv_.push_back({std::move(module), causal && pad_before});
    ++index;
  };
  add(std::make_unique<ggml_runtime::Conv2D>(prefix + std::to_string(index), 1, c, 3, 2, pad, 1), true);
  add(std::make_unique<ggml_runtime::ReLU>(prefix + std::to_string(index)), false);
  for (int s = 1; s < stages; ++s) {
    // Only the strided depth-wise convolution is padded. The 1x1 convolution after it mixes
    // channels and sees no neighbours.
    add(std::make_unique<ggml_runtime::Conv2DDW>(prefix + std::to_string(index), c, c, 3, 2, pad, 1), true);
    add(std::make_unique<ggml_runtime::Conv2D>(prefix + std::to_string(index), c, c, 1, 1, 0, 1), false);
    add(std::make_unique<ggml_runtime::ReLU>(prefix + std::to_string(index)), false);
  }
}

void SubSampling::create_tensors(Session& session) {
  for (auto& stage : conv_) {
    stage.module->create_tensors(session);
  }
  out_.create_tensors(session);
}

void SubSampling::load_weights(Session& session) {
  for (auto& stage : conv_) {
    stage.module->load_weights(session);
  }
  out_.load_weights(session);
}

TensorBag SubSampling::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  // Only the features enter the chain. Further entries of the input bag are dropped.
  TensorBag bag{inputs.at(0)};
  for (auto& stage : conv_) {
    if (stage.causal_pad_before) {
      // Two zeros before and one after on the feature and time axes.
      const ggml_bf_tensor x = bag.at(0);
      bag.set_first({pad_left(context_of(graph, x), x.tensor, {{{2, 1}, {2, 1}, {0, 0}, {0, 0}}}), x.buft});
    }
    bag = stage.module->forward(session, bag, graph);
  }
  const ggml_bf_tensor y = bag.at(0);
  ggml_context* ctx = context_of(graph, y);
  ggml_tensor* x = y.tensor;  // [F, T', C, B]
  // Channels move next to the features so that the reshape can merge the two into one vector per
  // frame. The copy is needed because a permuted tensor is not contiguous and cannot be reshaped.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [F, C, T', B]
  // The merged size must equal the input size given to out_: with 80 features, a factor of 8, 256
  // channels and symmetric padding it is 10 · 256 = 2560.
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
  const ggml_tensor* w = session.weights->get(name_ + ".out.weight").tensor;
  const bool bf16 = session.options.use_gpu && w->type == GGML_TYPE_BF16;
  x = match_bf16(session, ctx, x, w);
  ggml_tensor* out = out_.forward(session, {{x, y.buft}}, graph).at(0).tensor;
  if (bf16) {
    // The round trip leaves the type at F32 but rounds the values to BF16 precision, so later
    // blocks see an F32 tensor on both paths.
    out = ggml_cast(ctx, ggml_cast(ctx, out, GGML_TYPE_BF16), GGML_TYPE_F32);
  }
  return {{out, y.buft}};
}

// --- ConformerFF

ConformerFF::ConformerFF(std::string name, int32_t d_model, int32_t d_ff, bool bias)
    : name_(std::move(name)),
      linear1_(name_ + ".linear1", d_model, d_ff, bias),
      linear2_(name_ + ".linear2", d_ff, d_model, bias) {}

void ConformerFF::create_tensors(Session& session) {
  linear1_.create_tensors(session);
  linear2_.create_tensors(session);
}

void ConformerFF::load_weights(Session& session) {
  linear1_.load_weights(session);
  linear2_.load_weights(session);
}

// Each linear layer has its input matched to its own weight, since the two weights may differ in
// type and the SiLU result needs its own check.
TensorBag ConformerFF::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = context_of(graph, in);
  ggml_tensor* x = match_bf16(session, ctx, in.tensor, session.weights->get(name_ + ".linear1.weight").tensor);
  ggml_tensor* h = ggml_silu(ctx, linear1_.forward(session, {{x, in.buft}}, graph).at(0).tensor);
  h = match_bf16(session, ctx, h, session.weights->get(name_ + ".linear2.weight").tensor);
  return linear2_.forward(session, {{h, in.buft}}, graph);
}

// --- ConformerConv

ConformerConv::ConformerConv(std::string name, int32_t d_model, int32_t kernel, bool bias, int32_t use_layer_norm,
                             int32_t causal)
    : name_(std::move(name)),
      d_model_(d_model),
      kernel_(kernel),
      bias_(bias),
      use_layer_norm_(use_layer_norm),
      causal_(causal),
      pointwise_conv1_(name_ + ".pointwise_conv1", d_model, 2 * static_cast<int64_t>(d_model), 1, 1, 0, 1, bias, false),
      pointwise_conv2_(name_ + ".pointwise_conv2", d_model, d_model, 1, 1, 0, 1, bias, false),
      depthwise_conv_(name_ + ".depthwise_conv", d_model, d_model, kernel, 1, causal != 0 ? 0 : (kernel - 1) / 2, 1,
                      bias, true) {
  // Exactly one of the two norms is created, and the other methods tell them apart by testing
  // batch_norm_. The layer norm also loads its weights under the name batch_norm.
  if (use_layer_norm != 0) {
    layer_norm_ = std::make_unique<ggml_runtime::LayerNorm>(name_ + ".batch_norm",
                                                             ggml_runtime::LayerNorm::Shape{d_model, 1, 1, 1});
  } else {
    batch_norm_ = std::make_unique<ggml_runtime::BatchNorm1d>(name_ + ".batch_norm", d_model, true);
  }
}

void ConformerConv::create_tensors(Session& session) {
  pointwise_conv1_.create_tensors(session);
  pointwise_conv2_.create_tensors(session);
  depthwise_conv_.create_tensors(session);
  if (batch_norm_) {
    batch_norm_->create_tensors(session);
  } else {
    layer_norm_->create_tensors(session);
  }
}

void ConformerConv::load_weights(Session& session) {
  pointwise_conv1_.load_weights(session);
  pointwise_conv2_.load_weights(session);
  depthwise_conv_.load_weights(session);
  if (batch_norm_) {
    batch_norm_->load_weights(session);
  } else {
    layer_norm_->load_weights(session);
  }
}

// W x (+ b) over channel-major [d_model, T, B].
ggml_tensor* ConformerConv::pointwise(Session& session, ggml_context* ctx, const std::string& prefix,
                                      ggml_tensor* x) const {
  // The point-wise modules create and load the weights, but the product is done here. A kernel-1
  // convolution is a matrix product on each frame, so channel-major data needs no transpose.
  ggml_tensor* w = session.weights->get(prefix + ".weight").tensor;
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (bias_) {
    // Adding in place is fine because y is the fresh product and has no other reader. The bias is
    // repeated over frames and streams.
    y = ggml_add_inplace(ctx, y, session.weights->get(prefix + ".bias").tensor);
  }
  return y;
}

ggml_tensor* ConformerConv::tail(Session& session, TensorContainer& graph, ggml_tensor* glu) {
  const ggml_bf_tensor w2 = session.weights->get(name_ + ".pointwise_conv2.weight");
  ggml_context* ctx = context_of(graph, w2);
  ggml_tensor* h = depthwise_conv_.forward(session, {{glu, w2.buft}}, graph).at(0).tensor;  // [T, d_model, B]
  // The batch norm takes the time-major output of the convolution, while the layer norm normalises
  // axis 0 and so needs channels there first. Both branches end in [d_model, T, B], as the last
  // product requires.
  if (batch_norm_) {
    h = batch_norm_->forward(session, {{h, w2.buft}}, graph).at(0).tensor;
    h = ggml_cont(ctx, ggml_transpose(ctx, h));
  } else {
    h = ggml_cont(ctx, ggml_transpose(ctx, h));
    h = layer_norm_->forward(session, {{h, w2.buft}}, graph).at(0).tensor;
  }
  h = match_bf16(session, ctx, ggml_silu(ctx, h), w2.tensor);
  return pointwise(session, ctx, name_ + ".pointwise_conv2", h);
}

// The common body of forward() and forward_cached(). The cached flag decides only whether the
// input is matched to the weight type, state is read only in the causal form, and a null new_state
// skips the saving of state.
TensorBag ConformerConv::run(Session& session, const TensorBag& inputs, TensorContainer& graph, bool cached,
                             ggml_tensor* state, ggml_tensor** new_state) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = context_of(graph, in);
  ggml_tensor* x = in.tensor;
  ggml_tensor* w1 = session.weights->get(name_ + ".pointwise_conv1.weight").tensor;
  if (!cached) {
    x = match_bf16(session, ctx, x, w1);
  }
  ggml_tensor* h = pointwise(session, ctx, name_ + ".pointwise_conv1", x);  // [2 d_model, T, B]
  ggml_tensor* glu = ggml_runtime::sigmoid_glu(ctx, ggml_cont(ctx, h), nullptr, true);  // a · sigmoid(b): [d_model, T, B]
  // Time moves to axis 0, where the depth-wise convolution slides and where the padding or state
  // is joined on.
  glu = ggml_cont(ctx, ggml_transpose(ctx, glu));                                          // [T, d_model, B]
  // Counts the frames of this input alone, before padding or state lengthens the axis.
  const int64_t t = glu->ne[0];
  // A kernel of K needs K - 1 earlier frames to give one output per input frame: keep + t - (K -
  // 1) = t.
  const int keep = kernel_ - 1;
  if (causal_ != 0) {
    if (state != nullptr) {
      // The state is stored channel-major, so it is turned to time-major before it is joined in
      // front.
      glu = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, state)), glu, 0);
    } else {
      // A stream without state starts from zeros, the same start as an offline run.
      glu = pad_left(ctx, glu, {{{keep, 0}, {0, 0}, {0, 0}, {0, 0}}});
    }
  }
  if (new_state != nullptr) {
    // The last K - 1 frames of what the depth-wise convolution saw.
    const int64_t frames = causal_ != 0 ? keep : std::min<int64_t>(keep, t);
    ggml_tensor* last = ggml_view_3d(ctx, glu, frames, glu->ne[1], glu->ne[2], glu->nb[1], glu->nb[2],
                                     static_cast<std::size_t>(glu->ne[0] - frames) * glu->nb[0]);
    *new_state = ggml_cont(ctx, ggml_transpose(ctx, last));  // [d_model, frames, B]
  }
  return {{tail(session, graph, glu), in.buft}};
}

TensorBag ConformerConv::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  return run(session, inputs, graph, false, nullptr, nullptr);
}

TensorBag ConformerConv::forward_cached(Session& session, const TensorBag& inputs, TensorContainer& graph,
                                        ggml_tensor* state, ggml_tensor** new_state) {
  return run(session, inputs, graph, true, state, new_state);
}

// --- ConformerLayer

namespace {
ggml_runtime::LayerNorm::Shape norm_shape(const FastConformerConfig& c) { return {c.d_model, 1, 1, 1}; }
}  // namespace

ConformerLayer::ConformerLayer(std::string name, const FastConformerConfig& config)
    : name_(std::move(name)),
      config_(config),
      norm_feed_forward1_(name_ + ".norm_feed_forward1", norm_shape(config)),
      feed_forward1_(name_ + ".feed_forward1", config.d_model, config.d_ff, config.use_bias),
      norm_self_att_(name_ + ".norm_self_att", norm_shape(config)),
      self_attn_(name_ + ".self_attn", config.n_heads, config.d_model, config.use_bias),
      norm_conv_(name_ + ".norm_conv", norm_shape(config)),
      conv_(name_ + ".conv", config.d_model, config.conv_kernel_size, config.use_bias, config.conv_norm,
            config.conv_context),
      norm_feed_forward2_(name_ + ".norm_feed_forward2", norm_shape(config)),
      feed_forward2_(name_ + ".feed_forward2", config.d_model, config.d_ff, config.use_bias),
      norm_out_(name_ + ".norm_out", norm_shape(config)) {}

void ConformerLayer::create_tensors(Session& session) {
  // The same nine blocks appear in load_weights(). A block added to one list must be added to the
  // other, or its tensors would be created without being filled.
  for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
           &norm_feed_forward1_, &feed_forward1_, &norm_self_att_, &self_attn_, &norm_conv_, &conv_,
           &norm_feed_forward2_, &feed_forward2_, &norm_out_}) {
    m->create_tensors(session);
  }
}

void ConformerLayer::load_weights(Session& session) {
  for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
           &norm_feed_forward1_, &feed_forward1_, &norm_self_att_, &self_attn_, &norm_conv_, &conv_,
           &norm_feed_forward2_, &feed_forward2_, &norm_out_}) {
    m->load_weights(session);
  }
}

TensorBag ConformerLayer::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  return forward_with_cache(session, inputs, graph, nullptr);
}

ggml_tensor* ConformerLayer::cached_attention(Session& session, TensorContainer& graph, const ggml_bf_tensor& a,
                                              LayerCache& cache) {
  // Copies the cache's inputs into the attention's own step structure and its results back. The
  // outputs are read only after forward_cached() has set them, and the input fields of the cache
  // stay as they were.
  ggml_runtime::RelPositionMultiHeadAttention::Cached step;
  step.k_cache = cache.k_cache;
  step.v_cache = cache.v_cache;
  step.pos_proj = cache.pos_proj;
  step.mask = cache.mask;
  step.keep = cache.cache_len;
  ggml_tensor* out = self_attn_.forward_cached(session, a, graph, step);
  cache.k_out = step.k_out;
  cache.v_out = step.v_out;
  return out;
}

TensorBag ConformerLayer::forward_with_cache(Session& session, const TensorBag& inputs, TensorContainer& graph,
                                             LayerCache* cache) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = context_of(graph, in);
  auto through = [&](ggml_runtime::Module& m, ggml_tensor* t) {
    return m.forward(session, {{t, in.buft}}, graph).at(0).tensor;
  };
  ggml_tensor* x = in.tensor;
  // Each feed-forward block adds half its result, so the two together weigh as much as one full
  // residual step.
  x = ggml_add(ctx, x, ggml_scale(ctx, through(feed_forward1_, through(norm_feed_forward1_, x)), 0.5f));

  ggml_tensor* a = through(norm_self_att_, x);
  ggml_tensor* attention = nullptr;
  if (cache != nullptr) {
    attention = cached_attention(session, graph, {a, in.buft}, *cache);
  } else {
    // Masks are found by position, so a frame mask at index 3 can only be given with an attention
    // mask at index 2.
    ggml_tensor* mask = inputs.size() >= 3 ? inputs.at(2).tensor : nullptr;
    attention = self_attn_.forward_masked(session, {{a, in.buft}, inputs.at(1)}, graph, mask).at(0).tensor;
  }
  x = ggml_add(ctx, x, attention);

  ggml_tensor* c = through(norm_conv_, x);
  if (cache != nullptr) {
    // A null conv_state starts the stream from zeros. conv_out receives the state to pass in as
    // conv_state at the next step.
    c = conv_.forward_cached(session, {{c, in.buft}}, graph, cache->conv_state, &cache->conv_out).at(0).tensor;
  } else {
    if (inputs.size() > 3) {
      // The frame mask is applied before the convolution, so the values of a frame scaled to zero
      // cannot spread to its neighbours through the kernel.
      c = ggml_mul(ctx, c, inputs.at(3).tensor);
    }
    c = through(conv_, c);
  }
  x = ggml_add(ctx, x, c);

  x = ggml_add(ctx, x, ggml_scale(ctx, through(feed_forward2_, through(norm_feed_forward2_, x)), 0.5f));
  const ggml_bf_tensor y{through(norm_out_, x), in.buft};
  // A streaming step returns the activation alone, as its positions and mask came from the cache.
  if (cache != nullptr) {
    return {y};
  }
  // The position table and masks travel on unchanged, so layers can be chained with the output bag
  // of one as the input of the next.
  TensorBag out = inputs;
  out.set_first(y);
  return out;
}

}  // namespace vocet_speech::asr
