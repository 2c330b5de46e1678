/*
 * Builds ggml graphs for linear, convolution, normalisation and activation layers whose weights
 * live in the session. create_tensors declares each weight under the layer's prefix, load_weights
 * fills it, and forward finds it again by the same name, so all three must agree on suffixes and
 * shapes. Creation comes first, and loading needs tensors that already have backend memory.
 * forward only adds nodes to the context for a buffer type and returns the result with that buffer
 * type for the next layer. Apart from the sequence, which hands on whole bags, layers read only
 * the first input.
 */
#include "runtime/ggml/module.h"

#include <stdexcept>

namespace ggml_runtime {

namespace {

// The loader may be null, in which case asking for a type throws here instead of dereferencing it.
ggml_type disk_type(const Session& session, const std::string& name) {
  if (session.loader == nullptr) {
    throw std::runtime_error("Tensor not found: " + name + " (no model file)");
  }
  return session.loader->tensor_type(name);
}

// Error messages carry ggml's numeric type: F32 prints as 0, F16 as 1 and BF16 as 30.
std::string type_number(ggml_type type) { return std::to_string(static_cast<int>(type)); }

// ggml's reshapes accept only packed tensors. A permuted or strided tensor gets a copying node; a
// packed one is returned as it is.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// Patches of an F16 kernel stay F16; an F32 or BF16 kernel (BF16 widened
// first) pairs with F32 patches, which the CPU matrix product takes.
ggml_tensor* widen_bf16(ggml_context* ctx, ggml_tensor* w) {
  // The cast is a graph node and the stored weight stays BF16, so code that depends on the file's
  // type must look at the original tensor.
  return w->type == GGML_TYPE_BF16 ? ggml_cast(ctx, w, GGML_TYPE_F32) : w;
}

// The type a matrix-product weight takes from the file: a float or quantised
// type (ggml's CPU product has no path for integer weights).
ggml_type matrix_type(const Session& session, const std::string& name) {
  const ggml_type type = disk_type(session, name);
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16 && !ggml_is_quantized(type)) {
    throw std::runtime_error(name + ": weight type " + type_number(type) + " is neither a float nor a quantised type");
  }
  return type;
}

}  // namespace

// --- SequenceModule

void SequenceModule::create_tensors(Session& session) {
  for (auto& child : children_) {
    child->create_tensors(session);
  }
}

TensorBag SequenceModule::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  // An empty sequence returns an empty bag and does not pass its inputs through, so a layer after
  // it would find nothing at inputs.at(0).
  if (children_.empty()) {
    return {};
  }
  TensorBag bag = inputs;
  for (auto& child : children_) {
    bag = child->forward(session, bag, graph);
  }
  return bag;
}

void SequenceModule::load_weights(Session& session) {
  for (auto& child : children_) {
    child->load_weights(session);
  }
}

// --- Linear

Linear::Linear(std::string prefix, int64_t in_features, int64_t out_features, bool bias)
    : prefix_(std::move(prefix)), in_(in_features), out_(out_features), bias_(bias) {}

void Linear::create_tensors(Session& session) {
  const std::string w = prefix_ + ".weight";
  session.weights->create_tensor_2d(w, matrix_type(session, w), in_, out_);
  if (bias_) {
    const std::string b = prefix_ + ".bias";
    // The bias takes whatever type the file has, so a bias other than F32 gets through creation
    // and is refused later by load_weights.
    session.weights->create_tensor_1d(b, disk_type(session, b), out_);
  }
}

TensorBag Linear::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor w = session.weights->get(prefix_ + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  ggml_tensor* x = inputs.at(0).tensor;
  // ggml_mul_mat sums over ne0 of both operands: W [8, 5] and x [8, 6, 2] give [5, 6, 2].
  ggml_tensor* y = ggml_mul_mat(ctx, w.tensor, x);
  if (bias_) {
    ggml_tensor* b = session.weights->get(prefix_ + ".bias").tensor;
    // The bias normally reuses the product's memory. A BF16 weight with the GPU enabled gets a
    // separate result once x holds more than one matrix: ne [8, 6, 2, 1] gives 2 * 1 > 1.
    const bool fresh = session.options.use_gpu && w.tensor->type == GGML_TYPE_BF16 && x->ne[2] * x->ne[3] > 1;
    y = fresh ? ggml_add(ctx, y, b) : ggml_add_inplace(ctx, y, b);
  }
  return {{y, w.buft}};
}

void Linear::load_weights(Session& session) {
  load_weight(session, prefix_ + ".weight");
  if (bias_) {
    const std::string b = prefix_ + ".bias";
    const ggml_type type = disk_type(session, b);
    if (type != GGML_TYPE_F32) {
      throw std::runtime_error("linear(" + prefix_ + ") bias " + b + " is not f32 (got type " + type_number(type) + ")");
    }
    load_weight(session, b);
  }
}

