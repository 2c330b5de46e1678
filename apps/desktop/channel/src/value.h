// The values that cross a method channel: null, bool, 32- and 64-bit
// integers (kept distinct), double, UTF-8 text, bytes, lists and maps keyed
// by text, nested to any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace channel {

class Value;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { null, boolean, int32, int64, real, string, bytes, list, map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  Value(std::int32_t i) : storage_(i) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(double d) : storage_(d) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(Bytes b) : storage_(std::move(b)) {}
  Value(List l) : storage_(std::move(l)) {}
  Value(Map m) : storage_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // The held value when it is of type T (bool, std::int32_t, std::int64_t,
  // double, std::string, Bytes, List, Map), otherwise null.
  template <class T>
  const T* get() const { return std::get_if<T>(&storage_); }
  template <class T>
  T* get() { return std::get_if<T>(&storage_); }

  // The member `key` of a map, or null when this is no map or has no such member.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, List, Map> storage_;
};

}  // namespace channel
