#include "exports/pdf_fonts.h"

#include <ft2build.h>
#include <freetype/freetype.h>
#include <freetype/tttables.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "text/unicode.h"

namespace zelvan::pdf {

class Face {
 public:
  explicit Face(std::span<const unsigned char> file) {
    blob_ = hb_blob_create(reinterpret_cast<const char*>(file.data()), static_cast<unsigned>(file.size()),
                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    face_ = hb_face_create(blob_, 0);
    font_ = hb_font_create(face_);  // scaled in font units
    hb_font_make_immutable(font_);  // shared by every document, on any thread
  }
  ~Face() {
    hb_font_destroy(font_);
    hb_face_destroy(face_);
    hb_blob_destroy(blob_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  hb_font_t* font() const { return font_; }
  unsigned glyph_count() const { return hb_face_get_glyph_count(face_); }
  bool covers(char32_t c) const {
    hb_codepoint_t glyph = 0;
    return hb_font_get_nominal_glyph(font_, c, &glyph) && glyph != 0;
  }

 private:
  hb_blob_t* blob_ = nullptr;
  hb_face_t* face_ = nullptr;
  hb_font_t* font_ = nullptr;
};

std::optional<std::int32_t> LoadedFont::advance(std::uint16_t glyph) const {
  if (!face || glyph >= face->glyph_count()) return std::nullopt;
  return static_cast<std::int32_t>(hb_font_get_glyph_h_advance(face->font(), glyph));
}

unsigned LoadedFont::glyph_count() const { return face ? face->glyph_count() : 0; }

std::uint16_t LoadedFont::code_for(std::uint16_t glyph, std::string_view text) {
  const auto [own, first] = used_codes.try_emplace(glyph);
  if (first) {
    own->second = DrawnCode{glyph, std::string(text)};
    return glyph;
  }
  if (own->second.text == text) return glyph;
  if (!metrics.cff) {
    std::string key{static_cast<char>(glyph >> 8), static_cast<char>(glyph & 0xFF)};
    key.append(text);
    if (const auto known = other_codes_.find(key); known != other_codes_.end()) return known->second;
    if (next_code_ == 0) next_code_ = std::max(glyph_count(), 1u);
    if (next_code_ <= 0xFFFF) {
      const auto code = static_cast<std::uint16_t>(next_code_++);
      used_codes.emplace(code, DrawnCode{glyph, std::string(text)});
      other_codes_.emplace(std::move(key), code);
      return code;
    }
  }
  // Without a code of its own the glyph reads as one text: the first that is
  // not empty, so that no letter is lost.
  if (own->second.text.empty()) own->second.text = text;
  return glyph;
}

namespace {

// The descriptor's metrics by the font parser's own rules: the ascender and
// descender FreeType settles on (typographic values when the font asks for
// them, else the horizontal header's, else OS/2's), the capital height of an
// OS/2 table of version 2 or later.
std::optional<FontMetrics> read_metrics(FT_Library library, std::span<const unsigned char> file) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, file.data(), static_cast<FT_Long>(file.size()), 0, &face) != 0) {
    return std::nullopt;
  }
  FontMetrics metrics;
  metrics.units_per_em = face->units_per_EM;
  metrics.bbox = {static_cast<std::int32_t>(face->bbox.xMin), static_cast<std::int32_t>(face->bbox.yMin),
                  static_cast<std::int32_t>(face->bbox.xMax), static_cast<std::int32_t>(face->bbox.yMax)};
  metrics.ascent = face->ascender;
  metrics.descent = face->descender;
  metrics.cap_height = face->ascender;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 != nullptr && os2->version >= 2 && os2->version != 0xFFFF && os2->sCapHeight != 0) {
    metrics.cap_height = os2->sCapHeight;
  }
  metrics.cff = file.size() >= 4 && std::equal(file.begin(), file.begin() + 4, "OTTO");
  const bool usable = metrics.units_per_em > 0 && face->num_glyphs > 0;
  FT_Done_Face(face);
  if (!usable) return std::nullopt;
  return metrics;
}

}  // namespace

Utf16 to_utf16(std::string_view text) {
  Utf16 out;
  out.units.reserve(text.size());
  out.byte_at.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = core::text::next_code_point(text, at).value_or(U'\uFFFD');
    if (c >= 0x10000) {
      out.units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      out.byte_at.push_back(start);
      out.byte_at.push_back(start);
    } else {
      out.units.push_back(static_cast<char16_t>(c));
      out.byte_at.push_back(start);
    }
  }
  out.byte_at.push_back(text.size());
  return out;
}

