#include "exports/pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "exports/pdf_map.h"
#include "mindmap/layout.h"
#include "store/testing/notebook_fixture.h"
#include "text/unicode.h"

namespace zelvan::pdf {
namespace {

using exports::ExportBlock;
using core::tasks::TaskStatus;

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The body of object `number` ("n 0 obj" up to "endobj").
std::string object_text(const std::string& pdf, int number) {
  const std::string head = "\n" + std::to_string(number) + " 0 obj\n";
  const std::size_t at = pdf.find(head);
  if (at == std::string::npos) return {};
  return pdf.substr(at + head.size(), pdf.find("\nendobj", at) - at - head.size());
}

class PdfTest : public ::testing::Test {
 protected:
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
  PdfDocument document() {
    auto created = PdfDocument::create(cancel_);
    EXPECT_TRUE(created);
    return std::move(*created);
  }
  static std::string finished(PdfDocument doc) {
    auto bytes = std::move(doc).finish_document();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }
  // Another reader's structural check of the whole file.
  static void expect_valid(const std::string& pdf) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zelvan-pdf-" + std::to_string(::getpid()) + ".pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    const std::string command = "qpdf --check '" + path.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "qpdf --check refused the file";
    std::filesystem::remove(path);
  }
  const exports::ExportCancel cancel_ = *CaptureGate::begin(true);
};

TEST_F(PdfTest, AnEmptyDocumentIsOnePageWithItsFooterAndOnlyLatinEmbedded) {
  PdfDocument doc = document();
  ASSERT_TRUE(doc.write_paragraph("Weekly sync", 22));
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  EXPECT_EQ(pdf.rfind("%PDF-1.7\n", 0), 0u);
  EXPECT_EQ(object_text(pdf, 1), "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_NE(object_text(pdf, 2).find("/Count 1 >>"), std::string::npos);
  EXPECT_NE(pdf.find("/ActualText (Weekly sync)"), std::string::npos);
  EXPECT_NE(pdf.find("/ActualText <FEFF007100750061006400720065006C0020002000B7002000200031>"), std::string::npos)
      << "the footer";
  EXPECT_NE(object_text(pdf, 3).find("/Subtype /Type0 /BaseFont /LiberationSans /Encoding /Identity-H"),
            std::string::npos);
  for (int object = 4; object <= 18; ++object) {
    EXPECT_EQ(object_text(pdf, object), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>") << object;
  }
  EXPECT_NE(pdf.find("/CIDFontType2"), std::string::npos);
  EXPECT_NE(pdf.find("/CIDToGIDMap /Identity"), std::string::npos);
  EXPECT_NE(pdf.find("/FontFile2"), std::string::npos);
  EXPECT_NE(pdf.find("/Length1 " + std::to_string(font_file(0).size())), std::string::npos);
  EXPECT_EQ(pdf.find("/Info"), std::string::npos);
  EXPECT_EQ(pdf.find("/ID"), std::string::npos);
  // The trailer names the size and the root alone.
  EXPECT_NE(pdf.find("trailer\n<< /Size "), std::string::npos);
  EXPECT_NE(pdf.find(" /Root 1 0 R >>\nstartxref"), std::string::npos);
}

// Coordinates are written by our own shortest-form search; it must give
// std::to_chars' text for every float, on the page and off it, ties (two
// candidates equally near) included.
TEST(PdfNumbers, FloatsAreWrittenAsTheirShortestFixedForm) {
  const auto reference = [](float value) {
    if (value == 0 || !std::isfinite(value)) return std::string("0");
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
  };
  const float kValues[] = {0.0f,      -0.0f,       1.0f,        48.0f,       0.0625f,   0.06249999f, 65535.996f,
                           65536.0f,  16384.0625f, 2097152.25f, 595.0f,      785.4f,    0.1f,        1e-7f,
                           -313.37f,  8388607.5f,  3.4e38f,     1.17549435e-38f,        785.0f - 1.7f * 11,
                           std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::quiet_NaN()};
  for (const float value : kValues) EXPECT_EQ(number(value), reference(value)) << reference(value);
  // A spread of every binade a page can hold and those around it.
  for (std::uint32_t exponent = 118; exponent <= 147; ++exponent) {
    for (std::uint32_t mantissa = 0; mantissa < (1u << 23); mantissa += 4093) {
      for (const std::uint32_t sign : {0u, 1u}) {
        const std::uint32_t bits = (sign << 31) | (exponent << 23) | mantissa;
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        ASSERT_EQ(number(value), reference(value)) << bits;
      }
    }
  }
}

// Doubles whose fixed form is longer than any page coordinate are written
// whole, not cut to a buffer.
TEST(PdfNumbers, DoublesAtTheEndsOfTheirRangeAreWrittenWhole) {
  for (const double value : {1e64, -1e300, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(), -2.2250738585072014e-308, 123.25}) {
    char buffer[400];
    const std::string expected(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
    EXPECT_EQ(number(value), expected) << value;
  }
}

TEST_F(PdfTest, LiteralStringsEscapeDelimitersSoTitlesReadBackExactly) {
  EXPECT_EQ(byte_string("Plan) C:\\new"), "(Plan\\) C:\\\\new)");
  EXPECT_EQ(byte_string("(x"), "(\\(x)");
  EXPECT_EQ(byte_string(std::string("\x00\x29", 2)), "<0029>");
  EXPECT_EQ(text_string("caf\xc3\xa9"), "<FEFF00630061006600E9>");
  EXPECT_EQ(text_string("\xf0\x9f\x98\x80"), "<FEFFD83DDE00>");

  PdfDocument doc = document();
  // A glyph id whose bytes are ")" or "\" must not end the string either.
  ASSERT_TRUE(doc.write_paragraph("Plan) C:\\new (draft)", 22));
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  EXPECT_NE(pdf.find("/ActualText (Plan\\) C:\\\\new \\(draft\\))"), std::string::npos);
}

TEST_F(PdfTest, WidthsComeFromTheFontInThousandthsOfAnEm) {
  PdfDocument doc = document();
  ASSERT_TRUE(doc.write_paragraph("a", 11));
  const std::string pdf = finished(std::move(doc));
  // "a" is glyph 68 with 1139 of 2048 units.
  EXPECT_NE(pdf.find(" 68 [556.15234375]"), std::string::npos);
  EXPECT_NE(pdf.find("<0044> <0061>"), std::string::npos);
}

TEST_F(PdfTest, EveryScriptEmbedsItsOwnFontAndHebrewLinesAreRightAligned) {
  PdfDocument doc = document();
  ASSERT_TRUE(doc.write_paragraph("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 11));                 // Hebrew
  ASSERT_TRUE(doc.write_paragraph("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 11));                 // Arabic
  ASSERT_TRUE(doc.write_paragraph("\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87", 11));
  ASSERT_TRUE(doc.write_paragraph("\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5", 11));
  ASSERT_TRUE(doc.write_paragraph("\xe6\xbc\xa2\xe5\xad\x97", 11));  // Han
  ASSERT_TRUE(doc.write_paragraph("ok \xe2\x9d\xa4\xef\xb8\x8f", 11));  // a heart with the emoji selector
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  for (const std::string_view name :
       {"LiberationSans", "NotoDevanagari", "NotoArabic", "NotoThai", "NotoEmoji", "NotoCJK"}) {
    EXPECT_NE(pdf.find("/Subtype /Type0 /BaseFont /" + std::string(name)), std::string::npos) << name;
  }
  EXPECT_NE(pdf.find("/Subtype /CIDFontType0 /BaseFont /NotoCJK"), std::string::npos);
  EXPECT_NE(pdf.find("/FontFile3"), std::string::npos);
  EXPECT_NE(pdf.find("/Subtype /OpenType"), std::string::npos);
  // The CJK font has no CIDToGIDMap; only the TrueType fonts do.
  const std::size_t cjk = pdf.find("/Subtype /CIDFontType0");
  EXPECT_EQ(pdf.substr(cjk, pdf.find(">>", pdf.find("/W [", cjk)) - cjk).find("/CIDToGIDMap"), std::string::npos);

  // The Hebrew line ends at the column's right edge, not at x = 48.
  const std::size_t hebrew = pdf.find("BT\n");  // the first line's text object
  ASSERT_NE(hebrew, std::string::npos);
  const std::string line = pdf.substr(hebrew, pdf.find("ET\n", hebrew) - hebrew);
  const std::smatch first = [&] {
    std::smatch m;
    std::regex_search(line, m, std::regex("Tf 1 0 0 1 ([0-9.]+) "));
    return m;
  }();
  ASSERT_FALSE(first.empty());
  EXPECT_GT(std::stof(first[1].str()), 400.0f);

  PdfDocument refused = document();
  const auto ethiopic = refused.write_paragraph("\xe1\x88\xb0\xe1\x88\x8b\xe1\x88\x9d", 11);
  ASSERT_FALSE(ethiopic);
  EXPECT_EQ(ethiopic.error(), EngineError::ExportUnsupportedText);
}

// What `command` writes to {out} when it reads `pdf` from {in}.
std::string output_of(std::string command, const std::string& pdf) {
  const test_support::TempFolder folder("pdf-reader");
  std::ofstream(folder / "in.pdf", std::ios::binary) << pdf;
  for (const auto& [name, file] : {std::pair{"{in}", "in.pdf"}, std::pair{"{out}", "out"}}) {
    const std::string quoted = "'" + (folder / file).string() + "'";
    for (std::size_t at = command.find(name); at != std::string::npos; at = command.find(name, at + quoted.size())) {
      command.replace(at, std::strlen(name), quoted);
    }
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test_support::read_file(folder / "out");
}

// The text readers people copy, search and listen with. Each is a command
// that reads the file {in} and writes its text to {out}.
struct TextReader {
  std::string name;
  std::string command;
};
const std::vector<TextReader>& text_readers() {
  static const std::vector<TextReader> readers = {
      {"pdftotext", "pdftotext -enc UTF-8 {in} {out}"},
      {"pdftotext -layout", "pdftotext -layout -enc UTF-8 {in} {out}"},
      {"pdftotext -raw", "pdftotext -raw -enc UTF-8 {in} {out}"},
      {"mutool", "mutool draw -q -F txt -o {out} {in} 2>/dev/null"},
      {"pypdf",
       "/usr/bin/python3 -c 'import sys, pypdf; open(sys.argv[2], \"w\", encoding=\"utf-8\").write("
       "\"\\n\".join(p.extract_text() for p in pypdf.PdfReader(sys.argv[1]).pages))' {in} {out}"},
  };
  return readers;
}

// What `reader` reads from the file: its lines that are not empty, without
// the whitespace around them (a layout mode indents a right-aligned line).
// pdftotext puts the invisible embedding marks U+202A to U+202E around every
// run of either direction it reads, from any file, and the replacement
// texts it reads carry a few of their own where it would otherwise take a
// space into the wrong run: those marks alone are left out of what it
// reads. Every other character counts, and the other readers' lines are
// taken as they come.
std::vector<std::string> extracted_lines(const std::string& pdf, const TextReader& reader) {
  std::istringstream text(output_of(reader.command, pdf));
  const bool marks = reader.name.starts_with("pdftotext");
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    for (std::size_t at = line.find("\xe2\x80"); marks && at != std::string::npos; at = line.find("\xe2\x80", at)) {
      const auto last = static_cast<unsigned char>(line[at + 2]);
      if (last >= 0xAA && last <= 0xAE) {
        line.erase(at, 3);
      } else {
        at += 3;
      }
    }
    const std::size_t first = line.find_first_not_of(" \f\r");
    if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(" \r") + 1 - first));
  }
  return lines;
}

// The right-to-left words of a text (runs of Hebrew or Arabic letters), in
// the order read.
std::vector<std::string> right_to_left_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (c && ((*c >= 0x05D0 && *c <= 0x05EA) || (*c >= 0x0620 && *c <= 0x065F))) {
      word.append(text, from, at - from);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The characters of a text but its spaces, in code point order.
std::u32string sorted_characters(const std::string& text) {
  std::u32string characters;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = core::text::next_code_point(text, at);
    if (!c) break;
    if (*c != U' ') characters.push_back(*c);
  }
  std::sort(characters.begin(), characters.end());
  return characters;
}

// One line of each kind, as typed. A reader takes a page's direction from
// most of its text, so each goes on a page of its own.
struct TypedLine {
  const char* kind;
  std::string text;
  // The page reads from right to left: it has more right-to-left letters
  // than left-to-right ones.
  bool right_to_left_page = false;
};
const std::vector<TypedLine>& typed_lines() {
  static const std::vector<TypedLine> lines = {
      // The meeting is at 10:30, in the big room.
      {"Hebrew with punctuation and a time",
       "\xd7\x94\xd7\xa4\xd7\x92\xd7\x99\xd7\xa9\xd7\x94 \xd7\x91\xd7\xa9\xd7\xa2\xd7\x94 10:30, "
       "\xd7\x91\xd7\x97\xd7\x93\xd7\xa8 \xd7\x94\xd7\x92\xd7\x93\xd7\x95\xd7\x9c.",
       true},
      // Peace be upon you, welcome: an Arabic comma, and the lam-alef ligature in two words.
      {"Arabic with a comma",
       "\xd8\xa7\xd9\x84\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xd8\xb9\xd9\x84\xd9\x8a\xd9\x83\xd9\x85\xd8\x8c "
       "\xd8\xa3\xd9\x87\xd9\x84\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85",
       true},
      // Budget 2026: budget 150 and budget 75%.
      {"Latin, Arabic, Hebrew and numbers",
       "Budget 2026: \xd9\x85\xd9\x8a\xd8\xb2\xd8\xa7\xd9\x86\xd9\x8a\xd8\xa9 150 and "
       "\xd7\xaa\xd7\xa7\xd7\xa6\xd7\x99\xd7\x91 75%"},
      {"a Latin sentence with a word of each script",
       "The word \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d, the word \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 and the word "
       "\xe6\xbc\xa2\xe5\xad\x97 all greet."},
      // He wrote; Muhammad, a book; and read a book: fatha, damma, kasra,
      // shadda and tanween on letters that the last words carry bare.
      {"Arabic with its vowel marks beside the same letters bare",
       "\xd9\x83\xd9\x8e\xd8\xaa\xd9\x8e\xd8\xa8\xd9\x8e \xd9\x85\xd9\x8f\xd8\xad\xd9\x8e\xd9\x85\xd9\x8e\xd9\x91"
       "\xd8\xaf\xd9\x8c \xd9\x83\xd9\x90\xd8\xaa\xd9\x8e\xd8\xa7\xd8\xa8\xd9\x8b\xd8\xa7\xd8\x8c \xd9\x88\xd9\x82"
       "\xd8\xb1\xd8\xa3 \xd9\x83\xd8\xaa\xd8\xa7\xd8\xa8\xd8\xa7",
       true},
      // Hello world, pointed (shin dot, qamats, holam), then bare.
      {"Hebrew with its points beside the same letters bare",
       "\xd7\xa9\xd6\xb8\xd7\x81\xd7\x9c\xd7\x95\xd6\xb9\xd7\x9d \xd7\xa2\xd7\x95\xd6\xb9\xd7\x9c\xd6\xb8\xd7\x9d, "
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d",
       true},
      {"keycap emoji beside the bare digit and sign",
       "Press 1\xef\xb8\x8f\xe2\x83\xa3 then #\xef\xb8\x8f\xe2\x83\xa3 or 1\xe2\x83\xa3, not 1 or #"},
      // Namaste, horizon: a conjunct and vowel signs, one of them drawn
      // before the letters it follows.
      {"Devanagari with vowel signs",
       "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87, "
       "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xbf\xe0\xa4\xa4\xe0\xa4\xbf\xe0\xa4\x9c"},
      // Minutes: the meeting is tomorrow at ten.
      {"CJK",
       "\xe4\xbc\x9a\xe8\xae\xae\xe8\xae\xb0\xe5\xbd\x95\xef\xbc\x9a\xe6\x98\x8e\xe5\xa4\xa9\xe4\xb8\x8a\xe5\x8d\x88"
       "\xe5\x8d\x81\xe7\x82\xb9\xe5\xbc\x80\xe4\xbc\x9a\xe3\x80\x82"},
  };
  return lines;
}

TEST_F(PdfTest, TextReadersGiveEveryKindOfLineAsTyped) {
  for (const TypedLine& typed : typed_lines()) {
    PdfDocument doc = document();
    ASSERT_TRUE(doc.write_paragraph(typed.text, 11));
    const std::string pdf = finished(std::move(doc));
    expect_valid(pdf);
    // A letter and its marks read from their own glyphs: no Arabic glyph
    // stands for two texts.
    if (std::string_view(typed.kind).starts_with("Arabic")) {
      const std::size_t font = pdf.find("/CIDFontType2 /BaseFont /NotoArabic");
      ASSERT_NE(font, std::string::npos);
      EXPECT_NE(pdf.substr(font, pdf.find(" /W [", font) - font).find("/CIDToGIDMap /Identity"), std::string::npos)
          << typed.kind;
    }
    // The line keeps its replacement text.
    EXPECT_NE(pdf.find("/Span <</ActualText " + text_string(typed.text) + ">> BDC\nBT\n"), std::string::npos)
        << typed.kind;
    for (const TextReader& reader : text_readers()) {
      SCOPED_TRACE(reader.name + ": " + typed.kind);
      const std::vector<std::string> lines = extracted_lines(pdf, reader);
      ASSERT_EQ(lines.size(), 2u);  // the line, then the footer
      if (reader.name != "pdftotext -raw" || !typed.right_to_left_page) {
        EXPECT_EQ(lines[0], typed.text);
        continue;
      }
      // On a page read from right to left, pdftotext -raw still puts a line
      // into reading order as on a page read from left to right, while its
      // other modes take the page's direction; while the line's glyphs keep
      // their places, all three read the same characters in the same order.
      // One mode then turns back the order of the line's runs of either
      // direction and the other keeps it, so no text gives the typed order
      // in both. Raw gives the line whole: its characters (a space may come
      // first, which the reading trims) and each right-to-left word as
      // written, the lam-alef ligature included.
      EXPECT_EQ(sorted_characters(lines[0]), sorted_characters(typed.text));
      std::vector<std::string> words = right_to_left_words(lines[0]);
      std::vector<std::string> written = right_to_left_words(typed.text);
      std::sort(words.begin(), words.end());
      std::sort(written.begin(), written.end());
      EXPECT_EQ(words, written);
    }
  }
}

std::vector<std::string> sorted_words(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  return words;
}

// Lines that share a page, as pdftotext reads them.
TEST_F(PdfTest, RightToLeftLinesAreReadBackInTheirWrittenOrder) {
  const std::string hebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d";  // hello world
  const std::string arabic =  // peace be upon you: a lam-alef ligature in its first word
      "\xd8\xa7\xd9\x84\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xd8\xb9\xd9\x84\xd9\x8a\xd9\x83\xd9\x85";
  // meeting with Dana
  const std::string hebrew_latin = "\xd7\xa4\xd7\x92\xd7\x99\xd7\xa9\xd7\x94 \xd7\xa2\xd7\x9d Dana";
  const std::string latin_hebrew = "Notes from \xd7\x99\xd7\xa8\xd7\x95\xd7\xa9\xd7\x9c\xd7\x99\xd7\x9d today";
  // A left-to-right line that ends in marks leaning neither way.
  const std::string latin = "Dana (again)!";
  // A reader takes a page's direction from most of its text: a page of
  // right-to-left lines, and one of a left-to-right line.
  struct Page {
    std::vector<std::string> lines;
    bool right_to_left;
  };
  const std::vector<Page> pages = {{{hebrew, arabic, hebrew_latin, latin}, true}, {{latin_hebrew}, false}};
  for (const auto& [written, right_to_left_page] : pages) {
    PdfDocument doc = document();
    for (const std::string& line : written) ASSERT_TRUE(doc.write_paragraph(line, 11));
    const std::string pdf = finished(std::move(doc));
    expect_valid(pdf);
    for (const TextReader& reader : text_readers()) {
      if (!reader.name.starts_with("pdftotext")) continue;
      SCOPED_TRACE(reader.name + ": " + written.front());
      std::vector<std::string> lines = extracted_lines(pdf, reader);
      ASSERT_GT(lines.size(), written.size());
      lines.pop_back();  // the footer
      if (reader.name == "pdftotext -raw" && right_to_left_page) {
        // Read as on a page read from left to right (see
        // TextReadersGiveEveryKindOfLineAsTyped): each word reads as written.
        EXPECT_EQ(sorted_words(lines), sorted_words(written));
      } else {
        // In reading order, exactly.
        EXPECT_EQ(lines, written);
      }
    }
  }
}

// The glyph operators of every text object put in the order of their x
// positions, the order shaping gives from left to right. The file keeps
// its length, so its cross-reference table still holds.
std::string glyphs_left_to_right(std::string pdf) {
  static const std::regex glyph("^/F[0-9]+ [0-9.]+ Tf 1 0 0 1 ([0-9.]+) [0-9.]+ Tm .* Tj$");
  std::vector<std::string> lines;
  std::istringstream split(pdf);
  for (std::string line; std::getline(split, line, '\n');) lines.push_back(line);
  for (std::size_t begin = 0; begin < lines.size(); ++begin) {
    if (lines[begin] != "BT") continue;
    std::vector<std::size_t> slots;
    std::vector<std::pair<float, std::string>> drawn;
    std::size_t end = begin + 1;
    for (; end < lines.size() && lines[end] != "ET"; ++end) {
      std::smatch m;
      if (std::regex_match(lines[end], m, glyph)) {
        slots.push_back(end);
        drawn.emplace_back(std::stof(m[1].str()), lines[end]);
      }
    }
    std::stable_sort(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < slots.size(); ++i) lines[slots[i]] = drawn[i].second;
    begin = end;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out.append(lines[i]).append(i + 1 < lines.size() ? "\n" : "");
  if (!pdf.empty() && pdf.back() == '\n') out.push_back('\n');
  return out;
}

// The page at 72 dots per inch in grey, as pdftoppm draws it.
std::string rendered(const std::string& pdf) {
  return output_of("pdftoppm -r 72 -gray -singlefile {in} {out} && mv {out}.pgm {out}", pdf);
}

// Glyphs written in reading order draw the page as glyphs written from left
// to right did: the same pixels, whatever the renderer's version.
TEST_F(PdfTest, LinesInReadingOrderDrawAsFromLeftToRight) {
  PdfDocument doc = document();
  for (const TypedLine& typed : typed_lines()) ASSERT_TRUE(doc.write_paragraph(typed.text, 11));
  const std::string pdf = finished(std::move(doc));
  const std::string left_to_right = glyphs_left_to_right(pdf);
  ASSERT_EQ(left_to_right.size(), pdf.size());
  EXPECT_NE(left_to_right, pdf);  // the right-to-left runs were written in reading order
  expect_valid(left_to_right);
  const std::string page = rendered(pdf);
  ASSERT_GT(page.size(), 595u * 842u);
  const std::string before = rendered(left_to_right);
  ASSERT_EQ(before.size(), page.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < page.size(); ++i) differing += page[i] != before[i];
  EXPECT_EQ(differing, 0u);
}

TEST_F(PdfTest, BlocksShareHeadingsByTitleAndCarryTheirPrefixes) {
  PdfDocument doc = document();
  const std::vector<ExportBlock> blocks = {
      {.kind = "map_node", .text = "Root"},
      {.kind = "map_edge", .text = "Root to leaf"},
      {.kind = "task", .text = "Ship", .owner = "Dana", .status = TaskStatus::Done},
      {.kind = "task", .text = "Plan", .status = TaskStatus::InProgress},
      {.kind = "task", .text = "Loose"},
      {.kind = "transcript", .text = "Hello", .start_ms = 3723004,
       .speakers = std::vector<std::string>{"Speaker 1", "Speaker 2"}, .source_id = "seg"},
  };
  for (const ExportBlock& block : blocks) ASSERT_TRUE(doc.write_block(block));
  EXPECT_EQ(doc.blocks_written, blocks.size());
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  EXPECT_EQ(count(pdf, "/ActualText (Mind map)"), 1u);
  EXPECT_EQ(count(pdf, "/ActualText (Tasks)"), 1u);
  for (const char* line : {"([x] Ship)", "(Dana)", "([ ] Plan)", "(In progress)", "([ ] Loose)",
                           "([01:02:03.004] Speaker 1, Speaker 2: Hello)", "(Source: seg)", "(Transcript)"}) {
    EXPECT_NE(pdf.find("/ActualText " + std::string(line)), std::string::npos) << line;
  }
}

// Every document shapes with the same process-wide fonts: documents made
// one after another and on several threads at once draw the same bytes.
TEST_F(PdfTest, DocumentsShareTheFontsAndDrawTheSameOnEveryThread) {
  const auto draw = [] {
    const exports::ExportCancel cancel = *CaptureGate::begin(true);
    auto doc = PdfDocument::create(cancel);
    if (!doc) return std::string();
    for (const char* text : {"Weekly sync: budget, hiring", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ok",
                             "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",
                             "\xe4\xbd\xa0\xe5\xa5\xbd \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"}) {
      if (!doc->write_paragraph(text, 11)) return std::string();
    }
    auto bytes = std::move(*doc).finish_document();
    return bytes ? *bytes : std::string();
  };
  const std::string first = draw();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(draw(), first);
  std::vector<std::string> drawn(4);
  std::vector<std::thread> threads;
  for (std::string& out : drawn) threads.emplace_back([&out, &draw] { out = draw(); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& out : drawn) EXPECT_EQ(out, first);
}

TEST_F(PdfTest, ParagraphsWrapAtWordSegmentsWithinTheColumn) {
  PdfDocument doc = document();
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + ", ";
  text += "\n\nafter";
  ASSERT_TRUE(doc.write_paragraph(text, 11));
  // A word longer than the column is broken between clusters.
  ASSERT_TRUE(doc.write_paragraph(std::string(400, 'm'), 11));
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  const std::regex span("/ActualText \\(([^)]*)\\)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), span); it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str());
  }
  std::string joined;
  std::size_t m_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("word") != std::string::npos) joined += line;
    if (!line.empty() && line.find_first_not_of('m') == std::string::npos) ++m_lines;
  }
  EXPECT_EQ(joined, text.substr(0, text.find('\n')));
  EXPECT_GT(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("word") == 0; }), 2);
  EXPECT_GE(m_lines, 2u);
  // The blank line between the paragraphs is drawn as an empty span.
  EXPECT_NE(pdf.find("/ActualText ()"), std::string::npos);
}

TEST_F(PdfTest, AWidthMeasuredBeforeBelongsToItsSizeAndStillChecksTheToken) {
  PdfDocument doc = document();
  const auto first = doc.text_width("word", 10);
  const auto again = doc.text_width("word", 10);
  const auto larger = doc.text_width("word", 20);
  ASSERT_TRUE(first && again && larger);
  EXPECT_GT(*first, 0.0f);
  EXPECT_EQ(*again, *first);
  EXPECT_FLOAT_EQ(*larger, 2 * *first);
  capture_priority::set(true);
  const auto stale = doc.text_width("word", 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), EngineError::CapturePriority);
}

TEST_F(PdfTest, TheCharacterMapComesInBlocksOfAHundred) {
  PdfDocument doc = document();
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 101; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_TRUE(doc.write_paragraph(text, 11));
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  EXPECT_NE(pdf.find("\n100 beginbfchar\n"), std::string::npos);
  EXPECT_NE(pdf.find("\n1 beginbfchar\n"), std::string::npos);
  EXPECT_NE(pdf.find("\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n%%EndResource\n%%EOF\nendstream"),
            std::string::npos);
}

// A glyph that stands for two texts is written under a code for each, and
// the font's CIDToGIDMap maps the second code back to the glyph: the digit
// one stands for itself with the emoji selector (which the shaper leaves
// out, drawing nothing for it) and for itself alone. A font whose every
// glyph stands for one text keeps the identity map.
TEST_F(PdfTest, AGlyphStandingForTwoTextsIsWrittenUnderACodeForEach) {
  const std::string line = "1\xef\xb8\x8f and \xe2\x9d\xa4\xef\xb8\x8f, not 1";
  PdfDocument doc = document();
  ASSERT_TRUE(doc.write_paragraph(line, 11));
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  const auto descendant = [&](int font) {
    std::smatch m;
    const std::string type0 = object_text(pdf, font);
    EXPECT_TRUE(std::regex_search(type0, m, std::regex("/DescendantFonts \\[([0-9]+) 0 R\\]"))) << type0;
    return m.empty() ? 0 : std::stoi(m[1].str());
  };
  const int latin = descendant(3);
  EXPECT_NE(object_text(pdf, latin).find("/CIDToGIDMap " + std::to_string(latin + 4) + " 0 R /W ["), std::string::npos)
      << object_text(pdf, latin);
  EXPECT_NE(object_text(pdf, descendant(3 + 14)).find("/CIDToGIDMap /Identity"), std::string::npos);

  const std::string cmap = object_text(pdf, latin + 3);
  const auto code_of = [&](const std::string& text) {
    std::smatch m;
    const bool found = std::regex_search(cmap, m, std::regex("<([0-9A-F]{4})> <" + text + ">\n"));
    EXPECT_TRUE(found) << text << " in " << cmap;
    return found ? std::stoul(m[1].str(), nullptr, 16) : 0;
  };
  const unsigned long selected = code_of("0031FE0F");
  const unsigned long bare = code_of("0031");
  EXPECT_EQ(selected, 0x14u) << "the digit's glyph id, drawn first with the selector";
  EXPECT_GT(bare, selected);
  EXPECT_EQ(code_of("0020"), 3u);
  EXPECT_EQ(cmap.find("FE0F>"), cmap.find("0031FE0F>") + 4) << "the selector reads with its digit only";

  // Two bytes a code, up to the last: every code is its glyph's id but the
  // bare digit's, the first past the font's glyphs.
  const std::string map_object = object_text(pdf, latin + 4);
  const std::string head = " >>\nstream\n";
  const std::size_t data = map_object.find(head);
  ASSERT_NE(data, std::string::npos);
  const std::string map = map_object.substr(data + head.size(), map_object.rfind("\nendstream") - data - head.size());
  ASSERT_EQ(map.size(), 2 * (bare + 1));
  for (unsigned long code = 0; code <= bare; ++code) {
    const unsigned long glyph = static_cast<unsigned char>(map[2 * code]) << 8 | static_cast<unsigned char>(map[2 * code + 1]);
    ASSERT_EQ(glyph, code == bare ? selected : code) << code;
  }
  for (const TextReader& reader : text_readers()) EXPECT_EQ(extracted_lines(pdf, reader).front(), line) << reader.name;
}

TEST_F(PdfTest, BudgetStopsAt2000PagesAndAtALapsedToken) {
  PdfDocument doc = document();
  for (int i = 0; i < 1999; ++i) ASSERT_TRUE(doc.finish_page()) << i;
  ASSERT_TRUE(doc.finish_page());
  const auto too_many = doc.finish_page();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), EngineError::ObjectTooLarge);

  PdfDocument shaped = document();
  EXPECT_TRUE(shaped.shape_text(std::string(kMaxShapedBytes, 'a'), 11));
  const auto long_text = shaped.shape_text(std::string(kMaxShapedBytes + 1, 'a'), 11);
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error(), EngineError::ObjectTooLarge);

