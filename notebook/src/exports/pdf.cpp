#include "exports/pdf.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "exports/attachment_image.h"
#include "exports/content_walk.h"
#include "exports/export_names.h"
#include "exports/pdf_map.h"
#include "exports/render.h"
#include "text/unicode.h"

namespace zelvan::pdf {
namespace {

using exports::ExportBlock;

constexpr std::int32_t kCatalog = 1;
constexpr std::int32_t kPageTree = 2;
constexpr std::int32_t kFirstFont = 3;
constexpr std::size_t kMaxSegmentBytes = 2048;
constexpr std::size_t kMaxLineBytes = 8192;
constexpr float kFooterY = 30;
// The measured texts a document remembers: short ones (words, spaces,
// clusters), a bounded number of each size.
constexpr std::size_t kRememberedTextBytes = 64;
constexpr std::size_t kRememberedTexts = 65536;

core::Unexpected<EngineError> too_large(std::string detail) {
  return engine_failure(EngineError::ObjectTooLarge, std::move(detail));
}

std::string ref(std::int32_t object) { return std::to_string(object) + " 0 R"; }

bool printable_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The UTF-16 code units of a text, four hex digits each.
std::string utf16_hex(std::string_view text) {
  std::string out;
  for (const char16_t unit : to_utf16(text).units) append_hex(out, unit, 4);
  return out;
}

// Which way a character leans when a line is put into reading order, as
// the reader that needs a line's replacement text in its own order sees it:
// right-to-left letters; left-to-right letters with numbers and the
// separators and signs that go with them; the rest.
enum class Lean { Right, Left, Neutral };

Lean lean_of(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
      return Lean::Right;
    case U_LEFT_TO_RIGHT:
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_EUROPEAN_NUMBER:
    case U_EUROPEAN_NUMBER_SEPARATOR:
    case U_EUROPEAN_NUMBER_TERMINATOR:
    case U_COMMON_NUMBER_SEPARATOR:
    case U_ARABIC_NUMBER:
      return Lean::Left;
    default:
      return Lean::Neutral;
  }
}

// Left-to-right letters less right-to-left ones: what that reader takes a
// page's direction from, over all the page's text.
std::int64_t letter_balance(std::string_view text) {
  std::int64_t balance = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      const auto folded = static_cast<unsigned char>(byte | 0x20);
      balance += folded >= 'a' && folded <= 'z';
      ++at;
      continue;
    }
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (!c) break;
    switch (u_charDirection(static_cast<UChar32>(*c))) {
      case U_LEFT_TO_RIGHT:
        ++balance;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        --balance;
        break;
      default:
        break;
    }
  }
  return balance;
}

// Whether the last character of a text but its spaces leans neither way.
bool ends_neutral(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  if (last == std::string_view::npos) return false;
  std::size_t at = last;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const std::optional<char32_t> c = core::text::next_code_point(text, at);
  return c && lean_of(*c) == Lean::Neutral;
}

constexpr std::string_view kLeftToRightEmbedding = "\u202A";
constexpr std::string_view kRightToLeftEmbedding = "\u202B";
constexpr std::string_view kPopEmbedding = "\u202C";

// The replacement text of a line for the reader that honours the innermost
// replacement text (pdftotext), given the direction it takes the page to
// read in.
//
// That reader takes the text of one span as drawn from left to right and
// then puts the line into reading order by rules of its own: on a page
// read from left to right it turns back each run that starts at a
// right-to-left letter and goes on up to a left-to-right letter or a
// number (spaces and marks between included); on a page read from right to
// left it turns the whole line back except for the runs that start at a
// left-to-right letter or a number and go on up to a right-to-left letter.
// The text given here is the line cut into those runs, the runs in the
// order the reader puts back and each turned the way it turns it back, so
// that the reader gives the line as written. Spaces or marks that the
// written line has between the end of one run and the start of the next
// run the other way would be taken into the wrong run; they are embedded
// in the direction of the run they start (U+202A or U+202B, then U+202C),
// invisible formatting characters of the kind that reader puts around
// every run itself.
std::string reader_order(std::string_view text, bool left_to_right_page) {
  struct Character {
    std::string_view bytes;
    Lean lean;
  };
  std::vector<Character> characters;
  bool right_to_left = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (!c) return std::string(text);
    characters.push_back({text.substr(from, at - from), lean_of(*c)});
    right_to_left = right_to_left || characters.back().lean == Lean::Right;
  }
  if (!right_to_left) {
    // A line without right-to-left letters is one run and reads as written
    // on a page read from left to right. On a page read from right to left
    // the spaces and marks that end it would be taken to its start, unless
    // a left-to-right embedding ends the run; a right-to-left one after it
    // keeps the page's balance of letters (the reader counts both as
    // letters) and keeps the reader's raw mode, which reads every page as
    // one read from left to right, reading the line as written too. Both
    // are closed at once.
    std::string out(text);
    if (!left_to_right_page) {
      out.append(kLeftToRightEmbedding).append(kPopEmbedding).append(kRightToLeftEmbedding).append(kPopEmbedding);
    }
    return out;
  }
  // The runs that end at their last strong character, and the runs between
  // them, which go on up to the next of those.
  const Lean ending = left_to_right_page ? Lean::Right : Lean::Left;
  const Lean other = left_to_right_page ? Lean::Left : Lean::Right;
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < characters.size();) {
    std::vector<std::string_view> run;
    const bool ends_strong = characters[i].lean == ending;
    std::size_t end = i;
    if (ends_strong) {
      for (std::size_t j = i; j < characters.size() && characters[j].lean != other; ++j) {
        if (characters[j].lean == ending) end = j + 1;
      }
    } else {
      while (end < characters.size() && characters[end].lean != ending) ++end;
    }
    std::size_t from = i;
    if (!ends_strong && !runs.empty() && characters[i].lean == Lean::Neutral) {
      run.push_back(left_to_right_page ? kLeftToRightEmbedding : kRightToLeftEmbedding);
      while (from < end && characters[from].lean == Lean::Neutral) run.push_back(characters[from++].bytes);
      run.push_back(kPopEmbedding);
    }
    for (; from < end; ++from) run.push_back(characters[from].bytes);
    // Runs of right-to-left letters are turned back.
    if (ends_strong == left_to_right_page) std::reverse(run.begin(), run.end());
    std::string joined;
    for (const std::string_view piece : run) joined.append(piece);
    runs.push_back(std::move(joined));
    i = end;
  }
  if (!left_to_right_page) std::reverse(runs.begin(), runs.end());
  std::string out;
  out.reserve(text.size() + 12);
  for (const std::string& run : runs) out.append(run);
  return out;
}

