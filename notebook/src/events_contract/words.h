// Words as the events ledger compares them: maximal runs of word characters
// (ASCII letters and digits, "_", Unicode Alphabetic and Numeric). Bytes that
// are not well-formed UTF-8 separate words.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zelvan::events_contract {

// The end of the run of word characters that starts at `from` (`from` itself
// when no word character starts there).
std::size_t word_run_end(std::string_view text, std::size_t from);

// The words of a text, in order.
std::vector<std::string_view> words(std::string_view text);

// Equal when ASCII letters are compared without case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text without Unicode white space at either end; ASCII ends are taken
// off without looking at the rest of the text.
std::string_view trim(std::string_view text);

}  // namespace zelvan::events_contract
