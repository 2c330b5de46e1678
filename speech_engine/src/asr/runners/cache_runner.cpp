/*
 * Streams audio through an encoder that carries its left context in a cache, so each mel frame
 * advances the stream once and no long window is encoded again. poll() turns new samples into mel
 * frames, and step() encodes and decodes one chunk at a time for as long as enough frames are
 * held. read_ marks the next chunk within mel_, decoded_frames_ is the clock in encoder frames,
 * and valid_left_ says how much of the cache is filled. finalize() pads with zero frames to push
 * the remaining audio through, and reset() prepares the same object for another stream.
 */
#include "asr/runners/cache_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

// Throws std::runtime_error, whereas BufferedStreamRunner reports a null model with
// std::invalid_argument.
RunnerModel* checked_cache_model(RunnerModel* model) {
  if (model == nullptr) throw std::runtime_error("CacheStreamRunner: null model");
  return model;
}

// A negative setting means the context the model was trained with. Any other value is also set on
// the model, so that encoder and runner agree on the chunk length.
int32_t right_context(RunnerModel& model, const RecognizerConfig& settings) {
  if (settings.right_context >= 0) {
    model.set_right_context(settings.right_context);
    return settings.right_context;
  }
  return model.encoder_config().train_right_ctx;
}

}  // namespace

// A step reads step_frames_ mel frames but moves on by advance_frames_, so neighbouring steps
// overlap by kPreEncodeFrames. Several members are computed from chunk_frames_, left_frames_ and
// subsampling_, which therefore have to be declared before them in the class.
CacheStreamRunner::CacheStreamRunner(RunnerModel* model, const RecognizerConfig& settings,
                                     std::shared_ptr<VoiceActivitySource> shared_vad)
    : model_(checked_cache_model(model)),
      subsampling_(model->encoder_config().subsampling_factor),
      chunk_frames_(right_context(*model, settings) + 1),
      left_frames_(model->encoder_config().train_left_ctx),
      step_frames_(chunk_frames_ * subsampling_ + kPreEncodeFrames),
      advance_frames_(chunk_frames_ * subsampling_),
      bins_(model->streaming_frontend().config().features),
      eou_(*model, settings, std::move(shared_vad)),
      mask_(static_cast<std::size_t>(left_frames_ + chunk_frames_), 0.0f),
      decoder_(model->make_greedy_decoder(settings.transducer_decoding)) {}

void CacheStreamRunner::feed_audio(const float* samples, std::size_t count) {
  if (finished_) return;
  samples_.insert(samples_.end(), samples, samples + count);
}

void CacheStreamRunner::configure(const RecognitionOptions& options) {
  options_ = options;
  decoder_->configure(options_);
  eou_.endpoint().set_override_ms(options_.eou_silence_override_ms);
}

void CacheStreamRunner::force_endpoint() {
  // Remembered here as well, because check_end() holds a forced end back until the chunk loop of
  // the poll is over.
  force_pending_ = true;
  eou_.endpoint().force();
}

// Mel frames held from read_ onwards, that is, those not yet passed by.
int64_t CacheStreamRunner::frames_from_read() const { return static_cast<int64_t>(mel_.size()) / bins_ - read_; }

// The first chunk has no earlier frames to overlap with, so zeros take their place. Frames before
// read_ go first, so that the zeros lie directly in front of the unread audio and read_ can
// restart at 0.
void CacheStreamRunner::prime() {
  mel_.erase(mel_.begin(), mel_.begin() + static_cast<std::ptrdiff_t>(read_ * bins_));
  read_ = 0;
  mel_.insert(mel_.begin(), static_cast<std::size_t>(kPreEncodeFrames * bins_), 0.0f);
  primed_ = true;
}

