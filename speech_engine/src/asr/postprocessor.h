// What a recognised hypothesis goes through before the caller sees it:
// profanity masking and (absent) inverse text normalisation on a small
// worker pool, then punctuation and capitalisation on the caller's thread
// when asked and loaded, then one of the two final text forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/decoding/decoder.h"
#include "asr/postproc_executor.h"
#include "asr/recognition_options.h"
#include "asr/recognizer_config.h"
#include "asr/transcript_text.h"

namespace ggml_runtime {
class BackendSet;
}

namespace vocet_speech::asr {

namespace pnc {
class PncModel;
class PncPunctuator;
}  // namespace pnc

// Inverse text normalisation is not part of this build: the holder is never enabled.
struct ItnNormalizer {
  bool enabled = false;
};

// Warns when a directory is given; always answers a disabled normaliser.
ItnNormalizer make_itn(const std::string& dir);

// True when the vocabulary has a sentence-end piece (".", "?", "!", the two
// Devanagari dandas), alone or after the word marker.
bool model_emits_punctuation(const std::vector<std::string>& pieces);

class PostProcessor {
 public:
  // Loads the PnC model only when one is configured, a backend set is given
  // and the recognition model does not write its own punctuation.
  PostProcessor(const PostprocConfig& config, ggml_runtime::BackendSet* backends, bool model_emits_punctuation,
                const BatchingOptions& batching);
  ~PostProcessor();
  PostProcessor(const PostProcessor&) = delete;
  PostProcessor& operator=(const PostProcessor&) = delete;

  // The final transcript; masks the word texts in place when the profanity filter applies.
  std::string dispatch(const std::string& text, const RecognitionOptions& options, std::vector<DecodedWord>* words,
                       const std::string& language);
  // Profanity masking and normalisation; runs on the executor.
  std::string run_cpu_stages(const std::string& text, const RecognitionOptions& options,
                             std::vector<DecodedWord>* words, const std::string& language) const;

  bool has_punctuator() const { return punctuator_ != nullptr; }

 private:
  // Released backwards: executor first, so no task runs while the rest goes.
  ProfanityWords words_;
  std::unique_ptr<ItnNormalizer> itn_;
  std::unique_ptr<pnc::PncModel> pnc_model_;
  std::unique_ptr<pnc::PncPunctuator> punctuator_;
  std::unique_ptr<PostprocExecutor> executor_;
};

}  // namespace vocet_speech::asr
