/*
 * Exercises segmentation from the outside: table tests compare exact chunks or error variants, a
 * round-trip test checks sizes and lossless text over several budgets, and smaller tests pin the
 * cost and sentence helpers. Inputs are built as id and text objects, cut under an open capture
 * gate, and flattened into plain pairs for comparison. Capture priority is state shared between
 * tests, so tests that may touch it use the fixture that resets it.
 */
#include "generation/segments.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "json/write.h"
#include "sql/run.h"

namespace zelvan::notes {
namespace {

using core::json::Array;
using core::json::Member;
using core::json::Object;
using core::json::Value;

// Exactly two members, the shape whose size segments.cpp counts by escaped length instead of
// writing it out.
Value item(std::string id, std::string text) {
  return Value(Object{Member{"id", Value(std::move(id))}, Member{"text", Value(std::move(text))}});
}

// The chunks as lists of (id, text) pairs.
using Pieces = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Looks members up without checking for null, so it suits successful segment_inputs results, where
// each chunk has "segments" and each segment a string id and text.
Pieces pieces_of(const std::vector<Value>& chunks) {
  Pieces out;
  for (const Value& chunk : chunks) {
    auto& listed = out.emplace_back();
    for (const Value& segment : chunk.find("segments")->as_array()) {
      listed.emplace_back(segment.find("id")->as_string(), segment.find("text")->as_string());
    }
  }
  return out;
}

// A gate that fails to open comes back through the same result as a segmentation error, so callers
// check one place.
EngineResult<Pieces> segment(std::vector<Value> items, std::uint64_t budget) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const std::vector<Value> chunks, segment_inputs(std::move(items), budget, gate));
  return pieces_of(chunks);
}

// Writes the value out in full, which makes it an independent check on the sizes segments.cpp adds
// up from skeletons and escaped lengths. The value must be writable, since the result is
// dereferenced unchecked.
std::uint64_t json_size(const Value& value) { return core::json::write(value, core::json::MemberOrder::Sorted)->size(); }

class SegmentationTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so a planned flip or a raised priority does not
  // reach the next test.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
};

// Skeleton {"id":"a","text":""} is 20 bytes, so a budget of 30 leaves ten
// plain characters per segment of item "a".
TEST_F(SegmentationTest, CutsPreferParagraphsThenUnfinishedSentencesThenWhiteSpace) {
  // Worked case at budget 60: "Para one.\n\nPara two" costs 20 + 13 + 8 = 41, as each line feed
  // escapes to two bytes. "Tail text" costs 29, and 70 is too much, so the chunk closes. The tail
  // "Para two" costs 28 and 28 + 29 = 57 fits, so it moves. With the 42-byte piece of the later
  // case, 28 + 42 = 70 does not fit and the tail stays.
  const struct {
    const char* what;
    std::vector<Value> items;
    std::uint64_t budget;
    Pieces expected;
  } cases[] = {
      {"fits whole", {item("a", "Short text.")}, 100, {{{"a", "Short text."}}}},
      {"same id joins in one segment", {item("a", "one "), item("a", "two")}, 100, {{{"a", "one two"}}}},
      {"empty text adds nothing", {item("a", ""), item("b", "x")}, 100, {{{"b", "x"}}}},
      {"no white space: exact budget boundaries",
       {item("a", "abcdefghijklmnopqrstuvwxy")},
       30,
       {{{"a", "abcdefghij"}}, {{"a", "klmnopqrst"}}, {{"a", "uvwxy"}}}},
      {"just after the last white space", {item("a", "aa bbbbbbbbb")}, 30, {{{"a", "aa "}}, {{"a", "bbbbbbbbb"}}}},
      {"a blank that does not fit ends the piece", {item("a", "aaa bbbbbb cc")}, 30,
       {{{"a", "aaa bbbbbb"}}, {{"a", " cc"}}}},
      {"before an unfinished sentence", {item("a", "One. Two three four")}, 35,
       {{{"a", "One. "}}, {{"a", "Two three four"}}}},
      {"a full chunk moves its last paragraph ahead of the next piece",
       {item("a", "Para one.\n\nPara two"), item("b", "Tail text")},
       60,
       {{{"a", "Para one.\n\n"}}, {{"a", "Para two"}, {"b", "Tail text"}}}},
      {"a moved tail takes whole segments along; a piece of the last one's id extends it",
       {item("a", "Para one.\n\nTwo"), item("b", "xx"), item("b", "yyyyyy")},
       60,
       {{{"a", "Para one.\n\n"}}, {{"a", "Two"}, {"b", "xxyyyyyy"}}}},
      {"a tail too long for the next chunk stays",
       {item("a", "Para one.\n\nPara two"), item("b", "Tail text that is long")},
       60,
       {{{"a", "Para one.\n\nPara two"}}, {{"b", "Tail text that is long"}}}},
      {"without a paragraph the unfinished sentence moves",
       {item("a", "Done here. Half"), item("b", "More words")},
       60,
       {{{"a", "Done here. "}}, {{"a", "Half"}, {"b", "More words"}}}},
      {"escapes count at their escaped length", {item("a", "\"\"\"\"\"\"")}, 30,
       {{{"a", "\"\"\"\"\""}}, {{"a", "\""}}}},
  };
  for (const auto& c : cases) {
    auto result = segment(c.items, c.budget);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(result) << c.what << ": " << error_code(result.error());
    EXPECT_EQ(*result, c.expected) << c.what;
  }
}

