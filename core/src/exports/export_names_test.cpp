/*
 * Pins the text that the export name and timecode functions produce, including the order in which
 * a title is cut, replaced and trimmed. Expected names are written out in full, so changing the
 * prefix or an extension breaks these cases too.
 */
#include "exports/export_names.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

TEST(ExportFileName, CutsReplacesAndTrims) {
  struct Case {
    std::string title;
    ExportFormat format;
    std::string name;
  };
  // "\tPlan" keeps a leading "_" because the tab is replaced before the trim could remove it. The
  // title of 79 letters, a blank and a full stop has 81 characters: the cut drops the full stop,
  // then the trim drops the blank. The literal with \x85 is split in two because the following "b"
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"  Weekly: Q3/Q4 review?  ", ExportFormat::Markdown, "quadrel-Weekly_ Q3_Q4 review_.md"},
      {"...", ExportFormat::Pdf, "quadrel-note.pdf"},
      {"", ExportFormat::Pdf, "quadrel-note.pdf"},
      {"   ", ExportFormat::Pdf, "quadrel-note.pdf"},
      {". x", ExportFormat::Markdown, "quadrel- x.md"},
      {"a\tb", ExportFormat::Json, "quadrel-a_b.json"},
      {"\tPlan", ExportFormat::Markdown, "quadrel-_Plan.md"},
      {std::string(100, 'a'), ExportFormat::Vtt, "quadrel-" + std::string(80, 'a') + ".vtt"},
      {std::string(79, 'a') + " .", ExportFormat::Srt, "quadrel-" + std::string(79, 'a') + ".srt"},
      {"<>:\"/\\|?*", ExportFormat::Enex, "quadrel-_________.enex"},
      {"a\xc2\x85" "b\x7f", ExportFormat::Json, "quadrel-a_b_.json"},
      // U+3000 is white space: trimmed; the emoji counts as one character.
      {"\xe3\x80\x80R\xc3\xa9sum\xc3\xa9\xe3\x80\x80", ExportFormat::Markdown, "quadrel-R\xc3\xa9sum\xc3\xa9.md"},
      {std::string(79, 'a') + "\xf0\x9f\x98\x80" + "zz", ExportFormat::Markdown,
       "quadrel-" + std::string(79, 'a') + "\xf0\x9f\x98\x80.md"},
      // A malformed byte never reaches the offered name.
      {"a\xffz", ExportFormat::Markdown, "quadrel-a_z.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_file_name(c.title, c.format), c.name) << c.title;
}

TEST(ExportFormats, ExtensionsAndMediaTypes) {
  EXPECT_EQ(export_extension(ExportFormat::Markdown), "md");
  EXPECT_EQ(export_extension(ExportFormat::Enex), "enex");
  EXPECT_EQ(export_media_type(ExportFormat::Srt), "application/x-subrip");
  EXPECT_EQ(export_media_type(ExportFormat::Enex), "application/xml");
}

TEST(FormatTimecode, NeverRoundsAndGrowsPastNinetyNineHours) {
  struct Case {
    std::uint64_t ms;
    bool comma;
    const char* text;
  };
  // 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4, hence 01:02:03.004. 360000000 ms is exactly 100
  // hours, so the two cases around it show the hours growing from two digits to three.
  const Case cases[] = {
      {0, true, "00:00:00,000"},
      {999, false, "00:00:00.999"},
      {3723004, false, "01:02:03.004"},
      {360000000 - 1, true, "99:59:59,999"},
      {360000000, false, "100:00:00.000"},
      {UINT64_MAX, false, "5124095576030:25:51.615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timecode(c.ms, c.comma), c.text) << c.ms;
    // Appended after what the line already holds, which stays as it was.
    std::string line = "[";
    append_timecode(line, c.ms, c.comma);
    EXPECT_EQ(line, std::string("[") + c.text) << c.ms;
  }
}

}  // namespace
}  // namespace core
