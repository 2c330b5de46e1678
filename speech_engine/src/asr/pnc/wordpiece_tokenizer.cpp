/*
 * Turns text into vocabulary ids that remember which word they came from. The text is cut at ASCII
 * whitespace, each word is looked up as a series of pieces, and a word that cannot be split
 * becomes one unknown token. Every word therefore yields a token carrying its index, which lets
 * labels be mapped back to words.
 */
#include "asr/pnc/wordpiece_tokenizer.h"

#include <algorithm>

namespace vocet_speech::asr::pnc {
namespace {

// Covers tab to carriage return; bytes of multi-byte UTF-8 characters never match.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The views point into the text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, int32_t cls_id, int32_t sep_id, int32_t pad_id,
                                       int32_t unk_id, int32_t max_word_bytes)
    : vocab_(std::move(vocab)),
      cls_id_(cls_id),
      sep_id_(sep_id),
      pad_id_(pad_id),
      unk_id_(unk_id),
      max_word_bytes_(max_word_bytes) {}

std::vector<WordPieceToken> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<WordPieceToken> result;
  std::vector<core::text::WordPiece> pieces;
  // A negative limit lets no word through to the lookup.
  const core::text::WordLimit limit{max_word_bytes_ < 0 ? 0 : static_cast<std::size_t>(max_word_bytes_),
                                    core::text::LengthUnit::bytes};
  int32_t w = 0;
  for (std::string_view word : split_words(text)) {
    pieces.clear();
    if (max_word_bytes_ >= 0 && vocab_.split(word, limit, pieces)) {
      for (const auto& piece : pieces) result.push_back({piece.id, w, piece.continuation});
    } else {
      result.push_back({unk_id_, w, false});
    }
    // Advances for unknown words too, keeping indices aligned with split_words().
    ++w;
  }
  return result;
}

}  // namespace vocet_speech::asr::pnc