TEST_F(SegmentationTest, BadInputIsRefused) {
  const struct {
    const char* what;
    std::vector<Value> items;
    std::uint64_t budget;
    EngineError::Variant error;
  } cases[] = {
      {"no items", {}, 100, EngineError::InvalidEvidence},
      {"only empty texts", {item("a", ""), item("b", "")}, 100, EngineError::InvalidEvidence},
      {"numeric id",
       {Value(Object{Member{"id", Value(7)}, Member{"text", Value("x")}})},
       100,
       EngineError::InvalidEvidence},
      {"missing text", {Value(Object{Member{"id", Value("a")}})}, 100, EngineError::InvalidEvidence},
      {"not an object", {Value("a")}, 100, EngineError::InvalidEvidence},
      {"one character does not fit", {item("a", "xy")}, 20, EngineError::ObjectTooLarge},
      {"an escaped character does not fit", {item("a", "x\x01")}, 25, EngineError::ObjectTooLarge},
  };
  for (const auto& c : cases) {
    auto result = segment(c.items, c.budget);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().variant, c.error) << c.what;
  }
}

// Every segment and every chunk within the budget, consecutive pieces of
// one item merged, and per item the texts give back the item byte for byte.
TEST_F(SegmentationTest, NothingIsLostAddedOrMovedAndEverythingFits) {
  // The 'z' text is 1027 bytes in a single paragraph, so it skips the whole-paragraph shortcut for
  // texts under 1024 bytes and needs cutting even at budget 1000.
  const std::vector<std::string> texts = {
      "Plain words in a row, with commas; and a full stop. Then an unfinished",
      "Tabs\tand\r\ncarriage returns\r\n\r\nand a new paragraph after them.",
      "\u00C9l\u00E8ve na\u00EFve \u2014 \u65E5\u672C\u8A9E\u306E\u6587\u3002\u6B21\u306E\u6587",
      "Quotes \"inside\" and back\\slashes and \x01 control \x1F characters.",
      "\n\n\n  leading blank lines\n\n\ntrailing ones\n\n\n",
      "Short.",
      std::string(700, 'z') + " " + std::string(300, 'y') + ". Ends? \u201CQuoted.\u201D Open",
      "\u00BB\u2019\u201D)]\"' closers alone",
  };
  // The ids are six bytes long, so a skeleton takes 25 and the smallest budget leaves 15 bytes for
  // text, enough for any one escaped character here.
  for (const std::uint64_t budget : {40u, 57u, 90u, 200u, 1000u}) {
    std::vector<Value> items;
    for (std::size_t i = 0; i < texts.size(); ++i) items.push_back(item("item-" + std::to_string(i), texts[i]));
    auto gate = CaptureGate::begin(true);
    ASSERT_TRUE(gate);
    auto chunks = segment_inputs(items, budget, *gate);
    ASSERT_TRUE(chunks) << budget;
    std::map<std::string, std::string> joined;
    for (const Value& chunk : *chunks) {
      ASSERT_EQ(chunk.as_object().size(), 1u);
      std::uint64_t chunk_size = 0;
      const Array& segments = chunk.find("segments")->as_array();
      ASSERT_FALSE(segments.empty());
      for (std::size_t s = 0; s < segments.size(); ++s) {
        const Value& segment = segments[s];
        ASSERT_EQ(segment.as_object().size(), 2u);
        EXPECT_LE(json_size(segment), budget);
        // Sums bare segment sizes, because the budget leaves out the brackets and commas between
        // segments.
        chunk_size += json_size(segment);
        if (s > 0) {
          // Neighbours with one id would mean a piece was appended as a new segment instead of
          // extending the last one.
          EXPECT_NE(*segments[s - 1].find("id"), *segment.find("id")) << "unmerged pieces";
        }
        // Chunks and segments are visited in output order, so text moved out of place shows up as
        // a mismatch just like lost or added text.
        joined[segment.find("id")->as_string()] += segment.find("text")->as_string();
      }
      EXPECT_LE(chunk_size, budget);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(joined["item-" + std::to_string(i)], texts[i]) << "budget " << budget << " item " << i;
    }
  }
}

