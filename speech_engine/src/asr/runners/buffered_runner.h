// Streaming for models with a CTC head and a full-context encoder: fixed
// chunks, each encoded inside a window of log-mel frames with left context
// before it and look-ahead after it; only the chunk's encoder frames are
// decoded. Log-mel frames are computed once into a cache as audio arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoding/ctc_decoder.h"
#include "asr/runners/asr_runner.h"
#include "asr/runners/utterance.h"

namespace vocet_speech::asr {

class BufferedStreamRunner final : public AsrRunner {
 public:
  // The model must outlive the runner; shared_vad may be null.
  BufferedStreamRunner(RunnerModel* model, const RecognizerConfig& settings,
                       std::unique_ptr<DecoderResources> resources, std::shared_ptr<VoiceActivitySource> shared_vad);

  void feed_audio(const float* samples, std::size_t count) override;
  RunnerResult poll() override;
  RunnerResult finalize() override;
  void reset() override;
  void set_prompt_id(int32_t) override {}
  std::vector<std::string> language_codes() const override { return {}; }
  void configure(const RecognitionOptions& options) override;
  void force_endpoint() override { eou_.endpoint().force(); }

  // Geometry: chunk, left and right context in samples, encoder frames per chunk.
  uint64_t chunk_samples() const { return chunk_; }
  uint64_t left_samples() const { return left_; }
  uint64_t right_samples() const { return right_; }
  int32_t chunk_frames() const { return chunk_frames_; }

 private:
  RunnerResult chunk_step(int64_t a, int64_t b, bool last);
  void check_end(RunnerResult& result);
  int64_t held_end() const { return first_sample_ + static_cast<int64_t>(samples_.size()); }
  void trim();

  RunnerModel* model_;
  std::unique_ptr<Decoder> decoder_;
  GreedyCtcDecoder* ctc_;
  RecognitionOptions options_;
  int64_t frame_samples_;
  int32_t rate_;
  uint64_t chunk_;
  uint64_t left_;
  uint64_t right_;
  int32_t chunk_frames_;
  UtteranceEnd eou_;
  std::vector<float> samples_;
  int64_t first_sample_ = 0;
  std::vector<float> mel_;
  int64_t first_mel_ = 0;
  int64_t mel_computed_ = 0;
  int64_t consumed_ = 0;
  std::vector<int32_t> utterance_tokens_;
  std::string utterance_text_;
  bool finished_ = false;
  bool final_requested_ = false;
  // Scratch of the chunk steps.
  std::vector<float> new_frames_;
  std::vector<float> window_;
  std::vector<int32_t> ids_;
  std::vector<float> scores_;
};

}  // namespace vocet_speech::asr
