// Scripted stand-ins for the runners' tests: a model with the real front
// end whose inference answers from a script and records its calls, a
// transducer decoder with scripted tokens, and a voice-activity detector
// with scripted speech frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/runners/runner_model.h"
#include "asr/runners/utterance.h"

namespace vocet_speech::asr::testing {

// Reproducible noise in [0, 0.5).
inline std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::vector<float> s(n);
  uint32_t x = seed;
  for (auto& v : s) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same values on every platform.
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the signed value cannot be negative and the remainder is 0 to
    // 1999. Seed 0 gives 3960563 % 2000 = 563, or 0.14075.
    v = static_cast<float>(static_cast<int32_t>(x >> 8) % 2000) / 4000.0f;
  }
  return s;
}

inline FastConformerConfig fake_encoder_config() {
  FastConformerConfig c;
  c.subsampling_factor = 8;
  c.train_left_ctx = 70;
  c.train_right_ctx = 13;
  // At 80 ms per encoder frame this is about 400 s, so audio is not split unless a test lowers the
  // limit.
  c.pos_emb_max_len = 5000;
  c.cache_supported = true;
  return c;
}

// Scripted transducer decoder: each decode call emits the next scripted
// token list (none once the script is used up) at the call's first frame.
class FakeDecoder : public Decoder {
 public:
  // Held by shared pointer, so a test can read it after the runner has destroyed the decoder.
  // Decoders made by one FakeModel write to the same log, and their counts add up.
  struct Log {
    std::vector<int64_t> first_frames;
    std::vector<int64_t> frame_counts;
    int begin_segment = 0;
    int finish_word = 0;
    int reset = 0;
    int configure = 0;
  };

  FakeDecoder(std::vector<std::string> pieces, std::shared_ptr<Log> log,
              std::shared_ptr<std::vector<std::vector<int32_t>>> script)
      : pieces_(std::move(pieces)), log_(std::move(log)), script_(std::move(script)) {}

  void reset() override {
    // Neither the log nor the position in the script is rewound.
    ++log_->reset;
    last_ = -1;
  }
  void begin_segment() override { ++log_->begin_segment; }
  std::vector<int32_t> decode(const float*, int32_t, int64_t frame_count, int64_t first_frame) override {
    log_->first_frames.push_back(first_frame);
    log_->frame_counts.push_back(frame_count);
    // The log's length serves as the script position: the entry just added makes it 1 on the first
    // call, giving index 0. It therefore continues across decoders that share the log.
    const std::size_t call = log_->first_frames.size() - 1;
    if (call >= script_->size()) return {};
    std::vector<int32_t> ids = (*script_)[call];
    // An empty answer leaves the last token's frame as it was.
    if (!ids.empty()) last_ = first_frame;
    return ids;
  }
  int32_t blank_id() const override { return 0; }
  const std::vector<std::string>& pieces() const override { return pieces_; }
  void finish_word() override { ++log_->finish_word; }
  int64_t last_token_frame() const override { return last_; }
  void set_word_tracking(bool) override {}
  // Stays empty, since nothing in this class fills words_.
  const std::vector<DecodedWord>& words() const override { return words_; }
  void configure(const RecognitionOptions& options) override {
    ++log_->configure;
    // Forwarded so that the base class also receives the options.
    Decoder::configure(options);
  }

 private:
  std::vector<std::string> pieces_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<std::vector<std::vector<int32_t>>> script_;
  std::vector<DecodedWord> words_;
  int64_t last_ = -1;
};

// Answers every inference with blank or zero output of a plausible length, which ctc_script or
// decoder_script can turn into tokens. Frame counts follow from the input length, the real front
// end's hop and the configured subsampling, so the runner's limits and frame arithmetic work on
// realistic numbers. The public vectors record the calls in order for the tests to inspect.
class FakeModel : public RunnerModel {
 public:
  // Holds copies, because the pointers passed to encode_chunk belong to the caller.
  struct ChunkCall {
    int32_t frames = 0;
    std::vector<float> features;
    std::vector<float> mask;
  };
  // Greedy CTC answer for a window of t feature frames (call = its index).
  using CtcScript = std::function<void(int call, const float* features, int32_t t, std::vector<int32_t>& ids,
                                       std::vector<float>& scores, int32_t& frames)>;

  explicit FakeModel(int32_t head = 0, FastConformerConfig encoder = fake_encoder_config())
      : head_(head), encoder_(encoder), frontend_(PreprocessorConfig{}, nullptr, BatchingOptions{}) {
    ctc_head_.in_dim = 4;
    // pieces_ has a default initializer and is ready before this body runs. Its five entries less
    // the blank give 4 classes.
    ctc_head_.num_classes = static_cast<int32_t>(pieces_.size()) - 1;
    ctc_head_.blank_id = 0;
  }

