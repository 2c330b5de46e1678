/*
 * Builds the output layer's piece of the compute graph. Both forms start from the same softmax:
 * forward() takes its logarithm, while forward_greedy() reduces it to a class index and a
 * probability per frame, so that far less data leaves the device. The greedy form relies on an
 * identity matrix kept beside the weights, which create_tensors() allocates and load_weights()
 * fills.
 */
#include "asr/model/ctc_head.h"

#include <vector>

#include "ggml-backend.h"

namespace vocet_speech::asr {
namespace {

constexpr char kConv[] = "decoder.decoder_layers.0";

}  // namespace

// One output more than num_classes, for the blank: 6 classes give V = 7.
CtcHeadModule::CtcHeadModule(std::string name, const CtcHeadConfig& config)
    : name_(std::move(name)),
      d_model_(config.in_dim),
      classes_(config.num_classes + 1),
      eye_name_(name_ + ".argmax_eye"),
      conv_(kConv, config.in_dim, config.num_classes + 1, 1, 1, 0, 1, true, false) {}

void CtcHeadModule::create_tensors(ggml_runtime::Session& session) {
  conv_.create_tensors(session);
  // Not read from the model file; load_weights() computes its contents.
  session.weights->create_tensor_2d(eye_name_, GGML_TYPE_F32, classes_, classes_);
}

void CtcHeadModule::load_weights(ggml_runtime::Session& session) {
  conv_.load_weights(session);
  const auto v = static_cast<std::size_t>(classes_);
  std::vector<float> eye(v * v, 0.0f);
  // Row i holds a single 1 at column i, so fetching row i yields the one-hot vector of class i.
  for (std::size_t i = 0; i < v; ++i) eye[i * v + i] = 1.0f;
  ggml_backend_tensor_set(session.weights->get(eye_name_).tensor, eye.data(), 0, eye.size() * sizeof(float));
}

ggml_tensor* CtcHeadModule::probabilities(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                          ggml_runtime::TensorContainer& graph) {
  // A kernel-1 convolution over time is a matrix product over the channels,
  // taken here on the encoder's own [d_model, T', N] layout.
  const ggml_runtime::ggml_bf_tensor w = session.weights->get(std::string(kConv) + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  ggml_tensor* x = inputs.at(0).tensor;
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  // ggml_mul_mat sums over the first dimension of both operands, so the weight must have d_model
  // there, as x does.
  ggml_tensor* y = ggml_mul_mat(ctx, w.tensor, x);  // [V, T', N]
  y = ggml_add(ctx, y, session.weights->get(std::string(kConv) + ".bias").tensor);
  // Normalizes along the first dimension, the classes, so each frame sums to 1.
  return ggml_soft_max(ctx, y);
}

ggml_runtime::TensorBag CtcHeadModule::forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                               ggml_runtime::TensorContainer& graph) {
  ggml_tensor* p = probabilities(session, inputs, graph);
  const ggml_runtime::ggml_bf_tensor w = session.weights->get(std::string(kConv) + ".weight");
  ggml_context* ctx = graph.context_for(w.buft).first;
  return {{ggml_log(ctx, p), w.buft}};
}

ggml_runtime::TensorBag CtcHeadModule::forward_greedy(ggml_runtime::Session& session,
                                                      const ggml_runtime::TensorBag& inputs,
                                                      ggml_runtime::TensorContainer& graph) {
  ggml_tensor* p = probabilities(session, inputs, graph);
  const ggml_runtime::ggml_bf_tensor eye = session.weights->get(eye_name_);
  ggml_context* ctx = graph.context_for(eye.buft).first;
  const int64_t frames = p->ne[1];
  const int64_t batch = p->ne[2];
  // ggml_argmax takes a matrix, so frames and batch are merged: 5 frames of 2 requests become 10
  // columns.
  ggml_tensor* columns = ggml_reshape_2d(ctx, p, classes_, frames * batch);
  ggml_tensor* ids = ggml_argmax(ctx, columns);                                  // [T' N]
  ggml_tensor* one_hot = ggml_get_rows(ctx, eye.tensor, ids);                     // [V, T' N]
  // ggml_argmax gives indices without values, so the mask recovers them: probabilities (0.1, 0.7,
  // 0.2) give id 1, row (0, 1, 0), product (0, 0.7, 0) and sum 0.7.
  ggml_tensor* best = ggml_sum_rows(ctx, ggml_mul(ctx, one_hot, columns));        // [1, T' N]
  return {{ggml_reshape_2d(ctx, ids, frames, batch), eye.buft},
          {ggml_reshape_2d(ctx, best, frames, batch), eye.buft}};
}

}  // namespace vocet_speech::asr
