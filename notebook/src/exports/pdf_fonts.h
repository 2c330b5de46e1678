// The fonts of PDF exports: the fixed table of sixteen embedded fonts (its
// order is the fallback order and fixes each font's resource name and object
// number), and the shaping that turns text into positioned glyphs of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

struct hb_buffer_t;

namespace zelvan::pdf {

inline constexpr std::size_t kFontCount = 16;
// The base names written as /BaseFont and /FontName, in table order.
inline constexpr std::array<std::string_view, kFontCount> kFontNames = {
    "LiberationSans", "NotoDevanagari", "NotoArabic", "NotoHebrew", "NotoBengali", "NotoGujarati",
    "NotoGurmukhi",   "NotoKannada",    "NotoMalayalam", "NotoOriya", "NotoSinhala", "NotoTamil",
    "NotoTelugu",     "NotoThai",       "NotoEmoji",   "NotoCJK"};
// The longest text handed to shaping at once.
inline constexpr std::size_t kMaxShapedBytes = 16384;

// The compiled-in file of table entry `index`; empty for a font this build
// does not carry (it then covers nothing).
std::span<const unsigned char> font_file(std::size_t index);

// The metrics of a font as the descriptor needs them, in font units.
struct FontMetrics {
  std::int32_t units_per_em = 1000;
  std::array<std::int32_t, 4> bbox{};  // xMin, yMin, xMax, yMax
  std::int32_t ascent = 0;
  std::int32_t descent = 0;
  std::int32_t cap_height = 0;
  bool cff = false;  // CFF outlines ("OTTO"), else TrueType
};

struct ShapedGlyph {
  std::string cluster;
  std::size_t font = 0;
  float x_offset = 0;
  float y_offset = 0;
  float x_advance = 0;
  std::uint16_t glyph = 0;
  std::size_t offset = 0;      // where the cluster starts in the shaped text
  bool right_to_left = false;  // shaped in a right-to-left run
};

class Face;

// A character code of the page content in one font: the glyph it draws and
// the text that text extraction and search read for it (a part of its
// cluster's text, see PdfDocument::draw_text_line).
struct DrawnCode {
  std::uint16_t glyph = 0;
  std::string text;
};

struct LoadedFont {
  std::size_t index = 0;
  std::string resource;  // "F" and the index
  std::int32_t object = 0;
  std::shared_ptr<Face> face;  // none for a font this build does not carry
  FontMetrics metrics;
  std::span<const unsigned char> file;
  // The codes drawn so far, by code. A glyph's first code is its glyph id.
  std::map<std::uint16_t, DrawnCode> used_codes;

  // The code that draws `glyph` standing for `text`, recorded on its first
  // use: the glyph id, or, when the glyph was drawn for another text
  // before, a code of its own for this text past the font's glyphs (mapped
  // back to the glyph by the font's CIDToGIDMap). CFF outlines, addressed by
  // glyph id alone, and a font without codes left keep one text per glyph:
  // the first that is not empty.
  std::uint16_t code_for(std::uint16_t glyph, std::string_view text);
  // Whether some code draws another glyph than its own number.
  bool remapped() const { return !other_codes_.empty(); }

  // The glyph's horizontal advance in font units, or none.
  std::optional<std::int32_t> advance(std::uint16_t glyph) const;
  unsigned glyph_count() const;

 private:
  // The codes past the font's glyphs, by the glyph's two bytes and the text.
  std::map<std::string, std::uint16_t, std::less<>> other_codes_;
  std::uint32_t next_code_ = 0;  // 0 until the first code past the glyphs
};

class FontSet {
 public:
  // invalid_config when a carried font file does not parse. Object numbers
  // are given out from `next_object` in table order.
  static EngineResult<FontSet> load(std::int32_t& next_object);

  std::vector<LoadedFont>& fonts() { return fonts_; }
  const std::vector<LoadedFont>& fonts() const { return fonts_; }

  // The glyphs of `text` at `size` points in drawing order (left to right).
  // `check` runs first and before each font run; export_unsupported_text for
  // a cluster no font covers or a shaped .notdef glyph. The caller bounds
  // the text's length. A set shapes on one thread at a time (it keeps one
  // working buffer).
  EngineResult<std::vector<ShapedGlyph>> shape(std::string_view text, float size,
                                               const std::function<EngineResult<void>()>& check) const;

 private:
  struct BufferRelease {
    void operator()(hb_buffer_t* buffer) const;
  };
  // The first font whose character map has every code point of the cluster
  // (joiners and variation selectors 15 and 16 not looked up); font 0 for a
  // cluster of only those; none when no font covers it.
  std::optional<std::size_t> choose_font(std::string_view cluster) const;

  std::vector<LoadedFont> fonts_;
  std::array<std::optional<std::size_t>, 128> ascii_fonts_{};  // choose_font of each ASCII character
  // The shaper's working buffer, emptied before each font run.
  std::unique_ptr<hb_buffer_t, BufferRelease> buffer_;
};

// The UTF-16 code units of a text (ill-formed bytes read as U+FFFD), with
// the byte offset each unit starts at, and the text's length last.
struct Utf16 {
  std::u16string units;
  std::vector<std::size_t> byte_at;
};
Utf16 to_utf16(std::string_view text);

// The paragraph direction of a text by its first strong character: true for
// right to left. A text without strong characters is left to right.
bool starts_right_to_left(std::string_view text);

}  // namespace zelvan::pdf
