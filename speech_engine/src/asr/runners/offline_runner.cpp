/*
 * Buffers samples until finalize, which may pad them with zeros, splits them into segments the
 * encoder can take, decodes these in order and builds one result. A transducer model gets a new
 * decoder in finalize, while the CTC decoder is built with the runner and reset between streams.
 * Once finalized_ is set, more audio or a second finalize throws until reset clears it.
 */
#include "asr/runners/offline_runner.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "asr/decoding/ctc_decoder.h"
#include "asr/runners/runner_model.h"
#include "asr/runners/utterance.h"

namespace vocet_speech::asr {

OfflineRunner::OfflineRunner(RunnerModel* model, const RecognizerConfig& settings,
                             std::unique_ptr<DecoderResources> resources)
    : model_(model), settings_(settings) {
  if (model_ == nullptr) throw std::invalid_argument("OfflineRunner: null model");
  if (settings.offline_pad_ms > 0) {
    // Widened to 64 bits before the product; 1000 ms at 16000 Hz gives 16000 samples.
    pad_quantum_ = static_cast<int64_t>(settings.offline_pad_ms) * model_->sample_rate() / 1000;
  }
  if (model_->head_kind() == 0) {
    decoder_ = make_ctc_decoder(*model_, settings_, std::move(resources));
  }
}

void OfflineRunner::feed_audio(const float* samples, std::size_t count) {
  if (finalized_) throw std::runtime_error("OfflineRunner: feed_audio after finalize");
  samples_.insert(samples_.end(), samples, samples + count);
}

void OfflineRunner::reset() {
  samples_.clear();
  language_codes_.clear();
  finalized_ = false;
  // Null for transducer heads. The options and the prompt id survive a reset.
  if (decoder_) decoder_->reset();
}

std::size_t quiet_cut_point(const float* samples, std::size_t held, std::size_t a, std::size_t b, int32_t rate) {
  const std::size_t w = static_cast<std::size_t>(rate / 10);
  const std::size_t step = static_cast<std::size_t>(rate / 20);
  // b below a keeps a - b from wrapping, held bounds the reads, and with a zero step the loop
  // would not end.
  if (b >= a || b < 2 * w || held < a || step == 0) return a;
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_start = 0;
  bool any = false;
  for (std::size_t start = a - b; start + w <= a; start += step) {
    double energy = 0.0;
    for (std::size_t i = start; i < start + w; ++i) {
      const float square = samples[i] * samples[i];
      energy += square;
    }
    // The strict comparison lets the first of equal windows win and passes over NaN energy.
    if (energy < best) {
      best = energy;
      best_start = start;
      any = true;
    }
  }
  return any ? best_start + step : a;
}

std::vector<std::pair<std::size_t, std::size_t>> offline_segments(const RunnerModel& model, const float* samples,
                                                                  std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  if (!model.exceeds_offline_limit(n)) {
    segments.emplace_back(0, n);
    return segments;
  }
  const int32_t rate = model.sample_rate();
  const std::size_t h = static_cast<std::size_t>(std::max(model.hop(), 1));
  std::size_t good = static_cast<std::size_t>(rate);
  std::size_t bad = n;
  // good is taken to fit, so one second of audio must be within the limit; bad is known not to
  // fit. With h at least 1, mid lies strictly between them, so the search ends, less than one hop
  // short of the true limit.
  while (bad > good && bad - good > h) {
    const std::size_t mid = good + (bad - good) / 2;
    if (model.exceeds_offline_limit(mid)) {
      bad = mid;
    } else {
      good = mid;
    }
  }
  const std::size_t longest = good;
  std::size_t start = 0;
  while (n - start > longest) {
    const std::size_t cut = quiet_cut_point(samples, n, start + longest, longest / 10, rate);
    // The floor of half the longest length guarantees that each pass advances.
    const std::size_t end = std::max(cut, start + longest / 2);
    segments.emplace_back(start, end);
    start = end;
  }
  segments.emplace_back(start, n);
  return segments;
}

RunnerResult OfflineRunner::finalize() {
  if (finalized_) throw std::runtime_error("OfflineRunner: finalize called twice");
  // Set before the work, so a throw from the model also leaves the runner needing a reset.
  finalized_ = true;
  RunnerResult result;
  result.is_final = true;
  const int32_t rate = model_->sample_rate();
  // Taken before padding, so added zeros do not count as audio.
  result.audio_processed = static_cast<float>(samples_.size()) / static_cast<float>(rate);
  if (samples_.empty()) {
    language_codes_.clear();
    return result;
  }
  if (pad_quantum_ > 0) {
    const std::size_t q = static_cast<std::size_t>(pad_quantum_);
    // Rounds up: 19200 samples with q = 16000 give 35199 / 16000 = 2 quanta, or 32000 samples.
    const std::size_t padded = (samples_.size() + q - 1) / q * q;
    // Padding past the limit is skipped, since it would force a split just to hold silence.
    if (padded != samples_.size() && !model_->exceeds_offline_limit(padded)) samples_.resize(padded, 0.0f);
  }
  const auto segments = offline_segments(*model_, samples_.data(), samples_.size());

  // Declared outside the branch because decoder still points to it while the result is built.
  std::unique_ptr<Decoder> own_decoder;
  Decoder* decoder = decoder_.get();
  int64_t first_frame = 0;
  std::vector<int32_t> tokens;
  if (model_->head_kind() != 0) {
    own_decoder = model_->make_greedy_decoder(settings_.transducer_decoding);
    decoder = own_decoder.get();
    decoder->set_word_tracking(wants_word_details(options_));
    decoder->configure(options_);
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> encoded;
    for (const auto& [begin, end] : segments) {
      int32_t frames = 0;
      model_->encode_offline(samples_.data() + begin, end - begin, encoded, frames, prompt_id_);
      const std::vector<int32_t> ids = decoder->decode(encoded.data(), model_->encoder_width(), frames, first_frame);
      tokens.insert(tokens.end(), ids.begin(), ids.end());
      // The next segment's frames are numbered on from here, so word times refer to the whole
      // buffer.
      first_frame += frames;
    }
    if (timing_switch_set()) {
      std::fprintf(stderr, "[timing] offline-transducer decode frames=%lld segments=%zu = %.2f ms\n",
                   static_cast<long long>(first_frame), segments.size(), ms_since(start));
    }
  } else {
    // The cast is unchecked; it relies on the constructor having stored a CTC decoder for head
    // kind 0.
    auto& ctc = static_cast<GreedyCtcDecoder&>(*decoder);
    ctc.set_word_tracking(wants_word_details(options_));
    ctc.configure(options_);
    std::vector<int32_t> ids;
    std::vector<float> scores;
    for (const auto& [begin, end] : segments) {
      int32_t frames = 0;
      model_->infer_samples_full(samples_.data() + begin, end - begin, ids, scores, frames);
      const std::vector<int32_t> got = ctc.decode_frames(ids.data(), scores.data(), frames, first_frame);
      tokens.insert(tokens.end(), got.begin(), got.end());
      first_frame += frames;
    }
  }
  // Called once after the last segment, so that a word running across a cut is not closed there.
  decoder->finish_word();
  result.transcript = decoder->final_text();
  if (result.transcript.empty()) result.transcript = tokens_to_text(tokens, decoder->pieces());
  result.tokens = std::move(tokens);
  // The tags leave the transcript here, while the word texts keep theirs, as in "hello<en>".
  language_codes_ = extract_language_tags(result.transcript);
  if (wants_word_details(options_)) result.words = decoder->words();
  result.confidence = decoder->confidence();
  if (options_.max_alternatives > 1) result.alternatives = decoder->alternatives(options_.max_alternatives);
  return result;
}

}  // namespace vocet_speech::asr
