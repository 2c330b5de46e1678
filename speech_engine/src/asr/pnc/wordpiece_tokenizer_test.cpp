#include "asr/pnc/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vocet_speech::asr::pnc {
namespace {

constexpr int32_t kUnk = 100;

WordPieceTokenizer make(std::vector<std::string> vocab) {
  return WordPieceTokenizer(std::move(vocab), 101, 102, 0, kUnk, 200);
}

struct Record {
  int32_t id;
  int32_t word;
  bool continuation;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const WordPieceTokenizer& tokenizer, std::string_view text) {
  std::vector<Record> out;
  for (const auto& t : tokenizer.tokenize(text)) out.push_back({t.token_id, t.word_index, t.continuation});
  return out;
}

void PrintTo(const Record& r, std::ostream* os) { *os << "{" << r.id << "," << r.word << "," << r.continuation << "}"; }

TEST(WordPieceTokenizer, SplitsAtTheSixAsciiWhitespaceBytesOnly) {
  const auto tokenizer = make({"a", "b", "c", "a\xC2\xA0" "b"});
  EXPECT_TRUE(records(tokenizer, "").empty());
  EXPECT_TRUE(records(tokenizer, " \t\n\v\f\r ").empty());
  EXPECT_EQ(records(tokenizer, "  a\tb\r\nc  "),
            (std::vector<Record>{{0, 0, false}, {1, 1, false}, {2, 2, false}}));
  // A no-break space (U+00A0) is part of its word.
  EXPECT_EQ(records(tokenizer, "a\xC2\xA0" "b"), (std::vector<Record>{{3, 0, false}}));
  EXPECT_EQ(split_words("  a\tb\r\nc  "), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(WordPieceTokenizer, GreedyLongestPieceFirst) {
  struct Case {
    std::vector<std::string> vocab;
    std::string text;
    std::vector<Record> expected;
  };
  const std::vector<Case> cases = {
      // ab + ##c wins over a + ##bc: the longest first piece is taken.
      {{"ab", "a", "##bc", "##c"}, "abc", {{0, 0, false}, {3, 0, true}}},
      // No partial result: play ##ing then nothing for z gives one unk.
      {{"play", "##ing"}, "x playingz", {{kUnk, 0, false}, {kUnk, 1, false}}},
      {{"play", "##ing"}, "playing", {{0, 0, false}, {1, 0, true}}},
      // No case folding.
      {{"hello"}, "Hello hello", {{kUnk, 0, false}, {0, 1, false}}},
      // Punctuation stays with its word.
      {{"end", "##."}, "end.", {{0, 0, false}, {1, 0, true}}},
      // A word that begins with ## keeps it for its first piece.
      {{"##x", "x"}, "##x", {{0, 0, false}}},
      // The first occurrence of a repeated text gives its id.
      {{"a", "b", "c", "d", "e", "dup", "f", "g", "h", "dup"}, "dup", {{5, 0, false}}},
      // An empty vocabulary: one unk per word.
      {{}, "one two", {{kUnk, 0, false}, {kUnk, 1, false}}},
      // Pieces may end inside a multi-byte character when the bytes match.
      {{"\xC3", "##\xA9"}, "\xC3\xA9", {{0, 0, false}, {1, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(records(make(c.vocab), c.text), c.expected);
  }
}

TEST(WordPieceTokenizer, WordLimitCountsBytes) {
  const auto tokenizer = make({"a", "##a"});
  const auto at_limit = records(tokenizer, std::string(200, 'a'));
  ASSERT_EQ(at_limit.size(), 200u);
  EXPECT_EQ(at_limit.front(), (Record{0, 0, false}));
  EXPECT_EQ(at_limit.back(), (Record{1, 0, true}));
  EXPECT_EQ(records(tokenizer, std::string(201, 'a') + " a"), (std::vector<Record>{{kUnk, 0, false}, {0, 1, false}}));
  // 100 two-byte characters are 200 bytes; 101 are over the limit.
  const auto wide = make({"\xC3\xA9", "##\xC3\xA9"});
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  EXPECT_EQ(records(wide, e100).size(), 100u);
  EXPECT_EQ(records(wide, e100 + "\xC3\xA9"), (std::vector<Record>{{kUnk, 0, false}}));
}

TEST(WordPieceTokenizer, UnkOutsideTheVocabularyIsEmittedAsIs) {
  const WordPieceTokenizer tokenizer({"a"}, 1, 2, 3, 77, 200);
  EXPECT_EQ(records(tokenizer, "b a"), (std::vector<Record>{{77, 0, false}, {0, 1, false}}));
  EXPECT_EQ(tokenizer.unk_id(), 77);
  EXPECT_EQ(tokenizer.cls_id(), 1);
}

}  // namespace
}  // namespace vocet_speech::asr::pnc
