/*
 * Carries out lookup, change, comparison and wiping on a JSON value whose objects are plain member
 * vectors, so finding or replacing a name is a linear scan. Lookups answer the last member of a
 * name, while set keeps the first one's place, and last_member_wins builds on set to collapse
 * repeats. sort_members and equal_by_name lean on stable sorting, which keeps members of one name
 * in their order. The walks over nested values recurse, so their stack use grows with the nesting
 * depth.
 */
#include "json/value.h"

#include <algorithm>
#include <limits>

#include "text/secure.h"
#include <unordered_map>

namespace core::json {

std::optional<std::uint64_t> Value::to_u64() const {
  if (!is_integer() || as_integer().negative) return std::nullopt;
  return as_integer().magnitude;
}

std::optional<std::int64_t> Value::to_i64() const {
  if (!is_integer()) return std::nullopt;
  const Integer& i = as_integer();
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!i.negative) {
    if (i.magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(i.magnitude);
  }
  // A negative number reaches one further than a positive one: magnitude 9223372036854775808 is
  // the least int64, yet it does not fit the signed type before negation, so it is answered apart.
  if (i.magnitude > max + 1) return std::nullopt;
  if (i.magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(i.magnitude);
}

std::optional<double> Value::to_double() const {
  if (is_float()) return as_float().value;
  if (!is_integer()) return std::nullopt;
  // Magnitudes above 2^53 may round: 9007199254740993 comes back as 9007199254740992.
  const double magnitude = static_cast<double>(as_integer().magnitude);
  return as_integer().negative ? -magnitude : magnitude;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// Throws std::bad_variant_access when the value is not an object. The reference answered holds
// only until members are next added or removed.
Value& Value::append(std::string_view key, Value value) {
  Object& members = as_object();
  members.push_back(Member{std::string(key), std::move(value)});
  return members.back().value;
}

Value& Value::set(std::string_view key, Value value) {
  Object& members = as_object();
  Value* kept = nullptr;
  for (auto it = members.begin(); it != members.end();) {
    if (it->name != key) {
      ++it;
    } else if (kept == nullptr) {
      it->value = std::move(value);
      kept = &it->value;
      ++it;
    } else {
      // erase answers the member after the removed one, so the iterator is not advanced again.
      // Setting a to 9 in a:1, b:2, a:3 leaves a:9, b:2.
      it = members.erase(it);
    }
  }
  if (kept != nullptr) return *find(key);
  members.push_back(Member{std::string(key), std::move(value)});
  return members.back().value;
}

Value& Value::push(Value value) {
  Array& elements = as_array();
  elements.push_back(std::move(value));
  return elements.back();
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

Value last_member_wins(const Value& value) {
  switch (value.kind()) {
    case Kind::Array: {
      Array out;
      out.reserve(value.as_array().size());
      for (const Value& element : value.as_array()) out.push_back(last_member_wins(element));
      return Value(std::move(out));
    }
    case Kind::Object: {
      Value out = Value::object();
      for (const Member& member : value.as_object()) {
        out.set(member.name, last_member_wins(member.value));
      }
      return out;
    }
    default:
      return value;
  }
}

void sort_members(Value& value) {
  if (value.is_array()) {
    for (Value& element : value.as_array()) sort_members(element);
  } else if (value.is_object()) {
    Object& members = value.as_object();
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    for (Member& member : members) sort_members(member.value);
  }
}

namespace {

// Sorts pointers, so that the compared objects stay const and no member is copied; they hold only
// while `members` is unchanged.
std::vector<const Member*> by_name(const Object& members) {
  std::vector<const Member*> ordered;
  ordered.reserve(members.size());
  for (const Member& member : members) ordered.push_back(&member);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  return ordered;
}

}  // namespace

bool equal_by_name(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), equal_by_name);
  }
  // The kinds are already equal here, so integer 1 and float 1.0 have been told apart; floats also
  // compare their `single` flag.
  if (!a.is_object()) return a == b;
  // The comparison below is given no end for `y`, so unequal sizes have to be turned away first.
  if (a.as_object().size() != b.as_object().size()) return false;
  const std::vector<const Member*> x = by_name(a.as_object());
  const std::vector<const Member*> y = by_name(b.as_object());
  return std::equal(x.begin(), x.end(), y.begin(), [](const Member* m, const Member* n) {
    return m->name == n->name && equal_by_name(m->value, n->value);
  });
}

void wipe_strings(Value& value) {
  switch (value.kind()) {
    case Kind::String: core::text::wipe(value.as_string()); break;
    case Kind::Array:
      for (Value& element : value.as_array()) wipe_strings(element);
      break;
    case Kind::Object: wipe_strings(value.as_object()); break;
    default: break;
  }
}

void wipe_strings(Object& members) {
  for (Member& member : members) {
    core::text::wipe(member.name);
    wipe_strings(member.value);
  }
}

}  // namespace core::json
