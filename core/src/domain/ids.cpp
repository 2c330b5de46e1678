#include "domain/ids.h"

#include <algorithm>
#include <cmath>

#include "json/write.h"
#include "platform/random.h"
#include "text/digest.h"

namespace core::domain {
namespace {

// Eight bytes of the text as one word, the first byte lowest.
std::uint64_t eight_bytes(const char* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(p[i]);
  return word;
}
// Four bytes at `first` and four at `second`, in that order.
std::uint64_t two_fours(const char* first, const char* second) {
  std::uint64_t word = 0;
  for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(second[i]);
  for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(first[i]);
  return word;
}

constexpr std::uint64_t kEach = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = kEach * 0x80;

// For bytes below 0x80: the high bit of each byte from `low` to `high`.
constexpr std::uint64_t in_range(std::uint64_t word, std::uint8_t low, std::uint8_t high) {
  const std::uint64_t at_least = word + kEach * (0x80 - low);  // no byte carries into the next
  const std::uint64_t above = word + kEach * (0x7F - high);
  return at_least & ~above & kHigh;
}

// Eight hexadecimal digits in either case, the first byte of the word
// first, as four bytes into `out`; false when a byte is not a digit.
bool read_eight_digits(std::uint64_t word, std::uint8_t* out) {
  if ((word & kHigh) != 0) return false;
  const std::uint64_t decimal = in_range(word, '0', '9');
  const std::uint64_t letter = in_range(word | kEach * 0x20, 'a', 'f');  // 'A'-'F' taken as 'a'-'f'
  if ((decimal | letter) != kHigh) return false;
  // '0'-'9' keep their low four bits; 'a'-'f' and 'A'-'F' add nine to theirs.
  const std::uint64_t nibbles = (word & kEach * 0x0F) + (letter >> 7) * 9;
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>((nibbles >> (16 * i)) << 4 | ((nibbles >> (16 * i + 8)) & 0x0F));
  }
  return true;
}

std::optional<Uuid> parse_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  const char* p = digits.data();
  Uuid id{};
  if (!read_eight_digits(eight_bytes(p), &id[0]) || !read_eight_digits(eight_bytes(p + 8), &id[4]) ||
      !read_eight_digits(eight_bytes(p + 16), &id[8]) || !read_eight_digits(eight_bytes(p + 24), &id[12])) {
    return std::nullopt;
  }
  return id;
}

// The 8-4-4-4-12 groups separated by hyphens.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  const char* p = text.data();
  Uuid id{};
  if (!read_eight_digits(eight_bytes(p), &id[0]) || !read_eight_digits(two_fours(p + 9, p + 14), &id[4]) ||
      !read_eight_digits(two_fours(p + 19, p + 24), &id[8]) || !read_eight_digits(eight_bytes(p + 28), &id[12])) {
    return std::nullopt;
  }
  return id;
}

// The value with every number that is not finite replaced by null.
json::Value finite_or_null(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Float: return std::isfinite(value.as_float().value) ? value : json::Value();
    case json::Kind::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& element : value.as_array()) out.push_back(finite_or_null(element));
      return json::Value(std::move(out));
    }
    case json::Kind::Object: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const json::Member& member : value.as_object()) out.push_back({member.name, finite_or_null(member.value)});
      return json::Value(std::move(out));
    }
    default: return value;
  }
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_simple(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    return parse_hyphenated(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

std::optional<Uuid> derive_content_id(const json::Value& value) {
  // Canonical text: members in byte order of their names at every depth, so
  // that every device names the same content alike.
  auto text = json::write(value, json::MemberOrder::Sorted);
  if (!text) text = json::write(finite_or_null(value), json::MemberOrder::Sorted);
  const text::Sha256 digest = text::sha256(*text);
  Uuid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x80);  // version 8
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return id;
}

UuidText format_uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  UuidText text;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.chars[at++] = '-';
    text.chars[at++] = kHex[id[i] >> 4];
    text.chars[at++] = kHex[id[i] & 0xF];
  }
  return text;
}

std::string format_uuid(const Uuid& id) {
  // Written into a fixed buffer and copied once: ids are formatted by the
  // ten thousand when large maps and lists are answered.
  return std::string(format_uuid_text(id).view());
}

}  // namespace core::domain

namespace core {

std::optional<std::string> new_id() {
  domain::Uuid id{};
  if (!platform::random_bytes(id)) return std::nullopt;
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return domain::format_uuid(id);
}

}  // namespace core