// --- Conv1D

Conv1D::Conv1D(std::string prefix, int64_t in_channels, int64_t out_channels, int kernel, int stride, int padding,
               int dilation, bool bias, bool depthwise)
    : prefix_(std::move(prefix)),
      in_(in_channels),
      out_(out_channels),
      kernel_(kernel),
      stride_(stride),
      padding_(padding),
      dilation_(dilation),
      bias_(bias),
      depthwise_(depthwise) {}

// Depth-wise and K > 1 kernels are F16 in memory whatever the file holds, which leaves any
// conversion to loading. A point-wise kernel is a plain matrix and keeps the file's type. The
// depth-wise check comes first, so a depth-wise kernel of size 1 still has three axes.
void Conv1D::create_tensors(Session& session) {
  const std::string w = prefix_ + ".weight";
  if (depthwise_) {
    session.weights->create_tensor_3d(w, GGML_TYPE_F16, kernel_, 1, in_);
  } else if (kernel_ > 1) {
    session.weights->create_tensor_3d(w, GGML_TYPE_F16, kernel_, in_, out_);
  } else {
    session.weights->create_tensor_2d(w, matrix_type(session, w), in_, out_);
  }
  if (bias_) {
    session.weights->create_tensor_1d(prefix_ + ".bias", GGML_TYPE_F32, depthwise_ ? in_ : out_);
  }
}

// Takes a single batch item, because the reshape to [T, 1, C, 1] needs exactly T * C values. With
// the channels in ne2, ggml_im2col treats them as a batch and cuts separate patches for each, and
// the product pairs the patches of channel c with kernel c. For T 10, C 4, K 3 and padding 1 the
// patches are [3, 10, 4, 1] and the product is [10, 1, 4, 1].
ggml_tensor* Conv1D::depthwise(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) const {
  const int64_t t = x->ne[0];
  const int64_t c = x->ne[1];
  ggml_tensor* a = ggml_reshape_4d(ctx, contiguous(ctx, x), t, 1, c, 1);
  ggml_tensor* k = ggml_reshape_4d(ctx, w, w->ne[0], 1, w->ne[2], 1);
  const ggml_type patch = w->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_tensor* patches = ggml_im2col(ctx, k, a, stride_, 0, padding_, 0, dilation_, 0, false, patch);  // [K, T', C, 1]
  ggml_tensor* y = ggml_mul_mat(ctx, patches, k);                                                   // [T', 1, C, 1]
  return ggml_reshape_3d(ctx, y, patches->ne[1], c, 1);
}

TensorBag Conv1D::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  ggml_tensor* x = in.tensor;
  ggml_tensor* w = session.weights->get(prefix_ + ".weight").tensor;
  ggml_tensor* y = nullptr;
  if (depthwise_) {
    const int64_t n = x->ne[2];
    if (n < 2) {
      y = depthwise(ctx, w, x);
    } else {
      // A batch is convolved item by item and joined again on ne2: [10, 4, 3] becomes three [10,
      // 4, 1] slices. The graph therefore grows with the batch size.
      for (int64_t i = 0; i < n; ++i) {
        ggml_tensor* item = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1], 1, x->nb[1], x->nb[2],
                                                        static_cast<std::size_t>(i) * x->nb[2]));
        ggml_tensor* yi = depthwise(ctx, w, item);
        y = y == nullptr ? yi : ggml_concat(ctx, y, yi, 2);
      }
    }
  } else if (kernel_ > 1) {
    const ggml_type patch = w->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor* patches = ggml_im2col(ctx, w, contiguous(ctx, x), stride_, 0, padding_, 0, dilation_, 0, false,
                                       patch);  // [K in, T', N]
    const int64_t t_out = patches->ne[1];
    const int64_t n = patches->ne[2];
    // With the patches as first operand, time lands in ne0 and needs no transpose. For K 3, in 3,
    // out 4, T' 4 and N 2, [9, 8] times [9, 4] gives [8, 4].
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, patches, patches->ne[0], t_out * n),
                     ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));  // [T' N, out]
    if (n == 1) {
      y = ggml_reshape_3d(ctx, y, t_out, w->ne[2], 1);
    } else {
      // Time runs fastest in the flattened axis, then the batch, so it must be split as [T', N,
      // out] before N and out are swapped. Reshaping directly to [T', out, N] would mix items and
      // channels for N > 1.
      y = ggml_reshape_3d(ctx, y, t_out, n, w->ne[2]);
      y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
    }
  } else {
    // The product sums over ne0, so channels have to lead here and time is moved back to the front
    // afterwards.
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [C, T, N]
    y = ggml_mul_mat(ctx, w, xt);                               // [out, T, N]
    y = ggml_cont(ctx, ggml_transpose(ctx, y));                 // [T, out, N]
  }
  if (bias_) {
    ggml_tensor* b = session.weights->get(prefix_ + ".bias").tensor;
    // As [1, C, 1] the bias repeats over time and batch; left as [C] it would line up with the
    // time axis.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
  }
  return {{y, in.buft}};
}

