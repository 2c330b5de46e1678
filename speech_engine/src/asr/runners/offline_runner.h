// Recognition of a whole buffer at once: feed_audio collects samples,
// finalize runs the model and the decoder over all of them. Audio longer
// than the encoder's offline limit is cut at quiet points into segments
// decoded one after the other on one frame clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asr/runners/asr_runner.h"

namespace vocet_speech::asr {

class OfflineRunner final : public AsrRunner {
 public:
  // The model must outlive the runner. Throws std::invalid_argument
  // "OfflineRunner: null model" and the decoder factory's refusal.
  OfflineRunner(RunnerModel* model, const RecognizerConfig& settings, std::unique_ptr<DecoderResources> resources);

  void feed_audio(const float* samples, std::size_t count) override;
  RunnerResult poll() override { return {}; }
  RunnerResult finalize() override;
  void reset() override;
  void set_prompt_id(int32_t id) override { prompt_id_ = id; }
  std::vector<std::string> language_codes() const override { return language_codes_; }
  void configure(const RecognitionOptions& options) override { options_ = options; }
  void force_endpoint() override {}

 private:
  RunnerModel* model_;
  RecognizerConfig settings_;
  std::unique_ptr<Decoder> decoder_;
  RecognitionOptions options_;
  std::vector<float> samples_;
  int32_t prompt_id_ = -1;
  int64_t pad_quantum_ = 0;
  bool finalized_ = false;
  std::vector<std::string> language_codes_;
};

// [start, end) sample ranges that each fit the model's offline limit, cut
// at the quietest 100 ms within the last tenth of the longest fitting length.
std::vector<std::pair<std::size_t, std::size_t>> offline_segments(const RunnerModel& model, const float* samples,
                                                                  std::size_t n);
// The cut point near a (the start of the quietest window of 100 ms within
// the b samples before a, plus 50 ms), or a when no window fits.
std::size_t quiet_cut_point(const float* samples, std::size_t held, std::size_t a, std::size_t b, int32_t rate);

}  // namespace vocet_speech::asr
