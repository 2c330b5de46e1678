/*
 * Turns JSON values into checked record members and plain C++ values, and carries undeclared
 * members over from reading to writing. A reader first maps an object or array onto slots, one for
 * each declared name, then fetches members by position and hands them to the kind readers. The
 * slots hold pointers into the parsed JSON and the names are views, so both must outlive the
 * Fields made from them. Failures come back as a Decoded error with a short detail text.
 */
#include "json/fields.h"

#include <algorithm>
#include <limits>

#include "json/parse.h"

namespace core::json {

// Slots start as null because null means absent, both to the duplicate check and to the accessors.
// The inline slots have no initial values, so skipping the fill would leave stray pointers.
Fields::Fields(std::span<const std::string_view> names) : size_(names.size()) {
  if (size_ <= kInline) {
    std::copy(names.begin(), names.end(), inline_names_.begin());
    std::fill_n(inline_slots_.begin(), size_, nullptr);
  } else {
    more_names_.assign(names.begin(), names.end());
    more_slots_.assign(size_, nullptr);
  }
}

namespace detail {

// The position of the name is also the position of its slot, so `slots` must be at least as long
// as `names`.
Decoded<void> place_named(std::string_view name, const Value& value, std::span<const std::string_view> names,
                          Unknown unknown, std::span<const Value*> slots) {
  std::size_t index = 0;
  while (index < names.size() && names[index] != name) ++index;
  if (index == names.size()) {
    // Returns before the duplicate check, which is why repeats of an ignored name pass.
    if (unknown == Unknown::Ignore) return {};
    return decode_failure("unknown field");
  }
  // A member given as JSON null still has a non-null slot, so repeating it is caught as well.
  if (slots[index] != nullptr) return decode_failure("duplicate field " + std::string(name));
  slots[index] = &value;
  return {};
}

Decoded<void> check_element_count(std::size_t count, std::size_t names, std::size_t min_elements) {
  if (count > names) return decode_failure("too many elements");
  if (count < min_elements) return decode_failure("too few elements");
  return {};
}

}  // namespace detail

Decoded<Fields> Fields::from_members(std::span<const Member* const> members,
                                     std::span<const std::string_view> names, Unknown unknown) {
  Fields fields(names);
  const std::span<const Value*> slots(fields.slots(), names.size());
  for (const Member* member : members) {
    ZV_TRY(detail::place_named(member->name, member->value, names, unknown, slots));
  }
  return fields;
}

Decoded<Fields> Fields::from_elements(std::span<const Value* const> elements,
                                      std::span<const std::string_view> names) {
  // Must come before the loop, which would write past the last slot if there were more elements
  // than names. Fewer elements are fine here: the remaining slots stay null and read as absent.
  ZV_TRY(detail::check_element_count(elements.size(), names.size()));
  Fields fields(names);
  for (std::size_t i = 0; i < elements.size(); ++i) fields.slots()[i] = elements[i];
  return fields;
}

Decoded<Fields> Fields::read(const Value& value, std::span<const std::string_view> names,
                             Shapes shapes, Unknown unknown) {
  if (value.is_object()) {
    Fields fields(names);
    const std::span<const Value*> slots(fields.slots(), names.size());
    for (const Member& member : value.as_object()) {
      ZV_TRY(detail::place_named(member.name, member.value, names, unknown, slots));
    }
    return fields;
  }
  // With ObjectOnly an array falls through to the failure at the end, like any other kind.
  if (value.is_array() && shapes == Shapes::ObjectOrArray) {
    const Array& elements = value.as_array();
    ZV_TRY(detail::check_element_count(elements.size(), names.size()));
    Fields fields(names);
    for (std::size_t i = 0; i < elements.size(); ++i) fields.slots()[i] = &elements[i];
    return fields;
  }
  return decode_failure("expected an object");
}

// The index is not checked against size(), so pass a declared position. On success the pointer is
// never null.
Decoded<const Value*> Fields::required(std::size_t index) const {
  const Value* value = at(index);
  if (value == nullptr) return decode_failure("missing field");
  if (value->is_null()) return decode_failure("null in a required field");
  return value;
}

const Value* Fields::optional(std::size_t index) const {
  const Value* value = at(index);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

Decoded<Value> parse_record_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return decode_failure(std::move(value).error().detail);
  return std::move(*value);
}

Decoded<std::string> read_text(const Value& value) {
  if (!value.is_string()) return decode_failure("expected a string");
  return value.as_string();
}

Decoded<std::uint64_t> read_u64(const Value& value) {
  auto number = value.to_u64();
  if (!number) return decode_failure("expected an unsigned 64-bit integer");
  return *number;
}

Decoded<std::uint32_t> read_u32(const Value& value) {
  // Reads at 64 bits and then checks the range, so 4294967296 is refused and not cut down to 0.
  auto number = value.to_u64();
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return decode_failure("expected an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(*number);
}

Decoded<std::int64_t> read_i64(const Value& value) {
  auto number = value.to_i64();
  if (!number) return decode_failure("expected a signed 64-bit integer");
  return *number;
}

Decoded<bool> read_bool(const Value& value) {
  if (!value.is_bool()) return decode_failure("expected a boolean");
  return value.as_bool();
}

// For the name "a" this accepts "a", {"a": null} and {"a": {}}. {"a": 1} fails because the variant
// holds a value, and an object of two members is not taken as a name at all.
Decoded<std::size_t> read_enum(const Value& value, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    const Member& only = value.as_object().front();
    const bool empty = only.value.is_null() ||
                       (only.value.is_object() && only.value.as_object().empty());
    if (!empty) return decode_failure("unit variant holds a value");
    name = &only.name;
  } else {
    return decode_failure("expected a variant name");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return decode_failure("unknown variant");
}

// 1e39 becomes infinity and -1e39 negative infinity. A NaN fails both comparisons and stays a NaN
// through the cast.
float float32_of(double number) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (number > kLargest) return std::numeric_limits<float>::infinity();
  if (number < -kLargest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

Decoded<float> read_float32(const Value& value) {
  auto number = value.to_double();
  if (!number) return decode_failure("expected a number");
  return float32_of(*number);
}

Decoded<domain::Uuid> read_uuid(const Value& value) {
  if (!value.is_string()) return decode_failure("expected a UUID string");
  auto id = domain::parse_uuid(value.as_string());
  if (!id) return decode_failure("not a UUID");
  return *id;
}

Decoded<std::vector<std::string>> read_texts(const Value& value) { return read_list<std::string>(value, read_text); }

Decoded<std::size_t> read_enum(const Value& value, std::initializer_list<std::string_view> names) {
  // The span points into the caller's list, which lives until this call returns.
  return read_enum(value, std::span<const std::string_view>(names.begin(), names.size()));
}

bool is_declared(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Object undeclared_members(const Value& value, std::span<const std::string_view> names) {
  Object kept;
  if (!value.is_object()) return kept;
  for (const Member& member : value.as_object()) {
    if (is_declared(member.name, names)) continue;
    const auto same = std::find_if(kept.begin(), kept.end(), [&](const Member& k) { return k.name == member.name; });
    // Overwrites in place, so a repeated name keeps its first position: x:1, y:2, x:3 gives x:3,
    // y:2.
    if (same != kept.end()) {
      same->value = member.value;
    } else {
      kept.push_back(member);
    }
  }
  return kept;
}

void append_undeclared(Object& out, const Object& kept, std::span<const std::string_view> names) {
  // Holds pointers into `kept` while `out` grows, so the two must be different objects.
  std::vector<const Member*> listed;
  listed.reserve(kept.size());
  for (const Member& member : kept) {
    if (!is_declared(member.name, names)) listed.push_back(&member);
  }
  // The sort must be stable: equal names stay in their given order, so the last of a run is the
  // latest. b:1, a:2, b:3 is written as a:2, b:3.
  std::stable_sort(listed.begin(), listed.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i + 1 < listed.size() && listed[i + 1]->name == listed[i]->name) continue;  // the later one wins
    out.push_back(*listed[i]);
  }
}

}  // namespace core::json
