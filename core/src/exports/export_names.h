// The names an export shares across its formats: the format list with its
// file extensions and media types, the file name offered for a rendered
// export, and the time text of cues and block start times. Pure routines:
// no state, no store, no failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// In this order everywhere: the position is the format's number.
enum class ExportFormat : std::uint8_t { Markdown, Json, Srt, Vtt, Pdf, Enex };

inline constexpr std::string_view kExportFormatNames[] = {"markdown", "json", "srt", "vtt", "pdf", "enex"};

std::string_view export_extension(ExportFormat format);
std::string_view export_media_type(ExportFormat format);
inline bool is_subtitle_format(ExportFormat format) {
  return format == ExportFormat::Srt || format == ExportFormat::Vtt;
}

// "quadrel-<name>.<extension>": the name is the first 80 characters of the
// title with control characters and < > : " / \ | ? * replaced by "_",
// trimmed of white space and then of full stops at both ends; "note" when
// nothing is left. Ill-formed bytes are replaced too.
std::string export_file_name(std::string_view title, ExportFormat format);

// "HH:MM:SS,mmm" (comma) or "HH:MM:SS.mmm"; hours take more digits from 100 on.
std::string format_timecode(std::uint64_t ms, bool comma);
// The same text appended to `out`.
void append_timecode(std::string& out, std::uint64_t ms, bool comma);

}  // namespace core
