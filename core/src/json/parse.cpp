#include "json/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <vector>

#include "json/number_body.h"
#include "json/string_body.h"

namespace core::json {
namespace {

// A decimal text the fast reader called out of range: strtod in the C locale
// tells an overflow (no finite value) from an underflow (a zero or a
// subnormal, which is the value).
std::optional<double> out_of_range_float(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(begin, end);
  const double d = strtod_l(text.c_str(), nullptr, c_locale);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// One pass over the text with an explicit stack: the members and elements
// of every open container wait on two shared stacks and move into a vector
// of their exact size when the container closes, so each container and each
// string of more than a few bytes costs one allocation.
class Reader {
 public:
  Reader(std::string_view text, unsigned max_depth, bool prefix, bool prune = false)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth),
        prefix_(prefix), prune_(prune) {}

  Expected<Value, ParseError> run() {
    Value root;
    if (!read(root)) return fail(ParseError{detail_.empty() ? "invalid JSON" : std::move(detail_)});
    return root;
  }

  // Where reading stopped: just past the value in the prefix form.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // A container too deep was passed over.
  bool pruned() const { return pruned_; }

 private:
  struct Open {
    bool object;
    std::size_t first;  // where its members or elements start on their stack
  };

  bool refuse(const char* detail) {
    detail_ = detail;
    return false;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool read(Value& root) {
    // A byte order mark is allowed at the very start of a whole text.
    if (!prefix_ && end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return refuse("invalid byte order mark");
      }
      p_ += 3;
    }
    skip_space();
    // Where the next value goes: the root, the last member waiting on the
    // stack, or a new element. A container keeps its place in its parent
    // while its own members and elements wait above it.
    Value* slot = &root;
    for (;;) {
      if (p_ == end_) return refuse("unexpected end of input");
      const char c = *p_;
      if ((c == '{' || c == '[') && open_.size() >= max_depth_) {
        if (!prune_) return refuse("nesting too deep");
        if (!pass_container()) return false;
        pruned_ = true;
        *slot = Value();
      } else if (c == '{' || c == '[') {
        ++p_;
        skip_space();
        const bool object = c == '{';
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          *slot = object ? Value::object() : Value::array();
        } else {
          open_.push_back(Open{object, object ? members_.size() : elements_.size()});
          if (!next_slot(object, slot)) return false;
          continue;
        }
      } else if (!read_scalar(*slot)) {
        return false;
      }
      // After a value: a comma, or the ends of the containers that close here.
      for (;;) {
        if (prefix_ && open_.empty()) return true;
        skip_space();
        if (open_.empty()) {
          if (p_ != end_) return refuse("text after the value");
          return true;
        }
        const Open top = open_.back();
        if (p_ == end_) return refuse("unexpected end of input");
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (!next_slot(top.object, slot)) return false;
          break;
        }
        if (*p_ != (top.object ? '}' : ']')) return refuse("expected a comma or the end of the container");
        ++p_;
        Value closed = close(top);
        open_.pop_back();
        Value& place = open_.empty() ? root : open_.back().object ? members_.back().value : elements_.back();
        place = std::move(closed);
      }
    }
  }

