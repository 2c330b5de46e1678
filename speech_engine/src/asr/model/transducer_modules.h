// The networks of a transducer head: the predictor (token embedding and
// stacked LSTM) that summarises the tokens emitted so far, and the joint
// that scores the next token from an encoder frame and the predictor output,
// with the greedy argmax (and the duration split of TDT heads) on the device.
#pragma once

#include <string>

#include "asr/model/model_config.h"
#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

class RnntPredictorModule : public ggml_runtime::Module {
 public:
  RnntPredictorModule(std::string name, const RnntConfig& config);

  // The embedding (in the file's type), then each layer's ih and hh Linears.
  void create_tensors(ggml_runtime::Session& session) override;
  // [token ids I32 [N], h0, c0, h1, c1, ... ([pred_hidden, N] each)] ->
  // [top layer's new h, then new h and c of every layer in order].
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;

 private:
  std::string name_;
  RnntConfig config_;
  std::vector<ggml_runtime::Linear> ih_;
  std::vector<ggml_runtime::Linear> hh_;
};

class RnntJointModule : public ggml_runtime::Module {
 public:
  RnntJointModule(std::string name, const RnntConfig& config);

  // All three Linears.
  void create_tensors(ggml_runtime::Session& session) override;
  // [encoder output, predictor output] -> [logits] (both projections, no argmax).
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;

  // The predictor side alone ("joint.pred", "joint.joint_net.2"), for the decoder stages.
  void create_predictor_tensors(ggml_runtime::Session& session);
  void load_predictor_weights(ggml_runtime::Session& session);
  // "joint.enc" as a module of its own, for the encoder tails.
  ggml_runtime::Module& encoder_projection() { return enc_; }

  ggml_runtime::TensorBag forward_predictor_proj(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                                 ggml_runtime::TensorContainer& graph) {
    return pred_.forward(session, inputs, graph);
  }

  // Projected encoder E [joint_dim, rows] (or [joint_dim, T, N]) against the
  // projected predictor P [joint_dim, N] or [joint_dim, 1, N]: each stream's
  // predictor row is added to its rows of E, then ReLU and the output layer.
  // Without argmax: [logits]. With argmax: [token ids I32 [rows]] for RNNT,
  // [token ids, duration indices] for TDT; bias ([vocab_size, 1, N] or null)
  // is added to every row first. Ties go to the lowest index.
  ggml_runtime::TensorBag forward_scores(ggml_runtime::Session& session, ggml_runtime::TensorContainer& graph,
                                         ggml_runtime::ggml_bf_tensor encoder, ggml_tensor* predictor, bool argmax,
                                         ggml_tensor* bias);

 private:
  std::string name_;
  RnntConfig config_;
  ggml_runtime::Linear enc_;
  ggml_runtime::Linear pred_;
  ggml_runtime::Linear out_;
};

}  // namespace vocet_speech::asr