void Conv1D::load_weights(Session& session) {
  load_weight(session, prefix_ + ".weight");
  if (bias_) {
    load_weight(session, prefix_ + ".bias");
  }
}

// --- Conv2D, Conv2DDW

Conv2DBase::Conv2DBase(const char* kind, std::string prefix, int64_t kernel_in, int64_t out, int kernel, int stride,
                       int padding, int dilation)
    : kind_(kind),
      prefix_(std::move(prefix)),
      kernel_in_(kernel_in),
      out_(out),
      kernel_(kernel),
      stride_(stride),
      padding_(padding),
      dilation_(dilation) {}

void Conv2DBase::create_tensors(Session& session) {
  const std::string w = prefix_ + ".weight";
  const ggml_type type = disk_type(session, w);
  // Narrower than matrix_type: quantised kernels are refused as well.
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16) {
    throw std::runtime_error(std::string(kind_) + " requires F16, BF16, or F32 weights: " + w);
  }
  session.weights->create_tensor_4d(w, type, kernel_, kernel_, kernel_in_, out_);
  // This shape lets finish add the bias to [OW, OH, out, N] without a reshape.
  session.weights->create_tensor_4d(prefix_ + ".bias", GGML_TYPE_F32, 1, 1, out_, 1);
}

void Conv2DBase::load_weights(Session& session) {
  load_weight(session, prefix_ + ".weight");
  load_weight(session, prefix_ + ".bias");
}

// w has to be the stored kernel, not its widened copy, since its type decides the rounding. The
// double cast cuts the values to BF16 precision but hands on an F32 tensor.
ggml_tensor* Conv2DBase::finish(Session& session, ggml_context* ctx, ggml_tensor* y, const ggml_tensor* w) const {
  y = ggml_add(ctx, y, session.weights->get(prefix_ + ".bias").tensor);
  if (w->type == GGML_TYPE_BF16) {
    y = ggml_cast(ctx, ggml_cast(ctx, y, GGML_TYPE_BF16), GGML_TYPE_F32);
  }
  return y;
}

TensorBag Conv2D::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor w = session.weights->get(prefix_ + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  ggml_tensor* x = contiguous(ctx, inputs.at(0).tensor);
  ggml_tensor* k = widen_bf16(ctx, w.tensor);
  // An F32 kernel also gets F16 patches here, so the input is rounded to half precision, unlike in
  // Conv2DDW.
  const ggml_type patch = w.tensor->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_tensor* patches = ggml_im2col(ctx, k, x, stride_, stride_, padding_, padding_, dilation_, dilation_, true,
                                     patch);  // [K K in, OW, OH, N]
  const int64_t ow = patches->ne[1];
  const int64_t oh = patches->ne[2];
  const int64_t n = patches->ne[3];
  // A 6 x 5 input with 2 channels, N 2, K 3, stride 1 and padding 1 gives patches [18, 6, 5, 2],
  // flattened to [18, 60]; against 3 kernels [18, 3] the product is [60, 3].
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, patches, patches->ne[0], ow * oh * n),
                                ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]));  // [OW OH N, out]
  y = ggml_reshape_4d(ctx, y, ow, oh, n, k->ne[3]);
  y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));  // [OW, OH, out, N]
  return {{finish(session, ctx, y, w.tensor), w.buft}};
}

TensorBag Conv2DDW::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor w = session.weights->get(prefix_ + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  ggml_tensor* x = contiguous(ctx, inputs.at(0).tensor);  // [W, H, C, N]
  ggml_tensor* k = widen_bf16(ctx, w.tensor);
  const int64_t c = x->ne[2];
  const int64_t n = x->ne[3];
  const ggml_type patch = k->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Channels and batch are folded into one batch axis of single-channel images, so no patch mixes
  // channels. Input [6, 5, 3, 2] becomes [6, 5, 1, 6].
  ggml_tensor* patches = ggml_im2col(ctx, k, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, c * n), stride_, stride_,
                                     padding_, padding_, dilation_, dilation_, true, patch);  // [K K, OW, OH, C N]
  const int64_t ow = patches->ne[1];
  const int64_t oh = patches->ne[2];
  ggml_tensor* cols = ggml_reshape_4d(ctx, patches, patches->ne[0], ow * oh, c, n);
  ggml_tensor* kernels = ggml_reshape_4d(ctx, k, k->ne[0] * k->ne[1], 1, k->ne[3], 1);
  // Kernels [K K, 1, C, 1] match the patches channel by channel on ne2 and repeat over N on ne3,
  // so one product covers the whole batch.
  ggml_tensor* y = ggml_mul_mat(ctx, kernels, cols);  // [1, OW OH, C, N]
  y = ggml_reshape_4d(ctx, y, ow, oh, c, n);
  return {{finish(session, ctx, y, w.tensor), w.buft}};
}