  capture_priority::set(true);
  const auto stale = shaped.write_paragraph("late", 11);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), EngineError::CapturePriority);
}

// One object the writer is given, and the text it stands for in the file.
struct WrittenObject {
  enum class Way { Object, Copied, Taken, Lasting } way;
  std::size_t data_bytes;
};

std::string object_bytes(std::int32_t number, const WrittenObject& object, const std::string& data) {
  std::string text = std::to_string(number) + " 0 obj\n";
  if (object.way == WrittenObject::Way::Object) return text + data + "\nendobj\n";
  return text + "<< /Length " + std::to_string(data.size()) + " /N " + std::to_string(number) + " >>\nstream\n" +
         data + "\nendstream\nendobj\n";
}

// Objects of every kind and size around the writer's small-data bound and
// the output's write size, so that pieces begin and end at many places.
ObjectWriter::File written_file(std::string& expected, std::vector<std::string>& lasting) {
  using Way = WrittenObject::Way;
  const WrittenObject objects[] = {
      {Way::Object, 30},     {Way::Copied, 10},     {Way::Copied, 4096},  {Way::Copied, 4097},
      {Way::Taken, 0},       {Way::Taken, 4096},    {Way::Taken, 20000},  {Way::Lasting, 16384},
      {Way::Lasting, 100},   {Way::Object, 5},      {Way::Taken, 16383},  {Way::Copied, 32768},
      {Way::Lasting, 50000}, {Way::Lasting, 16385}, {Way::Object, 40000}, {Way::Taken, 1},
  };
  ObjectWriter writer;
  expected = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets{0};
  lasting.reserve(std::size(objects));
  std::int32_t number = 0;
  for (const WrittenObject& object : objects) {
    ++number;
    std::string data(object.data_bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + number) % 26);
    EXPECT_EQ(writer.size(), expected.size()) << number;
    offsets.push_back(expected.size());
    expected += object_bytes(number, object, data);
    const std::string extra = "/N " + std::to_string(number);
    switch (object.way) {
      case Way::Object: writer.object(number, data); break;
      case Way::Copied: writer.stream(number, extra, std::string_view(data)); break;
      case Way::Taken: writer.stream(number, extra, std::move(data)); break;
      case Way::Lasting: writer.stream_lasting(number, extra, lasting.emplace_back(std::move(data))); break;
    }
  }
  const std::size_t xref = expected.size();
  expected += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f\r\n";
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offsets[i]);
    expected += entry;
  }
  expected += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
              std::to_string(xref) + "\n%%EOF\n";
  return std::move(writer).finish_file();
}

