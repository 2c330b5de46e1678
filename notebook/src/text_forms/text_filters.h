// Small text helpers of the search module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvan::search {

// True when the text holds an ASCII letter or digit, or any other Unicode
// letter or number.
bool has_alphanumeric(std::string_view text);

// Replaces each text by its words (split at runs of Unicode white space)
// joined with single blanks, then lower-cased.
void collapse_each_whitespace(std::vector<std::string>& texts);

// Keeps the text only when it is 64 lower-case hexadecimal digits whose 32
// bytes are a valid Ed25519 public key.
std::optional<std::string> hex32_filter(std::optional<std::string> text);

// The text up to its first `count` characters (Unicode scalar values); an
// ill-formed sequence ends it.
std::string_view first_characters(std::string_view text, std::size_t count);

// The parts before and after the first ':'; nothing when there is none.
std::optional<std::pair<std::string, std::string>> split_at_colon(std::string_view text);

}  // namespace zelvan::search
