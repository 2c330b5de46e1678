// The recognizer: everything heavy loaded once (backends, the speech model,
// the post-processor, an optional shared voice-activity model and an
// optional diarization model) and shared by every offline recognition and
// stream it serves. A stream resamples audio to the model's rate, feeds its
// runner (and a diarization stream when asked) and turns the runner's steps
// into partial and final results.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "asr/model/asr_model.h"
#include "asr/postprocessor.h"
#include "asr/recognition_options.h"
#include "asr/recognizer_config.h"
#include "asr/resampler.h"
#include "asr/runners/asr_runner.h"
#include "asr/runners/ingress_batch.h"
#include "asr/runners/runner_model.h"
#include "asr/runners/utterance.h"
#include "runtime/ggml/backend.h"

namespace vocet_speech::asr {

struct RecognizedWord {
  std::string text;
  // Milliseconds from the start of the stream.
  int32_t start_time = 0;
  int32_t end_time = 0;
  float confidence = 0.0f;
  // The first language detected in the utterance, empty when none.
  std::string language;
  // 0 for none, else the speaker number from 1.
  int32_t speaker_tag = 0;
};

struct RecognitionAlternative {
  std::string transcript;
  float confidence = 0.0f;
  std::vector<RecognizedWord> words;
  std::vector<std::string> language_codes;
};

struct RecognitionResult {
  // Best first.
  std::vector<RecognitionAlternative> alternatives;
  bool is_final = false;
  float stability = 0.0f;
  int32_t channel_tag = 1;
  // Seconds of audio the runner has consumed.
  float audio_processed = 0.0f;
  std::string utterance_text;
};

class Recognizer;

class RecognizerStream {
 public:
  // The recognizer must outlive the stream. Throws std::invalid_argument
  // when diarization is asked of a recognizer without a diarizer.
  RecognizerStream(Recognizer& recognizer, std::unique_ptr<AsrRunner> runner, RecognitionOptions options,
                   std::string language, bool counted);
  ~RecognizerStream();
  RecognizerStream(const RecognizerStream&) = delete;
  RecognizerStream& operator=(const RecognizerStream&) = delete;

  // Samples at `rate` (0: the model's); the first non-empty push fixes the
  // rate. A push refused by a check changes nothing.
  void push_audio(const float* samples, std::size_t count, int32_t rate);
  // A partial result when the runner consumed new audio and has text, the
  // final result at an end of utterance, else nothing.
  std::optional<RecognitionResult> next_result();
  // The final result of all remaining audio.
  RecognitionResult finish();
  void force_endpoint() { runner_->force_endpoint(); }

 private:
  RecognitionResult build_result(const RunnerResult& step);
  RecognitionAlternative build_alternative(const std::string& text, float confidence,
                                           const std::vector<DecodedWord>& tokens, bool primary,
                                           const std::vector<std::string>& codes, const std::string& reported);
  void feed(const float* samples, std::size_t count);
  void flush_diarization(const RunnerResult& step);

  Recognizer& recognizer_;
  std::unique_ptr<AsrRunner> runner_;
  std::unique_ptr<DiarStream> diarization_;
  RecognitionOptions options_;
  std::string language_;
  int32_t input_rate_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> resampled_;
  bool resampler_finished_ = false;
  bool counted_;
  int32_t batch_hint_ = 0;
  float audio_high_water_ = -1.0f;
  std::string utterance_text_;
};

class Recognizer {
 public:
  // Builds everything; any failure is thrown and nothing remains.
  explicit Recognizer(RecognizerConfig config);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // One whole buffer at `rate` (0: the model's).
  RecognitionResult recognize(const float* samples, std::size_t count, RecognitionOptions options,
                              const std::string& language, int32_t rate);
  std::unique_ptr<RecognizerStream> open_stream(RecognitionOptions options, const std::string& language,
                                                bool counted);
  // A buffered runner for CTC heads, a cache-aware one for transducers that can stream.
  std::unique_ptr<AsrRunner> make_streaming_runner();
  void log_mode_once(bool streaming);

  const RecognizerConfig& config() const { return config_; }
  const std::string& model_name() const { return model_name_; }
  const AsrModel& model() const { return *model_; }
  const RunnerModel& runner_model() const { return *runner_model_; }
  ggml_runtime::BackendSet& backends() { return *backends_; }
  PostProcessor& postprocessor() { return *postprocessor_; }
  bool has_voice_activity_model() const { return vad_ != nullptr; }
  SortformerModel* diarizer() const { return diarizer_.get(); }
  // Milliseconds per encoder frame.
  double encoder_frame_ms() const;
  // The geometry streams diarize with: the preset's when one is set.
  DiarGeometry diarizer_geometry() const;

 private:
  friend class RecognizerStream;

  bool model_can_stream() const;
  void set_prompt(AsrRunner& runner, const std::string& language) const;

  // Destroyed backwards: the backends last.
  std::unique_ptr<ggml_runtime::BackendSet> backends_;
  std::shared_ptr<AsrModel> model_;
  std::unique_ptr<RunnerModel> runner_model_;
  std::unique_ptr<SortformerModel> diarizer_;
  std::string model_name_;
  RecognizerConfig config_;
  std::unique_ptr<IngressBatchCoordinator> stream_coordinator_;
  std::unique_ptr<IngressBatchCoordinator> offline_coordinator_;
  std::atomic<int32_t> active_recognitions_{0};
  std::atomic<int32_t> open_streams_{0};
  std::unique_ptr<PostProcessor> postprocessor_;
  std::shared_ptr<VoiceActivitySource> vad_;
  std::once_flag offline_line_;
  std::once_flag streaming_line_;
};

// The compute threads of a recognizer: the hardware threads when 1 to 7, else 8.
int32_t recognizer_threads(int32_t n_threads);

namespace testing {
// While it lives, a recognizer whose configuration names no thread count
// computes on `n_threads` instead of the hardware's: test programs run many
// at once, and tiny models gain nothing from eight threads waiting on each
// other.
class ScopedRecognizerThreads {
 public:
  explicit ScopedRecognizerThreads(int32_t n_threads);
  ~ScopedRecognizerThreads();
  ScopedRecognizerThreads(const ScopedRecognizerThreads&) = delete;
  ScopedRecognizerThreads& operator=(const ScopedRecognizerThreads&) = delete;
};
}  // namespace testing

}  // namespace vocet_speech::asr
