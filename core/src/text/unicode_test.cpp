#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::text {
namespace {

TEST(LowerCase, AppliesFullUnicodeMapping) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Weekly SYNC 42", "weekly sync 42"},
      {"ÀÉÎ", "àéî"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},  // final sigma at word ends
      {"İ", "i\xCC\x87"},            // full mapping: longer than the input
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_case(c.in), c.out) << c.in;
  }
}

// Plain ASCII takes a short way; it must agree with the full mapping that
// the same characters get inside a text with other characters.
TEST(LowerCase, AsciiAgreesWithTheFullMapping) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  const std::string mixed = lower_case(ascii + "\xC3\x89");  // + "É"
  ASSERT_EQ(mixed.substr(ascii.size()), "\xC3\xA9");       // "é"
  EXPECT_EQ(lower_case(ascii), mixed.substr(0, ascii.size()));
}

// The search in a lower-cased text, with the text left as it stands where
// it is plain ASCII, finds what the search in its lower_case() finds.
TEST(LowerCase, ContainsAgreesWithSearchingTheLowerCasedText) {
  const struct {
    std::string_view text;
    std::string_view query;
    bool found;
  } cases[] = {
      {"Weekly SYNC 42", "sync", true},
      {"Weekly SYNC 42", "SYNC", false},  // the query comes lower-cased
      {"Weekly SYNC 42", "", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"aab", "ab", true},
      {"KELVIN", "k", true},
      {"KELVIN", "\xE2\x84\xAA", false},  // the Kelvin sign stays out of ASCII text
      {"\xE2\x84\xAA", "k", true},         // and lower-cases to k itself
      {"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e", true},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t", true},
      {"ΟΔΟΣ", "δο", true},
      {"a\xFF" "B", "\xEF\xBF\xBD" "b", true},  // a bad byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_case_contains(c.text, c.query), c.found) << c.text << " / " << c.query;
    EXPECT_EQ(lower_case_contains(c.text, c.query), lower_case(c.text).find(c.query) != std::string::npos)
        << c.text << " / " << c.query;
  }
}

TEST(CodePoints, ClassesOfCharacters) {
  // U+0085 next line and U+3000 ideographic space are white space; U+200B
  // zero width space is not.
  for (const char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'a', U'_', U'\u200B'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Letters and numbers of any script; marks, punctuation and symbols are not.
  for (const char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'日', U'٣', U'Ⅻ', U'½'}) {
    EXPECT_TRUE(is_letter_or_number(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'-', U' ', U'\u0301', U'€', U'😀'}) {
    EXPECT_FALSE(is_letter_or_number(c)) << static_cast<unsigned>(c);
  }
  // Word characters: Alphabetic takes combining vowel signs, Numeric takes
  // fractions; punctuation, symbols and white space break words.
  for (const char32_t c : {U'a', U'Q', U'0', U'_', U'ß', U'ж', U'日', U'\u093F', U'½', U'Ⅻ'}) {
    EXPECT_TRUE(is_word_character(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'-', U'\'', U' ', U'\u00A0', U'€', U'😀', U'\u0301'}) {
    EXPECT_FALSE(is_word_character(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'\0', U'\x1F', U'\x7F', U'\u0080', U'\u009F'}) {
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U' ', U'~', U'\u00A0', U'\u200E'}) {
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
  }
}

TEST(CodePoints, FreeOfControlsNeedsWellFormedText) {
  const struct {
    std::string_view text;
    bool free;
  } cases[] = {
      {"", true},
      {"plain text, ünïcödé", true},
      {"tab\there", false},
      {"del\x7F", false},
      {"c1 \xC2\x85", false},        // U+0085 written in UTF-8
      {"raw \x85 byte", false},      // not UTF-8 at all
      {"\xC0\xAF", false},           // overlong
      {"nbsp\xC2\xA0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_free_of_controls(c.text), c.free) << c.text;
  }
}

TEST(WhiteSpace, TrimAndSplitAtUnicodeWhiteSpace) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", "", {}},
      {" \t\u3000 ", "", {}},
      {"one", "one", {"one"}},
      {"  two  words\n", "two  words", {"two", "words"}},
      {"\u00A0a\u2028b\u0085", "a\u2028b", {"a", "b"}},
      {"x\xFF y", "x\xFF y", {"x\xFF", "y"}},  // bad bytes stay in their word
      {" \x80 ", "\x80", {"\x80"}},             // and are never white space, at either end
      {"\xE3\x80 \u3000", "\xE3\x80", {"\xE3\x80"}},
      {" a\u3000\x80 ", "a\u3000\x80", {"a", "\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
  }
}

TEST(WhiteSpace, CollapseJoinsWordsWithOneBlankInLowerCase) {
  const struct {
    std::string_view text;
    std::string_view collapsed;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"  Budget\u00A0 REVIEW\n Ärger ", "budget review ärger"},
      // Full lower-casing, frozen: imported task ids are derived from it.
      {"\u0130STANBUL \u03A3\u0391\u03A3", "i\u0307stanbul \u03C3\u03B1\u03C2"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::collapse_whitespace(c.text), c.collapsed) << c.text;
  EXPECT_EQ(collapse_spacing(" A \t B "), "A B");
}

// The word-at-a-time check against the byte-by-byte rule: each white-space
// byte, a doubled blank, other control bytes and non-ASCII letters at every
// place of texts of 1 to 20 bytes, so that each falls on every byte of an
// eight-byte word and across two words.
TEST(WhiteSpace, CollapsedAsciiWhereverTheWhiteSpaceFalls) {
  const auto by_bytes = [](std::string_view text) {
    bool after_space = true;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80 || (c >= '\t' && c <= '\r')) return false;
      if (c == ' ' && after_space) return false;
      after_space = c == ' ';
    }
    return !after_space || text.empty();
  };
  const std::string marks[] = {" ",      "  ",     "\t",     "\n", "\v",       "\f",      "\r",
                               "\x08", "\x0e", "\x1f", "!",  "\xc2\xa0", "\xc3\xa9"};
  EXPECT_TRUE(is_collapsed_ascii(""));
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string plain = std::string("abcdefghij klmnopqrst").substr(0, length);
    EXPECT_EQ(is_collapsed_ascii(plain), by_bytes(plain)) << plain;
    for (const std::string& mark : marks) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = plain.substr(0, at) + mark + plain.substr(at);
        EXPECT_EQ(is_collapsed_ascii(text), by_bytes(text)) << text;
      }
    }
  }
}

