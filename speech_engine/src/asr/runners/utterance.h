// What the runners share around the text they produce: the voice-activity
// and end-of-utterance objects of a streaming runner, final results, and
// the language tags the models write into their text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/recognizer_config.h"
#include "asr/runners/asr_runner.h"
#include "asr/runners/endpoint.h"
#include "asr/timing.h"

namespace vocet_speech::asr {

class RunnerModel;

// A voice-activity model shared by streams: one detector per stream.
class VoiceActivitySource {
 public:
  virtual ~VoiceActivitySource() = default;
  virtual std::unique_ptr<VoiceActivity> make_detector() = 0;
};

// A voice-activity model of one runner's own, loaded from the file with
// queued batching off.
std::shared_ptr<VoiceActivitySource> load_voice_activity_model(const std::string& path,
                                                               const BatchingOptions& batching);

// The end-of-utterance state of a streaming runner.
class UtteranceEnd {
 public:
  // Makes the detector (over the shared model, else a private one from
  // settings.vad_model_path) when the mask or the voice-activity clock is
  // wanted, the mask when wanted, and the endpoint detector. Warns when a
  // voice-activity clock was asked for without a model.
  UtteranceEnd(const RunnerModel& model, const RecognizerConfig& settings,
               std::shared_ptr<VoiceActivitySource> shared);

  VoiceActivity* detector() const { return detector_.get(); }
  const VadFeatureMask* mask() const { return mask_.get(); }
  EndpointDetector& endpoint() { return endpoint_; }
  bool vad_clock() const { return detector_ != nullptr && endpoint_.vad_based(); }
  // Hands the detector the samples from the fed position up to end (absolute).
  void feed(const float* samples, int64_t first_sample, int64_t end);
  int64_t fed() const { return fed_; }
  // Scans the decisions up to the mel frame limit for the last speech frame.
  void scan(int64_t limit);
  // End of the last speech frame in ms, 0 when none.
  double last_speech_ms(double ms_per_frame) const {
    return last_speech_ >= 0 ? static_cast<double>(last_speech_ + 1) * ms_per_frame : 0.0;
  }
  // Drops the decisions well before the mel frame that the next step reads first.
  void trim_decisions(int64_t first_needed_frame);
  void reset();

 private:
  std::shared_ptr<VoiceActivitySource> source_;
  std::unique_ptr<VoiceActivity> detector_;
  std::unique_ptr<VadFeatureMask> mask_;
  EndpointDetector endpoint_;
  int64_t fed_ = 0;
  int64_t scan_position_ = 0;
  int64_t last_speech_ = -1;
};

bool wants_word_details(const RecognitionOptions& options);

// An end of utterance: the result becomes the utterance's final result, the
// utterance's tokens and text are emptied and the decoder begins a new one.
void emit_final(RunnerResult& result, std::vector<int32_t>& utterance_tokens, std::string& utterance_text,
                Decoder* decoder, const RecognitionOptions& options);
// The final result at the end of the stream; the decoder's utterance is left as it is.
void fill_final(RunnerResult& result, const std::string& text, float seconds, const Decoder* decoder,
                const RecognitionOptions& options);

// Takes the language tags ("<en>", "<de-CH>") out of the text and returns
// their codes, each once. Only a text that held a tag is cleaned of double
// spaces and trimmed.
std::vector<std::string> extract_language_tags(std::string& text);
// After text was appended at old_length: when a tag ends within the new
// part (from 10 characters before it), cleans the whole text and adds the
// codes not yet held.
void extract_new_language_tags(std::string& text, std::size_t old_length, std::vector<std::string>& codes);


}  // namespace vocet_speech::asr