TEST(PdfObjectWriter, PiecesMakeTheFileTheOffsetsName) {
  std::string expected;
  std::vector<std::string> lasting;
  const ObjectWriter::File file = written_file(expected, lasting);
  EXPECT_EQ(file.size(), expected.size());
  EXPECT_EQ(file.joined(), expected);
  // Large data stays where it lies when the writer may refer to it.
  const auto refers = [&](const std::string& data) {
    return std::any_of(file.pieces().begin(), file.pieces().end(),
                       [&](std::string_view piece) { return piece.data() == data.data(); });
  };
  for (const std::string& data : lasting) EXPECT_EQ(refers(data), data.size() > 4096) << data.size();
}

// Keeps what it is given, taking at most `most` bytes a write.
class CollectedPdf final : public exports::ExportDestination {
 public:
  explicit CollectedPdf(std::size_t most) : most_(most) {}
  EngineResult<std::size_t> write(std::span<const char> bytes) override {
    const std::size_t taken = std::min(bytes.size(), most_);
    text.append(bytes.data(), taken);
    writes.push_back(taken);
    if (writes.size() == lapse_after) capture_priority::set(true);
    return taken;
  }
  std::string text;
  std::vector<std::size_t> writes;
  std::size_t lapse_after = 0;

 private:
  std::size_t most_;
};

