/*
 * Text helpers that work on UTF-8 through the core text functions, plus a key check that relies on
 * libsodium. They hold no state, and a text that does not qualify gives an empty optional, not an
 * error.
 */
#include "text_forms/text_filters.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "text/digest.h"
#include "text/unicode.h"

namespace zelvan::search {

bool has_alphanumeric(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // Ill-formed bytes give no code point but still move the offset on, so the loop ends and a
    // letter after them is found.
    const std::optional<char32_t> c = core::text::next_code_point(text, offset);
    if (c && core::text::is_letter_or_number(*c)) return true;
  }
  return false;
}

void collapse_each_whitespace(std::vector<std::string>& texts) {
  for (std::string& text : texts) {
    std::string joined;
    joined.reserve(text.size());
    for (const std::string_view word : core::text::split_white_space(text)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(word);
    }
    text = core::text::lower_case(joined);
  }
}

namespace {

// Right only for 0-9 and a-f, which the digest check in hex32_filter ensures before any call: 'b'
// gives 98 - 97 + 10 = 11.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::optional<std::string> hex32_filter(std::optional<std::string> text) {
  if (!text || !core::text::is_lower_hex_digest(*text)) return std::nullopt;
  std::array<unsigned char, crypto_core_ed25519_BYTES> point{};
  for (std::size_t i = 0; i < point.size(); ++i) {
    point[i] = static_cast<unsigned char>(hex_digit((*text)[2 * i]) << 4 |
                                          hex_digit((*text)[2 * i + 1]));
  }
  // Well-formed digits are not enough: libsodium also refuses encodings that are not canonical,
  // points off the curve and points of small order.
  if (crypto_core_ed25519_is_valid_point(point.data()) != 1) return std::nullopt;
  return text;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; seen < count && offset < text.size(); ++seen) {
    if (!core::text::next_code_point(text, offset)) break;
  }
  return text.substr(0, offset);
}

std::optional<std::pair<std::string, std::string>> split_at_colon(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace zelvan::search
