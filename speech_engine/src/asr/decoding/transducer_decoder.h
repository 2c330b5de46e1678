// Greedy decoding of transducer heads through the model's engine: RNNT (up
// to max_symbols_per_step tokens per frame, word boosting by a phrase tree)
// and TDT (each decision also says how many frames to advance). The decoders
// keep only the control state of their stream; predictor state stays in the
// engine's slot for the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoding/context_biasing.h"
#include "asr/decoding/decoder.h"
#include "asr/model/rnnt_engine.h"

namespace vocet_speech::asr {

// Word boosting settings of the recognizer.
struct TransducerDecodingOptions {
  double boost_weight = 1.0;
  // Tree score of every token after a phrase's first.
  double boost_step_score = 2.0;
  // Largest speech-context boost taken into account.
  double boost_max = 5.0;
};

class RnntGreedyDecoder : public Decoder {
 public:
  // The engine must outlive the decoder.
  RnntGreedyDecoder(RnntEngine& engine, const TransducerDecodingOptions& options);

  void reset() override;
  // Keeps the token history, predictor state and held-back punctuation.
  void begin_segment() override;
  std::vector<int32_t> decode(const float* frames, int32_t width, int64_t frame_count, int64_t first_frame) override;
  std::vector<int32_t> decode_device(const ggml_runtime::DeviceView& frames, int32_t width, int64_t frame_count,
                                     int64_t first_frame) override;
  int32_t blank_id() const override { return blank_; }
  const std::vector<std::string>& pieces() const override { return engine_.vocabulary(); }
  void finish_word() override { words_.finish(); }
  int64_t last_token_frame() const override { return last_token_frame_; }
  // Frame of the last token that carried text.
  int64_t last_content_frame() const override { return last_content_frame_; }
  // Punctuation that belongs to the end of the utterance before; with flush,
  // also what is still held back.
  std::string take_trailing_text(bool flush) override;
  void set_word_tracking(bool on) override { word_tracking_ = on; }
  const std::vector<DecodedWord>& words() const override { return words_.words; }
  // Word details, and word boosting from the speech contexts.
  void configure(const RecognitionOptions& options) override;

  bool boosting() const { return boosting_on_; }
  float effective_boost() const { return effective_boost_; }

 private:
  std::vector<int32_t> decode_chunk(const float* rows, const ggml_runtime::DeviceView* view, int32_t width,
                                    int64_t n, int64_t first_frame);
  void fill_bias();
  bool accept_token(int32_t token, int64_t frame);

  RnntEngine& engine_;
  TransducerDecodingOptions options_;
  int32_t blank_;
  int32_t vocab_size_;
  int32_t joint_dim_;
  int32_t max_symbols_;
  std::unique_ptr<RnntStreamState> state_;
  int32_t last_token_ = -1;
  int32_t bank_ = 0;
  bool pred_ready_ = false;
  std::vector<int32_t> frame_tokens_;
  int64_t last_token_frame_ = -1;
  int64_t last_content_frame_ = -1;
  bool content_seen_ = false;
  bool punct_after_content_ = false;
  bool break_pending_ = false;
  bool stash_armed_ = false;
  std::string stash_;
  std::string trailing_;
  bool word_tracking_ = false;
  WordAssembly words_;
  ContextBiasingTree tree_;
  int32_t tree_state_ = 0;
  bool boosting_on_ = false;
  float effective_boost_ = 1.0f;
  std::vector<float> bias_;
  std::vector<int32_t> boosted_tokens_;
};

class TdtGreedyDecoder : public Decoder {
 public:
  // Throws std::invalid_argument without an engine or without durations.
  explicit TdtGreedyDecoder(RnntEngine* engine);

  void reset() override;
  void begin_segment() override;
  std::vector<int32_t> decode(const float* frames, int32_t width, int64_t frame_count, int64_t first_frame) override;
  int32_t blank_id() const override { return blank_; }
  const std::vector<std::string>& pieces() const override { return engine_->vocabulary(); }
  void finish_word() override { words_.finish(); }
  int64_t last_token_frame() const override { return last_token_frame_; }
  void set_word_tracking(bool on) override { word_tracking_ = on; }
  const std::vector<DecodedWord>& words() const override { return words_.words; }

 private:
  static RnntEngine* checked(RnntEngine* engine);

  RnntEngine* engine_;
  std::vector<int32_t> durations_;
  int32_t blank_;
  int32_t joint_dim_;
  int32_t max_symbols_;
  std::unique_ptr<RnntStreamState> state_;
  int32_t last_token_ = -1;
  int32_t bank_ = 0;
  bool pred_ready_ = false;
  int64_t carry_ = 0;
  int64_t last_token_frame_ = -1;
  bool word_tracking_ = false;
  WordAssembly words_;
};

}  // namespace vocet_speech::asr
