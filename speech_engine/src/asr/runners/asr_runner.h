// A runner drives one stream of audio through a loaded speech model and a
// token decoder and hands back recognition results: partial results while
// audio arrives, a final result at the end of each utterance and at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoding/decoder.h"
#include "asr/recognition_options.h"
#include "asr/recognizer_config.h"

namespace vocet_speech::asr {

class RunnerModel;

struct RunnerResult {
  // Token ids decoded during this call.
  std::vector<int32_t> tokens;
  // The utterance's text so far, or its final text.
  std::string transcript;
  std::vector<DecodedWord> words;
  std::vector<DecodedAlternative> alternatives;
  bool is_final = false;
  float confidence = 1.0f;
  // Seconds of audio the result covers.
  float audio_processed = 0.0f;
  // Text the decoder released since it was last asked.
  std::string released_text;
};

class AsrRunner {
 public:
  virtual ~AsrRunner() = default;
  // Samples at the model's sample rate.
  virtual void feed_audio(const float* samples, std::size_t count) = 0;
  virtual RunnerResult poll() = 0;
  virtual RunnerResult finalize() = 0;
  virtual void reset() = 0;
  // Language prompt of prompt-fusion models, -1 = none.
  virtual void set_prompt_id(int32_t id) = 0;
  virtual std::vector<std::string> language_codes() const = 0;
  virtual void configure(const RecognitionOptions& options) = 0;
  virtual void force_endpoint() = 0;
};

// Resources a language-model decoder would share between streams. This
// build has no such decoder; the handle is taken over and released.
struct DecoderResources {
  virtual ~DecoderResources() = default;
};

// The decoder of a CTC model: a greedy decoder over the model's head and
// vocabulary. Throws std::runtime_error for decoder_kind 1.
std::unique_ptr<Decoder> make_ctc_decoder(const RunnerModel& model, const RecognizerConfig& settings,
                                          std::unique_ptr<DecoderResources> resources);

}  // namespace vocet_speech::asr
