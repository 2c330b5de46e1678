// Unicode text handling over UTF-8: lower-casing, white space and the
// character classes that validators and search need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

// Full Unicode lower-casing (final sigma included). Ill-formed UTF-8 is
// lower-cased with each bad sequence replaced by U+FFFD.
std::string lower_case(std::string_view text);
// Whether `lowered` occurs in lower_case(text); plain ASCII is compared
// where it stands, with no lower-cased copy.
bool lower_case_contains(std::string_view text, std::string_view lowered);

namespace detail {
std::optional<char32_t> next_multibyte_code_point(std::string_view text, std::size_t& offset);
bool is_non_ascii_white_space(char32_t c);
}  // namespace detail

// The code point that starts at `offset`, moving `offset` past it; nothing for
// an ill-formed sequence (then `offset` moves past the bad bytes).
// `offset` must be below text.size(). ASCII, most of any text, is decoded
// here without a call.
inline std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) {
    ++offset;
    return byte;
  }
  return detail::next_multibyte_code_point(text, offset);
}

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return detail::is_non_ascii_white_space(c);
}

// Any Unicode letter or number (general categories L and N).
bool is_letter_or_number(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// A word character: ASCII letters and digits, "_", and every character with
// the Unicode Alphabetic or Numeric property.
bool is_word_character(char32_t c);
// Below 32, or 127 to 159.
bool is_control(char32_t c);
// General category P (any punctuation).
bool is_punctuation(char32_t c);
// General category Mn (a non-spacing mark).
bool is_nonspacing_mark(char32_t c);
// General category C: control, format, surrogate, private use, unassigned.
bool is_other_category(char32_t c);
// The full canonical decomposition (NFD) of one code point, appended: the
// code point itself when it has none. Combining marks are not reordered.
void append_canonical_decomposition(char32_t c, std::u32string& out);
// The canonical combining class (0 for starters).
unsigned combining_class(char32_t c);
// The full lower-case mapping of one code point taken alone, appended
// ("\u0130" gives "i\u0307"; a capital sigma always gives the medial form).
void append_lower_case(char32_t c, std::u32string& out);

// Well-formed UTF-8 without any control character.
bool is_free_of_controls(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);
// The words of a text: the pieces between runs of Unicode white space.
// Ill-formed bytes count as part of a word.
std::vector<std::string_view> split_white_space(std::string_view text);

// Byte offsets where the sentences of a text begin, by the Unicode sentence
// boundary rules (0 first; nothing for an empty text). Ill-formed bytes read
// as U+FFFD.
std::vector<std::size_t> sentence_starts(std::string_view text);
// Where the last sentence holding more than white space begins, found by
// walking the boundaries back from the end, so the cost follows the length
// of the sentences passed, not of the text; nothing when the text is empty
// or white space only, or when that sentence starts more than `within`
// bytes before the end (callers that can use only a short tail read no
// further back than that).
std::optional<std::size_t> last_sentence_start(std::string_view text,
                                               std::size_t within = std::string_view::npos);
// The sentences themselves, each with the white space that follows it; put
// back together they give the text.
std::vector<std::string_view> sentence_pieces(std::string_view text);
// The words of a text by the Unicode word boundary rules: the pieces between
// boundaries that hold at least one letter or number ("don't", "3.5", "日本"
// by dictionary), punctuation and white space left out.
std::vector<std::string_view> unicode_words(std::string_view text);
// The extended grapheme clusters of a text, in order; put together they give
// the text.
std::vector<std::string_view> grapheme_clusters(std::string_view text);
// Every segment between the Unicode word boundaries, white space and
// punctuation included, by the plain rules: Han, kana and Thai break
// between every grapheme cluster instead of by dictionary words.
std::vector<std::string_view> word_segments(std::string_view text);

}  // namespace core::text

namespace core::text {
// The words of a text (split on runs of Unicode white space) joined by
// single blanks.
std::string collapse_spacing(std::string_view text);
// Whether the text is plain ASCII already in that form: words joined by
// single spaces, none at either end, no other white space (collapse_spacing
// gives such a text back unchanged).
bool is_collapsed_ascii(std::string_view text);
}  // namespace core::text

namespace core {
// The same, lower-cased: the form two texts are compared in when only their
// spacing and letter case may differ.
std::string collapse_whitespace(std::string_view text);
}  // namespace core
