// The token decoder every recognition stream owns: it turns the model's
// per-frame outputs into token ids, words with frame times and a confidence.
// Frame indices are absolute within the stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asr/recognition_options.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

struct DecodedWord {
  // The word's pieces joined, word markers removed.
  std::string text;
  // First frame of the word and the frame after its last token.
  int64_t start = 0;
  int64_t end = 0;
  // Smallest token probability within the word; 1.0 without probabilities.
  float confidence = 1.0f;
};

// The words of an utterance as a decoder assembles them.
struct WordAssembly {
  std::vector<DecodedWord> words;
  bool in_word = false;
  DecodedWord word;

  // Finishes the word in progress, then begins one at the frame.
  void begin(int64_t frame) {
    finish();
    in_word = true;
    word.start = frame;
  }
  // Keeps the word in progress when it has text.
  void finish() {
    if (in_word && !word.text.empty()) words.push_back(word);
    in_word = false;
    word = DecodedWord{};
  }
  void clear() {
    words.clear();
    in_word = false;
    word = DecodedWord{};
  }
};

struct DecodedAlternative {
  std::string text;
  float confidence = 1.0f;
  std::vector<DecodedWord> words;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Back to the state of a new stream.
  virtual void reset() = 0;
  // Starts a new utterance, keeping the frame clock.
  virtual void begin_segment() = 0;
  // Host-resident frames of `width` values each, frame-major; returns the
  // token ids emitted in this chunk.
  virtual std::vector<int32_t> decode(const float* frames, int32_t width, int64_t frame_count,
                                      int64_t first_frame) = 0;
  // Frames that stay on the compute device; refused unless a decoder takes them.
  virtual std::vector<int32_t> decode_device(const ggml_runtime::DeviceView& frames, int32_t width,
                                             int64_t frame_count, int64_t first_frame);
  virtual int32_t blank_id() const = 0;
  virtual const std::vector<std::string>& pieces() const = 0;
  // Texts the decoder composes itself; empty means "build it from the tokens".
  virtual std::string partial_text() const { return {}; }
  virtual std::string final_text() const { return {}; }
  // Closes the word being assembled at the end of an utterance.
  virtual void finish_word() = 0;
  // Frame of the last non-blank decision, -1 before any.
  virtual int64_t last_token_frame() const = 0;
  virtual int64_t last_content_frame() const { return last_token_frame(); }
  virtual void set_token_endpointing(bool) {}
  virtual std::string take_trailing_text(bool /*flush*/) { return {}; }
  virtual float confidence() const { return 1.0f; }
  virtual void set_word_tracking(bool on) = 0;
  virtual const std::vector<DecodedWord>& words() const = 0;
  virtual std::vector<DecodedAlternative> alternatives(int32_t /*count*/) const { return {}; }
  // Word details from the options; phrase boosting is not available to a
  // decoder without a language model and is ignored with one warning per process.
  virtual void configure(const RecognitionOptions& options);
};

// Pieces of the vocabulary: a piece that begins a word starts with U+2581.
std::string strip_word_marker(const std::string& piece);
bool is_sentence_end_piece(const std::string& piece);
bool is_punctuation_piece(const std::string& piece);
// Appends the pieces of the ids (ids outside the pieces skipped), each word
// marker becoming a space, except the marker that opens a sentence-end piece;
// a text that was empty loses its leading spaces.
void append_tokens_text(std::string& text, const std::vector<int32_t>& ids, const std::vector<std::string>& pieces);
std::string tokens_to_text(const std::vector<int32_t>& ids, const std::vector<std::string>& pieces);

}  // namespace vocet_speech::asr
