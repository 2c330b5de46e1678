// One window of token ids cut from a UTF-8 text for the embedding model,
// and its JSON form in the tokenizer's answer.
#pragma once

#include <cstdint>
#include <vector>

#include "json/value.h"

namespace zelvan::text_tokenizer {

struct TokenWindow {
  std::uint64_t start_byte = 0;  // where the window begins in the text
  std::uint64_t end_byte = 0;    // the byte after its last byte
  std::vector<std::uint32_t> ids;
  bool operator==(const TokenWindow&) const = default;
};

// {"end_byte":..,"ids":[..],"start_byte":..}: all three members always, as
// exact integers, already in name order so that every writer keeps them so.
core::json::Value window_to_value(const TokenWindow& window);

}  // namespace zelvan::text_tokenizer
