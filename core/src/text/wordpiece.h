// The greedy WordPiece split shared by every tokenizer of the project: a
// vocabulary of byte strings and the longest-piece-first split of one word.
// Callers split their text into words and normalise it themselves; this core
// does neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core::text {

// The unit in which a caller counts the length of a word.
enum class LengthUnit { bytes, code_points };

struct WordLimit {
  std::size_t max = 0;
  LengthUnit unit = LengthUnit::bytes;
};

struct WordPiece {
  int32_t id = 0;
  // True for every piece after a word's first (looked up with "##").
  bool continuation = false;
};

class WordPieceVocabulary {
 public:
  // Takes the list over; a text's position is its id, and a text that occurs
  // more than once keeps the id of its first occurrence.
  explicit WordPieceVocabulary(std::vector<std::string> tokens);

  WordPieceVocabulary(WordPieceVocabulary&&) noexcept = default;
  WordPieceVocabulary& operator=(WordPieceVocabulary&&) noexcept = default;
  WordPieceVocabulary(const WordPieceVocabulary&) = delete;
  WordPieceVocabulary& operator=(const WordPieceVocabulary&) = delete;

  const std::vector<std::string>& tokens() const { return tokens_; }
  // The id of an exact byte string, or -1.
  int32_t find(std::string_view text) const;

  // Splits one word greedily, longest piece first, at byte positions: from
  // each start the candidates [start, L), [start, L - 1), ... are looked up,
  // prefixed with "##" after the first piece. Appends the pieces and returns
  // true; returns false and appends nothing when the word is longer than the
  // limit (no lookup at all) or some position has no piece.
  bool split(std::string_view word, WordLimit limit, std::vector<WordPiece>& out) const;

 private:
  std::vector<std::string> tokens_;
  // Views into tokens_, whose strings never move once built.
  std::unordered_map<std::string_view, int32_t> ids_;
  // No candidate longer than this (with its "##") can match.
  std::size_t longest_ = 0;
};

}  // namespace core::text