namespace {

struct Bidi {
  UBiDi* paragraph = nullptr;
  UBiDi* line = nullptr;
  ~Bidi() {
    if (line != nullptr) ubidi_close(line);
    if (paragraph != nullptr) ubidi_close(paragraph);
  }
};

// A byte range of the text with one embedding direction, in visual order.
struct VisualRun {
  std::size_t from = 0;
  std::size_t to = 0;
  bool rtl = false;
};

std::optional<std::vector<VisualRun>> visual_runs(std::string_view text) {
  const Utf16 wide = to_utf16(text);
  const auto length = static_cast<std::int32_t>(wide.units.size());
  Bidi bidi;
  UErrorCode status = U_ZERO_ERROR;
  bidi.paragraph = ubidi_openSized(length, 0, &status);
  bidi.line = ubidi_openSized(length, 0, &status);
  ubidi_setPara(bidi.paragraph, reinterpret_cast<const UChar*>(wide.units.data()), length, UBIDI_DEFAULT_LTR,
                nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<VisualRun> runs;
  const std::int32_t paragraphs = ubidi_countParagraphs(bidi.paragraph);
  for (std::int32_t p = 0; p < paragraphs; ++p) {
    std::int32_t start = 0;
    std::int32_t limit = 0;
    ubidi_getParagraphByIndex(bidi.paragraph, p, &start, &limit, nullptr, &status);
    ubidi_setLine(bidi.paragraph, start, limit, bidi.line, &status);
    const std::int32_t count = ubidi_countRuns(bidi.line, &status);
    if (U_FAILURE(status)) return std::nullopt;
    for (std::int32_t r = 0; r < count; ++r) {
      std::int32_t logical = 0;
      std::int32_t units = 0;
      const UBiDiDirection direction = ubidi_getVisualRun(bidi.line, r, &logical, &units);
      const auto first = static_cast<std::size_t>(start + logical);
      runs.push_back({wide.byte_at[first], wide.byte_at[first + static_cast<std::size_t>(units)],
                      direction == UBIDI_RTL});
    }
  }
  return runs;
}

// Whether the bidirectional algorithm and the cluster rules have nothing to
// do for this character: in a left-to-right paragraph it stays at level 0
// whatever surrounds it (no right-to-left letter, Arabic number, paragraph
// separator or explicit embedding), and it is a grapheme cluster of its own.
bool plain_left_to_right(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  switch (u_charDirection(cp)) {
    case U_LEFT_TO_RIGHT: case U_EUROPEAN_NUMBER: case U_EUROPEAN_NUMBER_SEPARATOR:
    case U_EUROPEAN_NUMBER_TERMINATOR: case U_COMMON_NUMBER_SEPARATOR: case U_WHITE_SPACE_NEUTRAL:
    case U_OTHER_NEUTRAL: case U_SEGMENT_SEPARATOR: case U_BOUNDARY_NEUTRAL:
      break;
    default:
      return false;
  }
  return u_getIntPropertyValue(cp, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER;
}

// Whether the text is made only of such characters, so that each code point
// is a cluster of the single left-to-right run; false for any other text
// (also for ill-formed bytes), which takes the full algorithms.
bool plain_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t at = 0;
  // Eight bytes of printable ASCII at a time: below 0x80, then (no carry
  // between bytes) at least 0x20 and under 0x7F.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighs) != 0 || ((word + kOnes * (0x80 - 0x20)) & kHighs) != kHighs ||
        ((word + kOnes) & kHighs) != 0) {
      break;
    }
  }
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) >= 0x20 && static_cast<unsigned char>(text[at]) < 0x7F) {
      ++at;  // printable ASCII, the common case
      continue;
    }
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (!c || !plain_left_to_right(*c)) return false;
  }
  return true;
}

// The next cluster of a plain text: one code point.
std::string_view next_plain_cluster(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  if (static_cast<unsigned char>(text[at]) < 0x80) {
    ++at;
  } else {
    (void)core::text::next_code_point(text, at);
  }
  return text.substr(start, at - start);
}

bool never_looked_up(char32_t c) { return c == 0x200C || c == 0x200D || c == 0xFE0E || c == 0xFE0F; }

core::Unexpected<EngineError> unsupported_text() {
  return engine_failure(EngineError::ExportUnsupportedText, "no embedded font shows this text");
}

}  // namespace

