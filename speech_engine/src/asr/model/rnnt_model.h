// The transducer speech model (RNNT, or TDT when the file lists durations):
// encoder tails that end in the joint's encoder projection, and the
// predictor and joint run step by step for every stream through the decoder
// stages, whose per-stream predictor state lives in an arena of slots on the
// device. Concurrent streams' steps are batched by the decoder scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/decoding/decoder.h"
#include "asr/decoding/transducer_decoder.h"
#include "asr/encoder/cache_aware_encoder.h"
#include "asr/model/asr_model.h"
#include "asr/model/decoder_scheduler.h"
#include "asr/model/offline_transducer_encoder.h"
#include "asr/model/prompts.h"
#include "asr/model/rnnt_engine.h"
#include "asr/model/transducer_modules.h"

namespace vocet_speech::asr {

// Names of the predictor-state tensors of bank b and layer l.
std::string rnnt_state_h_name(int32_t bank, int32_t layer);
std::string rnnt_state_c_name(int32_t bank, int32_t layer);

class RnntModel : public AsrModel, public RnntEngine, public DecoderStageRuns {
 public:
  // A stream's slot in the predictor-state arena.
  class RnntDecoderState : public RnntStreamState {
   public:
    ~RnntDecoderState() override;
    int32_t slot() const { return slot_; }
    bool reset_pending() const { return reset_pending_; }

   private:
    friend class RnntModel;
    RnntDecoderState(RnntModel* model, int32_t slot, bool reset_pending)
        : model_(model), slot_(slot), reset_pending_(reset_pending) {}
    RnntModel* model_;
    int32_t slot_;
    bool reset_pending_;
  };

  // The decoder stage graphs over the predictor and the joint's predictor
  // side, with the state tensors of every slot; the first input's name
  // selects the stage.
  class RnntDecoderStages : public ggml_runtime::Module {
   public:
    RnntDecoderStages(RnntPredictorModule& predictor, RnntJointModule& joint, const RnntConfig& config,
                      int32_t slot_count)
        : predictor_(predictor), joint_(joint), config_(config), slot_count_(slot_count) {}
    void create_tensors(ggml_runtime::Session& session) override;
    ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                    ggml_runtime::TensorContainer& graph) override;
    // The weights, then every state tensor zeroed.
    void load_weights(ggml_runtime::Session& session) override;

   private:
    RnntPredictorModule& predictor_;
    RnntJointModule& joint_;
    const RnntConfig& config_;
    int32_t slot_count_;
  };

  RnntModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching);
  ~RnntModel() override;

  // AsrModel
  int32_t head_kind() const override { return config_.durations.empty() ? 1 : 2; }
  const std::vector<std::string>& vocabulary() const override { return vocabulary_; }
  SessionList sessions() const override;
  bool supports_prompts() const override { return prompts_.num_prompts > 0; }
  int32_t prompt_id(const std::string& name) const override { return prompts_.id(name); }
  std::vector<std::string> prompt_names() const override { return prompts_.names(); }

  // RnntEngine
  const RnntConfig& rnnt_config() const override { return config_; }
  std::unique_ptr<RnntStreamState> create_state() override { return create_state_within(std::chrono::seconds(60)); }
  void begin_step() override { decoder_batchers_->begin_step(); }
  void end_step() override { decoder_batchers_->end_step(); }
  void predict_rnnt(RnntStreamState& state, int32_t token, int32_t bank) override;
  void joint_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames, int32_t* tokens,
                    const float* bias) override;
  void joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                           int32_t width, int32_t frames, int32_t* tokens, const float* bias) override;
  void predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int32_t token, int32_t bank,
                                            const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                            int32_t width, int32_t frames, int32_t* tokens,
                                            const float* bias) override;
  void joint_tdt_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames,
                        int32_t* tokens, int32_t* durations) override;
  void predict_and_joint_tdt(RnntStreamState& state, int32_t token, int32_t bank, const float* encoder_row,
                             int32_t width, int32_t& out_token, int32_t& out_duration) override;
  std::vector<int32_t> tokenize(const std::string& phrase) const override { return AsrModel::tokenize(phrase); }

  // The lowest free slot, waiting up to `wait` for one; throws
  // "RnntModel: predictor-state arena is full".
  std::unique_ptr<RnntStreamState> create_state_within(std::chrono::milliseconds wait);
  // Zeroes the state rows of the slots in both banks, under the compute lock.
  void reset_slots(std::vector<int32_t> slots);
  int32_t slot_count() const { return slot_count_; }

  // A greedy RNNT decoder, or a TDT decoder for a TDT model.
  std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions& options);

  // Whole-utterance encoding into joint-projected frames; the offline
  // encoder is built on first use. A prompt id outside the prompts means none.
  void encode_offline(const float* samples, std::size_t count, std::vector<float>& encoded, int32_t& frames,
                      int32_t prompt_id);
  // Cache-aware streaming: one chunk of a stream, with the prompt as the tail's one-hot input.
  void encode_chunk(CacheAwareEncoder::StateHandle& handle, const float* features, int32_t t, const float* mask,
                    int32_t mask_len, std::vector<float>& out, int32_t& out_frames, int32_t prompt_id,
                    ggml_runtime::DeviceView* device_out = nullptr);
  CacheAwareEncoder::StateHandle make_stream_state();
  void reset_stream_state(CacheAwareEncoder::StateHandle& handle);
  void set_right_context(int32_t frames);

  // The stage runs on the decoder session.
  std::vector<uint8_t> run_predict(int32_t bank, std::vector<PredictRequest> requests) override;
  std::vector<JointResult> run_joint(const JointKey& key, std::vector<JointRequest> requests) override;
  std::vector<JointResult> run_fused_tdt(int32_t bank, std::vector<TdtFusedRequest> requests) override;
  JointResult run_joint_device(int32_t slot, const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                               int32_t frames, const float* bias, int32_t bias_count);
  std::vector<int32_t> run_predict_joint_device(int32_t slot, int32_t token, int32_t bank,
                                                const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                                int32_t frames, const float* bias, bool reset);

  ggml_runtime::Session& decoder_session() const { return *decoder_session_; }

 private:
  // The handle as this model's state with a slot, or the error `what`.
  RnntDecoderState& own_state(RnntStreamState& state, const char* what);
  void release_slot(int32_t slot);
  void check_token(int32_t token, const char* what) const;
  CacheAwareEncoder& cache_encoder() const;

  RnntConfig config_;
  std::unique_ptr<RnntPredictorModule> predictor_;
  std::unique_ptr<RnntJointModule> joint_;
  PromptTable prompts_;
  std::unique_ptr<PromptFusionModule> prompt_fusion_;
  std::unique_ptr<RnntEncoderTail> encoder_tail_;
  std::unique_ptr<S2SProjectionTail> s2s_tail_;
  int32_t s2s_width_ = 0;
  std::unique_ptr<RnntDecoderStages> decoder_stages_;
  std::unique_ptr<ggml_runtime::Session> decoder_session_;
  int32_t slot_count_ = 1;
  std::mutex arena_mutex_;
  std::condition_variable arena_cv_;
  std::vector<bool> slot_in_use_;
  std::vector<bool> slot_needs_reset_;
  std::unique_ptr<DecoderBatchers> decoder_batchers_;
  std::unique_ptr<CacheAwareEncoder> cache_encoder_;
  std::unique_ptr<OfflineTransducerEncoder> offline_;
};

}  // namespace vocet_speech::asr
