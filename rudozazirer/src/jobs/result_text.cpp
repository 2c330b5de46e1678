/*
 * Builds the texts that exports hand to their callers, as malloc'd blocks that C code can free.
 * Workers produce std::string answers, and worker_result turns them into such blocks at the end.
 * The noexcept functions report a failed allocation as null, while error_json and append_number
 * may throw and belong inside a handler.
 */
#include "jobs/result_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rudozazirer {

char* make_result_text(std::string_view json) noexcept {
  char* text = static_cast<char*>(std::malloc(json.size() + 1));
  if (text == nullptr) return nullptr;
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!json.empty()) std::memcpy(text, json.data(), json.size());
  text[json.size()] = '\0';
  return text;
}

std::string error_json(std::string_view code) {
  std::string json = "{\"error\":\"";
  json += code;
  json += "\"}";
  return json;
}

char* error_result(std::string_view code) noexcept {
  // Built on the stack: the only allocation is the result block itself.
  char buffer[64];
  constexpr std::string_view head = "{\"error\":\"", tail = "\"}";
  // Head and tail take 12 bytes, so a code may have up to 52 characters; a longer one answers
  // null.
  if (head.size() + code.size() + tail.size() > sizeof buffer) return nullptr;
  std::size_t n = 0;
  for (std::string_view part : {head, code, tail}) {
    std::memcpy(buffer + n, part.data(), part.size());
    n += part.size();
  }
  return make_result_text(std::string_view(buffer, n));
}

char* worker_result(const std::optional<std::string>& text) noexcept {
  if (!text || text->empty()) return error_result("memory_pressure");
  return make_result_text(*text);
}

void append_number(std::string& out, double value, int significant_digits) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                       significant_digits);
  // Thrown before anything is appended, so out never receives a cut-off number.
  if (ec != std::errc()) throw std::length_error("number text too long");
  out.append(buffer, end);
}

}  // namespace rudozazirer
