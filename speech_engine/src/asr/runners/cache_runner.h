// Streaming for transducer models whose encoder keeps its attention and
// convolution caches between chunks: each log-mel frame is encoded once,
// chunk by chunk, and the greedy transducer decoder decodes each chunk's
// frames at once. Language tags are taken out of the text as they appear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/runners/asr_runner.h"
#include "asr/runners/runner_model.h"
#include "asr/runners/utterance.h"

namespace vocet_speech::asr {

class CacheStreamRunner final : public AsrRunner {
 public:
  // The model must outlive the runner; shared_vad may be null. Throws
  // std::runtime_error "CacheStreamRunner: null model" and the refusals of
  // the model's right context and of a private voice-activity model.
  CacheStreamRunner(RunnerModel* model, const RecognizerConfig& settings,
                    std::shared_ptr<VoiceActivitySource> shared_vad);

  void feed_audio(const float* samples, std::size_t count) override;
  RunnerResult poll() override;
  RunnerResult finalize() override;
  void reset() override;
  void set_prompt_id(int32_t id) override { prompt_id_ = id; }
  std::vector<std::string> language_codes() const override { return language_codes_; }
  void configure(const RecognitionOptions& options) override;
  void force_endpoint() override;

  // Encoder frames per step, left context frames, mel frames per step and advanced per step.
  int32_t chunk_frames() const { return chunk_frames_; }
  int32_t left_frames() const { return left_frames_; }
  int32_t step_mel_frames() const { return step_frames_; }
  int32_t advance_mel_frames() const { return advance_frames_; }

 private:
  static constexpr int32_t kPreEncodeFrames = 9;

  void step();
  void check_end(RunnerResult& result, bool in_loop);
  int64_t held_end() const { return first_sample_ + static_cast<int64_t>(samples_.size()); }
  int64_t frames_from_read() const;
  void prime();

  RunnerModel* model_;
  RecognitionOptions options_;
  int32_t prompt_id_ = -1;
  std::vector<std::string> language_codes_;
  int32_t subsampling_;
  int32_t chunk_frames_;
  int32_t left_frames_;
  int32_t step_frames_;
  int32_t advance_frames_;
  int64_t bins_;
  UtteranceEnd eou_;
  bool force_pending_ = false;
  std::vector<float> samples_;
  int64_t first_sample_ = 0;
  std::vector<float> mel_;
  int64_t read_ = 0;
  int64_t mel_computed_ = 0;
  std::unique_ptr<RunnerModel::StreamState> state_;
  std::vector<float> mask_;
  int32_t valid_left_ = 0;
  int32_t chunks_run_ = 0;
  int64_t decoded_frames_ = 0;
  bool finished_ = false;
  bool final_requested_ = false;
  bool primed_ = false;
  std::vector<float> encoded_;
  int32_t encoded_frames_ = 0;
  std::unique_ptr<Decoder> decoder_;
  std::vector<int32_t> utterance_tokens_;
  std::string utterance_text_;
  std::vector<int32_t> call_tokens_;
  std::vector<float> new_frames_;
};

}  // namespace vocet_speech::asr
