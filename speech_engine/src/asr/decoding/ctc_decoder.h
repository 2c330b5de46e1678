// Greedy CTC decoding: the best class of every frame, repeats collapsed and
// blanks dropped, with words and the confidence of the emitted tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asr/decoding/decoder.h"

namespace vocet_speech::asr {

class GreedyCtcDecoder : public Decoder {
 public:
  GreedyCtcDecoder(int32_t blank, std::vector<std::string> pieces);

  void reset() override;
  void begin_segment() override;
  // Log-probabilities, `width` classes per frame.
  std::vector<int32_t> decode(const float* frames, int32_t width, int64_t frame_count, int64_t first_frame) override;
  // The best class and its probability per frame. A token that the previous
  // chunk emitted and last saw at most 2 frames before is not emitted again
  // as the first token of this chunk (overlapping chunks).
  std::vector<int32_t> decode_frames(const int32_t* ids, const float* probs, int64_t frame_count, int64_t first_frame);
  int32_t blank_id() const override { return blank_; }
  const std::vector<std::string>& pieces() const override { return pieces_; }
  void finish_word() override { words_.finish(); }
  int64_t last_token_frame() const override { return last_nonblank_frame_; }
  // Mean probability of the emitted tokens; 1.0 before any.
  float confidence() const override;
  void set_word_tracking(bool on) override { word_tracking_ = on; }
  const std::vector<DecodedWord>& words() const override { return words_.words; }

 private:
  void add_to_word(int32_t id, float prob, int64_t frame);

  int32_t blank_;
  std::vector<std::string> pieces_;
  int32_t prev_token_ = -1;
  int32_t last_emitted_ = -1;
  int64_t last_emitted_seen_ = -3;
  int64_t last_nonblank_frame_ = -1;
  double prob_sum_ = 0.0;
  int64_t emitted_ = 0;
  bool word_tracking_ = false;
  WordAssembly words_;
};

}  // namespace vocet_speech::asr