namespace {

// The metrics and shaping faces of every carried font, made once per
// process: the files are compiled in and never change, and a face shapes on
// any number of threads at once (each shaper brings its own buffer), so
// every document shares them and the tables and plans the shaper builds on
// first use. A font this build does not carry keeps the default metrics and
// no face; `failure` names what went wrong, if anything did.
struct CarriedFonts {
  std::array<FontMetrics, kFontCount> metrics{};
  std::array<std::shared_ptr<Face>, kFontCount> faces{};
  const char* failure = nullptr;
};

const CarriedFonts& carried_fonts() {
  static const CarriedFonts carried = [] {
    CarriedFonts read;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
      read.failure = "font parser";
      return read;
    }
    for (std::size_t i = 0; i < kFontCount && read.failure == nullptr; ++i) {
      if (font_file(i).empty()) continue;
      const std::optional<FontMetrics> one = read_metrics(library, font_file(i));
      if (one) {
        read.metrics[i] = *one;
        read.faces[i] = std::make_shared<Face>(font_file(i));
      } else {
        read.failure = "a PDF font does not parse";
      }
    }
    FT_Done_FreeType(library);
    return read;
  }();
  return carried;
}

}  // namespace

EngineResult<FontSet> FontSet::load(std::int32_t& next_object) {
  const CarriedFonts& carried = carried_fonts();
  if (carried.failure != nullptr) return engine_failure(EngineError::InvalidConfig, carried.failure);
  FontSet set;
  for (std::size_t i = 0; i < kFontCount; ++i) {
    LoadedFont font;
    font.index = i;
    font.resource.assign("F").append(std::to_string(i));
    font.object = next_object++;
    font.file = font_file(i);
    if (!font.file.empty()) {
      font.metrics = carried.metrics[i];
      font.face = carried.faces[i];
    }
    set.fonts_.push_back(std::move(font));
  }
  for (std::size_t c = 0; c < set.ascii_fonts_.size(); ++c) {
    const char ascii = static_cast<char>(c);
    set.ascii_fonts_[c] = set.choose_font(std::string_view(&ascii, 1));
  }
  set.buffer_.reset(hb_buffer_create());
  if (!hb_buffer_allocation_successful(set.buffer_.get())) {
    return engine_failure(EngineError::InvalidConfig, "no memory for shaping");
  }
  return set;
}

std::optional<std::size_t> FontSet::choose_font(std::string_view cluster) const {
  bool only_joiners = true;
  for (std::size_t f = 0; f < fonts_.size(); ++f) {
    const Face* face = fonts_[f].face.get();
    if (face == nullptr) continue;
    bool covered = true;
    for (std::size_t k = 0; k < cluster.size() && covered;) {
      const std::optional<char32_t> c = core::text::next_code_point(cluster, k);
      if (c && never_looked_up(*c)) continue;
      only_joiners = false;
      covered = c && face->covers(*c);
    }
    if (covered) return f;
  }
  if (only_joiners) return 0;
  return std::nullopt;
}