// TAB and CR draw as spaces: the piece itself when it has neither, else a
// copy with them replaced, kept in `copy`.
std::string_view clean_piece(std::string_view piece, std::string& copy) {
  if (piece.find_first_of("\t\r") == std::string_view::npos) return piece;
  copy.assign(piece);
  std::replace_if(copy.begin(), copy.end(), [](char c) { return c == '\t' || c == '\r'; }, ' ');
  return copy;
}

}  // namespace

namespace {
// Room for the shortest fixed form of any double: at most a sign, "0.",
// 323 zeros and a last digit (the smallest subnormal), or a sign and 309
// digits (the largest double).
constexpr std::size_t kNumberRoom = 328;

// Whether a multiple of 10^-decimals reads back as the float mantissa /
// 2^shift, and which: the nearer of the two around it. `lower` and `upper`
// bound the values that read back as it, in units of 2^-(shift + 2), ends
// included when `ends_count`. A tie between two that both read back is
// reported as such.
enum class Candidate { None, Found, Tie };
Candidate candidate_at(std::uint64_t mantissa, int shift, std::uint64_t lower, std::uint64_t upper, bool ends_count,
                       std::uint64_t scale, std::uint64_t& chosen) {
  const std::uint64_t scaled = mantissa * scale;  // below 2^61
  const std::uint64_t below = scaled >> shift;
  const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
  chosen = below;
  if (rest == 0) return Candidate::Found;
  const std::uint64_t low_at = below << (shift + 2);
  const std::uint64_t high_at = (below + 1) << (shift + 2);
  const bool low_fits = ends_count ? low_at >= lower * scale : low_at > lower * scale;
  const bool high_fits = ends_count ? high_at <= upper * scale : high_at < upper * scale;
  if (!low_fits && !high_fits) return Candidate::None;
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (low_fits && high_fits) {
    if (rest == half) return Candidate::Tie;
    if (rest > half) chosen = below + 1;
  } else if (high_fits) {
    chosen = below + 1;
  }
  return Candidate::Found;
}

// The shortest fixed form of a float with 2^-4 <= |value| < 2^16 (every
// position on a page), found in integers: the fewest decimals whose value
// reads back as `value`, the nearer of the two candidates at that count.
// The same text std::to_chars gives, at a fraction of its cost. Answers its
// length, or 0 for any other value and for an exact tie between two
// candidates, which are left to std::to_chars.
std::size_t put_page_float(char* out, float value) {
  static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                              100000000, 1000000000, 10000000000};
  // By shift: the fewest decimals whose step is under half the float's step
  // (10^decimals > 2^(shift + 1)).
  static constexpr std::array<int, 28> kStart = [] {
    std::array<int, 28> start{};
    for (int shift = 0; shift < 28; ++shift) {
      while (kPowers[start[shift]] <= (std::uint64_t{2} << shift)) ++start[shift];
    }
    return start;
  }();
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 23) & 0xFF);
  if (biased < 123 || biased > 142) return 0;
  const std::uint64_t mantissa = (bits & 0x7FFFFF) | 0x800000;
  const int shift = 150 - biased;  // value = mantissa / 2^shift, shift 8..27
  // The values that read back as this float: half a step to either
  // neighbour, a quarter below a power of two; ties read to even.
  const std::uint64_t lower = 4 * mantissa - ((bits & 0x7FFFFF) == 0 ? 1 : 2);
  const std::uint64_t upper = 4 * mantissa + 2;
  const bool ends_count = (mantissa & 1) == 0;
  // At kStart's count some multiple always reads back; one that does at
  // some count does at every larger count, so the count wanted is found
  // walking down from there.
  int decimals = kStart[static_cast<std::size_t>(shift)];
  std::uint64_t chosen = 0;
  Candidate found = candidate_at(mantissa, shift, lower, upper, ends_count, kPowers[decimals], chosen);
  if (found == Candidate::None) return 0;
  while (decimals > 0) {
    std::uint64_t shorter = 0;
    const Candidate next = candidate_at(mantissa, shift, lower, upper, ends_count, kPowers[decimals - 1], shorter);
    if (next == Candidate::None) break;
    found = next;
    chosen = shorter;
    --decimals;
  }
  if (found == Candidate::Tie) return 0;
  // The whole part is the value's own (below 2^16, five digits at most) or
  // one more when the rounding carried into it; the fraction has exactly
  // `decimals` digits.
  std::uint64_t whole = mantissa >> shift;
  std::uint64_t fraction = chosen - whole * kPowers[decimals];
  if (fraction >= kPowers[decimals]) {
    ++whole;
    fraction -= kPowers[decimals];
  }
  int whole_digits = 1;
  while (whole_digits < 5 && whole >= kPowers[whole_digits]) ++whole_digits;
  char* at = out;
  if ((bits >> 31) != 0) *at++ = '-';
  const std::size_t length = static_cast<std::size_t>(at - out) + static_cast<std::size_t>(whole_digits) +
                             (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
  char* digit = out + length;
  for (int d = decimals; d >= 2; d -= 2, fraction /= 100) {
    digit -= 2;
    std::memcpy(digit, kPairs + 2 * (fraction % 100), 2);
  }
  if (decimals % 2 != 0) *--digit = static_cast<char>('0' + fraction);
  if (decimals > 0) *--digit = '.';
  for (; whole >= 10; whole /= 100) {
    digit -= 2;
    std::memcpy(digit, kPairs + 2 * (whole % 100), 2);
  }
  if (digit != at) *--digit = static_cast<char>('0' + whole);
  return length;
}

