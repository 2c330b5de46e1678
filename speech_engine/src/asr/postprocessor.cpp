/*
 * Turns raw recognised text into its final form. The constructor loads the word list and, when the
 * conditions allow, a punctuation model; each dispatch then masks profanity on the worker pool,
 * punctuates on the calling thread and picks one of two text forms. The timing switch only adds
 * lines to stderr and does not change the text.
 */
#include "asr/postprocessor.h"

#include <chrono>
#include <cstdio>

#include "asr/pnc/pnc_model.h"
#include "asr/timing.h"

namespace vocet_speech::asr {

namespace {

}  // namespace

ItnNormalizer make_itn(const std::string& dir) {
  if (!dir.empty()) {
    std::fprintf(stderr,
                 "[itn] WARNING: --itn-model-dir set (%s) but this build has no ITN support (configure with "
                 "-DVOCET_SPEECH_WITH_NORM=ON). ITN disabled.\n",
                 dir.c_str());
  }
  return ItnNormalizer{};
}

bool model_emits_punctuation(const std::vector<std::string>& pieces) {
  static constexpr std::string_view kMarker = "\xE2\x96\x81";
  static constexpr std::string_view kEnds[] = {".", "?", "!", "\xE0\xA5\xA4", "\xE0\xA5\xA5"};
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    // At most one leading marker is dropped and the rest must equal an end sign exactly: a marker
    // followed by "." counts, while "..." and "a." do not.
    if (rest.size() >= 3 && rest.starts_with(kMarker)) rest.remove_prefix(kMarker.size());
    for (const std::string_view end : kEnds) {
      if (rest == end) return true;
    }
  }
  return false;
}

PostProcessor::PostProcessor(const PostprocConfig& config, ggml_runtime::BackendSet* backends,
                             bool model_emits_punctuation, const BatchingOptions& batching)
    : words_(load_profanity_words(config.profanity_words_path)) {
  if (!config.itn_model_dir.empty()) itn_ = std::make_unique<ItnNormalizer>(make_itn(config.itn_model_dir));
  if (!config.pnc_model.empty()) {
    // This test comes before the backend test, so a model that writes its own punctuation gets
    // this warning even when there is no backend.
    if (model_emits_punctuation) {
      std::fputs(
          "[pnc] WARNING: model emits its own punctuation/capitalization; ignoring --pnc-model (the PnC BERT targets "
          "plain-text CTC models; stacking it here would double/garble punctuation).\n",
          stderr);
    } else if (backends != nullptr) {
      pnc_model_ = std::make_unique<pnc::PncModel>(backends, config.pnc_model, batching);
      punctuator_ = std::make_unique<pnc::PncPunctuator>(*pnc_model_);
    } else {
      std::fputs("[pnc] WARNING: --pnc-model set but no backend; PnC disabled.\n", stderr);
    }
  }
  executor_ = std::make_unique<PostprocExecutor>(config.postproc_threads, config.postproc_queue);
}

PostProcessor::~PostProcessor() = default;

// Blocks until the pool has finished the CPU stages, which is why the task can capture the
// arguments by reference. An exception from the task reaches the caller here, before punctuation
// starts.
std::string PostProcessor::dispatch(const std::string& text, const RecognitionOptions& options,
                                    std::vector<DecodedWord>* words, const std::string& language) {
  static const bool timing = timing_switch_set();
  const auto t0 = std::chrono::steady_clock::now();
  double queue_wait = 0.0;
  std::string current =
      executor_->run([&] { return run_cpu_stages(text, options, words, language); }, &queue_wait);
  const auto t1 = std::chrono::steady_clock::now();
  if (punctuator_ && options.punctuation) current = punctuator_->apply(current);
  const double pnc_ms = ms_since(t1);
  // The form follows the option alone: with punctuation requested but no punctuator loaded, the
  // text still goes through punctuation_spacing.
  current = options.punctuation ? punctuation_spacing(current) : plain_text_form(current);
  if (timing) {
    std::fprintf(stderr, "[timing] postproc-dispatch queue=%.2f pnc=%.2f total=%.2f ms\n", queue_wait, pnc_ms,
                 ms_since(t0));
  }
  return current;
}

std::string PostProcessor::run_cpu_stages(const std::string& text, const RecognitionOptions& options,
                                          std::vector<DecodedWord>* words, const std::string& /*language*/) const {
  static const bool timing = timing_switch_set();
  std::string result = text;
  const auto t0 = std::chrono::steady_clock::now();
  if (options.profanity_filter && !words_.empty()) {
    result = mask_profanity(words_, result);
    if (words != nullptr) {
      // The words carry their own copies of the text, so they are masked separately from the
      // transcript. A null pointer means the caller wants no word details.
      for (DecodedWord& word : *words) word.text = mask_profanity(words_, word.text);
    }
  }
  const double profanity_ms = ms_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  // Normalisation: only an enabled normaliser acts, and make_itn never makes one.
  const double itn_ms = ms_since(t1);
  if (timing) {
    std::fprintf(stderr, "[timing] postproc-cpu chars=%zu profanity=%.2f itn=%.2f ms\n", result.size(),
                 profanity_ms, itn_ms);
  }
  return result;
}

}  // namespace vocet_speech::asr