EngineResult<std::vector<ShapedGlyph>> FontSet::shape(std::string_view text, float size,
                                                      const std::function<EngineResult<void>()>& check) const {
  ZV_TRY(check());
  std::vector<ShapedGlyph> glyphs;
  if (text.empty()) return glyphs;
  struct FontRun {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t font = 0;
    bool rtl = false;
  };
  std::vector<FontRun> font_runs;
  // Adds a cluster at `at` to the pieces of its run, joining the previous
  // piece when both take the same font.
  const auto add_cluster = [this](std::vector<FontRun>& pieces, std::string_view cluster, std::size_t at,
                                  bool rtl) -> bool {
    const auto byte = static_cast<unsigned char>(cluster[0]);
    const std::optional<std::size_t> chosen =
        cluster.size() == 1 && byte < ascii_fonts_.size() ? ascii_fonts_[byte] : choose_font(cluster);
    if (!chosen) return false;
    if (!pieces.empty() && pieces.back().font == *chosen) {
      pieces.back().to = at + cluster.size();
    } else {
      pieces.push_back({at, at + cluster.size(), *chosen, rtl});
    }
    return true;
  };
  if (plain_text(text)) {
    // Plain left-to-right text is one run whose clusters are its code points.
    for (std::size_t at = 0; at < text.size();) {
      const auto byte = static_cast<unsigned char>(text[at]);
      if (byte < ascii_fonts_.size()) {
        // add_cluster for a run of ASCII characters of one font.
        const std::optional<std::size_t>& chosen = ascii_fonts_[byte];
        if (!chosen) return unsupported_text();
        std::size_t end = at + 1;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < ascii_fonts_.size() &&
               ascii_fonts_[static_cast<unsigned char>(text[end])] == chosen) {
          ++end;
        }
        if (!font_runs.empty() && font_runs.back().font == *chosen) {
          font_runs.back().to = end;
        } else {
          font_runs.push_back({at, end, *chosen, false});
        }
        at = end;
        continue;
      }
      const std::size_t start = at;
      if (!add_cluster(font_runs, next_plain_cluster(text, at), start, false)) return unsupported_text();
    }
  } else {
    const std::optional<std::vector<VisualRun>> runs = visual_runs(text);
    if (!runs) return unsupported_text();
    for (const VisualRun& run : *runs) {
      std::vector<FontRun> pieces;
      std::size_t at = run.from;
      for (const std::string_view cluster : core::text::grapheme_clusters(text.substr(run.from, run.to - run.from))) {
        if (!add_cluster(pieces, cluster, at, run.rtl)) return unsupported_text();
        at += cluster.size();
      }
      if (run.rtl) std::reverse(pieces.begin(), pieces.end());
      font_runs.insert(font_runs.end(), pieces.begin(), pieces.end());
    }
  }

  hb_buffer_t* buffer = buffer_.get();
  for (const FontRun& run : font_runs) {
    ZV_TRY(check());
    const LoadedFont& font = fonts_[run.font];
    const std::string_view piece = text.substr(run.from, run.to - run.from);
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, piece.data(), static_cast<int>(piece.size()), 0, static_cast<int>(piece.size()));
    hb_buffer_set_direction(buffer, run.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buffer);
    // What the shaper draws as nothing (joiners, variation selectors, the
    // other default ignorables) shapes its neighbours and is then left out,
    // its text going to the cluster it joins, instead of an invisible glyph
    // of its own that text readers would place with the font's advance.
    hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
    hb_shape(font.face->font(), buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    // A glyph's cluster runs from its cluster value to the next larger
    // cluster value of the run (or the run's end). When the values go
    // forward and stay inside the run, as they do for left-to-right text,
    // that is the value of the next glyph that has another one; else they
    // are looked up among the sorted values.
    bool forward = true;
    for (unsigned g = 0; g < count && forward; ++g) {
      forward = infos[g].cluster < piece.size() && (g == 0 || infos[g - 1].cluster <= infos[g].cluster);
    }
    std::vector<std::size_t> bounds;
    if (!forward) {
      bounds.reserve(count + 1);
      for (unsigned g = 0; g < count; ++g) bounds.push_back(infos[g].cluster);
      bounds.push_back(piece.size());
      if (!std::is_sorted(bounds.begin(), bounds.end())) std::sort(bounds.begin(), bounds.end());
      bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    }
    const float scale = size / static_cast<float>(font.metrics.units_per_em);
    glyphs.reserve(glyphs.size() + count);
    std::size_t next = 0;  // forward: the glyph after the current cluster's last
    std::size_t to = 0;
    for (unsigned g = 0; g < count; ++g) {
      if (infos[g].codepoint == 0 || infos[g].codepoint > 0xFFFF) return unsupported_text();
      const std::size_t from = std::min<std::size_t>(infos[g].cluster, piece.size());
      if (!forward) {
        to = *std::upper_bound(bounds.begin(), bounds.end(), from == piece.size() ? from - 1 : from);
      } else if (g >= next) {
        for (next = g + 1; next < count && infos[next].cluster == infos[g].cluster;) ++next;
        to = next < count ? infos[next].cluster : piece.size();
      }
      // Made in place: a glyph is copied nowhere on its way into the list.
      ShapedGlyph& glyph = glyphs.emplace_back();
      glyph.cluster.assign(piece.data() + from, to - from);
      glyph.font = run.font;
      glyph.x_offset = static_cast<float>(positions[g].x_offset) * scale;
      glyph.y_offset = static_cast<float>(positions[g].y_offset) * scale;
      glyph.x_advance = static_cast<float>(positions[g].x_advance) * scale;
      glyph.glyph = static_cast<std::uint16_t>(infos[g].codepoint);
      glyph.offset = run.from + from;
      glyph.right_to_left = run.rtl;
    }
  }
  return glyphs;
}

void FontSet::BufferRelease::operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }

bool starts_right_to_left(std::string_view text) {
  // An ASCII letter before any other strong character decides at once, as
  // does text of ASCII alone (its other characters are not strong).
  std::size_t ascii = 0;
  for (; ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80; ++ascii) {
    const auto folded = static_cast<unsigned char>(text[ascii] | 0x20);
    if (folded >= 'a' && folded <= 'z') return false;
  }
  if (ascii == text.size()) return false;
  const Utf16 wide = to_utf16(text);
  return ubidi_getBaseDirection(reinterpret_cast<const UChar*>(wide.units.data()),
                                static_cast<std::int32_t>(wide.units.size())) == UBIDI_RTL;
}

}  // namespace zelvan::pdf
