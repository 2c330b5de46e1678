// Profanity masking, the two final text forms and the punctuation check of
// a recognition model's vocabulary.
#include "asr/transcript_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asr/postprocessor.h"

namespace vocet_speech::asr {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(TranscriptText, ProfanityMasking) {
  const ProfanityWords words = {"damn", "caf\xC3\xA9", "\xC3\xBC" "ber", "x"};
  const Case cases[] = {
      {"Damn, it's DAMN!", "D***, it's D***!"},
      {"(damn)", "(d***)"},
      {"damnation dam-n", "damnation dam-n"},
      {"Caf\xC3\xA9", "C***"},                   // four characters, five bytes
      {"\xC3\x9C" "ber", "\xC3\x9C" "ber"},      // Ü is not lower-cased, so no match
      {"?!", "?!"},
      {"x", "x"},                                 // one character keeps it and gains nothing
      {"a\t\tb  ", "a b"},                        // white space normalised once the list has words
      {"_damn_", "_d***_"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_profanity(words, c.input), c.expected) << c.input;
  EXPECT_EQ(mask_profanity({}, "a\t\tb  "), "a\t\tb  ");
}

TEST(TranscriptText, ProfanityListLoading) {
  const auto dir = std::filesystem::temp_directory_path() / ("zelvan-words-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "list.txt") << "  Damn\r\n\n   \nfoo bar\nDAMN\n";
  std::ofstream(dir / "blank.txt") << "\n \t\n";
  const ProfanityWords words = load_profanity_words((dir / "list.txt").string());
  EXPECT_EQ(words, (ProfanityWords{"damn", "foo bar"}));
  EXPECT_TRUE(load_profanity_words((dir / "blank.txt").string()).empty());
  EXPECT_TRUE(load_profanity_words((dir / "missing.txt").string()).empty());
  EXPECT_TRUE(load_profanity_words("").empty());
  std::filesystem::remove_all(dir);
}

TEST(TranscriptText, PunctuationSpacing) {
  const Case cases[] = {
      {"hello , world .", "hello, world."}, {"( yes )", "(yes)"}, {"50 %", "50%"},
      {"well - known", "well-known"},       {"a-b", "a-b"},       {"a -b", "a-b"},
      {"a\t.", "a\t."},
  };
  for (const Case& c : cases) EXPECT_EQ(punctuation_spacing(c.input), c.expected) << c.input;
}

TEST(TranscriptText, PlainForm) {
  const Case cases[] = {
      {"Hello, World!", "hello world"}, {"  A  ,  b  ", "a b"}, {"(e-mail) 50%", "e-mail 50%"},
      {"one,two", "onetwo"},            {". , ( )", ""},        {"It's \"OK\"", "it's ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text_form(c.input), c.expected) << c.input;
}

TEST(TranscriptText, SentenceEndPiecesMeanTheModelPunctuates) {
  const std::string marker = "\xE2\x96\x81";
  EXPECT_TRUE(model_emits_punctuation({"a", marker + "."}));
  EXPECT_TRUE(model_emits_punctuation({"?"}));
  EXPECT_TRUE(model_emits_punctuation({marker + "\xE0\xA5\xA4"}));
  EXPECT_FALSE(model_emits_punctuation({"a", marker + ",", ",", "..", marker}));
}

}  // namespace
}  // namespace vocet_speech::asr