TEST(WhiteSpace, CollapseSpacingKeepsLetterCase) {
  const struct {
    std::string_view text;
    std::string_view collapsed;
  } cases[] = {
      {"  a\t\tb\nc  ", "a b c"},
      {"\u00A0 \u3000", ""},
      {"Plain", "Plain"},
      {"A\u0085B\u2028C\vD\u202FE", "A B C D E"},
      // Text already collapsed comes back as it is; one extra blank, a
      // blank at an end or another white-space character anywhere does not.
      {"a b, c. (d)", "a b, c. (d)"},
      {std::string_view("a\x01 b", 4), std::string_view("a\x01 b", 4)},
      {"a  b", "a b"},
      {" a b", "a b"},
      {"a b ", "a b"},
      {"a\rb", "a b"},
      {"a\fb c", "a b c"},
      {" ", ""},
      {"a \u00A0b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_spacing(c.text), c.collapsed) << c.text;
}

TEST(Sentences, StartsAreByteOffsetsOfUnicodeSentenceBoundaries) {
  const struct {
    std::string_view text;
    std::vector<std::size_t> starts;
  } cases[] = {
      {"", {}},
      {"One sentence", {0}},
      {"First one. Second", {0, 11}},
      {"\u00C9t\u00E9 fini. Apr\u00E8s", {0, 12}},  // offsets count bytes, not characters
      {"Mr. Smith went home. Then", {0, 4, 21}},  // no abbreviation list in the root rules
      {"Why? Because.\n\nNew", {0, 5, 14, 15}},  // each line feed ends a paragraph
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_starts(c.text), c.starts) << c.text;
}

// Found from the end, the last non-blank sentence starts where the forward
// pass over the whole text puts it, whatever context precedes it.
TEST(Sentences, TheLastNonBlankSentenceFromTheEndMatchesTheForwardPass) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> start;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"One sentence", 0},
      {"First one. Second", 11},
      {"First one. Second.  \n ", 11},  // trailing white space belongs to the sentence
      {"Why? Because.\n\n\n", 5},       // line feeds alone are no sentence
      {"He said \"Stop.\"  Then we left", 17},
      {"Wait\u2026 what? And then", 14},  // an ellipsis ends no sentence
      {"\u4ECA\u65E5\u306F\u3002\u660E\u65E5", 12},
      {"Mr. Smith went home. Then", 21},
      {"a.b.c. Done", 7},
      {"no stop anywhere in these words", 0},
      {"\u0928\u092E\u0964 \u0905\u092C", 10},  // a danda ends a sentence too
      {"line one\u2029line two", 11},             // a paragraph separator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_sentence_start(c.text), c.start) << c.text;
    const std::vector<std::string_view> pieces = sentence_pieces(c.text);
    std::optional<std::size_t> forward;
    for (std::string_view piece : pieces) {
      if (!trim_white_space(piece).empty()) forward = static_cast<std::size_t>(piece.data() - c.text.data());
    }
    EXPECT_EQ(last_sentence_start(c.text), forward) << c.text;
  }
}

