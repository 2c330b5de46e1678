// The CTC speech model: whole feature sequences through the encoder and the
// CTC head in one graph, as log-probabilities or as the greedy path (best
// class and its probability per frame), with the requests of many streams
// of equal length and mode stacked into one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "asr/batching.h"
#include "asr/encoder/fastconformer.h"
#include "asr/model/asr_model.h"
#include "asr/model/ctc_head.h"

namespace vocet_speech::asr {

class CtcModel : public AsrModel {
 public:
  struct Key {
    // Feature frames per request.
    int32_t frames = 0;
    bool greedy = false;
    bool operator==(const Key&) const = default;
  };
  struct Request {
    // frames x feat_in, frame-major.
    std::vector<float> features;
  };
  struct Result {
    // classes x frames, frame-major; log-probability mode only.
    std::vector<float> log_probs;
    // One per encoder frame; greedy mode only.
    std::vector<int32_t> ids;
    std::vector<float> scores;
    // Encoder frames.
    int32_t frames = 0;
    // 0 in greedy mode.
    int32_t classes = 0;
  };

  // Encoder and head in one graph; the first input's name selects the greedy form.
  class CTCEncoderClassifier : public ggml_runtime::Module {
   public:
    CTCEncoderClassifier(FastConformerEncoder& encoder, CtcHeadModule& head) : encoder_(encoder), head_(head) {}
    void create_tensors(ggml_runtime::Session& session) override;
    ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                    ggml_runtime::TensorContainer& graph) override;
    void load_weights(ggml_runtime::Session& session) override;

   private:
    FastConformerEncoder& encoder_;
    CtcHeadModule& head_;
  };

  class CtcBatcher {
   public:
    CtcBatcher(CtcModel& model, const BatchingOptions& options);
    // Copies frames x feat_in floats and waits for the run of their batch;
    // batches hold requests of one frame count and mode only.
    Result submit(bool greedy, const float* features, int32_t frames);

   private:
    CtcModel& model_;
    MicroBatcher<Key, Request, Result> batcher_;
  };

  CtcModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching);
  ~CtcModel() override;

  int32_t head_kind() const override { return 0; }
  SessionList sessions() const override;
  const CtcHeadConfig& head_config() const { return head_config_; }

  // Log-probabilities of the samples' or features' encoder frames; nothing
  // runs when there are no frames (frames and classes 0, output empty).
  void infer_samples(const float* samples, std::size_t count, std::vector<float>& log_probs, int32_t& frames,
                     int32_t& classes);
  void infer_features(const float* features, int32_t t, std::vector<float>& log_probs, int32_t& frames,
                      int32_t& classes);
  // The greedy path: best class and its probability per encoder frame.
  void infer_samples_full(const float* samples, std::size_t count, std::vector<int32_t>& ids,
                          std::vector<float>& scores, int32_t& frames);
  void infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids, std::vector<float>& scores,
                           int32_t& frames);

  // One batch of equal-key requests as one graph run, on the caller's thread.
  std::vector<Result> run_batch(const Key& key, std::vector<Request>&& requests);
  ggml_runtime::Session& session() const { return *session_; }

 private:
  CtcHeadConfig head_config_;
  std::unique_ptr<MelSpectrogramExtractor> offline_frontend_;
  std::unique_ptr<FastConformerEncoder> encoder_;
  std::unique_ptr<CtcHeadModule> head_;
  std::unique_ptr<CTCEncoderClassifier> classifier_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<CtcBatcher> batcher_;
};

}  // namespace vocet_speech::asr