TEST_F(PdfTest, TheFileReachesTheOutputInFullWritesWhateverItsPieces) {
  std::string expected;
  std::vector<std::string> lasting;
  const ObjectWriter::File file = written_file(expected, lasting);
  ASSERT_GT(file.pieces().size(), 10u);

  CollectedPdf whole(SIZE_MAX);
  exports::CancellableWriter to_whole(cancel_, whole);
  ASSERT_TRUE(write_file(file, to_whole));
  EXPECT_EQ(whole.text, expected);
  ASSERT_EQ(whole.writes.size(), (expected.size() + 16383) / 16384);
  for (std::size_t i = 0; i + 1 < whole.writes.size(); ++i) EXPECT_EQ(whole.writes[i], 16384u) << i;

  // An output that takes less than it is given is given the rest.
  CollectedPdf short_writes(1000);
  exports::CancellableWriter to_short(cancel_, short_writes);
  ASSERT_TRUE(write_file(file, to_short));
  EXPECT_EQ(short_writes.text, expected);

  // A lapsed token stops the next write.
  CollectedPdf lapsing(SIZE_MAX);
  lapsing.lapse_after = 2;
  exports::CancellableWriter to_lapsing(cancel_, lapsing);
  const auto stopped = write_file(file, to_lapsing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().variant, EngineError::Io);
  EXPECT_EQ(stopped.error().detail, "capture_priority");
  EXPECT_EQ(lapsing.writes.size(), 2u);
}

