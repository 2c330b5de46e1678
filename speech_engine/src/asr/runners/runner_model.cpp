/*
 * Computes from the encoder's configuration whether audio fits one offline run, and adapts a
 * loaded AsrModel to the interface the runners use. The adapter casts the model to its CTC and
 * transducer types once and forwards each call to the matching one. Inference, encoding and stream
 * calls for a head the model lacks throw, while the two plain queries, ctc_head and encoder_width,
 * return an empty configuration or 0.
 */
#include "asr/runners/runner_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "asr/model/asr_model.h"
#include "asr/model/ctc_model.h"
#include "asr/model/rnnt_model.h"

namespace vocet_speech::asr {

bool RunnerModel::exceeds_offline_limit(uint64_t n, int32_t q) const {
  const int64_t rate = sample_rate();
  if (q <= 0) q = static_cast<int32_t>(rate);
  // Empty input fits, and the check on q also guards the division below.
  if (n == 0 || q <= 0 || rate <= 0) return false;
  const FastConformerConfig& c = encoder_config();
  // Converts n to the model's rate, rounding up so the length is not understated: 8000 samples at
  // 8000 Hz become 16000 at 16000 Hz.
  const uint64_t m = (static_cast<uint64_t>(rate) * n + static_cast<uint64_t>(q) - 1) / static_cast<uint64_t>(q);
  const int64_t h = std::max<int64_t>(hop(), 1);
  int64_t t = static_cast<int64_t>((m + 1) / static_cast<uint64_t>(h)) + 1;
  // One halving per factor of two. With a hop of 160, 16000 samples give t = 101; a factor of 8
  // then leads to 51, 26 and 14 when conv_context is 1, and to 51, 26 and 13 otherwise.
  for (int32_t f = c.subsampling_factor; f > 1; f /= 2) {
    t = c.conv_context == 1 ? t / 2 + 1 : (t + 1) / 2;
  }
  // A count equal to the limit still fits.
  return t > c.pos_emb_max_len;
}

namespace {

// ctc_head returns a reference, so the fallback needs static lifetime.
const CtcHeadConfig kNoCtcHead{};

class ModelRunnerView final : public RunnerModel {
 public:
  // A failed dynamic_cast leaves a null pointer, which ctc() and rnnt() test at each use. The
  // pointers do not own the model.
  explicit ModelRunnerView(AsrModel* model)
      : model_(model), ctc_(dynamic_cast<CtcModel*>(model)), rnnt_(dynamic_cast<RnntModel*>(model)) {}

  int32_t head_kind() const override { return model_->head_kind(); }
  const FastConformerConfig& encoder_config() const override { return model_->encoder_config(); }
  const MelSpectrogramExtractor& streaming_frontend() const override { return model_->streaming_frontend(); }
  const std::vector<std::string>& vocabulary() const override { return model_->vocabulary(); }

  const CtcHeadConfig& ctc_head() const override { return ctc_ != nullptr ? ctc_->head_config() : kNoCtcHead; }
  void infer_samples_full(const float* samples, std::size_t count, std::vector<int32_t>& ids,
                          std::vector<float>& scores, int32_t& frames) override {
    ctc().infer_samples_full(samples, count, ids, scores, frames);
  }
  void infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids, std::vector<float>& scores,
                           int32_t& frames) override {
    ctc().infer_features_full(features, t, ids, scores, frames);
  }

  int32_t encoder_width() const override { return rnnt_ != nullptr ? rnnt_->rnnt_config().joint_dim : 0; }
  std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions& options) override {
    return rnnt().make_greedy_decoder(options);
  }
  void encode_offline(const float* samples, std::size_t count, std::vector<float>& encoded, int32_t& frames,
                      int32_t prompt_id) override {
    rnnt().encode_offline(samples, count, encoded, frames, prompt_id);
  }
  void set_right_context(int32_t frames) override { rnnt().set_right_context(frames); }
  std::unique_ptr<StreamState> make_stream_state() override {
    auto state = std::make_unique<EncoderState>();
    // If this throws, for instance without a transducer head, the unique_ptr frees the unfinished
    // state.
    state->handle = rnnt().make_stream_state();
    return state;
  }
  void reset_stream_state(StreamState& state) override {
    // The cast is unchecked: state must come from make_stream_state of this class.
    rnnt().reset_stream_state(static_cast<EncoderState&>(state).handle);
  }
  void encode_chunk(StreamState& state, const float* features, int32_t t, const float* mask, int32_t mask_len,
                    std::vector<float>& out, int32_t& out_frames, int32_t prompt_id) override {
    rnnt().encode_chunk(static_cast<EncoderState&>(state).handle, features, t, mask, mask_len, out, out_frames,
                        prompt_id);
  }

 private:
  // Deleted through the base's virtual destructor, so the handle is destroyed with the stream's
  // state.
  struct EncoderState final : StreamState {
    CacheAwareEncoder::StateHandle handle;
  };

  CtcModel& ctc() const {
    if (ctc_ == nullptr) throw std::runtime_error("speech runner: the model has no CTC head");
    return *ctc_;
  }
  RnntModel& rnnt() const {
    if (rnnt_ == nullptr) throw std::runtime_error("speech runner: the model has no transducer head");
    return *rnnt_;
  }

  AsrModel* model_;
  CtcModel* ctc_;
  RnntModel* rnnt_;
};

}  // namespace

std::unique_ptr<RunnerModel> make_runner_model(AsrModel* model) {
  // Rejected here because the view dereferences model_ without a check.
  if (model == nullptr) throw std::invalid_argument("speech runner: null model");
  return std::make_unique<ModelRunnerView>(model);
}

}  // namespace vocet_speech::asr
