/*
 * Pins down where excerpts begin and end and which ids, group and white space they carry. Most
 * requests are short JSON texts passed through excerpts_of, while a few set the segment texts
 * afterwards so that exact white space can be tried. Speech and text paths are told apart by
 * running like segments under different contracts and audio lists. The last test covers word runs
 * by themselves.
 */
#include "generation/note_delta/excerpts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// The parsed request is gone when this returns; excerpts own their strings, so the result stays
// valid. A failure is recorded and gives an empty list, which the size checks of the callers then
// catch.
std::vector<Excerpt> excerpts_of(std::string_view request) {
  auto excerpts = build_excerpts(parsed(request));
  EXPECT_TRUE(excerpts) << request;
  return excerpts ? *excerpts : std::vector<Excerpt>{};
}

using Ids = std::vector<std::string>;

TEST(Excerpts, SpeechIsJoinedIntoRunsThenCutIntoSentences) {
  const auto two = excerpts_of(R"({"output_contract":"notes-delta-v8","audio_sources":["a","b"],
      "source_groups":{"a":0,"b":0},"segments":[{"id":"a","text":"Hello"},{"id":"b","text":"world."}]})");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "Hello world.");
  EXPECT_EQ(two[0].source_ids, (Ids{"a", "b"}));

  // A line break in speech is a space and ends no sentence.
  const auto split = excerpts_of(R"({"output_contract":"notes-delta-v5","audio_sources":["a","b"],
      "source_groups":{"a":0,"b":0},"segments":[{"id":"a","text":"We agree. Next"},{"id":"b","text":"step\nis X."}]})");
  // "Next" ends the first segment and "step" begins the second, so the second sentence cites both,
  // while "We agree." ends before b starts and cites a alone.
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].text, "We agree.");
  EXPECT_EQ(split[0].source_ids, (Ids{"a"}));
  EXPECT_EQ(split[0].trailing_whitespace, " ");
  EXPECT_EQ(split[1].text, "Next step is X.");
  EXPECT_EQ(split[1].source_ids, (Ids{"a", "b"}));
}

TEST(Excerpts, SpeechOfOlderContractsOrOutsideTheAudioSetIsText) {
  // The first request has a contract below v5, the second an audio list without a or b. Either is
  // enough to keep the segments apart: "Next" and "step is X." stay two excerpts, with a line feed
  // between them.
  for (std::string_view request : {
           R"({"output_contract":"notes-delta-v4","audio_sources":["a","b"],"source_groups":{"a":0,"b":0},
               "segments":[{"id":"a","text":"We agree. Next"},{"id":"b","text":"step is X."}]})",
           R"({"output_contract":"notes-delta-v8","audio_sources":["c"],"source_groups":{"a":0,"b":0},
               "segments":[{"id":"a","text":"We agree. Next"},{"id":"b","text":"step is X."}]})"}) {
    const auto excerpts = excerpts_of(request);
    ASSERT_EQ(excerpts.size(), 3u);
    EXPECT_EQ(excerpts[1].text, "Next");
    EXPECT_EQ(excerpts[2].leading_whitespace, "\n");
  }
}

TEST(Excerpts, TextIsCutIntoLinesAndSentencesKeepingItsWhiteSpace) {
  const auto lines = excerpts_of(R"({"segments":[{"id":"a","text":"Line one.\nLine two."}]})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].trailing_whitespace, "\n");
  EXPECT_EQ(lines[1].text, "Line two.");

  const struct {
    std::string_view first, second, leading;
  } cases[] = {{"A.", "B.", "\n"}, {"A. ", "B.", ""}, {"A.", " B.", " "}};
  // The line feed between segments of one group is added just when neither side has white space:
  // "A." before "B." gets it, while a space after "A." or before "B." already parts them.
  for (const auto& c : cases) {
    Value request = parsed(R"({"source_groups":{"a":3,"b":3},"segments":[{"id":"a"},{"id":"b"}]})");
    request.find("segments")->as_array()[0].set("text", c.first);
    request.find("segments")->as_array()[1].set("text", c.second);
    auto excerpts = build_excerpts(request);
    ASSERT_TRUE(excerpts && excerpts->size() == 2u);
    EXPECT_EQ((*excerpts)[1].leading_whitespace, c.leading) << c.first << "|" << c.second;
    EXPECT_EQ((*excerpts)[1].group, 3u);
  }

  // Put back together, the excerpts of a text segment give its text.
  const std::string text = "  First point.  Second one?\r\n\n Third ";
  Value request = parsed(R"({"segments":[{"id":"a"}]})");
  request.find("segments")->as_array()[0].set("text", text);
  std::string joined;
  const auto pieces = build_excerpts(request);
  ASSERT_TRUE(pieces);
  // The text falls into three lines. The middle one is a bare line feed, which is held back and
  // becomes part of the white space before "Third", so the blank line survives the joining.
  for (const Excerpt& excerpt : *pieces) {
    joined += excerpt.leading_whitespace + excerpt.text + excerpt.trailing_whitespace;
  }
  EXPECT_EQ(joined, text);
}

TEST(Excerpts, GroupsFallBackToPositionsAndRunsKeepSourceOrder) {
  // Segment c is blank and its group "x" is not a number, yet it still takes position 2, so d,
  // which has no entry, falls back to group 3.
  const auto excerpts = excerpts_of(R"({"output_contract":"notes-delta-v8","audio_sources":["a"],
      "source_groups":{"a":0,"c":"x"},
      "segments":[{"id":"a","text":"Spoken words."},{"text":"No id."},{"id":"c","text":"  \n "},{"id":"d","text":"Ungrouped."}]})");
  ASSERT_EQ(excerpts.size(), 3u);
  EXPECT_EQ(excerpts[0].text, "Spoken words.");
  EXPECT_EQ(excerpts[1].group, 1u);
  EXPECT_TRUE(excerpts[1].source_ids.empty());
  // The blank segment gives nothing and lends none of its white space.
  EXPECT_EQ(excerpts[2].group, 3u);
  EXPECT_EQ(excerpts[2].leading_whitespace, "");
}

TEST(Excerpts, MalformedSegmentsAreInvalidEvidence) {
  // Covers a missing list, a list of the wrong type, a segment without text, a text that is a
  // number and a segment that is not an object.
  for (std::string_view request : {R"({})", R"({"segments":{}})", R"({"segments":[{"id":"a"}]})",
                                   R"({"segments":[{"id":"a","text":5}]})", R"({"segments":["x"]})"}) {
    auto excerpts = build_excerpts(parsed(request));
    ASSERT_FALSE(excerpts) << request;
    EXPECT_EQ(excerpts.error().variant, EngineError::InvalidEvidence);
  }
}

TEST(Excerpts, WordRunsCompareWholeWordsInOrder) {
  // The comma in "the report, to" is ignored, but capitals and word order count, and "report" is
  // not found in "reports" because whole words are compared. A run of dots has no words and is
  // never contained.
  const struct {
    std::string_view text, run;
    bool contains;
  } cases[] = {
      {"Send the report to the auditors", "the report, to", true},
      {"Send the report to the auditors", "The report", false},
      {"Send the report to the auditors", "report the", false},
      {"Send the reports", "report", false},
      {"Ana will do it", "...", false},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word_run(c.text, c.run), c.contains) << c.text << " / " << c.run;
}

}  // namespace
}  // namespace zelvan::note_delta