// Callers must make sure that step_frames_ frames are held from read_, because the encoder is
// given a pointer and that count.
void CacheStreamRunner::step() {
  static const bool timing = timing_switch_set();
  // Cache slots not filled yet get a large negative value and the rest 0. With 4 left frames, 2
  // chunk frames and 2 valid ones, the first two of the six entries are masked.
  const int32_t masked = std::max(0, left_frames_ - valid_left_);
  for (std::size_t i = 0; i < mask_.size(); ++i) mask_[i] = static_cast<int32_t>(i) < masked ? -1e9f : 0.0f;
  const auto encode_start = std::chrono::steady_clock::now();
  if (!state_) state_ = model_->make_stream_state();
  model_->encode_chunk(*state_, mel_.data() + read_ * bins_, step_frames_, mask_.data(),
                       static_cast<int32_t>(mask_.size()), encoded_, encoded_frames_, prompt_id_);
  const double encode_ms = ms_since(encode_start);
  const int32_t f = encoded_frames_;
  valid_left_ = std::min(left_frames_, valid_left_ + f);
  const auto decode_start = std::chrono::steady_clock::now();
  if (f > 0) {
    const std::vector<int32_t> ids = decoder_->decode(encoded_.data(), model_->encoder_width(), f, decoded_frames_);
    if (!ids.empty()) {
      // Codes of a finished utterance stay readable until the next one produces its first tokens.
      if (utterance_tokens_.empty()) language_codes_.clear();
      utterance_tokens_.insert(utterance_tokens_.end(), ids.begin(), ids.end());
      call_tokens_.insert(call_tokens_.end(), ids.begin(), ids.end());
      // Taken before the new text is appended, so the tag search knows where that text begins.
      const std::size_t old_length = utterance_text_.size();
      append_tokens_text(utterance_text_, ids, decoder_->pieces());
      extract_new_language_tags(utterance_text_, old_length, language_codes_);
    }
  }
  if (timing) {
    std::fprintf(stderr, "[timing] cache-chunk enc_frames=%d encode=%.2f decode=%.2f ms\n", f, encode_ms,
                 ms_since(decode_start));
  }
  // Raised only after decoding, since decode() is given the index of the chunk's first frame.
  decoded_frames_ += f;
  ++chunks_run_;
  read_ = std::min<int64_t>(read_ + advance_frames_, static_cast<int64_t>(mel_.size()) / bins_);
}

void CacheStreamRunner::check_end(RunnerResult& result, bool in_loop) {
  // Inside the loop a forced end waits, so audio already held still joins the utterance; the call
  // after the loop lets it through. During finalize() no end is emitted here at all.
  if (final_requested_ || (in_loop && force_pending_)) return;
  const int32_t rate = model_->sample_rate();
  const int64_t h = model_->hop();
  double now = 0.0;
  double last_activity = 0.0;
  if (eou_.vad_clock()) {
    const double mel_ms = static_cast<double>(h) * 1000.0 / rate;
    // Encoder frames converted back to mel frames, the unit in which the voice activity decisions
    // are scanned.
    const int64_t g = static_cast<int64_t>(subsampling_) * decoded_frames_;
    eou_.scan(g);
    now = static_cast<double>(g) * mel_ms;
    last_activity = eou_.last_speech_ms(mel_ms);
  } else {
    const double frame_ms = static_cast<double>(h) * subsampling_ * 1000.0 / rate;
    now = static_cast<double>(decoded_frames_) * frame_ms;
    const int64_t last = decoder_->last_content_frame();
    last_activity = last >= 0 ? static_cast<double>(last + 1) * frame_ms : 0.0;
  }
  if (eou_.endpoint().update(now, last_activity)) {
    // Cleared once an end has been emitted, which also settles a pending forced end.
    force_pending_ = false;
    emit_final(result, utterance_tokens_, utterance_text_, decoder_.get(), options_);
  }
}

