// The system's one JSON value type.
//
// Objects keep their members in text order, repeats included, so that each
// reader decides for itself whether a repeated member is refused or the last
// one wins. Integers are told from floats by how they were spelled: 1 is an
// integer, 1.0 and 1e0 are floats. The whole signed and unsigned 64-bit
// ranges are held exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace core::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// An integer spelled without fraction or exponent: a magnitude and a sign.
struct Integer {
  std::uint64_t magnitude = 0;
  bool negative = false;  // never set together with a zero magnitude
  bool operator==(const Integer&) const = default;
};

struct Float {
  double value = 0;
  bool single = false;  // written as the shortest text of the 32-bit float
  bool operator==(const Float&) const = default;
};

class Value {
 public:
  // Defined below, once Member is complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i);
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);
  Value(Integer i);

  static Value float64(double d);
  // A 32-bit float: its value widened to double, spelled as the 32-bit float.
  static Value float32(float f);
  // A 32-bit float widened to double and spelled as the double it became.
  static Value float32_widened(float f);
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Integer& as_integer() const { return std::get<Integer>(data_); }
  const Float& as_float() const { return std::get<Float>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Integer in range, or nothing (also for floats and every other kind).
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;
  // Any number as a double.
  std::optional<double> to_double() const;

  // Object access. `find` answers the last member of that name.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces every member of that name by one at the first one's place, or appends it.
  Value& set(std::string_view key, Value value);
  // Appends a member to an object that does not hold that name yet (a
  // record being built), without looking.
  Value& append(std::string_view key, Value value);
  // Appends to an array.
  Value& push(Value value);

  // Structural equality; objects compare member by member in order.
  bool operator==(const Value& other) const;

 private:
  template <class I>
  static Integer make_integer(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        return Integer{static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i), true};
      }
    }
    return Integer{static_cast<std::uint64_t>(i), false};
  }
  Value(Float f);

  std::variant<std::monostate, bool, Integer, Float, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                        !std::is_same_v<I, char>,
                                    int>>
inline Value::Value(I i) : data_(make_integer(i)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(Integer i) : data_(i) {}
inline Value::Value(Float f) : data_(f) {}
inline Value Value::float64(double d) { return Value(Float{d, false}); }
inline Value Value::float32(float f) { return Value(Float{static_cast<double>(f), true}); }
inline Value Value::float32_widened(float f) { return float64(static_cast<double>(f)); }
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// Collapses repeated members at every depth, the last one winning at the
// first one's place: the form a value passed on unchanged is kept in.
Value last_member_wins(const Value& value);

// Orders the members of every object, at every depth, by the bytes of their
// names; members of one name keep their order. The form of a value whose
// keys are held sorted, as a converted record is handed on.
void sort_members(Value& value);

// Equality with the members of every object matched by name rather than by
// place: a value read back from text whose keys were written sorted equals
// the value it was written from. Members of one name compare in their order.
bool equal_by_name(const Value& a, const Value& b);

// Overwrites every string of the value, member names included, with zeros
// (a parsed text that held key material or recorded audio).
void wipe_strings(Value& value);
// The same over the members of an object, names included.
void wipe_strings(Object& members);

}  // namespace core::json
