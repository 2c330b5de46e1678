/*
 * Runs a full-context CTC model over a live stream by encoding overlapping windows and decoding
 * just the new part of each. feed_audio() only stores samples; poll() does the work, calling
 * chunk_step() for each chunk whose look-ahead has arrived, then check_end() to see whether the
 * utterance is over, and trim() to drop what later windows no longer need. Positions such as
 * consumed_, first_sample_ and first_mel_ count from the start of the stream, so they stay valid
 * when the buffers are cut at the front. finalize() decodes the remainder, after which new audio
 * is ignored until reset().
 */
#include "asr/runners/buffered_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "asr/runners/runner_model.h"

namespace vocet_speech::asr {
namespace {

// Runs in the first member initialiser, so a null model throws before the later initialisers
// dereference it.
RunnerModel* checked(RunnerModel* model) {
  if (model == nullptr) throw std::invalid_argument("BufferedStreamRunner: null model");
  return model;
}

}  // namespace

// The cast to GreedyCtcDecoder relies on make_ctc_decoder() returning no other type, so the two
// have to change together. Members are initialised in the order the class declares them: rate_
// must stay ahead of chunk_, left_ and right_. The casts to integers cut off fractions; with
// subsampling 8 and chunks of 0.16 s, 100 / 8 x 0.16 gives 2 encoder frames per chunk.
BufferedStreamRunner::BufferedStreamRunner(RunnerModel* model, const RecognizerConfig& settings,
                                           std::unique_ptr<DecoderResources> resources,
                                           std::shared_ptr<VoiceActivitySource> shared_vad)
    : model_(checked(model)),
      decoder_(make_ctc_decoder(*model, settings, std::move(resources))),
      ctc_(static_cast<GreedyCtcDecoder*>(decoder_.get())),
      frame_samples_(static_cast<int64_t>(model->hop()) * model->encoder_config().subsampling_factor),
      rate_(model->sample_rate()),
      chunk_(static_cast<uint64_t>(static_cast<float>(rate_) * settings.chunk_size)),
      left_(static_cast<uint64_t>(static_cast<float>(rate_) * settings.left_padding)),
      right_(static_cast<uint64_t>(static_cast<float>(rate_) * settings.right_padding)),
      chunk_frames_(static_cast<int32_t>(100.0f / static_cast<float>(model->encoder_config().subsampling_factor) *
                                         settings.chunk_size)),
      eou_(*model, settings, std::move(shared_vad)) {
  decoder_->set_token_endpointing(settings.eou_enabled && !settings.eou_vad_based);
}

void BufferedStreamRunner::feed_audio(const float* samples, std::size_t count) {
  if (finished_) return;
  samples_.insert(samples_.end(), samples, samples + count);
}

void BufferedStreamRunner::configure(const RecognitionOptions& options) {
  options_ = options;
  decoder_->configure(options_);
  eou_.endpoint().set_override_ms(options_.eou_silence_override_ms);
}

// Encodes the samples from a up to b and decodes the frames that belong to the chunk starting at
// consumed_. The caller advances consumed_ afterwards, because both the skip and the frame times
// are computed from its old value.
RunnerResult BufferedStreamRunner::chunk_step(int64_t a, int64_t b, bool last) {
  static const bool timing = timing_switch_set();
  RunnerResult result;
  const MelSpectrogramExtractor& frontend = model_->streaming_frontend();
  const int64_t bins = frontend.config().features;
  const int64_t h = model_->hop();

  const auto mel_start = std::chrono::steady_clock::now();
  // Computes only the frames after mel_computed_, so overlapping windows share cached frames.
  const int32_t k = frontend.compute_window(std::span<const float>(samples_), first_sample_, mel_computed_, new_frames_);
  mel_.insert(mel_.end(), new_frames_.begin(), new_frames_.begin() + static_cast<std::ptrdiff_t>(k * bins));
  mel_computed_ += k;
  const double mel_ms = ms_since(mel_start);

  const int64_t l = a / h;
  // The end of the window may not have its frames yet: with a = 0, b = 33280 and a hop of 160 the
  // formula allows 209 frames, but fewer are taken if fewer have been computed.
  int64_t n = std::min(mel_computed_ - l, (b - a) / h + 1);
  if (n < 1) n = 0;
  int32_t m = 0;
  if (n > 0) {
    const auto norm_start = std::chrono::steady_clock::now();
    const auto from = mel_.begin() + static_cast<std::ptrdiff_t>((l - first_mel_) * bins);
    // A copy, because masking and normalising overwrite the values while the cached frames are
    // needed again by the next windows.
    window_.assign(from, from + static_cast<std::ptrdiff_t>(n * bins));
    // Masking comes before the statistics, so masked frames enter the mean and deviation with
    // their masked values.
    if (eou_.mask() != nullptr) eou_.mask()->update(window_.data(), n, l);
    const double eps = eou_.mask() != nullptr ? eou_.mask()->norm_epsilon() : 1e-5;
    for (int64_t f = 0; f < bins; ++f) {
      double sum = 0.0;
      for (int64_t t = 0; t < n; ++t) sum += window_[static_cast<std::size_t>(t * bins + f)];
      const double mean = sum / static_cast<double>(n);
      double squares = 0.0;
      for (int64_t t = 0; t < n; ++t) {
        const double d = window_[static_cast<std::size_t>(t * bins + f)] - mean;
        squares += d * d;
      }
      // The epsilon keeps the division finite for a bin that is constant over the window.
      const double scale = 1.0 / (std::sqrt(squares / static_cast<double>(n)) + eps);
      for (int64_t t = 0; t < n; ++t) {
        float& v = window_[static_cast<std::size_t>(t * bins + f)];
        v = static_cast<float>((v - mean) * scale);
      }
    }
    const double norm_ms = ms_since(norm_start);
    const auto infer_start = std::chrono::steady_clock::now();
    model_->infer_features_full(window_.data(), static_cast<int32_t>(n), ids_, scores_, m);
    if (timing) {
      std::fprintf(stderr, "[timing] buffered-chunk n_win=%d mel_cache=%.2f mask+norm=%.2f infer=%.2f ms\n",
                   static_cast<int>(n), mel_ms, norm_ms, ms_since(infer_start));
    }
  }
  if (m == 0) return result;
  // Encoder frames that are left context. With 2 frames per chunk of 2560 samples and 7680 samples
  // of context, 2 x 7680 / 2560 = 6 frames are skipped. Multiplying first avoids losing a fraction
  // in the division.
  const uint64_t skip = static_cast<uint64_t>(chunk_frames_) * static_cast<uint64_t>(consumed_ - a) / chunk_;
  int64_t take = std::max<int64_t>(static_cast<int64_t>(m) - static_cast<int64_t>(skip), 0);
  // Before the last chunk the look-ahead frames are left alone, since later windows will decode
  // them with more context. The last chunk has no successor and takes everything.
  if (!last) take = std::min<int64_t>(take, chunk_frames_);
  if (take < 1) return result;
  // Frame index within the stream, which keeps token and word times continuous from window to
  // window.
  const int64_t first_frame = consumed_ / std::max<int64_t>(frame_samples_, 1);
  result.tokens = ctc_->decode_frames(ids_.data() + skip, scores_.data() + skip, take, first_frame);
  utterance_tokens_.insert(utterance_tokens_.end(), result.tokens.begin(), result.tokens.end());
  // Closes the open word before the final text and the words are read.
  if (last) decoder_->finish_word();
  std::string text = last ? decoder_->final_text() : decoder_->partial_text();
  if (text.empty()) text = tokens_to_text(utterance_tokens_, decoder_->pieces());
  utterance_text_ = text;
  result.transcript = std::move(text);
  if (wants_word_details(options_)) result.words = decoder_->words();
  return result;
}

void BufferedStreamRunner::check_end(RunnerResult& result) {
  // While finalize() drains the stream no end may be emitted here, because finalize() keeps just
  // the tokens of that poll and fills in the final result itself.
  if (final_requested_) return;
  double now = 0.0;
  double last_activity = 0.0;
  const int64_t h = model_->hop();
  if (eou_.vad_clock()) {
    const double mel_ms = static_cast<double>(h) * 1000.0 / rate_;
    const int64_t i = consumed_ / h;
    eou_.scan(i);
    now = static_cast<double>(i) * mel_ms;
    last_activity = eou_.last_speech_ms(mel_ms);
  } else {
    const double frame_ms = static_cast<double>(frame_samples_) * 1000.0 / rate_;
    now = static_cast<double>(consumed_) / rate_ * 1000.0;
    const int64_t last = decoder_->last_token_frame();
    // Activity lasts to the end of the token's frame: with 80 ms frames, a token at frame 2 gives
    // 240 ms. Without a token it is 0.
    last_activity = last >= 0 ? static_cast<double>(last + 1) * frame_ms : 0.0;
  }
  if (eou_.endpoint().update(now, last_activity)) {
    emit_final(result, utterance_tokens_, utterance_text_, decoder_.get(), options_);
  }
}

RunnerResult BufferedStreamRunner::poll() {
  RunnerResult result;
  result.transcript = utterance_text_;
  if (finished_) return result;
  const int64_t end = held_end();
  eou_.feed(samples_.data(), first_sample_, end);
  const int64_t chunk = static_cast<int64_t>(chunk_);
  const int64_t left = static_cast<int64_t>(left_);
  const int64_t right = static_cast<int64_t>(right_);
  // A chunk waits for its whole look-ahead: with 2560 and 30720 samples the first one runs at
  // 33280.
  while (end >= consumed_ + chunk + right) {
    RunnerResult step = chunk_step(std::max<int64_t>(0, consumed_ - left), consumed_ + chunk + right, false);
    result.tokens.insert(result.tokens.end(), step.tokens.begin(), step.tokens.end());
    result.transcript = utterance_text_;
    // Advanced before check_end(), whose clock reads the end of the chunk just decoded.
    consumed_ += chunk;
    check_end(result);
    // Audio after the end stays buffered, and the next poll decodes it as part of the next
    // utterance.
    if (result.is_final) break;
  }
  result.audio_processed = static_cast<float>(consumed_) / static_cast<float>(rate_);
  if (!result.is_final) {
    // Also reached when no chunk was ready, so the endpoint is consulted on every poll of an
    // unfinished stream.
    check_end(result);
    if (!result.is_final && wants_word_details(options_)) result.words = decoder_->words();
  }
  trim();
  return result;
}

RunnerResult BufferedStreamRunner::finalize() {
  RunnerResult result;
  const int64_t end = held_end();
  const float seconds = static_cast<float>(end) / static_cast<float>(rate_);
  // Repeated calls return the same text again, with no new tokens.
  if (finished_) {
    fill_final(result, utterance_text_, seconds, decoder_.get(), options_);
    return result;
  }
  // Must be set before poll(), which then runs all complete chunks without stopping at an
  // utterance end.
  final_requested_ = true;
  result.tokens = poll().tokens;
  if (eou_.detector() != nullptr) eou_.detector()->flush();
  if (consumed_ < end) {
    RunnerResult step = chunk_step(std::max<int64_t>(0, consumed_ - static_cast<int64_t>(left_)), end, true);
    result.tokens.insert(result.tokens.end(), step.tokens.begin(), step.tokens.end());
    consumed_ = end;
  } else {
    // Nothing is left to encode, as with an empty stream, but the decoder may still hold an open
    // word.
    decoder_->finish_word();
    std::string text = decoder_->final_text();
    if (!text.empty()) utterance_text_ = std::move(text);
  }
  finished_ = true;
  fill_final(result, utterance_text_, seconds, decoder_.get(), options_);
  return result;
}

void BufferedStreamRunner::trim() {
  const int64_t h = model_->hop();
  int64_t keep = std::max<int64_t>(0, consumed_ - static_cast<int64_t>(left_));
  // The next log-mel frame reaches back n_fft / 2 samples from its position, so these must survive
  // even if the window start is already past them. Samples not yet passed to the detector are held
  // as well.
  const int64_t need = h * mel_computed_ - model_->streaming_frontend().config().n_fft / 2;
  if (need < keep) keep = std::max<int64_t>(need, 0);
  if (eou_.detector() != nullptr) keep = std::min(keep, eou_.fed());
  if (keep > first_sample_) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(keep - first_sample_));
    first_sample_ = keep;
  }
  // Rounds down just as chunk_step() does for its first frame, so the next window's start is still
  // in the cache.
  int64_t c = std::max<int64_t>(0, consumed_ - static_cast<int64_t>(left_)) / h;
  const int64_t bins = model_->streaming_frontend().config().features;
  const int64_t held_frames = static_cast<int64_t>(mel_.size()) / bins;
  if (first_mel_ < c && c - first_mel_ <= held_frames) {
    mel_.erase(mel_.begin(), mel_.begin() + static_cast<std::ptrdiff_t>((c - first_mel_) * bins));
    first_mel_ = c;
  }
  eou_.trim_decisions(c);
}

// Clears the position counters together with the decoder and endpoint state, since all of them
// count from the start of the stream. options_ is kept for the next stream.
void BufferedStreamRunner::reset() {
  samples_.clear();
  first_sample_ = 0;
  mel_.clear();
  first_mel_ = 0;
  mel_computed_ = 0;
  utterance_tokens_.clear();
  utterance_text_.clear();
  consumed_ = 0;
  finished_ = false;
  final_requested_ = false;
  decoder_->reset();
  eou_.reset();
}

}  // namespace vocet_speech::asr
