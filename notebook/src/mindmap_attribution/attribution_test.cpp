/*
 * Pins down how text becomes tokens, how tokens decide support, and how the capture gate cuts a
 * call short. The token and sentence tests run fixed tables through tokenize, is_significant and
 * split_sentences, and the support tests chain profile_item and sentence_supports through one
 * helper. The last group calls attribute_item and matching_sentence under a CaptureGate, so it
 * depends on the shared capture priority, which its fixture puts back after each test.
 */
#include "mindmap_attribution/attribution.h"

#include <gtest/gtest.h>

namespace zelvan::mindmap_attribution {
namespace {

using Tokens = std::vector<std::string>;

// "50 percent" joins into "50%", while "1,000 percent" stays two tokens. A hyphen before a digit
// reads as a sign, so 2024-05-01 yields 2024, -05 and -01. A currency sign parted from its digits
// by a space is lost. The last literal is written in two parts because \xff would otherwise take
// the b of "byte" as a further hex digit.
TEST(AttributionTokens, WordsNumbersAndContractions) {
  const struct {
    std::string_view text;
    Tokens tokens;
  } cases[] = {
      {"Cut the budget 50 percent", {"cut", "the", "budget", "50%"}},
      {"1,000 percent", {"1,000", "percent"}},
      {"2.5 percentage points", {"2.5%", "point"}},
      {"Don't ship", {"not", "ship"}},
      {"WON\u2019T stop", {"not", "stop"}},
      {"it's", {"it", "s"}},
      {"We shipped it.", {"we", "shipp", "it"}},
      {"Due 2024-05-01", {"due", "2024", "-05", "-01"}},
      {"$1,200.50 and -3% or +7", {"$1,200.50", "and", "-3%", "or", "+7"}},
      {"\u00a3 5 \u20ac9 $", {"5", "\u20ac9"}},
      {"q3 ends.", {"q", "3", "ends"}},
      {"3. and 4,", {"3", "and", "4"}},
      {"Caf\u00c9 \u00dcBER \u0661\u0662", {"caf\u00e9", "\u00fcber"}},
      {"Never MAYBE possibly meetings", {"never", "maybe", "possibly", "meeting"}},
      {"bad\xff" "byte", {"bad", "byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

// Forms of one verb have to meet in one stem, as "decided", "decides" and "decide" do in "decid".
// Short words keep their ending: "thing" and "using" stay whole while "meeting" becomes "meet".
TEST(AttributionTokens, StemmingByByteLength) {
  const struct {
    std::string_view word, stem;
  } cases[] = {
      {"decisions", "decision"}, {"decided", "decid"}, {"decides", "decid"}, {"decide", "decid"},
      {"closed", "clos"},        {"closes", "clos"},   {"meeting", "meet"},  {"versus", "versu"},
      {"analysed", "analys"},    {"goes", "goes"},     {"thing", "thing"},   {"whole", "whol"},
      {"using", "using"},        {"pages", "page"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.word), Tokens{std::string(c.stem)}) << c.word;
}

// is_significant does not stem its argument and knows stop words in their stemmed form, so it
// expects tokens from tokenize: "versu" is a stop word but the raw "versus" is not.
TEST(AttributionTokens, SignificanceAndMarkers) {
  for (const std::string_view stop : {"a", "vs", "the", "find", "versu", "compar", "current"}) {
    EXPECT_FALSE(is_significant(stop)) << stop;
  }
  for (const std::string_view word : {"x", "no", "if", "ship", "2", "-05", "currents", "versus"}) {
    EXPECT_TRUE(is_significant(word)) << word;
  }
  EXPECT_TRUE(has_negation(tokenize("ship without tests")));
  EXPECT_FALSE(has_negation(tokenize("knot nothing")));
  EXPECT_TRUE(has_hedge(tokenize("if so")));
}

// A point counts as decimal when digits stand on both sides, so ".5" is cut after its point and
// "end 3." ends a piece. The carriage return of a CRLF stays in the piece before the cut.
TEST(AttributionSentences, CutsAfterSeparatorsButNotDecimalPoints) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_sentences("Version 2.5 ships. Then stop!"), (Pieces{"Version 2.5 ships.", " Then stop!", ""}));
  EXPECT_EQ(split_sentences(".5 left"), (Pieces{".", "5 left"}));
  EXPECT_EQ(split_sentences("a?b\r\nc"), (Pieces{"a?", "b\r\n", "c"}));
  EXPECT_EQ(split_sentences("end 3."), (Pieces{"end 3.", ""}));
  EXPECT_EQ(split_sentences(""), (Pieces{""}));
}

// An item without a profile counts as unsupported, so a false here can come from either step;
// "Plan" fails even against itself because it has no significant token.
bool supports(std::string_view item, std::string_view sentence) {
  const auto profile = profile_item(item);
  return profile && sentence_supports(*profile, sentence);
}

// Stems must be equal, not merely related: "shipped" gives "shipp", which does not meet the "ship"
// of the item. A number that the sentence has beyond those of the item also refuses it, as the
// added 3 million does.
TEST(AttributionSupport, WordsOrderNumbersNegationAndHedging) {
  const struct {
    std::string_view item, sentence;
    bool supported;
  } cases[] = {
      {"Ship the release", "Ship the release on Friday", true},
      {"Ship the release", "Do not ship the release", false},
      {"Ship the release", "We might ship the release", false},
      {"Don't ship the release", "We will not ship the release", true},
      {"Release then ship", "Ship it, then release it", false},
      {"Release then ship", "Releases are done, then we shipped", false},
      {"Releases shipping", "The release is shipping", true},
      {"Budget is 5 million", "Budget is 5 million, was 3 million", false},
      {"Budget is 5 million", "The budget: 5 million dollars", true},
      {"Raise 5 then 3", "Raise 3 then 5", false},
      {"Raise 5 then 5", "Raise 5 now and 5 later", true},
      {"Raise 5 then 5", "Raise 5 now", false},
      {"Cut the budget 50 percent", "They cut our budget by 50%", true},
      {"Plan", "Plan", false},
      {"Plans agreed", "The plans were agreed", true},
      {"Rollout", "Rollout", true},
      {"Rollout", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(supports(c.item, c.sentence), c.supported) << c.item << " | " << c.sentence;
}

TEST(AttributionSupport, ItemsThatCanNeverBeSupported) {
  EXPECT_FALSE(profile_item("Will you do it"));
  EXPECT_FALSE(profile_item(std::string(4097, 'a')));
  EXPECT_TRUE(profile_item(std::string(4096, 'a')));
  // 10 times 26 words of four bytes make 1040 bytes, well under the byte limit, so the refusal can
  // come from the word limit alone.
  std::string many;
  for (char a = 'a'; a < 'k'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) many += std::string{'z', a, b, ' '};  // 260 distinct words
  }
  EXPECT_FALSE(profile_item(many));
  // An over-long sentence is passed over even when it holds the item.
  const auto profile = profile_item("Rollout");
  ASSERT_TRUE(profile);
  EXPECT_FALSE(sentence_supports(*profile, "Rollout " + std::string(kMaxSentenceBytes, ' ')));
}

class AttributionGate : public ::testing::Test {
 protected:
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
  CaptureGate gate() {
    auto begun = CaptureGate::begin(true);
    EXPECT_TRUE(begun);
    return *begun;
  }
};

// Passage 1 supports the item in two sentences and still counts once. Considering four passages
// instead of two brings in passage 3, which supports it as well, and the answer turns ambiguous
// with no indices.
TEST_F(AttributionGate, PicksTheOnePassageOrSaysItCannotTell) {
  const std::vector<std::string> passages = {
      "Welcome everyone.", "Budget talk. We ship the release on Friday. We ship the release, yes.",
      "   ", "Ship the release later?"};
  const struct {
    std::string_view item;
    std::size_t count;  // passages considered
    std::string_view status;
    std::vector<std::size_t> indices;
  } cases[] = {
      {"Ship the release", 2, "matched", {1}},
      {"Ship the release", 4, "ambiguous", {}},
      {"Ship the release", 0, "unmatched", {}},
      {"Cancel the release", 4, "unmatched", {}},
      {"Plan", 4, "unmatched", {}},
      {"Welcome", 4, "matched", {0}},
      {"Talk", 4, "unmatched", {}},
  };
  for (const auto& c : cases) {
    const auto found = attribute_item(c.item, std::span(passages).first(c.count), gate());
    ASSERT_TRUE(found) << c.item;
    EXPECT_EQ(found->status, c.status) << c.item << " over " << c.count;
    EXPECT_EQ(found->passages, c.indices) << c.item << " over " << c.count;
  }
}

// Two supporting sentences give nothing here, although attribute_item accepts such a passage. The
// outer result still succeeds, so each case checks it before looking at the optional inside.
TEST_F(AttributionGate, NarrowsAPassageToItsOneSupportingSentence) {
  const auto one = matching_sentence("ship on 3 May", "  Hello.\n We ship on 3 May.  Then rest!", gate());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::optional<std::string>("We ship on 3 May."));
  const auto two = matching_sentence("ship the release", "Ship the release. Ship the release!", gate());
  ASSERT_TRUE(two);
  EXPECT_FALSE(*two);
  const auto none = matching_sentence("Plan", "Plan.", gate());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AttributionGate, AChangeOfPriorityEndsTheCallWithoutAnAnswer) {
  const std::vector<std::string> passages = {"Nothing here.", "Ship the release now."};
  // Checks: entry, passage 0, its sentences (2), passage 1, ...
  for (const bool reserved : {true, false}) {
    // The gate begins under the opposite of the value that the flip brings, so the loop covers a
    // change in both directions.
    capture_priority::set(!reserved);
    const CaptureGate begun = *CaptureGate::begin(false);
    // Entry is check 1, passage 0 is check 2, and its pieces "Nothing here." and the empty tail
    // are 3 and 4. The fifth check therefore falls on passage 1, before its supporting sentence
    // can produce a match.
    capture_priority::testing::flip_at_check(5, reserved);
    const auto found = attribute_item("Ship the release", passages, begun);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().variant, EngineError::CapturePriority);
    capture_priority::testing::clear();
  }
  capture_priority::set(false);
  const CaptureGate begun = gate();
  capture_priority::testing::flip_at_check(2, true);
  const auto sentence = matching_sentence("Ship the release", "Ship the release now.", begun);
  ASSERT_FALSE(sentence);
  EXPECT_EQ(sentence.error().variant, EngineError::CapturePriority);
}

}  // namespace
}  // namespace zelvan::mindmap_attribution
