#include "json/text_cursor.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/secure.h"
#include "text/utf8.h"

namespace core::json {
namespace {

// Eight bytes at a time: the high bit of each byte that ends a plain run of
// a string ('"', '\\', a control character or a non-ASCII byte); the first
// marked byte is exact.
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

}  // namespace

TextCursor::~TextCursor() {
  text::wipe(name_);
  text::wipe(scratch_);
}

bool TextCursor::literal(std::string_view word) {
  skip_space();
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool TextCursor::null() { return literal("null"); }

bool TextCursor::boolean(bool& out) {
  switch (peek()) {
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    default: return false;
  }
}

bool TextCursor::u64(std::uint64_t& out) {
  skip_space();
  if (p_ == end_) return false;
  std::uint64_t magnitude = 0;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return false;
  }
  // A fraction or an exponent makes it a float, which is another reading.
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  out = magnitude;
  return true;
}

bool TextCursor::string(std::string& out) {
  if (peek() != '"') return false;
  out.clear();
  ++p_;
  const char* run = p_;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, p_);
      if (!escape(out)) return false;
      run = p_;
    } else if (c < 0x20) {
      return false;
    } else if (c >= 0x80) {
      const auto* at = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t length = text::utf8_sequence_length(at, reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) return false;
      p_ += length;
    } else {
      ++p_;
    }
  }
}

// From the backslash.
bool TextCursor::escape(std::string& out) {
  ++p_;
  if (p_ == end_) return false;
  const char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

bool TextCursor::hex4(std::uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p_[i]);
    if (digit < 0) return false;
    cp = (cp << 4) | static_cast<std::uint32_t>(digit);
  }
  p_ += 4;
  return true;
}

}  // namespace core::json
