/*
 * Checks the tokenizer against a small generated description: which ids come out, which original
 * bytes each covers, how the normalizer switches change that, and which descriptions are refused.
 * Expected ids come from tiny_id, which counts from 104 in the word list, while special tokens are
 * given by number. The refusal cases each alter one spot in a description that otherwise builds.
 */
#include "text_tokenizer/bert_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_tokenizer/testing/tiny_tokenizer.h"

namespace zelvan::text_tokenizer {
namespace {

using testing::tiny_description;
using testing::tiny_id;

// The place of "[UNK]" in the generated vocabulary.
constexpr std::uint32_t kUnknown = 100;

// Without an argument this uses the default description, with every normalizer switch on and
// accent stripping following lower-casing.
BertTokenizer tiny(const std::string& description = tiny_description()) {
  auto built = BertTokenizer::from_description(description);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return std::move(*built);
}

TEST(BertTokenizer, TokensKeepTheByteRangesOfTheOriginalText) {
  const BertTokenizer tokenizer = tiny();
  struct Case {
    const char* name;
    std::string text;
    std::vector<EncodedToken> tokens;
  };
  // Ranges count bytes, not characters, and leave out white space: the space at byte 6 of the
  // first case belongs to no token. The description limits words to 12 characters, which 13
  // letters exceed, and "aa" is unknown because the vocabulary has "a" but no "##a".
  const std::vector<Case> cases = {
      {"punctuation split off, case folded",
       "Hello, WORLD!",
       {{tiny_id("hello"), 0, 5}, {tiny_id(","), 5, 6}, {tiny_id("world"), 7, 12}, {tiny_id("!"), 12, 13}}},
      {"continuation pieces", "unaffable", {{tiny_id("un"), 0, 2}, {tiny_id("##aff"), 2, 5}, {tiny_id("##able"), 5, 9}}},
      // "Café" with a precomposed é (two bytes): the accent goes, the range stays whole.
      {"accent stripped", "Caf\xC3\xA9s", {{tiny_id("cafe"), 0, 5}, {tiny_id("##s"), 5, 6}}},
      // A combining accent written after a plain e is dropped with its bytes.
      {"combining accent", "cafe\xCC\x81", {{tiny_id("cafe"), 0, 4}}},
      // Dotted capital I decomposes to I and a combining dot, which goes.
      {"dotted capital I", "\xC4\xB0stanbul", {{tiny_id("istanbul"), 0, 9}}},
      {"unknown word whole", "  zebra! ", {{kUnknown, 2, 7}, {tiny_id("!"), 7, 8}}},
      {"a word over the length limit is unknown", "aaaaaaaaaaaaa", {{kUnknown, 0, 13}}},
      // Each ideograph is a word of its own.
      {"ideographs set apart", "\xE6\x97\xA5\xE6\x97\xA5", {{tiny_id("\xE6\x97\xA5"), 0, 3}, {tiny_id("\xE6\x97\xA5"), 3, 6}}},
      // A tab separates words; a control character and U+FFFD vanish.
      {"clean text", "tab\ta\x01" "a\xEF\xBF\xBD", {{tiny_id("tab"), 0, 3}, {kUnknown, 4, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.tokens) << c.name;

  // Special tokens written in the text are taken as they stand; "[sep]" in
  // lower case is none and splits into punctuation and a word.
  const std::vector<EncodedToken> added = tokenizer.encode("a[SEP]A [sep]");
  // Stops the test here if tokens are missing, since the lines below index into the result.
  ASSERT_GE(added.size(), 4u);
  EXPECT_EQ(added[0], (EncodedToken{tiny_id("a"), 0, 1}));
  EXPECT_EQ(added[1], (EncodedToken{102, 1, 6}));
  EXPECT_EQ(added[2], (EncodedToken{tiny_id("a"), 6, 7}));
  EXPECT_EQ(added[3], (EncodedToken{kUnknown, 8, 9}));  // "[" is not in the vocabulary
  // The lower-case form gives three tokens, "[" at 8, "sep" from 9 to 12 and "]" at 12, each
  // unknown.
  EXPECT_EQ(added.back(), (EncodedToken{kUnknown, 12, 13}));
}

TEST(BertTokenizer, NormalizerSwitchesAreHonoured) {
  // Lower-casing off leaves accents on too (they follow it when not given).
  const BertTokenizer cased = tiny(tiny_description(R"({"type":"BertNormalizer","lowercase":false})"));
  // The vocabulary holds "hello" in lower case only.
  EXPECT_EQ(cased.encode("Hello"), (std::vector<EncodedToken>{{kUnknown, 0, 5}}));
  // The accent stays, so "cafe" no longer matches; the unknown token spans five bytes because é
  // takes two.
  EXPECT_EQ(cased.encode("caf\xC3\xA9"), (std::vector<EncodedToken>{{kUnknown, 0, 5}}));

  const BertTokenizer stripping =
      tiny(tiny_description(R"({"type":"BertNormalizer","lowercase":false,"strip_accents":true})"));
  // The word is already in lower case, so this shows stripping working apart from lower-casing.
  EXPECT_EQ(stripping.encode("caf\xC3\xA9"), (std::vector<EncodedToken>{{tiny_id("cafe"), 0, 5}}));

  const BertTokenizer joined = tiny(tiny_description(R"({"type":"BertNormalizer","handle_chinese_chars":false})"));
  // Without the added spaces both ideographs form one word, and no continuation piece exists for
  // the second, so the six bytes become one unknown token.
  EXPECT_EQ(joined.encode("\xE6\x97\xA5\xE6\x97\xA5"), (std::vector<EncodedToken>{{kUnknown, 0, 6}}));
}

TEST(BertTokenizer, LooksUpTokensByText) {
  const BertTokenizer tokenizer = tiny();
  EXPECT_EQ(tokenizer.token_id("[CLS]"), 101u);
  EXPECT_EQ(tokenizer.token_id("[SEP]"), 102u);
  // Continuation pieces are looked up with their "##" marker.
  EXPECT_EQ(tokenizer.token_id("##aff"), tiny_id("##aff"));
  EXPECT_EQ(tokenizer.token_id("missing"), std::nullopt);
}

TEST(BertTokenizer, RefusesOtherPipelinesAndMalformedDescriptions) {
  const std::string good = tiny_description();
  // Replaces the first occurrence only. A pattern that is not found fails the test by name, so a
  // change to the generated description cannot silently turn a case into the unaltered text.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // The model pattern includes "unk_token" because the decoder section, which comes earlier, also
  // has the type "WordPiece". The "[MASK]" pattern matches the vocabulary entry, not the added
  // token: 102 collides with "[SEP]", and 9999 lies past the 118 entries.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", good.substr(0, good.size() - 1)},
      {"not an object", "[]"},
      {"another normalizer", replaced(R"("type":"BertNormalizer")", R"("type":"NFC")")},
      {"a normalizer flag of the wrong type", replaced(R"("lowercase":true)", R"("lowercase":1)")},
      {"another pre-tokenizer", replaced(R"("type":"BertPreTokenizer")", R"("type":"Whitespace")")},
      {"another model", replaced(R"("type":"WordPiece","unk_token")", R"("type":"BPE","unk_token")")},
      {"another continuation prefix", replaced(R"("continuing_subword_prefix":"##")", R"("continuing_subword_prefix":"@@")")},
      {"a negative word limit", replaced(R"("max_input_chars_per_word":12)", R"("max_input_chars_per_word":-1)")},
      {"an id used twice", replaced(R"("[MASK]":103)", R"("[MASK]":102)")},
      {"an id past the end", replaced(R"("[MASK]":103)", R"("[MASK]":9999)")},
      {"an unknown token without id", replaced(R"("unk_token":"[UNK]")", R"("unk_token":"[NOPE]")")},
      {"an added token stripped on the left", replaced(R"("lstrip":false)", R"("lstrip":true)")},
      {"an added token matched after normalisation", replaced(R"("normalized":false)", R"("normalized":true)")},
      {"an added token without content", replaced(R"("content":"[PAD]")", R"("content":"")")},
  };
  for (const auto& [name, text] : cases) {
    // Checks only that building fails, not which message it gives.
    EXPECT_FALSE(BertTokenizer::from_description(text)) << name;
  }
}

}  // namespace
}  // namespace zelvan::text_tokenizer
