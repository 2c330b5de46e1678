/*
 * Holds the parts decoders share: default behaviour for device frames and options, and the helpers
 * that turn vocabulary pieces into text. The piece tests strip the word marker first, so a piece
 * classifies the same with or without it. tokens_to_text() is append_tokens_text() on an empty
 * string, so its result has no leading spaces.
 */
#include "asr/decoding/decoder.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

constexpr char kMarker[] = "\xE2\x96\x81";

bool starts_with_marker(const std::string& s, std::size_t at = 0) { return s.compare(at, 3, kMarker) == 0; }

std::atomic<bool> boosting_warned{false};

}  // namespace

std::vector<int32_t> Decoder::decode_device(const ggml_runtime::DeviceView&, int32_t, int64_t, int64_t) {
  throw std::runtime_error("decoder does not accept device-resident encoder output");
}

void Decoder::configure(const RecognitionOptions& options) {
  set_word_tracking(options.word_time_offsets || options.rudozazirer);
  // The exchange runs only when contexts are present, so a call without them does not use up the
  // single warning. Being atomic, it lets one thread print.
  if (!options.speech_contexts.empty() && !boosting_warned.exchange(true)) {
    std::fputs(
        "[asr] speech_contexts (word boosting) ignored: this head has no LM; boosting requires the Flashlight "
        "decoder (--lm-path/--lexicon).\n",
        stderr);
  }
}

std::string strip_word_marker(const std::string& piece) {
  return piece.size() >= 3 && starts_with_marker(piece) ? piece.substr(3) : piece;
}

bool is_sentence_end_piece(const std::string& piece) {
  const std::string s = strip_word_marker(piece);
  return s == "." || s == "?" || s == "!" || s == "\xE0\xA5\xA4" || s == "\xE0\xA5\xA5";
}

bool is_punctuation_piece(const std::string& piece) {
  const std::string s = strip_word_marker(piece);
  // A bare marker strips to nothing, and the search below would otherwise count an empty string as
  // punctuation.
  if (s.empty()) return false;
  // Short runs count as well: "?!" and "..." pass, while four dots do not.
  if (s.size() <= 3 && s.find_first_not_of(".,!?;:") == std::string::npos) return true;
  static const char* const kWide[] = {
      "\xE0\xA5\xA4", "\xE0\xA5\xA5", "\xE3\x80\x82", "\xE3\x80\x81", "\xEF\xBC\x81",
      "\xEF\xBC\x9F", "\xEF\xBC\x8C", "\xD8\x8C",     "\xD8\x9F",
  };
  for (const char* w : kWide) {
    if (s == w) return true;
  }
  return false;
}

void append_tokens_text(std::string& text, const std::vector<int32_t>& ids, const std::vector<std::string>& pieces) {
  const bool was_empty = text.empty();
  for (const int32_t id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
    const std::string& piece = pieces[static_cast<std::size_t>(id)];
    const bool sentence_end = is_sentence_end_piece(piece);
    for (std::size_t i = 0; i < piece.size();) {
      if (starts_with_marker(piece, i)) {
        // The pieces of "hello" followed by a marked "." give " hello." with no space before the
        // dot.
        if (i != 0 || !sentence_end) text.push_back(' ');
        i += 3;
      } else {
        text.push_back(piece[i++]);
      }
    }
  }
  // Text that already had content keeps the new leading space, which separates the appended word
  // from it. If only spaces were added to an empty text, it ends up empty again.
  if (was_empty) {
    const std::size_t first = text.find_first_not_of(' ');
    text.erase(0, first == std::string::npos ? text.size() : first);
  }
}

std::string tokens_to_text(const std::vector<int32_t>& ids, const std::vector<std::string>& pieces) {
  std::string text;
  append_tokens_text(text, ids, pieces);
  return text;
}

}  // namespace vocet_speech::asr