TEST_F(PdfTest, ImagesAreCentredAndScaledToTheColumn) {
  PdfDocument doc = document();
  pdf_images::PackedImage image{.width = 10, .height = 5, .rgb = {1, 2, 3}, .alpha = std::vector<std::uint8_t>{9}};
  ASSERT_TRUE(doc.draw_image("photo.png", image, core::domain::parse_uuid("11111111-1111-4111-8111-111111111111")));
  const std::string pdf = finished(std::move(doc));
  EXPECT_NE(pdf.find("/ActualText (Source attachment: 11111111-1111-4111-8111-111111111111)"), std::string::npos);
  EXPECT_NE(pdf.find("/ColorSpace /DeviceGray"), std::string::npos);
  EXPECT_NE(pdf.find("/SMask"), std::string::npos);
  EXPECT_NE(pdf.find("q\n499 0 0 249.5 48 "), std::string::npos);
  EXPECT_NE(pdf.find("/XObject << /Im0 "), std::string::npos);
}

core::domain::Uuid numbered(std::uint8_t n) {
  core::domain::Uuid id{};
  id[15] = n;
  id[6] = 0x40;
  id[8] = 0x80;
  return id;
}

core::mindmap::MapNode topic(std::uint8_t n, std::string text, std::optional<std::uint8_t> parent = std::nullopt) {
  core::mindmap::MapNode node;
  node.id = numbered(n);
  node.text = std::move(text);
  if (parent) node.parent_id = numbered(*parent);
  return node;
}

