/*
 * Turns per-frame classes into token ids by the greedy CTC rule and, when word tracking is on,
 * into timed words. decode() picks the best class of each frame and hands over to decode_frames(),
 * which holds the collapse logic and feeds add_to_word(). The previous class, the last emission
 * and the running sums persist between calls, so chunks of an utterance must arrive in order, with
 * begin_segment() between utterances.
 */
#include "asr/decoding/ctc_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vocet_speech::asr {
namespace {

bool ctc_debug() {
  // Read once per process; setting the variable later has no effect.
  static const bool on = std::getenv("VOCET_SPEECH_CTC_DEBUG") != nullptr;
  return on;
}

}  // namespace

GreedyCtcDecoder::GreedyCtcDecoder(int32_t blank, std::vector<std::string> pieces)
    : blank_(blank), pieces_(std::move(pieces)) {}

void GreedyCtcDecoder::begin_segment() {
  prev_token_ = -1;
  last_emitted_ = -1;
  // Keeps even frame 0 outside the two-frame repeat window, as 0 - (-3) = 3.
  last_emitted_seen_ = -3;
  prob_sum_ = 0.0;
  emitted_ = 0;
  words_.clear();
}

void GreedyCtcDecoder::reset() {
  begin_segment();
  last_nonblank_frame_ = -1;
}

std::vector<int32_t> GreedyCtcDecoder::decode(const float* frames, int32_t width, int64_t frame_count,
                                              int64_t first_frame) {
  std::vector<int32_t> ids(static_cast<std::size_t>(std::max<int64_t>(frame_count, 0)));
  std::vector<float> probs(ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const float* row = frames + t * static_cast<std::size_t>(width);
    int32_t best = 0;
    for (int32_t c = 1; c < width; ++c) {
      // The strict comparison gives a tie to the lowest class. Width must be at least 1, because
      // class 0 is read unconditionally.
      if (row[c] > row[best]) best = c;
    }
    ids[t] = best;
    probs[t] = std::exp(row[best]);
  }
  return decode_frames(ids.data(), probs.data(), frame_count, first_frame);
}

std::vector<int32_t> GreedyCtcDecoder::decode_frames(const int32_t* ids, const float* probs, int64_t frame_count,
                                                     int64_t first_frame) {
  const bool debug = ctc_debug();
  std::vector<int32_t> out;
  for (int64_t i = 0; i < frame_count; ++i) {
    const int64_t f = first_frame + i;
    const int32_t c = ids[i];
    const float p = probs[i];
    if (debug) {
      const bool known = c >= 0 && static_cast<std::size_t>(c) < pieces_.size();
      std::fprintf(stderr, "[ctc-dbg] frame=%lld id=%d piece=%s prob=%.3f prev=%d\n", static_cast<long long>(f), c,
                   known ? pieces_[static_cast<std::size_t>(c)].c_str() : "?", static_cast<double>(p), prev_token_);
    }
    // Applies until this call emits something. A token last seen at frame 100 is dropped at 102
    // but emitted at 103.
    const bool duplicate = out.empty() && c == last_emitted_ && f - last_emitted_seen_ <= 2;
    if (c != blank_) {
      last_nonblank_frame_ = f;
      if (c != prev_token_ && !duplicate) {
        out.push_back(c);
        last_emitted_ = c;
        prob_sum_ += p;
        ++emitted_;
        if (word_tracking_) add_to_word(c, p, f);
      }
      // Repeats and suppressed duplicates also move the window forward, not just emissions.
      if (c == last_emitted_) last_emitted_seen_ = f;
    }
    // Blanks are stored too, which is what lets 0, blank, 0 emit twice.
    prev_token_ = c;
  }
  return out;
}

void GreedyCtcDecoder::add_to_word(int32_t id, float prob, int64_t frame) {
  if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return;
  const std::string& piece = pieces_[static_cast<std::size_t>(id)];
  const bool marker = piece.size() >= 3 && piece.compare(0, 3, "\xE2\x96\x81") == 0;
  // A marked sentence end joins the open word; any piece opens a word when none is in progress.
  if ((marker && !is_sentence_end_piece(piece)) || !words_.in_word) words_.begin(frame);
  DecodedWord& word = words_.word;
  word.text += strip_word_marker(piece);
  word.end = frame + 1;
  word.confidence = std::min(prob, word.confidence);
}

float GreedyCtcDecoder::confidence() const {
  return emitted_ <= 0 ? 1.0f : static_cast<float>(prob_sum_ / static_cast<double>(emitted_));
}

}  // namespace vocet_speech::asr
