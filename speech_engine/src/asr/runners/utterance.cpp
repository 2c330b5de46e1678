/*
 * Tracks speech and the end of utterances for a streaming runner, fills in final results and
 * strips language tags from text. Samples go through feed into the detector, scan then looks
 * through its decisions for the last speech frame, and trim_decisions drops those no longer
 * needed. The positions behind these calls are absolute within the stream and return to their
 * start values in reset. The result and tag functions keep no state of their own and work on what
 * the runner passes in.
 */
#include "asr/runners/utterance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "asr/runners/runner_model.h"
#include "asr/vad/silero_voice_activity.h"

namespace vocet_speech::asr {

std::shared_ptr<VoiceActivitySource> load_voice_activity_model(const std::string& path,
                                                               const BatchingOptions& batching) {
  return std::make_shared<SileroVoiceActivitySource>(path, batching);
}

UtteranceEnd::UtteranceEnd(const RunnerModel& model, const RecognizerConfig& settings,
                           std::shared_ptr<VoiceActivitySource> shared)
    : source_(std::move(shared)),
      endpoint_(settings.eou_enabled, settings.eou_vad_based, settings.eou_silence_ms) {
  // The path decides even when a shared source is passed in: with an empty path neither the mask
  // nor the clock is wanted and no detector is made.
  const bool have_path = !settings.vad_model_path.empty();
  const bool mask_wanted = have_path && settings.vad_gate_features;
  const bool clock_wanted = settings.eou_enabled && settings.eou_vad_based && have_path;
  if (mask_wanted || clock_wanted) {
    if (!source_) {
      BatchingOptions own;
      own.enabled = 0;
      own.max_batch = 1024;
      own.max_wait_us = 5000;
      own.queue_capacity = 2048;
      own.ingress_window_us = 20000;
      own.state_slots = 16;
      source_ = load_voice_activity_model(settings.vad_model_path, own);
    }
    detector_ = source_->make_detector();
    // Passing the model's hop ties the detector's decisions to mel frames, the unit in which scan
    // and trim_decisions count.
    detector_->set_thresholds(settings.vad_threshold, settings.vad_neg_threshold, model.hop());
    if (mask_wanted) {
      // The mask is built over the detector, so the detector comes first; as the later member, the
      // mask is also destroyed before it.
      mask_ = std::make_unique<VadFeatureMask>(*detector_, model.streaming_frontend().config().features, settings);
    }
  }
  if (settings.eou_enabled && settings.eou_vad_based && !detector_) {
    std::fputs(
        "[asr] endpointing: vad_based EOU requested but no VAD model loaded; using decoder token-silence instead.\n",
        stderr);
  }
}

// Successive buffers may overlap, and only samples past fed_ are handed on. With first_sample
// 1000, fed_ 1600 and end 2000, the detector gets 400 samples from offset 600. The buffer must not
// begin after fed_, or the offset would be negative.
void UtteranceEnd::feed(const float* samples, int64_t first_sample, int64_t end) {
  if (!detector_ || fed_ >= end) return;
  detector_->accept_waveform(samples + (fed_ - first_sample), static_cast<std::size_t>(end - fed_));
  fed_ = end;
}

void UtteranceEnd::scan(int64_t limit) {
  if (detector_) detector_->last_speech_before(limit, scan_position_, last_speech_);
}

void UtteranceEnd::trim_decisions(int64_t first_needed_frame) {
  if (!detector_) return;
  const int64_t reach = mask_ ? mask_->search() : 0;
  // Keeps at least 256 frames before the needed one, more when the mask searches further. For
  // frame 1000, a search of 40 discards before 744 and a search of 200 before 600.
  const int64_t frame = first_needed_frame - std::max<int64_t>(2 * reach, 256);
  if (frame > 0) detector_->discard_before(frame);
}

void UtteranceEnd::reset() {
  if (detector_) detector_->reset();
  endpoint_.reset();
  fed_ = 0;
  scan_position_ = 0;
  last_speech_ = -1;
}

bool wants_word_details(const RecognitionOptions& options) { return options.word_time_offsets || options.rudozazirer; }

void emit_final(RunnerResult& result, std::vector<int32_t>& utterance_tokens, std::string& utterance_text,
                Decoder* decoder, const RecognitionOptions& options) {
  result.is_final = true;
  result.transcript = utterance_text;
  if (decoder != nullptr) {
    // The word in progress is closed before text, words and confidence are read.
    decoder->finish_word();
    std::string text = decoder->final_text();
    // An empty decoder text leaves the utterance's own text in place.
    if (!text.empty()) result.transcript = std::move(text);
    if (wants_word_details(options)) result.words = decoder->words();
    result.confidence = decoder->confidence();
    if (options.max_alternatives > 1) result.alternatives = decoder->alternatives(options.max_alternatives);
  }
  utterance_tokens.clear();
  utterance_text.clear();
  // Has to come last, since everything above reads the segment that this call ends.
  if (decoder != nullptr) decoder->begin_segment();
}

void fill_final(RunnerResult& result, const std::string& text, float seconds, const Decoder* decoder,
                const RecognitionOptions& options) {
  result.is_final = true;
  result.transcript = text;
  result.audio_processed = seconds;
  if (decoder != nullptr) {
    if (wants_word_details(options)) result.words = decoder->words();
    result.confidence = decoder->confidence();
    if (options.max_alternatives >= 2) result.alternatives = decoder->alternatives(options.max_alternatives);
  }
}

namespace {

const std::regex& tag_pattern() {
  // Two or three letters, then optionally a hyphen with two to four letters or digits. The longest
  // match, brackets included, is 10 characters.
  static const std::regex pattern("<([A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,4})?)>", std::regex::ECMAScript);
  return pattern;
}

}  // namespace

std::vector<std::string> extract_language_tags(std::string& text) {
  std::vector<std::string> codes;
  const std::regex& pattern = tag_pattern();
  bool found = false;
  // The codes are copied out in order of first appearance before the text is rewritten, because
  // the iterator points into it.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found = true;
    std::string code = (*it)[1].str();
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
  }
  if (!found) return codes;
  static const std::regex spaces(" {2,}", std::regex::ECMAScript);
  text = std::regex_replace(std::regex_replace(text, pattern, ""), spaces, " ");
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
  } else {
    // The tail goes first, so that the index in first still holds for the front.
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
  }
  return codes;
}

void extract_new_language_tags(std::string& text, std::size_t old_length, std::vector<std::string>& codes) {
  // A tag that ends in the new part starts at most 9 characters before it, so stepping back 10
  // finds one split between two appends. The text may shrink below, which makes any length taken
  // earlier stale.
  const std::size_t from = old_length > 10 ? old_length - 10 : 0;
  if (from >= text.size() || !std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                                tag_pattern())) {
    return;
  }
  for (std::string& code : extract_language_tags(text)) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
  }
}


}  // namespace vocet_speech::asr