// Writes the shortest fixed form of `value` at `out` (kNumberRoom bytes)
// and answers its length.
template <class Real>
std::size_t put_shortest_fixed(char* out, Real value) {
  if (value == 0 || !std::isfinite(value)) {
    *out = '0';
    return 1;
  }
  if constexpr (std::is_same_v<Real, float>) {
    if (const std::size_t length = put_page_float(out, value); length > 0) return length;
  }
  return static_cast<std::size_t>(std::to_chars(out, out + kNumberRoom, value, std::chars_format::fixed).ptr - out);
}

template <class Real>
void append_shortest_fixed(std::string& out, Real value) {
  char buffer[kNumberRoom];
  out.append(buffer, put_shortest_fixed(buffer, value));
}

// Writes a byte string as append_byte_string does at `out` (room for
// 2 + 4 * bytes.size()) and answers its length.
std::size_t put_byte_string(char* out, std::string_view bytes) {
  char* at = out;
  if (printable_ascii(bytes)) {
    *at++ = '(';
    for (const char c : bytes) {
      if (c == '(' || c == ')' || c == '\\') *at++ = '\\';
      *at++ = c;
    }
    *at++ = ')';
    return static_cast<std::size_t>(at - out);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  *at++ = '<';
  for (const char c : bytes) {
    *at++ = kHex[static_cast<unsigned char>(c) >> 4];
    *at++ = kHex[static_cast<unsigned char>(c) & 0xF];
  }
  *at++ = '>';
  return static_cast<std::size_t>(at - out);
}

void append_byte_string(std::string& out, std::string_view bytes) {
  if (printable_ascii(bytes)) {
    out.push_back('(');
    for (const char c : bytes) {
      if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back(')');
    return;
  }
  out.push_back('<');
  for (const char c : bytes) append_hex(out, static_cast<unsigned char>(c), 2);
  out.push_back('>');
}

// The text each glyph stands for, in the order they are written (`order`,
// or as they come when it is empty), where a cluster's glyphs follow one
// another. A reader that takes each glyph's text reads a cluster drawn
// with several glyphs (a letter with its marks, a keycap) once: its
// characters go out in order, one to each glyph after the first and the
// rest to the first, so that no glyph reads as nothing; a cluster of fewer
// characters than glyphs reads whole from its first glyph.
std::vector<std::string_view> glyph_texts(const std::vector<ShapedGlyph>& glyphs,
                                          const std::vector<std::size_t>& order) {
  const auto at = [&](std::size_t k) -> const ShapedGlyph& { return glyphs[order.empty() ? k : order[k]]; };
  std::vector<std::string_view> texts(glyphs.size());
  std::vector<std::size_t> starts;
  for (std::size_t first = 0; first < glyphs.size();) {
    std::size_t end = first + 1;
    while (end < glyphs.size() && at(end).offset == at(first).offset) ++end;
    const std::string_view cluster = at(first).cluster;
    texts[first] = cluster;
    starts.clear();
    for (std::size_t b = 0; end - first > 1 && b < cluster.size(); ++b) {
      if ((static_cast<unsigned char>(cluster[b]) & 0xC0) != 0x80) starts.push_back(b);
    }
    starts.push_back(cluster.size());
    const std::size_t count = end - first;
    if (count > 1 && starts.size() > count) {
      const std::size_t kept = starts.size() - count;  // characters of the first glyph
      texts[first] = cluster.substr(0, starts[kept]);
      for (std::size_t i = 1; i < count; ++i) {
        texts[first + i] = cluster.substr(starts[kept + i - 1], starts[kept + i] - starts[kept + i - 1]);
      }
    }
    first = end;
  }
  return texts;
}

}  // namespace

std::string number(double value) {
  std::string out;
  append_shortest_fixed(out, value);
  return out;
}
std::string number(float value) {
  std::string out;
  append_shortest_fixed(out, value);
  return out;
}

std::string byte_string(std::string_view bytes) {
  std::string out;
  append_byte_string(out, bytes);
  return out;
}

std::string text_string(std::string_view text) {
  if (printable_ascii(text)) return byte_string(text);
  return "<FEFF" + utf16_hex(text) + ">";
}

std::string ObjectWriter::File::joined() const {
  std::string bytes;
  bytes.reserve(size_);
  for (const std::string_view piece : pieces_) bytes.append(piece);
  return bytes;
}

ObjectWriter::ObjectWriter() { out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"; }

void ObjectWriter::begin(std::int32_t number) {
  const auto at = static_cast<std::size_t>(number);
  if (offsets_.size() <= at) offsets_.resize(at + 1, 0);
  offsets_[at] = size();
  out_.append(std::to_string(number)).append(" 0 obj\n");
}

void ObjectWriter::object(std::int32_t number, std::string_view body) {
  begin(number);
  out_.append(body).append("\nendobj\n");
}

void ObjectWriter::stream_head(std::int32_t number, std::string_view extra, std::size_t length) {
  begin(number);
  out_.append("<< /Length ").append(std::to_string(length));
  if (!extra.empty()) out_.append(" ").append(extra);
  out_.append(" >>\nstream\n");
}

void ObjectWriter::put_piece(std::string_view data) {
  if (!out_.empty()) {
    file_.size_ += out_.size();
    file_.pieces_.push_back(file_.owned_.emplace_back(std::move(out_)));
    out_ = std::string();
  }
  if (data.empty()) return;
  file_.size_ += data.size();
  file_.pieces_.push_back(data);
}

// Data this small is copied into the running text: a piece of its own
// would cost more than the copy.
constexpr std::size_t kSmallData = 4096;

// The same bytes as object() with the dictionary and the data as its body;
// `large` puts data over kSmallData into the file as a piece.
template <class Large>
void ObjectWriter::put_stream(std::int32_t number, std::string_view extra, std::string_view data, Large large) {
  stream_head(number, extra, data.size());
  if (data.size() <= kSmallData) {
    out_.append(data);
  } else {
    large();
  }
  out_.append("\nendstream\nendobj\n");
}

void ObjectWriter::stream(std::int32_t number, std::string_view extra, std::string_view data) {
  put_stream(number, extra, data, [&] { put_piece(file_.owned_.emplace_back(data)); });
}

void ObjectWriter::stream(std::int32_t number, std::string_view extra, std::string&& data) {
  put_stream(number, extra, data, [&] { put_piece(file_.owned_.emplace_back(std::move(data))); });
}

void ObjectWriter::stream_lasting(std::int32_t number, std::string_view extra, std::string_view data) {
  put_stream(number, extra, data, [&] { put_piece(data); });
}

ObjectWriter::File ObjectWriter::finish_file() && {
  const std::size_t xref = size();
  const std::size_t count = std::max<std::size_t>(offsets_.size(), 1);
  out_.append("xref\n0 ").append(std::to_string(count)).append("\n");
  char entry[32];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i < offsets_.size() ? offsets_[i] : 0;
    if (offset == 0) {
      std::snprintf(entry, sizeof entry, "%010u 65535 f\r\n", 0u);
    } else {
      std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offset);
    }
    out_.append(entry, 20);
  }
  out_.append("trailer\n<< /Size ").append(std::to_string(count)).append(" /Root ").append(ref(kCatalog));
  out_.append(" >>\nstartxref\n").append(std::to_string(xref)).append("\n%%EOF\n");
  put_piece({});
  return std::move(file_);
}