RunnerResult CacheStreamRunner::poll() {
  RunnerResult result;
  if (finished_) return result;
  const int64_t end = held_end();
  const MelSpectrogramExtractor& frontend = model_->streaming_frontend();
  const int32_t k = frontend.compute_window(std::span<const float>(samples_), first_sample_, mel_computed_, new_frames_);
  if (k > 0) {
    eou_.feed(samples_.data(), first_sample_, end);
    // The mask is applied as frames enter the cache, with mel_computed_ still at the index of the
    // first new one, so the counter must be raised afterwards.
    if (eou_.mask() != nullptr) eou_.mask()->update(new_frames_.data(), k, mel_computed_);
    mel_.insert(mel_.end(), new_frames_.begin(), new_frames_.begin() + static_cast<std::ptrdiff_t>(k * bins_));
    mel_computed_ += k;
  }
  call_tokens_.clear();
  while (frames_from_read() >= step_frames_) {
    if (!primed_) prime();
    step();
    check_end(result, true);
    // The remaining frames stay in mel_ for the next poll and the next utterance.
    if (result.is_final) break;
  }
  result.tokens = call_tokens_;
  if (!result.is_final) result.transcript = utterance_text_;
  // Counts all audio received so far, including what has not been decoded yet.
  result.audio_processed = static_cast<float>(end) / static_cast<float>(model_->sample_rate());
  if (!result.is_final) {
    check_end(result, false);
    if (!result.is_final && wants_word_details(options_)) result.words = decoder_->words();
  }
  result.released_text = decoder_->take_trailing_text(false);
  // Chunks only move read_; the frames passed by are removed here, once per poll.
  mel_.erase(mel_.begin(), mel_.begin() + static_cast<std::ptrdiff_t>(read_ * bins_));
  read_ = 0;
  // Keeps the n_fft / 2 samples that the next mel frame still reaches back to, and below that
  // anything the detector has not been fed.
  int64_t keep = std::max<int64_t>(0, model_->hop() * mel_computed_ - frontend.config().n_fft / 2);
  if (eou_.detector() != nullptr) keep = std::min(keep, eou_.fed());
  if (keep > first_sample_) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(keep - first_sample_));
    first_sample_ = keep;
  }
  eou_.trim_decisions(static_cast<int64_t>(subsampling_) * decoded_frames_);
  return result;
}

RunnerResult CacheStreamRunner::finalize() {
  RunnerResult result;
  const int64_t end = held_end();
  const float seconds = static_cast<float>(end) / static_cast<float>(model_->sample_rate());
  if (finished_) {
    fill_final(result, utterance_text_, seconds, decoder_.get(), options_);
    return result;
  }
  final_requested_ = true;
  if (eou_.detector() != nullptr) {
    // poll() feeds the detector only when a new mel frame came out, so a short tail has to be
    // handed over here before the flush.
    eou_.feed(samples_.data(), first_sample_, end);
    eou_.detector()->flush();
  }
  RunnerResult last = poll();
  result.tokens = std::move(last.tokens);
  result.released_text = std::move(last.released_text);
  if (frames_from_read() > 0) {
    if (!primed_) prime();
    // Enough zeros for the last real frames to pass through. With an advance of 8 and 5 frames
    // left, two steps run, and the second holds nothing but padding.
    mel_.insert(mel_.end(), static_cast<std::size_t>((step_frames_ + advance_frames_) * bins_), 0.0f);
    // The tokens of the poll above are already in the result and would otherwise be added twice.
    call_tokens_.clear();
    while (frames_from_read() >= step_frames_) step();
    result.tokens.insert(result.tokens.end(), call_tokens_.begin(), call_tokens_.end());
  }
  finished_ = true;
  decoder_->finish_word();
  fill_final(result, utterance_text_, seconds, decoder_.get(), options_);
  // Appended to what the poll released, now asking for the rest of the held text.
  result.released_text += decoder_->take_trailing_text(true);
  return result;
}

void CacheStreamRunner::reset() {
  samples_.clear();
  first_sample_ = 0;
  mel_.clear();
  read_ = 0;
  mel_computed_ = 0;
  encoded_.clear();
  encoded_frames_ = 0;
  eou_.reset();
  force_pending_ = false;
  valid_left_ = 0;
  chunks_run_ = 0;
  decoded_frames_ = 0;
  finished_ = false;
  final_requested_ = false;
  primed_ = false;
  // The encoder state is reused rather than created again. options_ and prompt_id_ are not touched
  // and carry over to the next stream.
  if (state_) model_->reset_stream_state(*state_);
  std::fill(mask_.begin(), mask_.end(), 0.0f);
  decoder_->reset();
  utterance_tokens_.clear();
  utterance_text_.clear();
  call_tokens_.clear();
  language_codes_.clear();
}

}  // namespace vocet_speech::asr
