#include "domain/ids.h"

#include <algorithm>
#include <cmath>

#include "json/write.h"
#include "platform/random.h"
#include "text/digest.h"

namespace core::domain {
namespace {

// The value of each hexadecimal digit in either case; 0xFF for other bytes.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::uint8_t>(10 + i);
    values['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return values;
}();

// Reads 32 hexadecimal digits from `text`, whose length the caller has
// checked; with `hyphenated`, the 8-4-4-4-12 groups are separated by hyphens.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at++] != '-') return std::nullopt;
    }
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[at])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[at + 1])];
    if (high > 15 || low > 15) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return id;
}

std::optional<Uuid> parse_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  return parse_digits(digits, false);
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  return parse_digits(text, true);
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
