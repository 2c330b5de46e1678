// The punctuation model's tokenizer: whitespace-separated words, each split
// into WordPiece ids or replaced by the unknown id, tagged with its word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/wordpiece.h"

namespace vocet_speech::asr::pnc {

struct WordPieceToken {
  int32_t token_id = 0;
  // Position of the source word among the words of the text, from 0.
  int32_t word_index = 0;
  // True for every piece after its word's first; false for unk_id records.
  bool continuation = false;
};

class WordPieceTokenizer {
 public:
  // Nothing is validated: an empty list, repeated texts and ids outside the
  // list are all accepted. Only unk_id and max_word_bytes are used here.
  WordPieceTokenizer(std::vector<std::string> vocab, int32_t cls_id, int32_t sep_id, int32_t pad_id, int32_t unk_id,
                     int32_t max_word_bytes);

  // Words are the runs of bytes other than the six ASCII whitespace bytes;
  // every word yields its pieces, or one unk_id record when it is longer
  // than max_word_bytes or cannot be split. Safe on several threads at once.
  std::vector<WordPieceToken> tokenize(std::string_view text) const;

  const std::vector<std::string>& vocab() const { return vocab_.tokens(); }
  int32_t cls_id() const { return cls_id_; }
  int32_t sep_id() const { return sep_id_; }
  int32_t pad_id() const { return pad_id_; }
  int32_t unk_id() const { return unk_id_; }

 private:
  core::text::WordPieceVocabulary vocab_;
  int32_t cls_id_;
  int32_t sep_id_;
  int32_t pad_id_;
  int32_t unk_id_;
  int32_t max_word_bytes_;
};

// The words of a text as tokenize sees them.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace vocet_speech::asr::pnc
