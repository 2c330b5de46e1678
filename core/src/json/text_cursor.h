// Reading a stored record's text straight into typed records, without a
// parsed tree in between.
//
// The cursor reads the tokens of one JSON text in order. It understands only
// what the tree reader (json/parse.h) accepts, read the same way: strings
// with their escapes resolved and their UTF-8 checked, non-negative integers
// that fit 64 bits, the three literals, objects and arrays. Where it answers
// false the text may still be valid: the caller then reads the text with
// the tree reader, which has the final word on every text the cursor does
// not take. So a record read through the cursor is exactly the record the
// tree would have given, and a text the tree refuses is never taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::json {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  ~TextCursor();

  // The next byte after white space, or 0 at the end of the text.
  char peek() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return *p_;  // compact text
    skip_space();
    return p_ == end_ ? '\0' : *p_;
  }
  // Only white space is left.
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  bool null();
  bool boolean(bool& out);
  // A plain integer from 0 to 2^64 - 1: no sign, fraction or exponent.
  bool u64(std::uint64_t& out);
  // Any number, as the tree's value of it gives it as a double: an integer
  // that fits 64 bits is that integer, anything else the nearest double.
  // False for a number beyond the double range, which the tree bounds.
  bool number(double& out);
  // A string, its escapes resolved, replacing `out`.
  bool string(std::string& out);
  // A string that lives until the cursor's next call (an id or a name):
  // read in place when it holds no escape, so nothing is copied.
  bool short_text(std::string_view& out) { return text_view(out, scratch_); }

  // An object: `member(name)` reads each member's value, in text order; the
  // name lives until the next call on the cursor.
  template <class F>
  bool object(F&& member) {
    return object(member, [] { return std::string_view(); });
  }

  // The same, where `expected()` gives the name the next member most likely
  // has, or nothing: a name of printable ASCII without a quote or a
  // backslash, which a member of that name is written as byte for byte. A
  // member so named is matched by one compare and handed to `member` as the
  // very view `expected()` gave.
  template <class F, class E>
  bool object(F&& member, E&& expected) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view name;
      if (!member_name(expected(), name) || !take(':')) return false;
      if (!member(name)) return false;
      if (take(',')) continue;
      return take('}');
    }
  }

  // An array: `element()` reads each element.
  template <class F>
  bool array(F&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (take(',')) continue;
      return take(']');
    }
  }

 private:
  bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word);
  // A string as a view of the text, or of `room` when it holds an escape.
  bool text_view(std::string_view& out, std::string& room);
  // A member's name: `expected` when the text names it between quotes as
  // it stands, else as text_view reads it.
  bool member_name(std::string_view expected, std::string_view& out);

  const char* p_;
  const char* end_;
  // The member name being read and the last short text, where they hold
  // escapes; both wiped at the end.
  std::string name_;
  std::string scratch_;
};

}  // namespace core::json
