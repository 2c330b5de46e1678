#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8 (a
// character cut at the end, or a malformed one, ends it).
std::size_t valid_utf8_prefix(std::string_view text);

// The length of the well-formed multi-byte sequence that starts at `p`
// (whose first byte is at least 0x80), or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

// A byte that continues a character (0x80-0xBF).
inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the prefix of `text` cut at `limit` bytes, moved back to the
// start of a character when the cut would fall inside one (the bytes
// 0x80-0xBF continue a character); the whole length when it fits.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// True when the UTF-8 text holds a C0 control, DELETE or a C1 control
// (U+0080 to U+009F).
bool has_control_character(std::string_view text);

// Appends the UTF-8 form of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace core::text
