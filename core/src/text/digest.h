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
enum class HexCase : std::uint8_t { LowerOnly, Either };
// Fills `out` from exactly twice as many hexadecimal digits, first byte
// first; false (and `out` unspecified) for any other text.
bool from_hex(std::string_view text, std::span<std::uint8_t> out, HexCase digits = HexCase::LowerOnly);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 over bytes that arrive in pieces (a file written block by block).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the stream starts over afterwards.
  Sha256 finish();

 private:
  void* context_;
};

// Exactly 64 characters of '0'-'9' and 'a'-'f'.
bool is_lower_hex_digest(std::string_view text);

}  // namespace core::text
