#include "json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace core::json {
namespace {

// The text being written; with a sink it is handed over in pieces.
struct Out {
  std::string text;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t piece = 0;

  void push_back(char c) { text.push_back(c); }
  Out& operator+=(std::string_view more) {
    text.append(more);
    return *this;
  }
  void append(const char* begin, std::size_t size) { text.append(begin, size); }
  void append(const char* begin, const char* end) { text.append(begin, end); }
  void spill() {
    if (sink != nullptr && text.size() >= piece) {
      (*sink)(text);
      text.clear();
    }
  }
};

// Whether any of eight bytes needs an escape: a control character, '"' or
// '\\' (the usual word-at-a-time tests; only "any" is exact).
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t below_space = word - kOnes * 0x20;
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (below_space & ~word)) & kHighs;
}

bool is_plain_byte(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; }

// The first byte at or after `from` that needs an escape, or `end`.
const char* next_special(const char* from, const char* end) {
  while (end - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, from, sizeof word);
    if (has_special_byte(word)) break;
    from += 8;
  }
  while (from != end && is_plain_byte(*from)) ++from;
  return from;
}

void append_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    // Bytes that need no escape go over in runs, cut into pieces for a sink.
    const char* const run_end = next_special(at, end);
    if (out.sink != nullptr) {
      while (static_cast<std::size_t>(run_end - at) >= out.piece) {
        out.append(at, out.piece);
        at += out.piece;
        out.spill();
      }
    }
    out.append(at, run_end);
    at = run_end;
    if (at == end) break;
    const char c = *at++;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
  }
  out.push_back('"');
}

// Makes sure a shortest-form number still reads back as a float.
std::string as_float_text(const char* begin, const char* end) {
  std::string text(begin, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

bool append_value(Out& out, const Value& value, MemberOrder order) {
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
        out.spill();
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
        out.spill();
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
  Out out;
  if (!append_value(out, value, order)) return std::nullopt;
  return std::move(out.text);
}

PieceWriter::PieceWriter(std::function<void(std::string_view)> sink, std::size_t piece)
    : sink_(std::move(sink)), piece_(piece == 0 ? 1 : piece) {}

void PieceWriter::punctuation(std::string_view text) {
  pending_.append(text);
  if (pending_.size() >= piece_) flush();
}

void PieceWriter::string(std::string_view text) {
  Out out{std::move(pending_), &sink_, piece_};
  append_string(out, text);
  pending_ = std::move(out.text);
  if (pending_.size() >= piece_) flush();
}

bool PieceWriter::value(const Value& value, MemberOrder order) {
  Out out{std::move(pending_), &sink_, piece_};
  const bool written = append_value(out, value, order);
  pending_ = std::move(out.text);
  if (pending_.size() >= piece_) flush();
  return written;
}

void PieceWriter::flush() {
  if (!pending_.empty()) sink_(pending_);
  pending_.clear();
}

}  // namespace core::json
