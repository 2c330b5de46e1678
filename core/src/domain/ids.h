// Record identifiers: random version-4 UUIDs and content-derived version-8
// UUIDs, written lower-case and hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::json {
class Value;
}  // namespace core::json

namespace core::domain {

using Uuid = std::array<std::uint8_t, 16>;

// Reads the 32-digit form, the hyphenated 8-4-4-4-12 form, that form in
// braces, or "urn:uuid:" and the hyphenated form; digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated text.
std::string format_uuid(const Uuid& id);
// The same text in a fixed buffer, nothing allocated.
struct UuidText {
  char chars[36];
  std::string_view view() const { return std::string_view(chars, sizeof chars); }
};
UuidText format_uuid_text(const Uuid& id);

// The version-8 UUID that names a piece of content: the first 16 bytes of
// the SHA-256 of the value's canonical JSON text (compact, object members in
// ascending byte order of their names at every depth, a number that is not
// finite written as null), with the version and the RFC 9562 variant bits
// set. The same value always gives the same id, whatever the order of its
// members. Always an id; optional for the callers written before.
std::optional<Uuid> derive_content_id(const json::Value& value);

}  // namespace core::domain

namespace core {
// A new random version-4 UUID as text; nothing when no random bytes can be had.
std::optional<std::string> new_id();
}  // namespace core