EngineResult<PdfDocument> PdfDocument::create(const exports::ExportCancel& cancel) {
  std::int32_t next = kFirstFont;
  ZV_TRY_ASSIGN(FontSet fonts, FontSet::load(next));
  PdfDocument document(cancel, std::move(fonts), next);
  document.writer_.object(kCatalog, "<< /Type /Catalog /Pages 2 0 R >>");
  return document;
}

std::int32_t PdfDocument::reserve(std::int32_t count) {
  const std::int32_t first = next_object_;
  next_object_ += count;
  return first;
}

EngineResult<void> PdfDocument::check_budget() const {
  ZV_TRY(cancel_->check());
  if (writer_.size() + content_.size() > kMaxBytes) return too_large("PDF past 64 MiB");
  if (pages_.size() > kMaxPages) return too_large("PDF past 2000 pages");
  return {};
}

EngineResult<std::vector<ShapedGlyph>> PdfDocument::shape_text(std::string_view text, float size) const {
  ZV_TRY(check_budget());
  if (text.size() > kMaxShapedBytes) return too_large("text too long to shape");
  return fonts_.shape(text, size, [this] { return cancel_->check(); });
}

EngineResult<float> PdfDocument::text_width(std::string_view text, float size) const {
  auto sized = std::find_if(widths_.begin(), widths_.end(), [&](const auto& entry) { return entry.first == size; });
  if (sized == widths_.end()) sized = widths_.insert(widths_.end(), {size, Widths{}});
  Widths& known = sized->second;
  if (const auto found = known.find(text); found != known.end()) {
    ZV_TRY(check_budget());
    return found->second;
  }
  ZV_TRY_ASSIGN(const std::vector<ShapedGlyph> glyphs, shape_text(text, size));
  float width = 0;
  for (const ShapedGlyph& glyph : glyphs) width += glyph.x_advance;
  if (text.size() <= kRememberedTextBytes && known.size() < kRememberedTexts) known.emplace(text, width);
  return width;
}

EngineResult<void> PdfDocument::flush_line(std::string& line, float& width, float size) {
  if (y < 1.6f * size + 48) ZV_TRY(finish_page());
  ZV_TRY(draw_text_line(line, size, kColumnLeft, y, kColumnWidth));
  y -= 1.7f * size;
  line.clear();
  width = 0;
  return {};
}

