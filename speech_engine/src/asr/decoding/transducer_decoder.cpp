/*
 * Turns encoder frames into tokens by greedy search, alternating between the engine's predictor,
 * fed with the last token, and its joint, which picks the best token for a frame. The RNNT decoder
 * scores all remaining frames at once and jumps to the first that is not blank; the TDT decoder
 * scores one frame at a time and moves on by the predicted duration. The last token, the bank and
 * whether a prediction is ready survive between decode calls, so a stream can arrive in chunks. A
 * reset starts a new stream, while begin_segment starts only a new utterance within it.
 */
#include "asr/decoding/transducer_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

// Shared by all RNNT decoders of the process; the atomic exchange in configure lets just one of
// them print, even when several are configured at once.
std::atomic<bool> no_phrases_warned{false};

bool has_word_marker(const std::string& piece) { return strip_word_marker(piece).size() != piece.size(); }

// "$" followed only by capitals and underscores: a class of phrases, not a phrase.
bool is_class_name(const std::string& phrase) {
  // A lone "$" is too short to be a class name, and "$A1" is none because of the digit; both go to
  // the tokenizer as ordinary phrases.
  if (phrase.size() < 2 || phrase[0] != '$') return false;
  return std::all_of(phrase.begin() + 1, phrase.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Empty text counts as spaces as well, so a piece that is nothing but a marker is treated as a gap
// between words.
bool only_spaces(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// begin_step for the life of one decode call.
class StepScope {
 public:
  // The destructor closes the step on every way out, including an exception thrown in the middle
  // of a decode. A copy would close the same step twice, hence the deleted copies.
  explicit StepScope(RnntEngine& engine) : engine_(engine) { engine_.begin_step(); }
  ~StepScope() { engine_.end_step(); }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  RnntEngine& engine_;
};

std::unique_ptr<RnntStreamState> new_state(RnntEngine& engine) {
  std::unique_ptr<RnntStreamState> state = engine.create_state();
  if (state == nullptr) throw std::runtime_error("RnntEngine returned a null stream state");
  return state;
}

}  // namespace

// --- RNNT

RnntGreedyDecoder::RnntGreedyDecoder(RnntEngine& engine, const TransducerDecodingOptions& options)
    : engine_(engine),
      options_(options),
      blank_(engine.rnnt_config().blank_id),
      vocab_size_(engine.rnnt_config().vocab_size),
      joint_dim_(engine.rnnt_config().joint_dim),
      max_symbols_(std::max(1, engine.rnnt_config().max_symbols_per_step)) {
  reset();
}

void RnntGreedyDecoder::reset() {
  // The old state is released before a new one is requested, so this decoder never holds two at
  // once. Boosting and word tracking settings are left as configure set them.
  state_.reset();
  state_ = new_state(engine_);
  last_token_ = blank_;
  bank_ = 0;
  pred_ready_ = false;
  frame_tokens_.clear();
  last_token_frame_ = -1;
  last_content_frame_ = -1;
  words_.clear();
  content_seen_ = punct_after_content_ = break_pending_ = stash_armed_ = false;
  stash_.clear();
  trailing_.clear();
  tree_state_ = 0;
}

void RnntGreedyDecoder::begin_segment() {
  // This must be worked out before the flags are cleared below. A mark at the start of the new
  // utterance is worth holding only if the last one had words and no closing mark: after "world"
  // it is armed, after "world." it is not.
  stash_armed_ = content_seen_ && !punct_after_content_;
  words_.clear();
  content_seen_ = punct_after_content_ = break_pending_ = false;
  tree_state_ = 0;
}

void RnntGreedyDecoder::configure(const RecognitionOptions& options) {
  set_word_tracking(options.word_time_offsets || options.rudozazirer);
  // Boosting is switched off first, so each early return below leaves the decoder unboosted
  // whatever an earlier call had set.
  tree_state_ = 0;
  boosting_on_ = false;
  effective_boost_ = 1.0f;
  tree_.reset();
  if (options.speech_contexts.empty() || options_.boost_weight <= 0.0) return;
  double b = 0.0;
  std::vector<std::vector<int32_t>> phrases;
  for (const SpeechContext& context : options.speech_contexts) {
    if (context.boost > 0.0f) b = std::max(b, static_cast<double>(context.boost));
    for (const std::string& phrase : context.phrases) {
      if (is_class_name(phrase)) continue;
      std::vector<int32_t> ids = engine_.tokenize(phrase);
      if (!ids.empty()) phrases.push_back(std::move(ids));
    }
  }
  if (phrases.empty()) {
    if (!no_phrases_warned.exchange(true)) {
      std::fputs(
          "[asr] RNNT word boosting requested but no phrases could be tokenized (no embedded SentencePiece tokenizer "
          "in the GGUF?); boosting disabled.\n",
          stderr);
    }
    return;
  }
  // With a weight of 1 and the default cap of 5, a boost of 12 becomes 5 and 0.05 becomes 0.1.
  // Without any positive boost the scale is 1, so the phrases still count.
  const double scale = b > 0.0 ? std::max(std::min(b, options_.boost_max), 0.1) : 1.0;
  effective_boost_ = static_cast<float>(options_.boost_weight * scale);
  // All phrases get weight 1 in the tree, because the strength of the request is applied later,
  // when fill_bias multiplies by effective_boost_.
  tree_.build(phrases, std::vector<float>(phrases.size(), 1.0f), static_cast<float>(options_.boost_step_score));
  boosting_on_ = tree_.size() > 1;
}

std::vector<int32_t> RnntGreedyDecoder::decode(const float* frames, int32_t width, int64_t frame_count,
                                               int64_t first_frame) {
  return decode_chunk(frames, nullptr, width, frame_count, first_frame);
}

std::vector<int32_t> RnntGreedyDecoder::decode_device(const ggml_runtime::DeviceView& frames, int32_t width,
                                                      int64_t frame_count, int64_t first_frame) {
  const ggml_tensor* t = frames.tensor.tensor;
  if (t == nullptr || frames.tensor.buft == nullptr || t->buffer == nullptr || t->data == nullptr) {
    throw std::runtime_error("RnntGreedyDecoder: invalid device encoder output");
  }
  return decode_chunk(nullptr, &frames, width, frame_count, first_frame);
}

void RnntGreedyDecoder::fill_bias() {
  bias_.assign(static_cast<std::size_t>(vocab_size_), 0.0f);
  // The scores depend on the position in the tree, so the bias is rebuilt for each round of
  // decode_chunk. Tokens missing from the table keep a bias of zero.
  const BoostTable table = tree_.next_token_scores(tree_state_);
  for (const auto& [token, score] : table.scores) {
    if (token == blank_ || token < 0 || token >= vocab_size_) continue;
    bias_[static_cast<std::size_t>(token)] += (score - table.backoff_sum) * effective_boost_;
  }
  // Blank can't win the biased pass, so a frame that the plain pass found non-blank is always
  // given a real token.
  bias_[static_cast<std::size_t>(blank_)] = -1e30f;
}

std::vector<int32_t> RnntGreedyDecoder::decode_chunk(const float* rows, const ggml_runtime::DeviceView* view,
                                                     int32_t width, int64_t n, int64_t first_frame) {
  if (width != joint_dim_) {
    throw std::runtime_error("RnntGreedyDecoder: encoder input is not joint-projected (got " + std::to_string(width) +
                             ", expected " + std::to_string(joint_dim_) + ")");
  }
  std::vector<int32_t> out;
  if (n < 1) return out;
  StepScope step(engine_);
  // Each round overwrites the buffer from index 0 with the answers for the m frames still left, so
  // index i stands for frame g + i of the chunk.
  frame_tokens_.resize(static_cast<std::size_t>(n));
  int64_t g = 0;
  int32_t j = 0;
  while (g < n) {
    const auto m = static_cast<int32_t>(n - g);
    const float* bias = nullptr;
    if (boosting_on_) {
      fill_bias();
      bias = bias_.data();
    }
    const float* at = rows == nullptr ? nullptr : rows + g * static_cast<int64_t>(width);
    auto joint = [&](int32_t* into, const float* with_bias) {
      if (view != nullptr) {
        engine_.joint_argmax_device(*state_, *view, g, width, m, into, with_bias);
      } else {
        engine_.joint_argmax(*state_, at, width, m, into, with_bias);
      }
    };
    bool scored = false;
    if (!pred_ready_) {
      // The combined call serves only device frames without bias. With boosting the joint has to
      // run twice on one prediction, so the predictor is run on its own.
      if (view != nullptr && bias == nullptr) {
        engine_.predict_and_joint_rnnt_argmax_device(*state_, last_token_, bank_, *view, g, width, m,
                                                     frame_tokens_.data(), nullptr);
        scored = true;
      } else {
        engine_.predict_rnnt(*state_, last_token_, bank_);
      }
      pred_ready_ = true;
    }
    if (!scored) {
      joint(frame_tokens_.data(), nullptr);
      if (bias != nullptr) {
        // Boosting changes which token a frame emits, never whether it emits one.
        boosted_tokens_.resize(static_cast<std::size_t>(m));
        joint(boosted_tokens_.data(), bias);
        for (int32_t i = 0; i < m; ++i) {
          if (frame_tokens_[static_cast<std::size_t>(i)] != blank_) {
            frame_tokens_[static_cast<std::size_t>(i)] = boosted_tokens_[static_cast<std::size_t>(i)];
          }
        }
      }
    }
    int32_t i = 0;
    while (i < m && frame_tokens_[static_cast<std::size_t>(i)] == blank_) ++i;
    // All remaining frames are blank. The prediction stays ready, and the next chunk goes on from
    // it without running the predictor again.
    if (i == m) break;
    // Skipping blanks means a new frame, so the count of tokens on one frame starts over. With i
    // at 0 the same frame has emitted again.
    if (i > 0) j = 0;
    g += i;
    const int32_t token = frame_tokens_[static_cast<std::size_t>(i)];
    last_token_frame_ = first_frame + g;
    // A mark that accept_token holds back or drops is missing from the output only. It still feeds
    // the predictor, flips the bank, advances the phrase tree and counts towards the cap.
    if (accept_token(token, first_frame + g)) out.push_back(token);
    last_token_ = token;
    bank_ = 1 - bank_;
    pred_ready_ = false;
    if (boosting_on_) tree_state_ = tree_.advance(tree_state_, token);
    // Without the cap, a frame that never turns blank would keep the loop going forever. With a
    // cap of 3, the third token on a frame forces the step to the next one.
    if (++j >= max_symbols_) {
      ++g;
      j = 0;
    }
  }
  return out;
}

bool RnntGreedyDecoder::accept_token(int32_t token, int64_t frame) {
  const std::vector<std::string>& pieces = engine_.vocabulary();
  const bool known = token >= 0 && static_cast<std::size_t>(token) < pieces.size();
  const std::string piece = known ? pieces[static_cast<std::size_t>(token)] : std::string();
  const std::string text = strip_word_marker(piece);
  const bool punct = is_punctuation_piece(piece);
  const bool spaces = only_spaces(text);
  const bool tag = text.size() >= 2 && text.front() == '<' && text.back() == '>';
  if (punct) {
    if (!content_seen_) {
      // Only the first mark of an utterance that has no words yet can be held. Any later one, or
      // one that was not armed, is dropped.
      if (stash_armed_) {
        stash_ = text;
        stash_armed_ = false;
      }
      return false;
    }
    // One mark per stretch of words: "world" followed by two full stops emits a single one. The
    // next word allows a mark again.
    if (punct_after_content_) return false;
    punct_after_content_ = true;
  } else if (!spaces && !tag) {
    last_content_frame_ = frame;
    content_seen_ = true;
    punct_after_content_ = false;
    stash_armed_ = false;
    if (!stash_.empty()) {
      const bool sentence_end = stash_.find_first_of(".?!") != std::string::npos;
      // A held comma is released before any word. A held full stop is released before "Big" but
      // dropped before "small", where the sentence plainly runs on. The text is not empty here,
      // since empty text counts as spaces, so its first character exists.
      if (!sentence_end || !(text[0] >= 'a' && text[0] <= 'z')) trailing_ = stash_;
      stash_.clear();
    }
  }
  if (word_tracking_ && known) {
    if (spaces) {
      break_pending_ = true;
    } else {
      // A mark joins the open word without moving its end time. After a piece of spaces, the next
      // text starts a new word even if it has no marker.
      if (!words_.in_word || (!punct && (has_word_marker(piece) || break_pending_))) words_.begin(frame);
      words_.word.text += text;
      if (!punct) {
        words_.word.end = frame + 1;
        break_pending_ = false;
      }
    }
  }
  return true;
}

std::string RnntGreedyDecoder::take_trailing_text(bool flush) {
  if (flush && !stash_.empty()) {
    trailing_ = stash_;
    stash_.clear();
  }
  std::string out = std::move(trailing_);
  // A moved-from string has no guaranteed content, so it is cleared to make the next call return
  // nothing.
  trailing_.clear();
  return out;
}

// --- TDT

RnntEngine* TdtGreedyDecoder::checked(RnntEngine* engine) {
  // The constructor runs this check in its first initializer, since the ones after it read the
  // engine's configuration through the pointer.
  if (engine == nullptr || engine->rnnt_config().durations.empty()) {
    throw std::invalid_argument("TdtGreedyDecoder requires TDT durations");
  }
  return engine;
}

TdtGreedyDecoder::TdtGreedyDecoder(RnntEngine* engine)
    : engine_(checked(engine)),
      durations_(engine->rnnt_config().durations),
      blank_(engine->rnnt_config().blank_id),
      joint_dim_(engine->rnnt_config().joint_dim),
      max_symbols_(std::max(1, engine->rnnt_config().max_symbols_per_step)) {
  reset();
}

void TdtGreedyDecoder::reset() {
  state_.reset();
  state_ = new_state(*engine_);
  last_token_ = blank_;
  bank_ = 0;
  pred_ready_ = false;
  carry_ = 0;
  last_token_frame_ = -1;
  words_.clear();
}

void TdtGreedyDecoder::begin_segment() {
  // Frames still owed to a long duration are forgotten with the old utterance, while the predictor
  // state and the last token carry on.
  carry_ = 0;
  words_.clear();
}

std::vector<int32_t> TdtGreedyDecoder::decode(const float* frames, int32_t width, int64_t n, int64_t first_frame) {
  if (width != joint_dim_) throw std::runtime_error("TdtGreedyDecoder: invalid encoder projection width");
  std::vector<int32_t> out;
  if (n < 1) return out;
  StepScope step(*engine_);
  const std::vector<std::string>& pieces = engine_->vocabulary();
  // Starts behind the frames that the last duration already covered. A token at frame 4 with
  // duration 4 in a chunk of 6 leaves a carry of 2, so the next chunk begins at frame 8.
  int64_t e = carry_;
  carry_ = 0;
  while (e < n) {
    for (int32_t g = 0;; ++g) {
      // Reached only when each answer on this frame was a token with duration 0; the walk then
      // moves one frame on by force.
      if (g == max_symbols_) {
        ++e;
        break;
      }
      const float* row = frames + e * static_cast<int64_t>(width);
      int32_t token = blank_;
      int32_t index = 0;
      if (pred_ready_) {
        engine_->joint_tdt_argmax(*state_, row, width, 1, &token, &index);
      } else {
        engine_->predict_and_joint_tdt(*state_, last_token_, bank_, row, width, token, index);
        pred_ready_ = true;
      }
      if (index < 0 || static_cast<std::size_t>(index) >= durations_.size()) {
        throw std::runtime_error("TDT joint returned an invalid duration index");
      }
      int32_t h = durations_[static_cast<std::size_t>(index)];
      if (h < 0) throw std::runtime_error("TDT duration values must be non-negative");
      if (token == blank_) {
        // A blank changes nothing in the prediction, so staying on the frame would only ask the
        // same question again.
        if (h == 0) h = 1;
      } else {
        out.push_back(token);
        last_token_frame_ = first_frame + e;
        if (word_tracking_ && token >= 0 && static_cast<std::size_t>(token) < pieces.size()) {
          const std::string& piece = pieces[static_cast<std::size_t>(token)];
          if (has_word_marker(piece) || !words_.in_word) words_.begin(first_frame + e);
          words_.word.text += strip_word_marker(piece);
          // A duration of 2 at frame 1 ends the word at 3. A duration of 0 still gives the token
          // one frame of length.
          words_.word.end = first_frame + e + std::max(h, 1);
        }
        last_token_ = token;
        bank_ = 1 - bank_;
        pred_ready_ = false;
      }
      e += h;
      if (h != 0) break;
    }
  }
  // If the chunk is shorter than the carry, the loop above never runs and the rest is passed on: a
  // carry of 5 over 2 frames leaves 3.
  carry_ = e > n ? e - n : 0;
  return out;
}

}  // namespace vocet_speech::asr
