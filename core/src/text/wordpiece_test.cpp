/*
 * Checks how the split counts a word's length and that lookups survive a move of the vocabulary.
 */
#include "text/wordpiece.h"

#include <gtest/gtest.h>

namespace core::text {
namespace {

TEST(WordPieceVocabulary, LimitInTheCallersUnit) {
  const WordPieceVocabulary vocab({"\xC3\xA9", "##\xC3\xA9"});
  std::vector<WordPiece> out;
  // Three characters, six bytes.
  const std::string word = "\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_FALSE(vocab.split(word, {5, LengthUnit::bytes}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(vocab.split(word, {3, LengthUnit::code_points}, out));
  EXPECT_EQ(out.size(), 3u);
  // The three pieces of the successful split must still be there.
  EXPECT_FALSE(vocab.split(word, {2, LengthUnit::code_points}, out));
  EXPECT_EQ(out.size(), 3u) << "a failed split appends nothing";
}

TEST(WordPieceVocabulary, MovedVocabularyStillFindsItsTexts) {
  // One short and one long text, because a string may keep short contents inside the object itself
  // and long ones on the heap.
  WordPieceVocabulary a({"short", std::string(64, 'x')});
  WordPieceVocabulary b(std::move(a));
  EXPECT_EQ(b.find("short"), 0);
  EXPECT_EQ(b.find(std::string(64, 'x')), 1);
  EXPECT_EQ(b.find("missing"), -1);
}

}  // namespace
}  // namespace core::text
