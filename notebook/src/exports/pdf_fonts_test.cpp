#include "exports/pdf_fonts.h"

#include <gtest/gtest.h>

#include <string>

#include "capture_gate/capture_gate.h"

namespace zelvan::pdf {
namespace {

EngineResult<void> no_check() { return {}; }

class FontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::int32_t next = 3;
    auto loaded = FontSet::load(next);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(next, 19);
    fonts_ = new FontSet(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete fonts_;
    fonts_ = nullptr;
  }
  static std::vector<ShapedGlyph> shaped(std::string_view text, float size = 10) {
    auto glyphs = fonts_->shape(text, size, no_check);
    EXPECT_TRUE(glyphs) << text;
    return glyphs ? *glyphs : std::vector<ShapedGlyph>{};
  }
  static float width(const std::vector<ShapedGlyph>& glyphs) {
    float sum = 0;
    for (const ShapedGlyph& g : glyphs) sum += g.x_advance;
    return sum;
  }
  static FontSet* fonts_;
};
FontSet* FontTest::fonts_ = nullptr;

TEST_F(FontTest, TheTableParsesWithItsNumbersAndOutlines) {
  const std::vector<LoadedFont>& fonts = fonts_->fonts();
  ASSERT_EQ(fonts.size(), kFontCount);
  for (std::size_t i = 0; i < kFontCount; ++i) {
    EXPECT_EQ(fonts[i].object, static_cast<std::int32_t>(3 + i));
    EXPECT_EQ(fonts[i].resource, "F" + std::to_string(i));
  }
  EXPECT_EQ(fonts[0].metrics.units_per_em, 2048);
  EXPECT_FALSE(fonts[0].metrics.cff);
  EXPECT_TRUE(fonts[15].metrics.cff);
  EXPECT_EQ(fonts[1].metrics.units_per_em, 1000);
  // The outline emoji font: TrueType at 2048 units per em.
  EXPECT_NE(fonts[14].face, nullptr);
  EXPECT_EQ(fonts[14].metrics.units_per_em, 2048);
  EXPECT_FALSE(fonts[14].metrics.cff);
}

TEST_F(FontTest, EachClusterTakesTheFirstFontThatCoversIt) {
  const struct {
    const char* text;
    std::size_t font;
  } cases[] = {
      {"abc", 0},
      {"\xce\xb1\xd0\xb4\xd7\xa9\x37\xc2\xb7", 0},  // Greek, Cyrillic, Hebrew, a digit, U+00B7
      {"\xe0\xa4\xa8\xe0\xa4\xae", 1},              // Devanagari
      {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 2},      // Arabic
      {"\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1", 13},  // Thai
      {"\xe6\xbc\xa2\xe3\x81\x8b\xed\x95\x9c", 15},  // Han, kana, hangul
      {"\xe2\x80\x8d\xef\xb8\x8f", 0},              // only a joiner and a selector
      {"\xe2\x9d\xa4\xef\xb8\x8f", 14},             // a heart with the emoji selector
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", 14},  // woman, joiner, laptop
  };
  for (const auto& c : cases) {
    for (const ShapedGlyph& glyph : shaped(c.text)) EXPECT_EQ(glyph.font, c.font) << c.text;
  }
  // Ethiopic, Georgian, Armenian and Khmer letters have no font.
  for (const char* text : {"\xe1\x88\x80", "\xe1\x83\x90", "\xd5\xa1", "\xe1\x9e\x80", "ok \xe1\x88\x80"}) {
    const auto glyphs = fonts_->shape(text, 10, no_check);
    ASSERT_FALSE(glyphs) << text;
    EXPECT_EQ(glyphs.error(), EngineError::ExportUnsupportedText);
  }
}

TEST_F(FontTest, LatinShapesToItsGlyphsAndScalesWithTheSize) {
  EXPECT_TRUE(shaped("").empty());
  const std::vector<ShapedGlyph> small = shaped("abc", 10);
  ASSERT_EQ(small.size(), 3u);
  // LiberationSans glyph ids and the advance of "a" (1139 of 2048 units).
  EXPECT_EQ(small[0].glyph, 68);
  EXPECT_EQ(small[1].glyph, 69);
  EXPECT_EQ(small[2].glyph, 70);
  EXPECT_FLOAT_EQ(small[0].x_advance, 1139.0f * 10 / 2048);
  EXPECT_EQ(small[1].cluster, "b");
  EXPECT_FLOAT_EQ(width(shaped("abc", 20)), 2 * width(small));
}

TEST_F(FontTest, RightToLeftParagraphsAreLaidOutInVisualOrder) {
  // "shalom" then "ok": the paragraph is right to left, so the Latin word
  // comes first (leftmost) and the Hebrew letters run right to left.
  const std::vector<ShapedGlyph> glyphs = shaped("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ok");
  ASSERT_EQ(glyphs.size(), 7u);
  EXPECT_EQ(glyphs[0].cluster, "o");
  EXPECT_EQ(glyphs[1].cluster, "k");
  EXPECT_EQ(glyphs[3].cluster, "\xd7\x9d");  // the last Hebrew letter is drawn first
  EXPECT_EQ(glyphs[6].cluster, "\xd7\xa9");
  EXPECT_TRUE(starts_right_to_left("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ok"));
  EXPECT_FALSE(starts_right_to_left("ok \xd7\xa9"));
  EXPECT_FALSE(starts_right_to_left("123"));
  // Digits, marks and spaces are not strong: the first letter decides,
  // however much ASCII comes before it.
  const struct {
    std::string_view text;
    bool rtl;
  } kFirstStrong[] = {
      {"", false},
      {"[00:01] (\xd7\xa9)", true},
      {"12: \xd8\xa7\xd9\x84", true},
      {"12: Z \xd8\xa7", false},
      {"@\xe0\xa4\x95", false},
      {"\xf0\x9f\x98\x80 \xd7\xa9", true},
  };
  for (const auto& c : kFirstStrong) EXPECT_EQ(starts_right_to_left(c.text), c.rtl) << c.text;
}

TEST_F(FontTest, ClustersAndOrderHoldForEveryMixOfLatinMarksAndOtherScripts) {
  // The cluster texts of the glyphs, in drawing order, a cluster shaped
  // into several glyphs counted once.
  const auto clusters = [](std::string_view text) {
    std::vector<std::string> out;
    for (const ShapedGlyph& glyph : shaped(text)) {
      if (out.empty() || out.back() != glyph.cluster) out.push_back(glyph.cluster);
    }
    return out;
  };
  using Clusters = std::vector<std::string>;
  const struct {
    const char* text;
    Clusters expected;
  } cases[] = {
      // Latin with its punctuation: each character a cluster, in text order.
      {"caf\xc3\xa9 \xe2\x80\x9cok\xe2\x80\x9d\xe2\x80\x94\xc2\xbd",
       {"c", "a", "f", "\xc3\xa9", " ", "\xe2\x80\x9c", "o", "k", "\xe2\x80\x9d", "\xe2\x80\x94", "\xc2\xbd"}},
      // A combining mark joins the letter before it.
      {"e\xcc\x81x", {"e\xcc\x81", "x"}},
      // A Hebrew word inside a left-to-right line runs right to left.
      {"ok \xd7\xa9\xd7\x9c!", {"o", "k", " ", "\xd7\x9c", "\xd7\xa9", "!"}},
      // Digits after a Hebrew word keep their own order.
      {"\xd7\xa9 12", {"1", "2", " ", "\xd7\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clusters(c.text), c.expected) << c.text;
}

TEST_F(FontTest, ArabicJoinsAndEveryGlyphKeepsTheTextItCameFrom) {
  const std::string word = "\xd8\xa8\xd8\xa8\xd8\xa8";  // three beh: initial, medial, final forms
  const std::vector<ShapedGlyph> glyphs = shaped(word);
  ASSERT_EQ(glyphs.size(), 3u);
  EXPECT_NE(glyphs[0].glyph, glyphs[1].glyph);
  EXPECT_NE(glyphs[1].glyph, glyphs[2].glyph);
  const std::vector<ShapedGlyph> alone = shaped("\xd8\xa8");
  ASSERT_EQ(alone.size(), 1u);
  for (const ShapedGlyph& glyph : glyphs) {
    EXPECT_EQ(glyph.cluster, "\xd8\xa8");
    EXPECT_NE(glyph.glyph, alone[0].glyph);
  }
}

// Glyphs that share a cluster each keep the whole cluster's text: a
// Devanagari syllable drawn as two glyphs (its vowel sign first), two of
// them one after the other, then a Latin letter in its own run.
TEST_F(FontTest, EveryGlyphOfAClusterKeepsTheWholeCluster) {
  const std::string syllable = "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xbf";  // kssi
  const std::vector<ShapedGlyph> glyphs = shaped(syllable + syllable + "x");
  ASSERT_EQ(glyphs.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(glyphs[i].cluster, syllable) << i;
  EXPECT_NE(glyphs[0].glyph, glyphs[1].glyph);
  EXPECT_EQ(glyphs[4].cluster, "x");
}

TEST_F(FontTest, MixedScriptsSplitIntoFontRuns) {
  const std::vector<ShapedGlyph> glyphs = shaped("\xe0\xa4\xa8\xe0\xb8\xaa");
  ASSERT_EQ(glyphs.size(), 2u);
  EXPECT_EQ(glyphs[0].font, 1u);
  EXPECT_EQ(glyphs[1].font, 13u);
}

TEST_F(FontTest, TheCheckRunsBeforeEveryFontRun) {
  int calls = 0;
  const auto stale_on_second = [&]() -> EngineResult<void> {
    if (++calls == 2) return engine_failure(EngineError::CapturePriority);
    return {};
  };
  const auto glyphs = fonts_->shape("ab\xe0\xa4\xa8", 10, stale_on_second);
  ASSERT_FALSE(glyphs);
  EXPECT_EQ(glyphs.error(), EngineError::CapturePriority);
}

}  // namespace
}  // namespace zelvan::pdf
