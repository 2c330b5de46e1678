#include "exports/pdf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "capture_gate/capture_gate.h"
#include "exports/pdf_map.h"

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
  const std::string pdf = finished(std::move(doc));
  expect_valid(pdf);
  for (const std::string_view name : {"LiberationSans", "NotoDevanagari", "NotoArabic", "NotoThai", "NotoCJK"}) {
    EXPECT_NE(pdf.find("/Subtype /Type0 /BaseFont /" + std::string(name)), std::string::npos) << name;
  }
  EXPECT_NE(pdf.find("/Subtype /CIDFontType0 /BaseFont /NotoCJK"), std::string::npos);
  EXPECT_NE(pdf.find("/FontFile3"), std::string::npos);
  EXPECT_NE(pdf.find("/Subtype /OpenType"), std::string::npos);
  // The CJK font has no CIDToGIDMap; only the TrueType fonts do.
  const std::size_t cjk = pdf.find("/Subtype /CIDFontType0");
  EXPECT_EQ(pdf.substr(cjk, pdf.find(">>", pdf.find("/W [", cjk)) - cjk).find("/CIDToGIDMap"), std::string::npos);

  // The Hebrew line ends at the column's right edge, not at x = 48.
  const std::size_t hebrew = pdf.find("/ActualText <FEFF05E905DC05D505DD>");
  ASSERT_NE(hebrew, std::string::npos);
  const std::string line = pdf.substr(hebrew, pdf.find("EMC", hebrew) - hebrew);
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

}  // namespace
}  // namespace zelvan::pdf