// The search from the end reads only a window at the text's end: over long
// texts full of abbreviations, numbers, quotes, closers and scripts, every
// place the text may end at (mid-character included) gives the forward
// pass's answer, whatever the window's start falls on.
TEST(Sentences, TheLastSentenceOfALongTextMatchesTheForwardPass) {
  constexpr std::string_view kPieces[] = {
      "Mr. Smith", "U.S. Army", " 3.5 ", "etc. and then", "e.g. lower", "Stop!", "Why? ", "\"Quoted.\" ",
      "(aside.) ", "Wait\u2026 ", "\u4ECA\u65E5\u306F\u3002", "\n\n", " ", "   ", "word", "Word", "x",
      "\u0928\u092E\u0964 ", ", ", "caf\u00E9", "e\u0301", "\u2029", ". ", ".", "A.B", "\t"};
  std::uint64_t state = 7;
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 3; ++round) {
    std::string text;
    while (text.size() < 3000) text += kPieces[next(std::size(kPieces))];
    for (std::size_t end = 1; end <= text.size(); end += 1 + next(29)) {
      const std::string_view prefix = std::string_view(text).substr(0, end);
      std::optional<std::size_t> forward;
      for (std::string_view piece : sentence_pieces(prefix)) {
        if (!trim_white_space(piece).empty()) forward = static_cast<std::size_t>(piece.data() - prefix.data());
      }
      ASSERT_EQ(last_sentence_start(prefix), forward) << "round " << round << " end " << end;
    }
  }
  // "U.S" ends no sentence only because of the capital before the stop:
  // wherever it falls against the window, the boundary read stays the
  // forward pass's.
  for (std::size_t tail = 0; tail < 2100; ++tail) {
    const std::string text = "First. Then aaU.S" + std::string(tail, 'a');
    ASSERT_EQ(last_sentence_start(text), 7u) << "tail " << tail;
  }
  // A last sentence longer than any first window.
  const std::string long_sentence = "Done. Then " + std::string(5000, 'a') + " b";
  EXPECT_EQ(last_sentence_start(long_sentence), 6u);
}

// Asked for a start at most `within` bytes before the end, the search
// answers nothing for one further back, however long the sentence.
TEST(Sentences, TheLastSentenceIsLookedForOnlyWithinTheTailAskedFor) {
  const std::string long_sentence = "Done. Then " + std::string(5000, 'a') + " b";  // last starts at 6
  const struct {
    std::string_view text;
    std::size_t within;
    std::optional<std::size_t> start;
  } cases[] = {
      {"First one. Second", 6, 11},
      {"First one. Second", 5, std::nullopt},
      {"no stop anywhere in these words", 31, 0},
      {"no stop anywhere in these words", 30, std::nullopt},
      {"Stop. And on and on", 13, 6},
      {"Stop. And on and on", 12, std::nullopt},
      {long_sentence, 5007, 6},
      {long_sentence, 5006, std::nullopt},
      {long_sentence, 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_sentence_start(c.text, c.within), c.start) << c.text.substr(0, 40) << " " << c.within;
}

TEST(Unicode, SentencePiecesAndWordsFollowTheBoundaryRules) {
  EXPECT_EQ(sentence_pieces("We agree. Next step is X."),
            (std::vector<std::string_view>{"We agree. ", "Next step is X."}));
  EXPECT_TRUE(sentence_pieces("").empty());

  const struct {
    std::string_view text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"Send the report, to the auditors.", {"Send", "the", "report", "to", "the", "auditors"}},
      {"don't stop at 3.5 -- ok?", {"don't", "stop", "at", "3.5", "ok"}},
      {"  ... !! ", {}},
      {"Caf\xc3\xa9 na\xc3\xafve", {"Caf\xc3\xa9", "na\xc3\xafve"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_words(c.text), c.words) << c.text;
}

TEST(Unicode, WordSegmentsKeepEveryPieceAndBreakHanAndThaiPerCluster) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Pieces segments;
  } cases[] = {
      {"Plan, then go", {"Plan", ",", " ", "then", " ", "go"}},
      {"", {}},
      // Han and Thai segments are single clusters, never dictionary words.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", {"\xe6\x97\xa5", "\xe6\x9c\xac", "\xe8\xaa\x9e"}},
      {"\xe0\xb8\x81\xe0\xb8\xb4\xe0\xb8\x99", {"\xe0\xb8\x81\xe0\xb8\xb4", "\xe0\xb8\x99"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_segments(c.text), c.segments) << c.text;

  // A combining accent and an emoji with its presentation selector stay whole.
  EXPECT_EQ(grapheme_clusters("e\xcc\x81\xe2\x9d\xa4\xef\xb8\x8f"), (Pieces{"e\xcc\x81", "\xe2\x9d\xa4\xef\xb8\x8f"}));
}

}  // namespace
}  // namespace core::text
