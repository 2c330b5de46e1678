// The embedding model's tokenizer, read from the tokenizer description that
// comes with the model (its JSON tokenizer file): the BERT normalizer and
// pre-tokenizer, then WordPiece with continuation pieces and an unknown
// token. Any other pipeline is refused. Every token keeps the byte range of
// the original text that produced it, through lower-casing, accent stripping
// and the spacing of CJK ideographs.
//
// Truncation and padding of the description are never applied: an encoding
// is neither cut nor padded, whatever the file says. The tokenizer uses no
// threads of its own and is immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "text/wordpiece.h"

namespace zelvan::text_tokenizer {

struct EncodedToken {
  std::uint32_t id = 0;
  std::size_t start_byte = 0;  // in the original text
  std::size_t end_byte = 0;    // exclusive
  bool operator==(const EncodedToken&) const = default;
};

class BertTokenizer {
 public:
  // Builds the tokenizer from the bytes of a description; the failure names
  // what is wrong (for logs and tests, never shown to users).
  static core::Expected<BertTokenizer, std::string> from_description(std::string_view json);

  // The id of a token given as text: an added token first, then the vocabulary.
  std::optional<std::uint32_t> token_id(std::string_view token) const;

  // Encodes well-formed UTF-8 without special tokens around it, in text order.
  std::vector<EncodedToken> encode(std::string_view text) const;

 private:
  struct Normalizer {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
  };
  struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
  };
  // One character of the normalised text and the source bytes it came from.
  struct Traced {
    char32_t c;
    std::size_t start;
    std::size_t end;
  };

  BertTokenizer(core::text::WordPieceVocabulary vocabulary, std::vector<AddedToken> added, Normalizer normalizer,
                std::uint32_t unknown_id, std::size_t word_limit);

  void encode_segment(std::string_view text, std::size_t base, std::vector<EncodedToken>& out) const;
  std::vector<Traced> normalize(std::string_view text, std::size_t base) const;
  void encode_word(const std::vector<Traced>& chars, std::size_t first, std::size_t last,
                   std::vector<EncodedToken>& out) const;

  core::text::WordPieceVocabulary vocabulary_;
  // Longest content first, so that the longest added token wins where two start together.
  std::vector<AddedToken> added_;
  Normalizer normalizer_;
  std::uint32_t unknown_id_ = 0;
  std::size_t word_limit_ = 100;
};

}  // namespace zelvan::text_tokenizer