TEST_F(SegmentationTest, ACaptureStopsALongParagraphWithinTheNextThousandCharacters) {
  // Checks: the item, then the paragraph's characters 0, 1024, 2048 ...
  for (const auto& [length, stopped] : {std::pair{1024u, false}, std::pair{1025u, true}}) {
    auto gate = CaptureGate::begin(true);
    ASSERT_TRUE(gate);
    capture_priority::testing::flip_at_check(3, true);
    auto chunks = segment_inputs({item("a", std::string(length, 'w'))}, 1 << 20, *gate);
    EXPECT_EQ(!chunks, stopped) << length;
    if (!chunks) {
      EXPECT_EQ(chunks.error().variant, EngineError::CapturePriority);
    }
    // Reset here as well, since both lengths run within one test and TearDown comes only after the
    // second.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
}

// The text x"y escapes to four bytes. Beside the 20-byte skeleton that makes 24, whether there is
// no segment before it or one with another id; after a segment with the same id only the four
// bytes count.
TEST(SegmentCost, AnExtendingPieceCostsOnlyItsEscapedText) {
  const Value last = item("a", "before");
  EXPECT_EQ(*segment_cost(nullptr, item("a", "x\"y")), 24u);
  EXPECT_EQ(*segment_cost(&last, item("a", "x\"y")), 4u);
  EXPECT_EQ(*segment_cost(&last, item("b", "x\"y")), 24u);
}

// Offsets are bytes, not characters: in the last case the two-byte letters put the second sentence
// at 12 rather than 10. A lone unfinished sentence starts at 0 and gives nothing, as a cut there
// would leave an empty head. `within` keeps its default, so distance from the end plays no part.
TEST(UnfinishedSentence, StartOfTheLastSentenceWhenItIsNotComplete) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> start;
  } cases[] = {
      {"", std::nullopt},
      {"Done.", std::nullopt},
      {"One. Two.\u201D)", std::nullopt},                 // closers after the full stop
      {"Is it? \u3002", std::nullopt},                     // ideographic full stop
      {"One done. Two not", 10},
      {"One done. Two not  ", 10},                         // trailing blanks are not passed over
      {"A single unfinished one", std::nullopt},
      {"Done. \n\n  ", std::nullopt},                      // only blanks after the last sentence
      {"\u00C9t\u00E9 fini. Apr\u00E8s", 12},              // byte offset
  };
  for (const auto& c : cases) EXPECT_EQ(unfinished_sentence_start(c.text), c.start) << c.text;
}

}  // namespace
}  // namespace zelvan::notes
