// Profanity masking, the two final text forms and the punctuation check of
// a recognition model's vocabulary.
#include "asr/transcript_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "asr/postprocessor.h"

namespace vocet_speech::asr {
namespace {

// One input and the exact text expected from it; the loops below print the input when a comparison
// fails.
struct Case {
  const char* input;
  const char* expected;
};

TEST(TranscriptText, ProfanityMasking) {
  // The entries are written in lower case because the mask compares against a lower-cased form of
  // the text. The third literal is split in two because "b" and "e" are hex digits and would
  // otherwise be read as part of the escape before them.
  const ProfanityWords words = {"damn", "caf\xC3\xA9", "\xC3\xBC" "ber", "x"};
  // The cases pin down whole-word matching: "damnation" and "dam-n" stay as they are, while
  // brackets, commas and underscores around a listed word do not hide it.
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
  // The same white space as in the case above, but with an empty list, so tabs and trailing spaces
  // must survive.
  EXPECT_EQ(mask_profanity({}, "a\t\tb  "), "a\t\tb  ");
}

TEST(TranscriptText, ProfanityListLoading) {
  // The process id in the directory name keeps test processes running side by side from sharing or
  // deleting each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("zelvan-words-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded. Its five lines give two entries: two are blank, and "DAMN" lower-cases to
  // the same entry as the padded first line.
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
  // The last case shows that a tab before a full stop stays, since just the space character is
  // removed.
  const Case cases[] = {
      {"hello , world .", "hello, world."}, {"( yes )", "(yes)"}, {"50 %", "50%"},
      {"well - known", "well-known"},       {"a-b", "a-b"},       {"a -b", "a-b"},
      {"a\t.", "a\t."},
  };
  for (const Case& c : cases) EXPECT_EQ(punctuation_spacing(c.input), c.expected) << c.input;
}

TEST(TranscriptText, PlainForm) {
  // Marks are deleted rather than replaced by a space, so "one,two" becomes one word. Hyphen,
  // percent sign and apostrophe stay, and text made of marks and spaces alone ends up empty.
  const Case cases[] = {
      {"Hello, World!", "hello world"}, {"  A  ,  b  ", "a b"}, {"(e-mail) 50%", "e-mail 50%"},
      {"one,two", "onetwo"},            {". , ( )", ""},        {"It's \"OK\"", "it's ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text_form(c.input), c.expected) << c.input;
}

TEST(TranscriptText, SentenceEndPiecesMeanTheModelPunctuates) {
  // A prefix that a vocabulary piece may carry; a sentence-end mark has to be recognised with it
  // and without it.
  const std::string marker = "\xE2\x96\x81";
  EXPECT_TRUE(model_emits_punctuation({"a", marker + "."}));
  EXPECT_TRUE(model_emits_punctuation({"?"}));
  EXPECT_TRUE(model_emits_punctuation({marker + "\xE0\xA5\xA4"}));
  // A comma, a double full stop and the bare marker must not count, so a piece has to be exactly
  // one sentence-end mark after the optional prefix.
  EXPECT_FALSE(model_emits_punctuation({"a", marker + ",", ",", "..", marker}));
}

TEST(PostProcessor, WarningsAtConstructionAndTheFinalForms) {
  // Both settings name something that cannot be used here, so construction has to warn about each
  // and still give a working object.
  PostprocConfig config;
  config.itn_model_dir = "/models/itn";
  config.pnc_model = "/nonexistent/pnc.gguf";
  ::testing::internal::CaptureStderr();
  // The model punctuates itself: the PnC file is never opened.
  PostProcessor post(config, nullptr, true, BatchingOptions{});
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("[itn] WARNING: --itn-model-dir set (/models/itn) but this build has no ITN support"),
            std::string::npos);
  EXPECT_NE(warnings.find("[pnc] WARNING: model emits its own punctuation/capitalization; ignoring --pnc-model"),
            std::string::npos);
  EXPECT_FALSE(post.has_punctuator());

  ::testing::internal::CaptureStderr();
  // The same configuration with a model that does not punctuate itself: now the null backend is
  // what disables PnC, and the warning changes accordingly.
  PostProcessor no_backend(config, nullptr, false, BatchingOptions{});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[pnc] WARNING: --pnc-model set but no backend; PnC disabled."),
            std::string::npos);

  RecognitionOptions options;
  // Default options ask for no punctuation, so the plain form comes out; setting the flag below
  // selects the spacing form of the same input.
  EXPECT_EQ(post.dispatch("Hello , World .", options, nullptr, "en"), "hello world");
  options.punctuation = true;
  options.no_normalization = true;  // normalisation off changes nothing without a normaliser
  EXPECT_EQ(post.dispatch("Hello , World .", options, nullptr, "de"), "Hello, World.");
}

TEST(PostProcessor, ProfanityMasksTranscriptAndWordsButWordsSkipTheForms) {
  const auto dir = std::filesystem::temp_directory_path() / ("zelvan-post-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "list.txt") << "damn\n";
  PostprocConfig config;
  config.profanity_words_path = (dir / "list.txt").string();
  PostProcessor post(config, nullptr, false, BatchingOptions{});
  RecognitionOptions options;
  options.profanity_filter = true;
  // The words are passed by pointer and masked in place. They keep their case, while the
  // transcript is also lower-cased by the plain form.
  std::vector<DecodedWord> words = {{"Damn", 0, 1, 1.0f}, {"It", 1, 2, 1.0f}};
  EXPECT_EQ(post.dispatch("Damn It", options, &words, ""), "d*** it");
  EXPECT_EQ(words[0].text, "D***");
  EXPECT_EQ(words[1].text, "It");
  options.profanity_filter = false;
  // The same object with the filter switched off, which shows that the option is read for each
  // dispatch and not fixed at construction.
  EXPECT_EQ(post.dispatch("Damn It", options, &words, ""), "damn it");
  std::filesystem::remove_all(dir);
}

// Each case is a run of dispatches, the variable set or not before each,
// and the standard error it makes. The switch is read once per process, on
// first use, so every case runs in a process of its own: a death test in the
// "threadsafe" style starts the test binary again for it.
TEST(PostProcessor, TimingLinesFollowTheSwitchReadAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ms = "[0-9]+\\.[0-9][0-9]";
  // The 11 characters are the length of "Hello World", the text each dispatch below is given.
  const std::string lines = "\\[timing\\] postproc-cpu chars=11 profanity=" + ms + " itn=" + ms +
                            " ms\n\\[timing\\] postproc-dispatch queue=" + ms + " pnc=" + ms + " total=" + ms +
                            " ms\n";
  struct TimingCase {
    const char* name;
    std::vector<const char*> values;  // before each dispatch; null: unset
    std::string output;
  };
  // Presence of the variable decides, not its value: empty and "0" both turn the lines on. The
  // patterns are anchored at both ends because a death test otherwise accepts a match anywhere in
  // the output.
  const TimingCase cases[] = {
      {"set empty", {""}, "^" + lines + "done\n$"},
      {"set to 0", {"0"}, "^" + lines + "done\n$"},
      {"unset", {nullptr}, "^done\n$"},
      {"set after the first use", {nullptr, "1"}, "^done\ndone\n$"},
      {"unset after the first use", {"1", nullptr}, "^" + lines + "done\n" + lines + "done\n$"},
  };
  for (const TimingCase& c : cases) {
    EXPECT_EXIT(
        {
          PostProcessor post(PostprocConfig{}, nullptr, false, BatchingOptions{});
          for (const char* value : c.values) {
            // The variable is changed in the child process, so the parent's environment and the
            // other cases are not affected.
            if (value != nullptr) {
              ::setenv("VOCET_SPEECH_TIMING", value, 1);
            } else {
              ::unsetenv("VOCET_SPEECH_TIMING");
            }
            post.dispatch("Hello World", RecognitionOptions{}, nullptr, "en");
            // Marks the end of each dispatch in the output, so the pattern also checks which
            // dispatch printed the timing lines.
            std::fputs("done\n", stderr);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), c.output)
        << c.name;
  }
}

}  // namespace
}  // namespace vocet_speech::asr
