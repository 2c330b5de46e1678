#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace core::json {
namespace {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape go over in runs, not one by one.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Makes sure a shortest-form number still reads back as a float.
std::string as_float_text(const char* begin, const char* end) {
  std::string text(begin, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

bool append_value(std::string& out, const Value& value, MemberOrder order) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case Kind::Integer: {
      const Integer& i = value.as_integer();
      if (i.negative) out.push_back('-');
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, i.magnitude);
      out.append(buffer, result.ptr);
      return true;
    }
    case Kind::Float: {
      const Float& f = value.as_float();
      if (!std::isfinite(f.value)) return false;
      out += f.single ? format_float32(static_cast<float>(f.value)) : format_double(f.value);
      return true;
    }
    case Kind::String: append_string(out, value.as_string()); return true;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, element, order)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::Object: {
      const Object& members = value.as_object();
      std::vector<const Member*> listed;
      listed.reserve(members.size());
      for (const Member& member : members) listed.push_back(&member);
      if (order == MemberOrder::Sorted) {
        std::stable_sort(listed.begin(), listed.end(), [](const Member* a, const Member* b) {
          return a->name < b->name;  // std::string compares bytes as unsigned char
        });
      }
      out.push_back('{');
      bool first = true;
      for (const Member* member : listed) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, member->name);
        out.push_back(':');
        if (!append_value(out, member->value, order)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string format_double(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return as_float_text(buffer, result.ptr);
}

std::string format_float32(float value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return as_float_text(buffer, result.ptr);
}

std::optional<std::string> write(const Value& value, MemberOrder order) {
  std::string out;
  if (!append_value(out, value, order)) return std::nullopt;
  return out;
}

}  // namespace core::json
