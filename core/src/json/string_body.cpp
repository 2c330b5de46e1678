#include "json/string_body.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/utf8.h"

namespace core::json::detail {
namespace {

// Eight bytes at a time: the high bit of each byte that ends a plain run of
// a string ('"', '\\', a control character or a non-ASCII byte). Bytes above
// the first such byte may be marked falsely (borrows); the first one is exact.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t special_bytes(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word) &
         kHighs;
}

// Passes over the plain bytes of a string sixteen or eight at a time; stops
// at the first byte that ends the plain run, or where fewer than eight are
// left.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // The sign bits of the bytes themselves mark the non-ASCII ones.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ends) | _mm_movemask_epi8(v));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t found = special_bytes(word);
    if (found != 0) {
      if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(found) / 8;
      break;
    }
    p += 8;
  }
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

StringFault read_hex4(const char*& p, const char* end, std::uint32_t& cp) {
  if (end - p < 4) return "invalid unicode escape";
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p[i]);
    if (digit < 0) return "invalid unicode escape";
    cp = (cp << 4) | static_cast<std::uint32_t>(digit);
  }
  p += 4;
  return nullptr;
}

// From the backslash.
StringFault read_escape(const char*& p, const char* end, std::string& out) {
  ++p;
  if (p == end) return "unterminated string";
  const char c = *p++;
  switch (c) {
    case '"': out += '"'; return nullptr;
    case '\\': out += '\\'; return nullptr;
    case '/': out += '/'; return nullptr;
    case 'b': out += '\b'; return nullptr;
    case 'f': out += '\f'; return nullptr;
    case 'n': out += '\n'; return nullptr;
    case 'r': out += '\r'; return nullptr;
    case 't': out += '\t'; return nullptr;
    case 'u': break;
    default: return "invalid escape";
  }
  std::uint32_t cp = 0;
  if (StringFault fault = read_hex4(p, end, cp)) return fault;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return "low surrogate without a high one";
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return "high surrogate without a low one";
    p += 2;
    std::uint32_t low = 0;
    if (StringFault fault = read_hex4(p, end, low)) return fault;
    if (low < 0xDC00 || low > 0xDFFF) return "high surrogate without a low one";
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  core::text::append_utf8(out, static_cast<char32_t>(cp));
  return nullptr;
}

// Past a byte that ends a plain run and is neither the quote nor a
// backslash: a UTF-8 sequence, checked, or a plain byte of a short tail; a
// control character is refused.
StringFault pass_other(const char*& p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x20) return "control character in a string";
  if (c >= 0x80) {
    const auto* at = reinterpret_cast<const unsigned char*>(p);
    const std::size_t length = text::utf8_sequence_length(at, reinterpret_cast<const unsigned char*>(end));
    if (length == 0) return "invalid UTF-8 in a string";
    p += length;
  } else {
    ++p;
  }
  return nullptr;
}

}  // namespace

// Runs are appended by their length: the form with two pointers goes
// through the string's general replace, a third of the reading's cost.
StringFault read_string_body(const char*& p, const char* end, std::string& out) {
  const char* run = p;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) return "unterminated string";
    if (*p == '"') {
      out.append(run, static_cast<std::size_t>(p - run));
      ++p;
      return nullptr;
    }
    if (*p == '\\') {
      out.append(run, static_cast<std::size_t>(p - run));
      if (StringFault fault = read_escape(p, end, out)) return fault;
      run = p;
    } else if (StringFault fault = pass_other(p, end)) {
      return fault;
    }
  }
}

StringFault read_string_view(const char*& p, const char* end, std::string_view& out, std::string& room) {
  const char* start = p;
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) return "unterminated string";
    if (*p == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p;
      return nullptr;
    }
    if (*p == '\\') {
      // From the first escape on, the text is resolved into `room`.
      room.assign(start, static_cast<std::size_t>(p - start));
      if (StringFault fault = read_string_body(p, end, room)) return fault;
      out = room;
      return nullptr;
    }
    if (StringFault fault = pass_other(p, end)) return fault;
  }
}

}  // namespace core::json::detail
