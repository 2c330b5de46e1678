#include "events_contract/words.h"

#include <optional>

#include "text/unicode.h"

namespace zelvan::events_contract {

std::size_t word_run_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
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

}  // namespace zelvan::events_contract
