// Strict reading of a record's or command's members.
//
// A record arrives either as an object (members by name, in any order) or,
// where its reader allows it, as an array of its members' values in declared
// order. `Fields` maps either form onto the declared member names: an
// undeclared member, a repeated member or a surplus element fails at once;
// kinds are then read member by member with the readers below, each of which
// fails with a detail text that stays inside the system.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "domain/ids.h"
#include "json/value.h"

namespace core::json {

struct DecodeError {
  std::string detail;
};

template <class T>
using Decoded = Expected<T, DecodeError>;

inline Unexpected<DecodeError> decode_failure(std::string detail) {
  return Unexpected<DecodeError>{DecodeError{std::move(detail)}};
}

// A stored record's text: one value, only white space after it.
Decoded<Value> parse_record_text(std::string_view text);

enum class Unknown {
  Refuse,  // an undeclared member fails the record
  Ignore,  // undeclared members are passed over (repeats of them too)
};

enum class Shapes {
  ObjectOnly,
  ObjectOrArray,
};

class Fields {
 public:
  Fields() = default;  // no members declared
  // Reads an object's members, or an array's elements, against `names`.
  static Decoded<Fields> read(const Value& value, std::span<const std::string_view> names,
                              Shapes shapes = Shapes::ObjectOrArray,
                              Unknown unknown = Unknown::Refuse);
  // Members already separated from their container: named ones (object
  // members in text order) or positional ones (array elements).
  static Decoded<Fields> from_members(std::span<const Member* const> members,
                                      std::span<const std::string_view> names,
                                      Unknown unknown = Unknown::Refuse);
  static Decoded<Fields> from_elements(std::span<const Value* const> elements,
                                       std::span<const std::string_view> names);

  // The member's value, or null when absent. Indexed by the declared position.
  const Value* at(std::size_t index) const { return slots()[index]; }
  std::string_view name(std::size_t index) const { return names()[index]; }
  std::size_t size() const { return size_; }

  // Required member: absent or null fails.
  Decoded<const Value*> required(std::size_t index) const;
  // Optional member: absent or null is "not given".
  const Value* optional(std::size_t index) const;

 private:
  // Records of up to kInline members are read without an allocation.
  static constexpr std::size_t kInline = 24;

  explicit Fields(std::span<const std::string_view> names);
  // Places an object member by its name.

  const std::string_view* names() const { return size_ <= kInline ? inline_names_.data() : more_names_.data(); }
  const Value* const* slots() const { return size_ <= kInline ? inline_slots_.data() : more_slots_.data(); }
  const Value** slots() { return size_ <= kInline ? inline_slots_.data() : more_slots_.data(); }

  std::size_t size_ = 0;
  // Only the first size_ entries are set.
  std::array<std::string_view, kInline> inline_names_;
  std::array<const Value*, kInline> inline_slots_;
  std::vector<std::string_view> more_names_;
  std::vector<const Value*> more_slots_;
};

namespace detail {

// The placing shared by `Fields` and the record descriptions. A named member
// goes into the slot of its declared name: an undeclared name fails or is
// passed over as `unknown` says, a name given twice fails.
Decoded<void> place_named(std::string_view name, const Value& value, std::span<const std::string_view> names,
                          Unknown unknown, std::span<const Value*> slots);
// An array form's elements fill the slots of their positions: more elements
// than declared names, or fewer than `min_elements`, fail.
Decoded<void> check_element_count(std::size_t count, std::size_t names, std::size_t min_elements = 0);

}  // namespace detail

// Whether `name` is one of the declared member names `names`.
bool is_declared(std::string_view name, std::span<const std::string_view> names);

// Records that keep the members a later version may add: the members of an
// object that `names` does not declare, each name once (a repeated name keeps
// its later value), values as they stand. Nothing for any other value.
Object undeclared_members(const Value& value, std::span<const std::string_view> names);
// Writes kept members after the declared ones already in `out`: sorted by
// name in byte order, each name once, leaving out any name that `names`
// declares (it would make the record unreadable).
void append_undeclared(Object& out, const Object& kept, std::span<const std::string_view> names);

// Kind readers. Each takes a present, non-null value unless it says otherwise.
Decoded<std::string> read_text(const Value& value);
Decoded<std::uint64_t> read_u64(const Value& value);
Decoded<std::uint32_t> read_u32(const Value& value);
Decoded<std::int64_t> read_i64(const Value& value);
Decoded<bool> read_bool(const Value& value);
// A name out of `names` (case counts). Also a one-member object named by one
// of them holding null or an empty object. Answers the position.
Decoded<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names);
Decoded<std::size_t> read_enum(const Value& value, std::initializer_list<std::string_view> names);

// An unsigned or signed integer that fits the width of T.
template <class T>
Decoded<T> read_unsigned(const Value& value) {
  static_assert(std::is_unsigned_v<T>);
  auto number = value.to_u64();
  if (!number || *number > std::numeric_limits<T>::max()) return decode_failure("unsigned integer out of range");
  return static_cast<T>(*number);
}
template <class T>
Decoded<T> read_signed(const Value& value) {
  static_assert(std::is_signed_v<T>);
  auto number = value.to_i64();
  if (!number || *number < std::numeric_limits<T>::min() || *number > std::numeric_limits<T>::max()) {
    return decode_failure("signed integer out of range");
  }
  return static_cast<T>(*number);
}
// Any JSON number as the nearest 32-bit float; beyond the float range it
// saturates to the infinity of its sign (a plain cast would be undefined).
Decoded<float> read_float32(const Value& value);
// The 32-bit float read_float32 makes of a number: the nearest one, or an
// infinity past the largest.
float float32_of(double number);
// A UUID string in any accepted form.
Decoded<domain::Uuid> read_uuid(const Value& value);
// An array of strings.
Decoded<std::vector<std::string>> read_texts(const Value& value);

// Reads each element of an array with `read_element`.
template <class T, class F>
Decoded<std::vector<T>> read_list(const Value& value, F&& read_element) {
  if (!value.is_array()) return decode_failure("expected an array");
  std::vector<T> out;
  out.reserve(value.as_array().size());
  for (const Value& element : value.as_array()) {
    auto item = read_element(element);
    if (!item) return fail(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return out;
}

// Helpers for the common member patterns.
template <class F>
auto read_required(const Fields& fields, std::size_t index, F&& reader)
    -> decltype(reader(std::declval<const Value&>())) {
  auto value = fields.required(index);
  if (!value) return fail(std::move(value).error());
  return reader(**value);
}

// A member with a default: absent takes `fallback`; null is a value of the
// wrong kind and is refused by `reader`.
template <class T, class F>
Decoded<T> read_defaulted(const Fields& fields, std::size_t index, T fallback, F&& reader) {
  const Value* value = fields.at(index);
  if (value == nullptr) return fallback;
  return reader(*value);
}

}  // namespace core::json