core::mindmap::MapEdge link(std::uint8_t from, std::uint8_t to, std::string label, bool archived = false) {
  core::mindmap::MapEdge edge;
  edge.from_id = numbered(from);
  edge.to_id = numbered(to);
  edge.label = std::move(label);
  edge.archived = archived;
  return edge;
}

exports::ExportMap map_of(std::vector<core::mindmap::MapNode> nodes, std::vector<core::mindmap::MapEdge> edges) {
  exports::ExportMap map;
  map.layout = core::mindmap::place_subtrees(nodes, 280, 156);
  map.nodes = std::move(nodes);
  map.edges = std::move(edges);
  return map;
}

std::vector<std::string> actual_texts(const std::string& pdf) {
  std::vector<std::string> texts;
  const std::regex span("/ActualText \\(((?:[^)\\\\]|\\\\.)*)\\)");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), span); it != std::sregex_iterator(); ++it) {
    std::string text;
    const std::string raw = (*it)[1].str();
    for (std::size_t i = 0; i < raw.size(); ++i) text.push_back(raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i]);
    texts.push_back(text);
  }
  return texts;
}

TEST_F(PdfTest, TheMindMapDiagramNumbersBranchesLoneTopicsAndLinks) {
  std::vector<core::mindmap::MapNode> nodes;
  nodes.push_back(topic(1, "Root"));
  for (std::uint8_t i = 0; i < 13; ++i) nodes.push_back(topic(static_cast<std::uint8_t>(10 + i), "Child " + std::to_string(i), 1));
  nodes.push_back(topic(2, "Alone"));
  const std::vector<core::mindmap::MapEdge> edges = {link(10, 2, "feeds"), link(2, 2, ""), link(1, 2, "old", true)};
  PdfDocument doc = document();
  ASSERT_TRUE(write_mind_map_section(doc, map_of(nodes, edges), false));
  EXPECT_EQ(doc.last_kind, "map_node");
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  const std::vector<std::string> texts = actual_texts(pdf);
  const auto has = [&](const std::string& text) { return std::count(texts.begin(), texts.end(), text); };
  EXPECT_EQ(has("Branch from topic 1"), 1);
  EXPECT_EQ(has("Branch from topic 1 (continued)"), 2);
  EXPECT_EQ(has("Independent topic"), 1);
  // The self link is numbered and listed but gets no diagram; the archived one is nowhere.
  EXPECT_EQ(has("Link 1: topic 2 to topic 15 (label in full text)"), 1);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Link 2: topic", 0) == 0 && t.find("label") != std::string::npos; }), 0);
  EXPECT_EQ(has("Mind map - other links"), 1);
  EXPECT_EQ(has("Connected"), 1);
  EXPECT_EQ(has("old"), 0);
  EXPECT_EQ(has("Parent: topic 1"), 13);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Topic id: ", 0) == 0; }), 0);
  // Boxes are drawn with their fills, connectors with the dash only for links.
  EXPECT_NE(pdf.find("0.89 0.94 1 rg"), std::string::npos);
  EXPECT_EQ(count(pdf, "[4 3] 0 d"), 1u);

  PdfDocument empty = document();
  ASSERT_TRUE(write_mind_map_section(empty, map_of({}, {}), true));
  const std::vector<std::string> none = actual_texts(finished(std::move(empty)));
  EXPECT_NE(std::find(none.begin(), none.end(), "No active topics in this mind map."), none.end());
  EXPECT_EQ(std::find(none.begin(), none.end(), "Mind map - complete text"), none.end());
}

TEST_F(PdfTest, BoxTextWrapsIntoThreeLinesEndingInAnEllipsis) {
  const PdfDocument doc = document();
  const auto three = wrap_box_text(doc, "one two three", 30);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<std::string>{"one", "two", "three"}));
  const auto more = wrap_box_text(doc, "one two three four", 30);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->size(), 3u);
  EXPECT_EQ(more->back().substr(more->back().size() - 3), "\u2026");
  const auto cleaned = wrap_box_text(doc, "a\tb\r\nc", 400);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"a b  c"}));
  const auto long_word = wrap_box_text(doc, std::string(30, 'w'), 60);
  ASSERT_TRUE(long_word);
  EXPECT_GE(long_word->size(), 2u);
}


}  // namespace
}  // namespace zelvan::pdf