  // Passes over the container that starts here, reading it as JSON without
  // keeping any of it; the stack of its open containers is one byte each.
  bool pass_container() {
    std::string closers;
    std::string ignored;
    for (;;) {
      // At a value.
      skip_space();
      if (p_ == end_) return refuse("unexpected end of input");
      bool opened = false;
      if (*p_ == '{' || *p_ == '[') {
        closers.push_back(*p_ == '{' ? '}' : ']');
        ++p_;
        skip_space();
        opened = p_ == end_ || *p_ != closers.back();
        if (!opened) ++p_, closers.pop_back();
      } else {
        Value scalar;
        if (!read_scalar(scalar)) return false;
      }
      // After a value, or at the first member of an object just opened.
      bool next = opened;
      while (!next) {
        if (closers.empty()) return true;
        skip_space();
        if (p_ == end_) return refuse("unexpected end of input");
        if (*p_ == ',') {
          ++p_;
          skip_space();
          next = true;
        } else if (*p_ == closers.back()) {
          ++p_;
          closers.pop_back();
        } else {
          return refuse("expected a comma or the end of the container");
        }
      }
      if (closers.back() == '}') {
        if (p_ == end_ || *p_ != '"') return refuse("expected a member name");
        ignored.clear();
        if (!read_string(ignored)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return refuse("expected a colon");
        ++p_;
      }
    }
  }

  // The slot of the next member (after its name) or element.
  bool next_slot(bool object, Value*& slot) {
    if (!object) {
      slot = &elements_.emplace_back();
      return true;
    }
    if (!read_name()) return false;
    slot = &members_.back().value;
    return true;
  }

  Value close(const Open& top) {
    if (top.object) {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(top.first);
      Object members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      return Value(std::move(members));
    }
    const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(top.first);
    Array elements(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
    elements_.erase(first, elements_.end());
    return Value(std::move(elements));
  }

  // A member name and its colon; the member waits on the stack for its value.
  bool read_name() {
    if (p_ == end_ || *p_ != '"') return refuse("expected a member name");
    members_.emplace_back();
    if (!read_string(members_.back().name)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return refuse("expected a colon");
    ++p_;
    skip_space();
    return true;
  }

  bool read_scalar(Value& value) {
    switch (*p_) {
      case '"':
        value = Value(std::string());
        return read_string(value.as_string());
      case 't': return read_literal("true", Value(true), value);
      case 'f': return read_literal("false", Value(false), value);
      case 'n': return read_literal("null", Value(), value);
      default: return read_number(value);
    }
  }

  bool read_literal(std::string_view word, Value literal, Value& value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return refuse("invalid literal");
    }
    p_ += word.size();
    value = std::move(literal);
    return true;
  }

  bool read_number(Value& value) {
    const char* start = p_;
    detail::NumberBody number;
    if (const detail::NumberFault fault = detail::read_number_body(p_, end_, number)) return refuse(fault);
    // An integer beyond the 64-bit ranges is read as a float.
    if (number.is_integer()) {
      value = Value(Integer{number.magnitude, number.negative && number.magnitude != 0});
      return true;
    }
    double d = 0;
    const auto [end, error] = std::from_chars(start, p_, d);
    if (error == std::errc::result_out_of_range) {
      auto bounded = out_of_range_float(start, p_);
      if (!bounded) return refuse("number out of range");
      d = *bounded;
    } else if (error != std::errc() || end != p_ || !std::isfinite(d)) {
      return refuse("invalid number");
    }
    value = Value::float64(d);
    return true;
  }

  // From the opening quote; escapes resolved, UTF-8 checked.
  bool read_string(std::string& out) {
    ++p_;
    if (const detail::StringFault fault = detail::read_string_body(p_, end_, out)) return refuse(fault);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  unsigned max_depth_;
  bool prefix_;
  bool prune_;
  bool pruned_ = false;
  std::vector<Open> open_;
  std::vector<Member> members_;
  std::vector<Value> elements_;
  std::string detail_;
};

}  // namespace

Expected<Value, ParseError> parse(std::string_view text, unsigned max_depth) {
  return Reader(text, max_depth, false).run();
}

Expected<Pruned, ParseError> parse_pruned(std::string_view text, unsigned max_depth) {
  Reader reader(text, max_depth, false, true);
  auto value = reader.run();
  if (!value) return fail(std::move(value.error()));
  return Pruned{std::move(*value), reader.pruned()};
}

Expected<Prefix, ParseError> parse_prefix(std::string_view text, unsigned max_depth) {
  Reader reader(text, max_depth, true);
  auto value = reader.run();
  if (!value) return fail(std::move(value.error()));
  return Prefix{std::move(*value), reader.offset()};
}

bool nested_within(std::string_view text, unsigned max_depth) {
  unsigned depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '"':
        // To the closing quote; an escape takes the byte after it along.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace core::json
