// Standard base64 (RFC 4648 alphabet) with "=" padding, read strictly:
// the length is a multiple of four, padding only at the end, no stray bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/secure.h"

namespace core::text {

std::string encode_base64(std::span<const std::uint8_t> bytes);
// The same appended to `out`.
void append_base64(std::span<const std::uint8_t> bytes, std::string& out);
// The same written at `out`, which has room for base64_encoded_size(bytes.size())
// characters; answers that size. Two characters per table read: for long
// streams (audio going into an export).
std::size_t put_base64(std::span<const std::uint8_t> bytes, char* out);
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
// The same into a buffer that is wiped when released (keys, audio).
std::optional<SecureBytes> decode_base64_secure(std::string_view text);
// Bytes the text decodes to, without decoding it; nothing when the length is not a multiple of 4.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding
// (access tokens). Reading is as strict: no "=", no character of the other
// alphabet, no stray bits in the last character.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
std::optional<SecureBytes> decode_base64url_secure(std::string_view text);

}  // namespace core::text
