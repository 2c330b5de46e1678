// The CTC output layer: a point-wise convolution from the encoder's channels
// to the classes, then a softmax per frame; log-probabilities, or the best
// class and its probability per frame computed on the device.
#pragma once

#include <string>

#include "asr/model/model_config.h"
#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

class CtcHeadModule : public ggml_runtime::Module {
 public:
  CtcHeadModule(std::string name, const CtcHeadConfig& config);

  void create_tensors(ggml_runtime::Session& session) override;
  // [y [d_model, T', N]] -> [log-probabilities [V, T', N]].
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;
  // [y] -> [best class (I32 [T', N]), its probability (F32 [T', N])]; ties go to the lowest class.
  ggml_runtime::TensorBag forward_greedy(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                         ggml_runtime::TensorContainer& graph);

  // V: the classes with the blank.
  int32_t classes() const { return classes_; }

 private:
  // Softmax over the V classes of every frame: [V, T', N].
  ggml_tensor* probabilities(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                             ggml_runtime::TensorContainer& graph);

  std::string name_;
  int32_t d_model_;
  int32_t classes_;
  std::string eye_name_;
  ggml_runtime::Conv1D conv_;
};

}  // namespace vocet_speech::asr
