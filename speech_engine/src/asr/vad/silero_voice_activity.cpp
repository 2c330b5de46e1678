/*
 * Puts SileroVad behind the VoiceActivity interface and hands out detectors that work on one
 * model. A detector forwards its calls unchanged to a SileroVad of its own, so stream state stays
 * per detector while the weights are shared. The source either takes a model from the caller or
 * loads one together with its backends.
 */
#include "asr/vad/silero_voice_activity.h"

namespace vocet_speech::asr {

namespace {

class SileroVoiceActivity final : public VoiceActivity {
 public:
  explicit SileroVoiceActivity(std::shared_ptr<SileroVadModel> model) : vad_(std::move(model)) {}
  void set_thresholds(float threshold, float neg_threshold, int32_t frame_samples) override {
    vad_.set_thresholds(threshold, neg_threshold, frame_samples);
  }
  void accept_waveform(const float* samples, std::size_t count) override { vad_.accept_waveform(samples, count); }
  void flush() override { vad_.flush(); }
  bool is_speech(int64_t frame) const override { return vad_.is_speech(frame); }
  void last_speech_before(int64_t limit, int64_t& cursor, int64_t& last) const override {
    vad_.last_speech_before(limit, cursor, last);
  }
  void discard_before(int64_t frame) override { vad_.discard_before(frame); }
  void reset() override { vad_.reset(); }
  int32_t sample_rate() const override { return vad_.sample_rate(); }
  int32_t frame_samples() const override { return vad_.frame_samples(); }

 private:
  SileroVad vad_;
};

}  // namespace

SileroVoiceActivitySource::SileroVoiceActivitySource(std::shared_ptr<SileroVadModel> model)
    : model_(std::move(model)) {}

namespace {

// A model with the backend set it runs on, freed together with the last detector.
struct OwnModel {
  OwnModel(const ggml_runtime::BackendOptions& options, const std::string& path, const BatchingOptions& batching)
      : backends(options), model(&backends, path, batching) {}
  // Must stay declared before model: the model is built on a pointer to it, and members are
  // destroyed in reverse order, so the model goes first.
  ggml_runtime::BackendSet backends;
  SileroVadModel model;
};

ggml_runtime::BackendOptions processor_only() {
  ggml_runtime::BackendOptions options;
  options.use_gpu = false;
  options.n_threads = 1;
  return options;
}

}  // namespace

SileroVoiceActivitySource::SileroVoiceActivitySource(const std::string& path, const BatchingOptions& batching) {
  auto own = std::make_shared<OwnModel>(processor_only(), path, batching);
  // Points at the model but counts references on the whole OwnModel, so the backends live as long
  // as any copy of this pointer.
  model_ = std::shared_ptr<SileroVadModel>(own, &own->model);
}

std::unique_ptr<VoiceActivity> SileroVoiceActivitySource::make_detector() {
  return std::make_unique<SileroVoiceActivity>(model_);
}

}  // namespace vocet_speech::asr