  int32_t head_kind() const override { return head_; }
  const FastConformerConfig& encoder_config() const override { return encoder_; }
  const MelSpectrogramExtractor& streaming_frontend() const override { return frontend_; }
  const std::vector<std::string>& vocabulary() const override { return pieces_; }
  const CtcHeadConfig& ctc_head() const override { return ctc_head_; }

  void infer_samples_full(const float* samples, std::size_t count, std::vector<int32_t>& ids,
                          std::vector<float>& scores, int32_t& frames) override {
    sample_calls.push_back(count);
    // Rounds down: with a hop of 160 and a factor of 8, 16000 samples give 12 frames, and fewer
    // than 1280 give none.
    frames = static_cast<int32_t>(count / static_cast<std::size_t>(hop() * encoder_.subsampling_factor));
    // Id 0 is the blank, so without a script the answer contains no tokens.
    ids.assign(static_cast<std::size_t>(frames), 0);
    scores.assign(ids.size(), 0.5f);
    // Recording comes first, so size - 1 is this call's index. Here the script gets raw samples as
    // features and the output frame count as t; it may edit ids and scores in place, but must keep
    // their sizes in step with frames.
    if (ctc_script) ctc_script(static_cast<int>(sample_calls.size()) - 1, samples, frames, ids, scores, frames);
  }
  void infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids, std::vector<float>& scores,
                           int32_t& frames) override {
    window_calls.push_back(t);
    // Copies the window at 80 values per feature frame.
    windows.emplace_back(features, features + static_cast<std::ptrdiff_t>(t) * 80);
    frames = t / encoder_.subsampling_factor;
    ids.assign(static_cast<std::size_t>(frames), 0);
    scores.assign(ids.size(), 0.5f);
    // The index counts feature windows only, separately from the sample calls, and t is the number
    // of feature frames, not of output frames.
    if (ctc_script) ctc_script(static_cast<int>(window_calls.size()) - 1, features, t, ids, scores, frames);
  }

  int32_t encoder_width() const override { return 3; }
  std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions&) override {
    ++decoders_made;
    return std::make_unique<FakeDecoder>(pieces_, decoder_log, decoder_script);
  }
  void encode_offline(const float*, std::size_t count, std::vector<float>& encoded, int32_t& frames,
                      int32_t prompt) override {
    offline_calls.push_back(count);
    prompts.push_back(prompt);
    frames = static_cast<int32_t>(count / static_cast<std::size_t>(hop() * encoder_.subsampling_factor));
    // assign replaces what an earlier segment left in the caller's buffer. The zeros do not
    // matter, as FakeDecoder ignores its input.
    encoded.assign(static_cast<std::size_t>(frames * encoder_width()), 0.0f);
  }
  void set_right_context(int32_t frames) override { right_contexts.push_back(frames); }
  std::unique_ptr<StreamState> make_stream_state() override {
    // Counts down the failures still to come: 2 makes two calls throw and the third succeed.
    // Failed calls are not added to states_made.
    if (arena_full > 0) {
      --arena_full;
      throw std::runtime_error("CacheAwareEncoder: state arena is full");
    }
    ++states_made;
    return std::make_unique<StreamState>();
  }
  void reset_stream_state(StreamState&) override { ++states_reset; }
  void encode_chunk(StreamState&, const float* features, int32_t t, const float* mask, int32_t mask_len,
                    std::vector<float>& out, int32_t& out_frames, int32_t prompt) override {
    ChunkCall call;
    call.frames = t;
    call.features.assign(features, features + static_cast<std::ptrdiff_t>(t) * 80);
    call.mask.assign(mask, mask + mask_len);
    // Moved only after it is filled; call must not be used below this line.
    chunk_calls.push_back(std::move(call));
    prompts.push_back(prompt);
    // 25 feature frames give (25 - 9) / 8 = 2 output frames, and 9 give none.
    out_frames = (t - 9) / encoder_.subsampling_factor;
    out.assign(static_cast<std::size_t>(out_frames * encoder_width()), 0.0f);
  }


  CtcScript ctc_script;
  std::vector<int32_t> window_calls;
  std::vector<std::vector<float>> windows;
  std::vector<std::size_t> sample_calls;
  std::vector<std::size_t> offline_calls;
  // Filled by both encode_offline and encode_chunk, in call order.
  std::vector<int32_t> prompts;
  std::vector<int32_t> right_contexts;
  std::vector<ChunkCall> chunk_calls;
  int decoders_made = 0;
  int states_made = 0;
  int states_reset = 0;
  int arena_full = 0;
  // Created with the model, so a test can fill the script or hold the log before a decoder exists.
  std::shared_ptr<FakeDecoder::Log> decoder_log = std::make_shared<FakeDecoder::Log>();
  std::shared_ptr<std::vector<std::vector<int32_t>>> decoder_script =
      std::make_shared<std::vector<std::vector<int32_t>>>();

 private:
  int32_t head_;
  FastConformerConfig encoder_;
  MelSpectrogramExtractor frontend_;
  CtcHeadConfig ctc_head_;
  // A token id is an index into this list. The three bytes are the UTF-8 form of U+2581, which
  // marks the start of a word. The literals are split because a hex escape takes in every hex
  // digit that follows: joined to the last piece, \x81 would swallow the "a".
  std::vector<std::string> pieces_ = {"<b>", "\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "<en>", "\xE2\x96\x81" "a"};
};