EngineResult<void> PdfDocument::write_paragraph(std::string_view text, float size) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view source_line = text.substr(from, end - from);
    std::string line;
    float width = 0;
    std::string copy;
    for (const std::string_view segment : core::text::word_segments(source_line)) {
      ZV_TRY(check_budget());
      // A segment is measured whole unless it is too long, then cluster by cluster.
      std::vector<std::string_view> clusters;
      if (segment.size() > kMaxSegmentBytes) clusters = core::text::grapheme_clusters(segment);
      const std::span<const std::string_view> pieces =
          segment.size() > kMaxSegmentBytes ? std::span<const std::string_view>(clusters)
                                            : std::span<const std::string_view>(&segment, 1);
      for (const std::string_view raw : pieces) {
        const std::string_view piece = clean_piece(raw, copy);
        ZV_TRY_ASSIGN(const float piece_width, text_width(piece, size));
        if (piece_width > kColumnWidth) {
          for (const std::string_view cluster : core::text::grapheme_clusters(piece)) {
            ZV_TRY_ASSIGN(const float cluster_width, text_width(cluster, size));
            if (width + cluster_width > kColumnWidth && !line.empty()) ZV_TRY(flush_line(line, width, size));
            line.append(cluster);
            width += cluster_width;
          }
          continue;
        }
        if ((width + piece_width > kColumnWidth || line.size() + piece.size() > kMaxLineBytes) && !line.empty()) {
          ZV_TRY(flush_line(line, width, size));
        }
        line.append(piece);
        width += piece_width;
      }
    }
    ZV_TRY(flush_line(line, width, size));
    if (end == text.size()) break;
    from = end + 1;
  }
  y -= 5;
  return {};
}

std::size_t PdfDocument::put_position(char* out, float value) {
  constexpr int kSlotBits = 14;
  if (position_texts_.empty()) position_texts_.resize(std::size_t{1} << kSlotBits);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  PositionText& slot = position_texts_[(bits * 2654435761u) >> (32 - kSlotBits)];
  if (slot.length != 0 && slot.bits == bits) {
    std::memcpy(out, slot.text, sizeof slot.text);
    return slot.length;
  }
  const std::size_t length = put_shortest_fixed(out, value);
  if (length <= sizeof slot.text) {
    slot.bits = bits;
    slot.length = static_cast<std::uint8_t>(length);
    std::memcpy(slot.text, out, length);
  }
  return length;
}

EngineResult<void> PdfDocument::draw_text_line(std::string_view text, float size, float x, float baseline,
                                               float max_width) {
  ZV_TRY(check_budget());
  ZV_TRY_ASSIGN(const std::vector<ShapedGlyph> glyphs, shape_text(text, size));
  float width = 0;
  bool right_to_left = false;
  for (const ShapedGlyph& glyph : glyphs) {
    width += glyph.x_advance;
    right_to_left = right_to_left || glyph.right_to_left;
  }
  // Shaping gives the glyphs from left to right; each takes its place from
  // the advances before it there.
  std::vector<float> pens(glyphs.size());
  float pen = x;
  if (starts_right_to_left(text)) pen = x + std::max(max_width - width, 0.0f);
  for (std::size_t g = 0; g < glyphs.size(); ++g) {
    pens[g] = pen;
    pen += glyphs[g].x_advance;
  }
  // They are written in reading order, the order of their clusters in the
  // text, so that a reader that takes glyphs as they come reads the text as
  // written; each glyph's own text matrix keeps the page as drawn.
  std::vector<std::size_t> order;
  if (right_to_left) {
    order.resize(glyphs.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    // The glyphs of one cluster of a right-to-left run come from the shaper
    // in visual order, the reverse of the text's: a letter's marks before
    // it. Taken back, the letter comes first and each glyph reads as the
    // characters it draws.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (glyphs[a].offset != glyphs[b].offset) return glyphs[a].offset < glyphs[b].offset;
      return glyphs[a].right_to_left && a > b;
    });
  }
  page_letters_ += letter_balance(text);
  // A line without right-to-left glyphs that ends in a space or a mark
  // leaning neither way needs a span of its own only on a page read from
  // right to left: whether it gets one waits for the page.
  const bool late_span = !right_to_left && ends_neutral(text);

  using namespace std::string_view_literals;
  std::string& ops = content_;
  ops.append("/Span <</ActualText "sv).append(text_string(text)).append(">> BDC\nBT\n0.1 0.13 0.17 rg\n"sv);
  // A line with right-to-left glyphs draws them in a span of its own, whose
  // replacement text is for the reader that honours the innermost one and
  // lays a span out from left to right: its text depends on the direction
  // that reader takes the page to read in, and is put in when the page is
  // finished. That reader takes the span to reach from where its first
  // glyph starts to where its last ends; a character spacing on the last
  // glyph, which moves nothing drawn as each glyph has its own text matrix,
  // takes that end to the line's far edge.
  std::optional<float> last_spacing;
  if (right_to_left) {
    ops.append("/Span <</ActualText "sv);
    late_texts_.push_back({ops.size(), std::nullopt, std::string(text)});
    ops.append(">> BDC\n"sv);
    const float first = pens[order.front()] + glyphs[order.front()].x_offset;
    const float far = pen - first > first - pens.front() ? pen : pens.front();
    const ShapedGlyph& last = glyphs[order.back()];
    last_spacing = far - (pens[order.back()] + last.x_offset + last.x_advance);
  } else if (late_span) {
    late_texts_.push_back({ops.size(), 0, std::string(text)});
  }
  // The operators before a glyph's position are the same along a run of one
  // font, and its vertical position along the baseline: each is written out
  // once and copied.
  std::optional<std::size_t> font_of_ops;
  std::string font_ops;
  std::optional<float> y_offset;
  std::string y_text;
  // One glyph's operators, put together before they go into the content:
  // the two texts above and room for a number and a glyph id.
  std::string glyph_ops;
  std::optional<float> last_x;
  const std::vector<std::string_view> texts = glyph_texts(glyphs, order);
  for (std::size_t k = 0; k < glyphs.size(); ++k) {
    const std::size_t g = right_to_left ? order[k] : k;
    const ShapedGlyph& glyph = glyphs[g];
    LoadedFont& font = fonts_.fonts()[glyph.font];
    const std::uint16_t code = font.code_for(glyph.glyph, texts[k]);
    const float glyph_x = pens[g] + glyph.x_offset;
    const std::optional<float> spacing = k + 1 == glyphs.size() ? last_spacing : std::nullopt;
    if (right_to_left) {
      // Reading order goes back and forth along the line. A reader that
      // takes a long move of the text position for a gap between words
      // finds none: the position gets there one font size at a time.
      if (last_x && size >= 1) {
        const float step = glyph_x > *last_x ? size : -size;
        const auto steps = static_cast<std::size_t>(std::ceil(std::abs(glyph_x - *last_x) / size));
        for (std::size_t k = 1; k < steps; ++k) {
          ops.append("1 0 0 1 "sv);
          append_shortest_fixed(ops, *last_x + static_cast<float>(k) * step);
          ops.push_back(' ');
          append_shortest_fixed(ops, baseline);
          ops.append(" Tm\n"sv);
        }
      }
      last_x = glyph_x;
    }
    if (font_of_ops != glyph.font) {
      font_of_ops = glyph.font;
      font_ops.assign("/").append(font.resource).append(" ");
      append_shortest_fixed(font_ops, size);
      font_ops.append(" Tf 1 0 0 1 "sv);
    }
    if (y_offset != glyph.y_offset) {
      y_offset = glyph.y_offset;
      y_text.assign(" ");
      append_shortest_fixed(y_text, baseline + glyph.y_offset);
      y_text.append(" Tm "sv);
    }
    glyph_ops.resize(font_ops.size() + kNumberRoom + y_text.size() + 16);
    if (spacing) {
      append_shortest_fixed(ops, *spacing);
      ops.append(" Tc\n"sv);
    }
    char* at = glyph_ops.data();
    std::memcpy(at, font_ops.data(), font_ops.size());
    at += font_ops.size();
    at += put_position(at, glyph_x);
    std::memcpy(at, y_text.data(), y_text.size());
    at += y_text.size();
    const char id[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    at += put_byte_string(at, std::string_view(id, 2));
    std::memcpy(at, " Tj\n", 4);
    at += 4;
    ops.append(glyph_ops.data(), static_cast<std::size_t>(at - glyph_ops.data()));
    if (spacing) ops.append("0 Tc\n"sv);
  }
  if (right_to_left) ops.append("EMC\n"sv);
  if (late_span) late_texts_.back().span_end = ops.size();
  ops.append("ET\nEMC\n"sv);
  return {};
}

