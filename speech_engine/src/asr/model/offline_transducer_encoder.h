// Whole-utterance encoding for transducer models: the encoder and the
// joint's encoder projection (after an optional language-prompt fusion) in
// one graph, with the optional S2S perception projection beside it; the
// requests of many streams with equal feature length share one run. The
// graph, its session and its batcher are built on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "asr/batching.h"
#include "asr/encoder/fastconformer.h"
#include "asr/features/fe.h"
#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

// Language-prompt fusion: [x [d, T', N], one-hot [P, T', N]] joined along
// the first axis, "prompt_kernel.0" (d + P -> 2d), ReLU, "prompt_kernel.2"
// (2d -> d): [fused [d, T', N]].
class PromptFusionModule : public ggml_runtime::Module {
 public:
  PromptFusionModule(int32_t encoder_dim, int32_t num_prompts);
  void create_tensors(ggml_runtime::Session& session) override;
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;

 private:
  ggml_runtime::Linear first_;
  ggml_runtime::Linear second_;
};

// The encoder side of the joint: [x] or, with prompt fusion, [x, one-hot]
// -> [the joint's encoder projection [joint_dim, T', N]].
class RnntEncoderTail : public ggml_runtime::Module {
 public:
  // Neither module is owned; prompt_fusion may be null.
  RnntEncoderTail(ggml_runtime::Module& encoder_projection, PromptFusionModule* prompt_fusion)
      : projection_(encoder_projection), fusion_(prompt_fusion) {}
  void create_tensors(ggml_runtime::Session& session) override;
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;

 private:
  ggml_runtime::Module& projection_;
  PromptFusionModule* fusion_;
};

// The S2S perception projection "proj": encoder_dim -> width, with bias.
class S2SProjectionTail : public ggml_runtime::Module {
 public:
  S2SProjectionTail(int32_t encoder_dim, int32_t width) : proj_("proj", encoder_dim, width, true) {}
  void create_tensors(ggml_runtime::Session& session) override { proj_.create_tensors(session); }
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override {
    return proj_.forward(session, inputs, graph);
  }
  void load_weights(ggml_runtime::Session& session) override { proj_.load_weights(session); }

 private:
  ggml_runtime::Linear proj_;
};

// The width of the file's S2S projection, 0 without one. Throws a runtime
// error when only one of "proj.weight" and "proj.bias" exists, when the
// weight is not [encoder_dim, width], or when the "s2s.perception.proj" keys
// disagree with it.
int32_t read_s2s_width(const ggml_runtime::GGUFLoader& loader, int32_t encoder_dim);

class OfflineTransducerEncoder {
 public:
  struct Request {
    // T x feat_in, frame-major.
    std::vector<float> features;
    // -1: no prompt.
    int32_t prompt_index = -1;
  };
  struct Result {
    // joint_dim x T'', frame-major.
    std::vector<float> encoder_out;
    // s2s_width x T''; empty without the S2S projection.
    std::vector<float> s2s_out;
    int32_t frames = 0;
  };

  struct Setup {
    ggml_runtime::BackendSet* backends = nullptr;
    // Owned by the model; outlives this object.
    ggml_runtime::GGUFLoader* loader = nullptr;
    FastConformerConfig encoder;
    // Makes the whole-utterance front end with the model's filter bank.
    std::function<std::unique_ptr<MelSpectrogramExtractor>()> make_frontend;
    // The model's encoder tail and S2S projection (may be null); not owned.
    RnntEncoderTail* tail = nullptr;
    S2SProjectionTail* s2s = nullptr;
    int32_t joint_dim = 0;
    int32_t s2s_width = 0;
    // 0: no prompt fusion.
    int32_t num_prompts = 0;
    BatchingOptions batching;
  };

  explicit OfflineTransducerEncoder(Setup setup);
  ~OfflineTransducerEncoder();

  // The joint-projected encoder frames of the samples; nothing is submitted
  // when the front end gives no frames. A prompt id outside 0 .. P - 1 means none.
  void encode(const float* samples, std::size_t count, std::vector<float>& encoded, int32_t& frames,
              int32_t prompt_id);
  // One batch of requests with T feature frames each, on the caller's thread.
  std::vector<Result> run_batch(int32_t t, std::vector<Request>&& requests);
  // Builds the front end, encoder, graph, session and batcher once.
  void ensure_built();

  // Encoder frames of T feature frames: one halving per factor of two of the
  // subsampling, T / 2 + 1 for causal convolutions and (T + 1) / 2 otherwise.
  static int32_t expected_frames(int32_t t, const FastConformerConfig& config);

  ggml_runtime::Session* session() const { return session_.get(); }
  MelSpectrogramExtractor* frontend() const { return frontend_.get(); }

 private:
  class Root;
  using Batcher = MicroBatcher<int32_t, Request, Result>;

  Setup setup_;
  std::mutex mutex_;
  std::unique_ptr<MelSpectrogramExtractor> frontend_;
  std::unique_ptr<FastConformerEncoder> encoder_;
  std::unique_ptr<Root> root_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<Batcher> batcher_;
};

}  // namespace vocet_speech::asr
