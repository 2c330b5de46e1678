/*
 * Turns JSON text into a Value by letting nlohmann's SAX parser call a Builder token by token. The
 * Builder keeps a stack of pointers to the containers still open: an opening token stores an empty
 * container and pushes its address, a closing token pops it, and a scalar goes into whatever is on
 * top. A member name waits in the Builder until its value arrives. A callback that answers false
 * stops the parse, and the first reason recorded becomes the ParseError.
 */
#include "json/testing/reference_parse.h"

#include <nlohmann/json.hpp>

namespace core::json::testing {
namespace {

// Builds a Value from the tokens of nlohmann's strict, non-recursive parser.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(unsigned max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(number_integer_t i) { return add(Value(i)); }
  bool number_unsigned(number_unsigned_t u) { return add(Value(u)); }
  bool number_float(number_float_t f, const string_t&) { return add(Value::float64(f)); }
  bool string(string_t& s) { return add(Value(std::move(s))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& name) {
    pending_name_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (detail_.empty()) detail_ = e.what();
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& detail() const { return detail_; }

 private:
  bool fail(std::string detail) {
    if (detail_.empty()) detail_ = std::move(detail);
    return false;
  }

  // Stores the value as the root when nothing is open, else at the end of the top container, under
  // the pending name if that is an object. The returned address is what open() pushes, so that
  // later tokens land inside the stored copy. A repeated member name is appended again, not
  // merged.
  Value* place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) return &parent.push(std::move(value));
    Object& members = parent.as_object();
    members.push_back(Member{std::move(pending_name_), std::move(value)});
    pending_name_.clear();
    return &members.back().value;
  }

  bool add(Value value) {
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    // Checked before the push, so exactly max_depth_ containers may be open at once: with 2, [[]]
    // passes and the third bracket of [[[]]] fails.
    if (stack_.size() >= max_depth_) return fail("nesting too deep");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  unsigned max_depth_;
  Value root_;
  // Pointers stay valid: a container is only appended to while it is the top.
  std::vector<Value*> stack_;
  std::string pending_name_;
  std::string detail_;
};

}  // namespace

Expected<Value, ParseError> reference_parse(std::string_view text, unsigned max_depth) {
  // nlohmann's lexer ends the input at a NUL byte; the layer refuses the byte.
  if (text.find('\0') != std::string_view::npos) return fail(ParseError{"NUL byte"});
  Builder builder(max_depth);
  bool ok = false;
  // Whatever is thrown while building, such as a failed allocation, also ends as a ParseError.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(ParseError{e.what()});
  }
  if (!ok) return fail(ParseError{builder.detail().empty() ? "invalid JSON" : builder.detail()});
  return builder.take_root();
}

}  // namespace core::json::testing