void PdfDocument::put_late_texts() {
  // The reader these texts are for takes the page to read from left to
  // right unless it has more right-to-left letters than left-to-right ones.
  const bool left_to_right = page_letters_ >= 0;
  page_letters_ = 0;
  if (late_texts_.empty()) return;
  std::string content;
  content.reserve(content_.capacity());
  std::size_t from = 0;
  for (const LateText& late : late_texts_) {
    content.append(content_, from, late.at - from);
    from = late.at;
    if (!late.span_end) {
      content.append(text_string(reader_order(late.text, left_to_right)));
    } else if (!left_to_right) {
      content.append("/Span <</ActualText ").append(text_string(reader_order(late.text, false))).append(">> BDC\n");
      content.append(content_, from, *late.span_end - from).append("EMC\n");
      from = *late.span_end;
    }
  }
  content.append(content_, from);
  content_ = std::move(content);
  late_texts_.clear();
}

EngineResult<void> PdfDocument::finish_page() {
  ZV_TRY(check_budget());
  const std::int32_t page = reserve(2);
  ZV_TRY(draw_text_line("quadrel  \u00B7  " + std::to_string(pages_.size() + 1), 9, kColumnLeft, kFooterY,
                        kColumnWidth));
  put_late_texts();
  if (!content_.empty() && content_.back() == '\n') content_.pop_back();
  // The file takes the content over; the next page's starts with as much room.
  const std::size_t room = content_.capacity();
  writer_.stream(page + 1, "", std::move(content_));
  content_ = std::string();
  content_.reserve(room);

  std::string body = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + ref(page + 1) +
                     " /Resources << /Font <<";
  for (const LoadedFont& font : fonts_.fonts()) body.append(" /").append(font.resource).append(" ").append(ref(font.object));
  body.append(" >> /XObject <<");
  for (const auto& [name, object] : page_images_) body.append(" /").append(name).append(" ").append(ref(object));
  body.append(" >> >> >>");
  writer_.object(page, body);

  page_images_.clear();
  pages_.push_back(page);
  y = kPageTop;
  return check_budget();
}

