/*
 * Encodes bytes as base64 and decodes it strictly, in the standard alphabet and in the url one
 * without padding. The decoders share decode_into, which sizes the output from the text and then
 * fills it group by group, refusing any form the encoder would not produce. The url functions
 * translate to or from the standard form and reuse the same code.
 */
#include "text/base64.h"

#include <array>
#include <cstring>

namespace core::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives each byte its 6-bit value, or -1 outside the alphabet, '=' included. The loop stops at 64
// so that the NUL ending kAlphabet stays -1 too.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

// On failure out may already be resized and partly filled, so a caller must drop it.
template <class Out>
bool decode_into(std::string_view text, Out& out) {
  auto size = base64_decoded_size(text);
  if (!size) return false;
  out.resize(*size);
  std::size_t o = 0;
  std::size_t i = 0;
  // Every group before the last is four alphabet characters: '=' there is
  // refused like any other byte outside the alphabet.
  if (text.size() > 4) {
    std::uint8_t* to = out.data();
    // Leaves the last group to the loop below, since it may hold padding: with 8 characters only i
    // = 0 runs here, because 4 + 4 < 8 is false.
    for (; i + 4 < text.size(); i += 4) {
      const int v0 = kTable[static_cast<unsigned char>(text[i])];
      const int v1 = kTable[static_cast<unsigned char>(text[i + 1])];
      const int v2 = kTable[static_cast<unsigned char>(text[i + 2])];
      const int v3 = kTable[static_cast<unsigned char>(text[i + 3])];
      // A -1 has its sign bit set and OR keeps it, so one test covers all four characters.
      if ((v0 | v1 | v2 | v3) < 0) return false;
      const std::uint32_t group = (static_cast<std::uint32_t>(v0) << 18) | (static_cast<std::uint32_t>(v1) << 12) |
                                  (static_cast<std::uint32_t>(v2) << 6) | static_cast<std::uint32_t>(v3);
      to[o] = static_cast<std::uint8_t>(group >> 16);
      to[o + 1] = static_cast<std::uint8_t>(group >> 8);
      to[o + 2] = static_cast<std::uint8_t>(group);
      o += 3;
    }
  }
  // Only the last group is left, with i at size - 4. Empty text skips both loops and succeeds with
  // no bytes.
  for (; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // padding only in the last group, only in its last two places, and only trailing
        if (!last || k < 2) return false;
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return false;
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) |
                                (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    // One '=' drops the third byte and two drop the second as well, just as base64_decoded_size
    // counted.
    if (padding < 2) out[o++] = static_cast<std::uint8_t>(group >> 8);
    if (padding < 1) out[o++] = static_cast<std::uint8_t>(group);
    // stray bits under the padding make the text non-canonical
    if (padding == 1 && (v[2] & 0x3) != 0) return false;
    // In "TQ==" Q is 16, whose low four bits are zero, and the byte is 77. "TR==" has 17 there and
    // would give the same byte, so it is refused.
    if (padding == 2 && (v[1] & 0xF) != 0) return false;
  }
  return o == out.size();
}

}  // namespace

// Looks only at the length and the last two characters, so a size does not mean the text will
// decode. Eight characters ending in "==" give 6 - 2 = 4.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  return size;
}

namespace {
// The two characters of every 12-bit value.
constexpr std::array<char, 8192> kPairs = [] {
  // Lets the encoder copy two characters per lookup. Value 1 is stored at indexes 2 and 3 as 'A'
  // and 'B'.
  std::array<char, 8192> pairs{};
  for (std::size_t value = 0; value < 4096; ++value) {
    pairs[2 * value] = kAlphabet[value >> 6];
    pairs[2 * value + 1] = kAlphabet[value & 63];
  }
  return pairs;
}();
}  // namespace

// The caller provides room for four characters per started group of three bytes. No NUL is added;
// the count written is returned.
std::size_t put_base64(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  char* at = out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(at, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(at + 2, &kPairs[2 * (group & 0xFFF)], 2);
    at += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. A lone byte 77 gives 19 and 16, so "TQ==".
    std::uint32_t group = std::uint32_t{in[i]} << 16;
    if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
    at[0] = kAlphabet[group >> 18];
    at[1] = kAlphabet[(group >> 12) & 63];
    at[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    at[3] = '=';
    at += 4;
  }
  return static_cast<std::size_t>(at - out);
}

void append_base64(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  // The resize may move the string's storage, so bytes must not point into out.
  out.resize(start + base64_encoded_size(bytes.size()));
  put_base64(bytes, out.data() + start);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(bytes, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<SecureBytes> decode_base64_secure(std::string_view text) {
  // Decoded straight into SecureBytes, with no plain vector in between.
  SecureBytes out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<SecureBytes> decode_base64url_secure(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  SecureString standard(text.begin(), text.end());
  for (char& c : standard) {
    // Refused before translating, or "+" and "-" would both decode to the same value.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode_base64_secure(std::string_view(standard.data(), standard.size()));
}

}  // namespace core::text
