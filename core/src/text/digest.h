#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core::text {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
// Lower-case hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Exactly 64 characters of '0'-'9' and 'a'-'f'.
bool is_lower_hex_digest(std::string_view text);

}  // namespace core::text