// Decisions per frame of frame_samples samples; frames are decided as
// samples arrive, each from the speech script.
class FakeVoiceActivity : public VoiceActivity {
 public:
  // accepted is working state as well as a record: the detector derives its decided frames from
  // it, so detectors sharing a log also share that count.
  struct Log {
    std::vector<int64_t> discarded;
    int flushes = 0;
    int resets = 0;
    int64_t accepted = 0;
    float threshold = 0;
    float neg_threshold = 0;
  };

  FakeVoiceActivity(std::function<bool(int64_t)> speech, std::shared_ptr<Log> log)
      : speech_(std::move(speech)), log_(std::move(log)) {}

  void set_thresholds(float threshold, float neg_threshold, int32_t frame_samples) override {
    log_->threshold = threshold;
    log_->neg_threshold = neg_threshold;
    frame_samples_ = frame_samples;
  }
  void accept_waveform(const float*, std::size_t count) override {
    log_->accepted += static_cast<int64_t>(count);
    // Only full frames are decided: 400 samples at 160 per frame decide 2.
    decided_ = log_->accepted / frame_samples_;
  }
  void flush() override {
    ++log_->flushes;
    // Rounds up, so a partial last frame counts too: 400 samples now decide 3 frames.
    decided_ = (log_->accepted + frame_samples_ - 1) / frame_samples_;
  }
  bool is_speech(int64_t frame) const override {
    // Discarded frames read as silence, whatever the script says.
    if (frame < first_kept_) return false;
    // A frame not yet decided repeats the answer of the newest decided one, or is silence when
    // there is none.
    if (frame >= decided_) return decided_ > 0 && speech_(decided_ - 1);
    return speech_(frame);
  }
  void last_speech_before(int64_t limit, int64_t& cursor, int64_t& last) const override {
    // Capped at the decided frames, so that later ones are looked at again once audio arrives.
    // With cursor 0, limit 10 and 4 frames decided, frames 0 to 3 are scanned and cursor becomes
    // 4.
    const int64_t end = std::min(limit, decided_);
    for (int64_t f = cursor; f < end; ++f) {
      // last keeps the caller's value when no speech is found.
      if (is_speech(f)) last = f;
    }
    // cursor does not move back, even for a smaller limit.
    cursor = std::max(cursor, end);
  }
  void discard_before(int64_t frame) override {
    log_->discarded.push_back(frame);
    // The mark only moves forward between resets and stops at the decided frames; the log above
    // records requests that change nothing as well.
    if (frame > first_kept_) first_kept_ = std::min(frame, decided_);
  }
  void reset() override {
    ++log_->resets;
    // Clears the stream position only. The thresholds, the frame length and the other log entries
    // remain.
    log_->accepted = 0;
    decided_ = 0;
    first_kept_ = 0;
  }
  int32_t sample_rate() const override { return 16000; }
  int32_t frame_samples() const override { return frame_samples_; }

 private:
  std::function<bool(int64_t)> speech_;
  std::shared_ptr<Log> log_;
  // 160 samples are 10 ms at the 16000 Hz reported above, until set_thresholds changes the length.
  int32_t frame_samples_ = 160;
  int64_t decided_ = 0;
  int64_t first_kept_ = 0;
};

// Hands out detectors that all use one speech script and one log, which outlives them. A test can
// therefore read what a detector did after its owner has dropped it, and made tells how many were
// requested.
class FakeVoiceActivitySource : public VoiceActivitySource {
 public:
  explicit FakeVoiceActivitySource(std::function<bool(int64_t)> speech) : speech_(std::move(speech)) {}
  std::unique_ptr<VoiceActivity> make_detector() override {
    ++made;
    return std::make_unique<FakeVoiceActivity>(speech_, log);
  }
  int made = 0;
  std::shared_ptr<FakeVoiceActivity::Log> log = std::make_shared<FakeVoiceActivity::Log>();

 private:
  std::function<bool(int64_t)> speech_;
};

}  // namespace vocet_speech::asr::testing
