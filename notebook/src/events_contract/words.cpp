/*
 * Finds word runs in UTF-8 text, compares and trims, taking a shorter path for ASCII. The splitter
 * asks the run finder for the end of a run and steps over one character whenever that run is
 * empty. The views it returns point into the caller's text, which must outlive them.
 */
#include "events_contract/words.h"

#include <optional>

#include "text/unicode.h"

namespace zelvan::events_contract {

std::size_t word_run_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    const auto byte = static_cast<unsigned char>(text[end]);
    // A byte below 0x80 is a whole character in UTF-8, so it is classified without decoding.
    if (byte < 0x80) {
      if (!core::text::is_word_character(byte)) break;
      ++end;
      continue;
    }
    // Decoding advances a copy of the position, so a character that ends the run stays outside it.
    std::size_t next = end;
    const std::optional<char32_t> c = core::text::next_code_point(text, next);
    if (!c || !core::text::is_word_character(*c)) break;
    end = next;
  }
  return end;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t end = word_run_end(text, offset);
    if (end > offset) {
      out.push_back(text.substr(offset, end - offset));
      offset = end;
    } else {
      // Step over one character (or one ill-formed sequence).
      core::text::next_code_point(text, offset);
    }
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return text;
  // With ASCII at both ends, no white space is left to remove. A text ending in U+00A0 has the
  // last byte 0xA0 and goes on to the full trim.
  if (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80) return text;
  return core::text::trim_white_space(text);
}

}  // namespace zelvan::events_contract