EngineResult<void> PdfDocument::draw_image(std::string_view caption, const pdf_images::PackedImage& image,
                                           const std::optional<core::domain::Uuid>& source) {
  ZV_TRY(check_budget());
  const std::size_t samples = image.rgb.size() + (image.alpha ? image.alpha->size() : 0);
  if (writer_.size() + samples > kMaxBytes) return too_large("image past 64 MiB");
  if (image.width == 0 || image.height == 0) return engine_failure(EngineError::ExportUnsupportedImage, "empty image");
  if (blocks_written > 0) ZV_TRY(finish_page());
  ZV_TRY(write_paragraph("Images", 14));
  ZV_TRY(write_paragraph(caption, 11));
  if (source) ZV_TRY(write_paragraph("Source attachment: " + core::domain::format_uuid(*source), 9));
  if (y < 180) ZV_TRY(finish_page());

  const std::int32_t object = reserve(image.alpha ? 2 : 1);
  const std::string size_keys = "/Type /XObject /Subtype /Image /Width " + std::to_string(image.width) +
                                " /Height " + std::to_string(image.height) +
                                " /BitsPerComponent 8 /Filter /FlateDecode";
  const auto bytes = [](const std::vector<std::uint8_t>& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  };
  if (image.alpha) writer_.stream(object + 1, size_keys + " /ColorSpace /DeviceGray", bytes(*image.alpha));
  writer_.stream(object, size_keys + " /ColorSpace /DeviceRGB" + (image.alpha ? " /SMask " + ref(object + 1) : ""),
                 bytes(image.rgb));

  const std::string name = "Im" + std::to_string(page_images_.size());
  const float scale = std::min(kColumnWidth / static_cast<float>(image.width),
                               (y - 64) / static_cast<float>(image.height));
  const float w = static_cast<float>(image.width) * scale;
  const float h = static_cast<float>(image.height) * scale;
  const float left = kColumnLeft + (kColumnWidth - w) / 2;
  content_.append("q\n").append(number(w)).append(" 0 0 ").append(number(h)).append(" ").append(number(left));
  content_.append(" ").append(number(y - h)).append(" cm\n/").append(name).append(" Do\nQ\n");
  page_images_.emplace_back(name, object);
  y -= h + 16;
  ++blocks_written;
  return check_budget();
}

EngineResult<void> PdfDocument::write_block(const ExportBlock& block) {
  ZV_TRY(check_budget());
  if (blocks_written == 0 || exports::section_title(last_kind) != exports::section_title(block.kind)) {
    if (y < 100) ZV_TRY(finish_page());
    y -= 10;
    ZV_TRY(write_paragraph(exports::section_title(block.kind), 14));
  }
  std::string prefix;
  if (block.kind == "task") prefix = block.status == core::tasks::TaskStatus::Done ? "[x] " : "[ ] ";
  if (block.start_ms) prefix.append("[").append(core::format_timecode(*block.start_ms, false)).append("] ");
  if (block.speakers && !block.speakers->empty()) {
    for (std::size_t i = 0; i < block.speakers->size(); ++i) {
      if (i > 0) prefix.append(", ");
      prefix.append((*block.speakers)[i]);
    }
    prefix.append(": ");
  }
  ZV_TRY(write_paragraph(prefix + block.text, 11));
  if (block.owner) ZV_TRY(write_paragraph(*block.owner, 10));
  if (block.due_date) ZV_TRY(write_paragraph(*block.due_date, 10));
  if (block.status == core::tasks::TaskStatus::InProgress) ZV_TRY(write_paragraph("In progress", 10));
  if (block.source_id) ZV_TRY(write_paragraph("Source: " + *block.source_id, 9));
  last_kind = block.kind;
  ++blocks_written;
  return {};
}

