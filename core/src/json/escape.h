// The escaping of JSON strings as the writers of json/write.h do it.
#pragma once

#include <cstddef>
#include <string_view>

namespace core::json {

// The bytes `text` takes between the quotes once written as a JSON string
// (the short escapes take 2, other control characters 6, every other byte
// itself): what a size budget measures without writing.
inline std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_form ? 1 : 5;
  }
  return size;
}

}  // namespace core::json
