/*
 * Runs each helper over a table of inputs and expected answers, with the failing text or case name
 * printed where a loop checks them. The cases lean towards the edges: empty text, ill-formed
 * UTF-8, scripts other than Latin and keys that only look valid.
 */
#include "text_forms/text_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace zelvan::search {
namespace {

TEST(HasAlphanumeric, LettersAndNumbersOfAnyScript) {
  // The last literal is written in two pieces because a hex escape takes in every hex digit that
  // follows, so the letter a would become part of it.
  const struct {
    std::string_view text;
    bool has;
  } cases[] = {
      {"", false},
      {" \t-+*/ ...!?", false},
      {"\xCC\x81\xE2\x82\xAC\xF0\x9F\x98\x80", false},  // combining mark, euro sign, emoji
      {"\xFF\xFE", false},                             // ill-formed bytes
      {"--x--", true},
      {"  7", true},
      {"¿qué?", true},
      {"日本", true},
      {"٣", true},     // Arabic-Indic digit three
      {"½", true},     // a number that is not a digit
      {"\xFF" "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_alphanumeric(c.text), c.has) << c.text;
  }
}

TEST(CollapseEachWhitespace, JoinsWordsWithSingleBlanksInLowerCase) {
  // U+3000, U+00A0 and U+2028 are white space in Unicode but not in ASCII, so they must split
  // words too. The Greek words check that a capital sigma becomes ς at the end of a word and σ
  // elsewhere.
  std::vector<std::string> texts = {
      "",
      "   ",
      "Hello   World",
      "\t Leading and trailing \n",
      "Ünïcode\u3000SPACE\u00A0and\u2028LINE",
      "ΟΔΟΣ  ΣΟΦΟΣ",
      "already lower",
  };
  collapse_each_whitespace(texts);
  const std::vector<std::string> expected = {
      "", "", "hello world", "leading and trailing", "ünïcode space and line", "οδος σοφος",
      "already lower",
  };
  EXPECT_EQ(texts, expected);
}

TEST(Hex32Filter, KeepsOnlyValidPublicKeys) {
  // The first public key of the Ed25519 test vectors, and the base point.
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  // The same 32 bytes as the key, so this case can be refused for its letter case alone.
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The bytes run from the lowest to the highest, so "01" followed by zeros is y = 1, the
  // identity, and "ed", thirty "ff" and "7f" is the prime 2^255 - 19 itself.
  const struct {
    const char* name;
    std::optional<std::string> text;
    bool kept;
  } cases[] = {
      {"key", key, true},
      {"base point", base, true},
      {"none", std::nullopt, false},
      {"upper case", upper, false},
      {"63 digits", key.substr(1), false},
      {"65 digits", key + "0", false},
      {"identity, small order", "01" + std::string(62, '0'), false},
      {"all zeros, small order", std::string(64, '0'), false},
      {"y equal to the field prime, not canonical", "ed" + std::string(60, 'f') + "7f", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> out = hex32_filter(c.text);
    EXPECT_EQ(out.has_value(), c.kept) << c.name;
    if (out) {
      EXPECT_EQ(*out, *c.text) << c.name;
    }
  }
}

TEST(SplitAtColon, SplitsAtTheFirstColon) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  // A lone colon gives two empty parts, which is not the same as no result. Later colons stay in
  // the second part.
  const struct {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"", std::nullopt},
      {"no colon", std::nullopt},
      {":", Parts{{"", ""}}},
      {"attachment:", Parts{{"attachment", ""}}},
      {"attachment:6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94:3",
       Parts{{"attachment", "6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94:3"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_at_colon(c.text), c.parts) << c.text;
  }
}

}  // namespace
}  // namespace zelvan::search
