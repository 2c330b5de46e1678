/*
 * Builds the file name offered for an export and the time text of its cues. A title passes through
 * in a fixed order: cut to 80 characters with replacement, trim, fall back to a default, then add
 * prefix and extension.
 */
#include "exports/export_names.h"

#include <charconv>

#include "text/unicode.h"

namespace core {
namespace {

constexpr std::size_t kNameCharacters = 80;
constexpr std::string_view kPrefix = "quadrel-";
constexpr std::string_view kEmptyName = "note";

// The punctuation listed here is what Windows refuses in file names.
bool replaced_in_name(char32_t c) {
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return text::is_control(c);
  }
}

}  // namespace

std::string_view export_extension(ExportFormat format) {
  // Indexed by the enum's value, so the entries must stay in the order of ExportFormat and a new
  // format needs one here; the same goes for the media types below.
  static constexpr std::string_view kExtensions[] = {"md", "json", "srt", "vtt", "pdf", "enex"};
  return kExtensions[static_cast<std::size_t>(format)];
}

std::string_view export_media_type(ExportFormat format) {
  static constexpr std::string_view kMediaTypes[] = {"text/markdown",   "application/json", "application/x-subrip",
                                                     "text/vtt",        "application/pdf",  "application/xml"};
  return kMediaTypes[static_cast<std::size_t>(format)];
}

std::string export_file_name(std::string_view title, ExportFormat format) {
  std::string cut;
  std::size_t offset = 0;
  // Counts code points, while offset moves on by bytes. The cut comes before the trim, so blanks
  // at the front use up part of the 80.
  for (std::size_t count = 0; count < kNameCharacters && offset < title.size(); ++count) {
    const std::size_t start = offset;
    const std::optional<char32_t> c = text::next_code_point(title, offset);
    // A malformed sequence becomes one "_": the offered name stays valid text.
    if (!c || replaced_in_name(*c)) {
      cut.push_back('_');
    } else {
      cut.append(title.substr(start, offset - start));
    }
  }
  // White space goes first and is not trimmed again, so ". x" keeps its blank and becomes " x".
  std::string_view name = text::trim_white_space(cut);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) name = kEmptyName;
  std::string out;
  // The full stop and the longest extension, "enex", need 5 of these 6.
  out.reserve(kPrefix.size() + name.size() + 6);
  out.append(kPrefix).append(name).push_back('.');
  out.append(export_extension(format));
  return out;
}

namespace {
// Two digits of a value under 100.
char* put_two(char* at, std::uint64_t value) {
  *at++ = static_cast<char>('0' + value / 10);
  *at++ = static_cast<char>('0' + value % 10);
  return at;
}
}  // namespace

void append_timecode(std::string& out, std::uint64_t ms, bool comma) {
  // The largest input has 13 hour digits and 10 more characters follow, so 23 of the 40 are used
  // at most.
  char text[40];
  char* at = text;
  const std::uint64_t hours = ms / 3600000;
  if (hours < 100) {
    at = put_two(at, hours);
  } else {
    at = std::to_chars(at, text + sizeof text, hours).ptr;
  }
  *at++ = ':';
  at = put_two(at, (ms / 60000) % 60);
  *at++ = ':';
  at = put_two(at, (ms / 1000) % 60);
  *at++ = comma ? ',' : '.';
  // put_two takes values under 100, so the hundreds digit is written separately.
  const std::uint64_t millis = ms % 1000;
  *at++ = static_cast<char>('0' + millis / 100);
  at = put_two(at, millis % 100);
  out.append(text, static_cast<std::size_t>(at - text));
}

std::string format_timecode(std::uint64_t ms, bool comma) {
  std::string out;
  out.reserve(12);
  append_timecode(out, ms, comma);
  return out;
}

}  // namespace core