// --- LayerNorm

LayerNorm::LayerNorm(std::string prefix, Shape shape) : prefix_(std::move(prefix)), shape_(shape) {}

void LayerNorm::create_tensors(Session& session) {
  session.weights->create_tensor_4d(prefix_ + ".weight", GGML_TYPE_F32, shape_[0], shape_[1], shape_[2], 1);
  session.weights->create_tensor_1d(prefix_ + ".bias", GGML_TYPE_F32, shape_[0]);
}

TensorBag LayerNorm::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor w = session.weights->get(prefix_ + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  // The epsilon is added to the variance under the square root, so a constant row gives zeros and
  // not a division by zero.
  ggml_tensor* y = ggml_norm(ctx, inputs.at(0).tensor, 1e-5f);
  y = ggml_mul(ctx, y, w.tensor);
  y = ggml_add(ctx, y, session.weights->get(prefix_ + ".bias").tensor);
  return {{y, w.buft}};
}

void LayerNorm::load_weights(Session& session) {
  const std::string w = prefix_ + ".weight";
  const std::string b = prefix_ + ".bias";
  const ggml_type wt = disk_type(session, w);
  const ggml_type bt = disk_type(session, b);
  // Creation declares both tensors F32 without asking the file, so the file's types are compared
  // here before anything is copied.
  if (wt != GGML_TYPE_F32 || bt != GGML_TYPE_F32) {
    throw std::runtime_error("layer norm(" + prefix_ + ") weight " + w + " or bias " + b + " is not f32 (got types " +
                             type_number(wt) + "/" + type_number(bt) + ")");
  }
  load_weight(session, w);
  load_weight(session, b);
}

// --- BatchNorm1d

BatchNorm1d::BatchNorm1d(std::string prefix, int64_t channels, bool affine)
    : prefix_(std::move(prefix)), channels_(channels), affine_(affine) {}

void BatchNorm1d::create_tensors(Session& session) {
  if (!affine_) {
    throw std::runtime_error("BatchNorm1d without affine is not supported");
  }
  // Shape [1, C] lets each statistic repeat over time and batch in forward without a reshape.
  for (const char* suffix : {".weight", ".bias", ".running_mean", ".running_var"}) {
    session.weights->create_tensor_2d(prefix_ + suffix, GGML_TYPE_F32, 1, channels_);
  }
  session.weights->create_tensor_1d(prefix_ + ".eps", GGML_TYPE_F32, 1);
}

TensorBag BatchNorm1d::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  auto weight = [&](const char* suffix) { return session.weights->get(prefix_ + suffix).tensor; };
  ggml_tensor* y = ggml_sub(ctx, in.tensor, weight(".running_mean"));
  // This sum must be a new tensor: the square root after it works in place and would otherwise
  // overwrite the stored variance on each run. The later in-place steps likewise touch only the
  // fresh quotient.
  ggml_tensor* sd = ggml_add(ctx, weight(".running_var"), weight(".eps"));
  sd = ggml_sqrt_inplace(ctx, sd);
  y = ggml_div(ctx, y, sd);
  y = ggml_mul_inplace(ctx, y, weight(".weight"));
  y = ggml_add_inplace(ctx, y, weight(".bias"));
  return {{y, in.buft}};
}

void BatchNorm1d::load_weights(Session& session) {
  for (const char* suffix : {".weight", ".bias", ".running_mean", ".running_var"}) {
    load_weight(session, prefix_ + suffix);
  }
  // The file's epsilon is not used.
  const float eps = 1e-5f;
  // Writes straight into backend memory, so the tensor must be allocated by now.
  ggml_backend_tensor_set(session.weights->get(prefix_ + ".eps").tensor, &eps, 0, sizeof eps);
}

// --- ReLU

TensorBag ReLU::forward(Session&, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor in = inputs.at(0);
  ggml_context* ctx = graph.context_for(in.buft).first;
  // The input's own memory is overwritten, so no other consumer may still need the unclamped
  // values.
  return {{ggml_relu_inplace(ctx, in.tensor), in.buft}};
}

}  // namespace ggml_runtime