EngineResult<void> PdfDocument::write_fonts() {
  for (const LoadedFont& font : fonts_.fonts()) {
    ZV_TRY(cancel_->check());
    if (font.used_codes.empty()) {
      writer_.object(font.object, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
      continue;
    }
    const std::int32_t m = reserve(font.remapped() ? 5 : 4);
    if (writer_.size() + font.file.size() > kMaxBytes) return too_large("font file past 64 MiB");
    const std::string name(kFontNames[font.index]);
    const FontMetrics& metrics = font.metrics;
    const double s = 1000.0 / metrics.units_per_em;
    const bool cff = metrics.cff;

    writer_.object(font.object, "<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                                    " /Encoding /Identity-H /DescendantFonts [" + ref(m) + "] /ToUnicode " +
                                    ref(m + 3) + " >>");
    std::string cid = std::string("<< /Type /Font /Subtype ") + (cff ? "/CIDFontType0" : "/CIDFontType2") +
                      " /BaseFont /" + name +
                      " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                      ref(m + 1) + (cff ? "" : font.remapped() ? " /CIDToGIDMap " + ref(m + 4) : " /CIDToGIDMap /Identity") +
                      " /W [";
    for (const auto& [code, drawn] : font.used_codes) {
      cid.append(" ").append(std::to_string(code)).append(" [").append(number(font.advance(drawn.glyph).value_or(1000) * s)).append("]");
    }
    cid.append(" ] >>");
    writer_.object(m, cid);
    writer_.object(m + 1, "<< /Type /FontDescriptor /FontName /" + name + " /Flags 4 /FontBBox [" +
                              number(metrics.bbox[0] * s) + " " + number(metrics.bbox[1] * s) + " " +
                              number(metrics.bbox[2] * s) + " " + number(metrics.bbox[3] * s) +
                              "] /ItalicAngle 0 /Ascent " + number(metrics.ascent * s) + " /Descent " +
                              number(metrics.descent * s) + " /CapHeight " + number(metrics.cap_height * s) +
                              " /StemV 80 " + (cff ? "/FontFile3 " : "/FontFile2 ") + ref(m + 2) + " >>");
    const std::string_view file(reinterpret_cast<const char*>(font.file.data()), font.file.size());
    writer_.stream_lasting(m + 2, cff ? "/Subtype /OpenType" : "/Length1 " + std::to_string(file.size()), file);

    std::string cmap =
        "%!PS-Adobe-3.0 Resource-CMap\n%%DocumentNeededResources: procset CIDInit\n"
        "%%IncludeResource: procset CIDInit\n%%BeginResource: CMap quadrel\n%%Title: (quadrel Adobe UCS 0)\n"
        "%%Version: 1\n%%EndComments\n/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo 3 dict dup begin\n    /Registry (Adobe) def\n    /Ordering (UCS) def\n"
        "    /Supplement 0 def\nend def\n/CMapName /quadrel def\n/CMapVersion 1 def\n/CMapType 0 def\n"
        "/WMode 0 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::size_t left = font.used_codes.size();
    std::size_t in_block = 0;
    for (const auto& [code, drawn] : font.used_codes) {
      if (in_block == 0) cmap.append(std::to_string(std::min<std::size_t>(left, 100))).append(" beginbfchar\n");
      cmap.append("<");
      append_hex(cmap, code, 4);
      cmap.append("> <").append(utf16_hex(drawn.text)).append(">\n");
      --left;
      if (++in_block == 100 || left == 0) {
        cmap.append("endbfchar\n");
        in_block = 0;
      }
    }
    cmap.append("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n%%EndResource\n%%EOF");
    writer_.stream(m + 3, "", cmap);
    if (font.remapped()) {
      // Two bytes, the glyph id high byte first, for every code up to the
      // last one drawn: a glyph's own code maps to itself.
      std::string map(2 * (std::size_t{font.used_codes.rbegin()->first} + 1), '\0');
      for (std::size_t code = 0; code < map.size() / 2; ++code) {
        const auto drawn = font.used_codes.find(static_cast<std::uint16_t>(code));
        const std::size_t glyph = drawn != font.used_codes.end() ? drawn->second.glyph
                                  : code < font.glyph_count() ? code : 0;
        map[2 * code] = static_cast<char>(glyph >> 8);
        map[2 * code + 1] = static_cast<char>(glyph & 0xFF);
      }
      writer_.stream(m + 4, "", std::move(map));
    }
  }
  return {};
}

EngineResult<std::string> PdfDocument::finish_document() && {
  ZV_TRY_ASSIGN(const ObjectWriter::File file, std::move(*this).finish_file());
  return file.joined();
}

EngineResult<ObjectWriter::File> PdfDocument::finish_file() && {
  ZV_TRY(finish_page());
  ZV_TRY(write_fonts());
  std::string kids;
  for (const std::int32_t page : pages_) kids.append(kids.empty() ? "" : " ").append(ref(page));
  writer_.object(kPageTree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
  ZV_TRY(check_budget());
  return std::move(writer_).finish_file();
}

EngineResult<void> write_file(const ObjectWriter::File& file, exports::CancellableWriter& writer) {
  constexpr std::size_t kWrite = exports::CancellableWriter::kMaxWrite;
  const auto write_all = [&](std::string_view rest) -> EngineResult<void> {
    while (!rest.empty()) {
      ZV_TRY_ASSIGN(const std::size_t taken, writer.write(std::span<const char>(rest.data(), rest.size())));
      if (taken == 0) return engine_failure(EngineError::Io, "PDF output took nothing");
      rest.remove_prefix(taken);
    }
    return {};
  };
  std::string gathered;
  for (std::string_view piece : file.pieces()) {
    if (!gathered.empty()) {
      const std::size_t part = std::min(piece.size(), kWrite - gathered.size());
      gathered.append(piece.substr(0, part));
      piece.remove_prefix(part);
      if (gathered.size() < kWrite) continue;
      ZV_TRY(write_all(gathered));
      gathered.clear();
    }
    const std::size_t whole = piece.size() - piece.size() % kWrite;
    ZV_TRY(write_all(piece.substr(0, whole)));
    gathered.append(piece.substr(whole));
  }
  return write_all(gathered);
}

EngineResult<void> export_document(NotebookStore& store, const exports::ExportSelection& selection,
                                   std::string_view title, exports::ExportDestination& destination,
                                   const exports::ExportCancel& cancel, const note_record::NotebookNote* title_note) {
  ZV_TRY_ASSIGN(PdfDocument document, PdfDocument::create(cancel));
  ZV_TRY(document.write_paragraph(title, 22));
  PdfBody body(document);
  if (selection.map_style == exports::MapStyle::Diagram) {
    exports::ExportSelection without_map = selection;
    std::erase(without_map.sections, exports::ExportSection::MindMap);
    ZV_TRY(exports::collect_document_content(store, without_map, cancel, body, title_note));
    ZV_TRY_ASSIGN(const exports::ExportMap map, exports::load_map_for_export(store, selection.document_id, cancel));
    ZV_TRY(write_mind_map_section(document, map, selection.source_links));
  } else {
    ZV_TRY(exports::collect_document_content(store, selection, cancel, body, title_note));
  }
  if (selection.attachment_ids.size() > kMaxImages) return too_large("more than 32 images");
  for (std::size_t i = 0; i < selection.attachment_ids.size(); ++i) {
    const core::domain::Uuid& id = selection.attachment_ids[i];
    if (std::find(selection.attachment_ids.begin(), selection.attachment_ids.begin() + static_cast<std::ptrdiff_t>(i),
                  id) != selection.attachment_ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      return engine_failure(EngineError::InvalidConfig, "an image is selected twice");
    }
    ZV_TRY_ASSIGN(const pdf_images::CollectedImage image,
                  pdf_images::collect_attachment_image(store, selection.document_id, id, cancel));
    ZV_TRY(document.draw_image(image.file_name, image.image,
                               selection.source_links ? std::optional(id) : std::nullopt));
  }
  ZV_TRY_ASSIGN(const ObjectWriter::File file, std::move(document).finish_file());
  exports::CancellableWriter writer(cancel, destination);
  ZV_TRY(write_file(file, writer));
  ZV_TRY(writer.flush());
  return cancel.check();
}

}  // namespace zelvan::pdf
