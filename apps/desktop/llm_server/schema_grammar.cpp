/*
 * Builds a GBNF grammar from a JSON schema, or throws SchemaError for a schema it does not take.
 * Converter walks down from the root; each schema object passes checkKeywords and then becomes one
 * grammar expression, a string placed inside its parent's. Whole-number ranges are spelled out
 * digit by digit, and Pattern translates regular expressions. Definitions become named rules that
 * the Converter collects on the way and writes after the root and the fixed rules. An expression
 * for a complete value ends in ws or names a rule that does, so its user adds no blanks after it.
 */
#include "schema_grammar.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "json/write.h"

namespace zelvan::llm_server {
namespace {

using core::json::Value;

// The root has depth 0; properties, items, anyOf branches and referenced definitions each add one.
// A schema 65 levels down is refused, which bounds the recursion.
constexpr int kMaxDepth = 64;

// These rules go into every grammar, used or not. One gap of blanks ends after 32 characters, so
// the grammar cannot go on with blanks for ever, and a whole part has at most 19 digits and no
// leading zero. The rules for values take their trailing ws with them; char does not, because a
// blank inside a string is part of its text.
const char* const kPrimitives = R"(ws ::= [ \t\n]{0,32}
char ::= [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4})
string ::= "\"" char* "\"" ws
integer ::= "-"? ([0-9] | [1-9] [0-9]{1,18}) ws
number ::= "-"? ([0-9] | [1-9] [0-9]{1,18}) ("." [0-9]+)? ([eE] [-+]? [0-9]+)? ws
boolean ::= ("true" | "false") ws
null ::= "null" ws
value ::= object | array | string | number | boolean | null
member ::= string ":" ws value
object ::= "{" ws (member ("," ws member)*)? "}" ws
array ::= "[" ws (value ("," ws value)*)? "]" ws
)";

// A GBNF literal of these bytes.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Unescaped, a quote would end the literal early and a backslash would swallow the next
    // character. Control bytes become hexadecimal escapes below, a tab for example \x09.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonLiteral(const Value& value) {
  // Two layers of quoting meet here: the text ab is first written as JSON with its own quotes, and
  // literal() then escapes those quotes for the grammar.
  const std::optional<std::string> text = core::json::write(value);
  if (!text) throw SchemaError("a constant of the schema does not write as JSON");
  return literal(*text) + " ws";
}

// The brackets hold the choice together when a caller puts text before or after it. An empty enum,
// anyOf or list of types ends here with an error, as there is nothing to choose from.
std::string alternatives(const std::vector<std::string>& choices) {
  if (choices.empty()) throw SchemaError("a schema allows no value");
  std::string out = "(";
  for (std::size_t i = 0; i < choices.size(); ++i) out += (i == 0 ? "" : " | ") + choices[i];
  return out + ")";
}

std::optional<std::int64_t> count(const Value& schema, std::string_view key) {
  const Value* found = schema.find(key);
  if (found == nullptr) return std::nullopt;
  // An absent key means no limit; a present one must be a whole number from 0 to 10000, which also
  // bounds the repeat counts written into the grammar.
  const std::optional<std::int64_t> n = found->to_i64();
  if (!n || *n < 0 || *n > 10000) throw SchemaError(std::string(key) + " is not a count");
  return n;
}

// The keywords of each kind of value, those of any value, and those that
// say nothing about the text.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& typeKeywords() {
  // A keyword listed here passes checkKeywords for its kind, so the builder of that kind has to
  // read it; adding a name here alone would let it through without effect. The number entry has no
  // exclusive bounds because number() handles only inclusive ones, so such a schema is refused.
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kinds = {
      {"string", {"minLength", "maxLength", "format", "pattern"}},
      {"integer", {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}},
      {"number", {"minimum", "maximum"}},
      {"array", {"items", "prefixItems", "minItems", "maxItems"}},
      {"object", {"properties", "required", "additionalProperties"}},
      {"boolean", {}},
      {"null", {}}};
  return kinds;
}
// These pass for any kind of value, because expression() and reference() read them and not the
// builder of a type.
const std::set<std::string_view> kGeneral = {"type", "enum", "const", "anyOf", "$ref", "$defs", "definitions"};
// The engine's own "x-quadrel-property-order" is a writing hint: member
// order means nothing to a reader of the answer, and the members keep the
// order of "properties" (which the engine sends sorted).
const std::set<std::string_view> kAnnotations = {"title",      "description", "$schema",   "$id",
                                                 "$comment",   "default",     "examples",  "deprecated",
                                                 "readOnly",   "writeOnly",   "x-quadrel-property-order"};

// Every keyword must shape the value through one of its kinds: one that
// cannot is refused rather than passed over.
void checkKeywords(const Value& schema, const std::vector<std::string>& kinds) {
  for (const auto& member : schema.as_object()) {
    const std::string& name = member.name;
    if (kGeneral.count(name) > 0 || kAnnotations.count(name) > 0) continue;
    bool used = false;
    // One kind that knows the keyword is enough: minLength passes for the types string and null
    // together. With no kind at all, every keyword that reaches this loop is refused.
    for (const std::string& kind : kinds) {
      const auto found = typeKeywords().find(kind);
      used = used || (found != typeKeywords().end() && found->second.count(name) > 0);
    }
    if (!used) throw SchemaError("the keyword " + name + " cannot be enforced here");
  }
  // expression() returns the rule of a reference at once, so a type or an enum beside it would not
  // be read. Definitions and annotations may stay, as they set no limit on the value.
  if (schema.find("$ref") != nullptr) {
    for (const auto& member : schema.as_object()) {
      if (member.name != "$ref" && kAnnotations.count(member.name) == 0 && member.name != "$defs" &&
          member.name != "definitions") {
        throw SchemaError("the keyword " + member.name + " beside $ref cannot be enforced");
      }
    }
  }
}

std::string digits(std::int64_t n) { return std::to_string(n); }

// Decimal texts of `width` digits (leading zeros allowed) from `low` to
// `high`, both of that width.
std::string sameWidth(const std::string& low, const std::string& high) {
  if (low.empty()) return "";
  // The search for the common prefix below relies on this return: two different texts of the same
  // width differ at some digit, so the loop stops inside them.
  if (low == high) return literal(low);
  std::size_t common = 0;
  while (low[common] == high[common]) ++common;
  const std::string prefix = common > 0 ? literal(low.substr(0, common)) + " " : "";
  const char a = low[common];
  const char b = high[common];
  const std::size_t rest = low.size() - common - 1;
  const std::string anyRest = rest > 0 ? " [0-9]{" + std::to_string(rest) + "}" : "";
  std::vector<std::string> branches;
  const std::string lowRest = low.substr(common + 1);
  const std::string highRest = high.substr(common + 1);
  // When the tail of the low end is all zeros, or that of the high end all nines, every tail is
  // allowed after that digit and it can join the middle range; an empty tail counts as such. From
  // 120 to 345 neither holds, so the branches are 1 with 20 to 99, 2 with any two digits, and 3
  // with 00 to 45.
  const bool lowFull = lowRest.find_first_not_of('0') == std::string::npos;
  const bool highFull = highRest.find_first_not_of('9') == std::string::npos;
  const char from = lowFull ? a : static_cast<char>(a + 1);
  const char to = highFull ? b : static_cast<char>(b - 1);
  if (!lowFull) branches.push_back(literal(std::string(1, a)) + " " + sameWidth(lowRest, std::string(rest, '9')));
  // The middle can be empty: from 19 to 20, from is 2 and to is 1, and only the two edge branches
  // remain.
  if (from <= to) branches.push_back(std::string("[") + from + "-" + to + "]" + anyRest);
  if (!highFull) branches.push_back(literal(std::string(1, b)) + " " + sameWidth(std::string(rest, '0'), highRest));
  return prefix + alternatives(branches);
}

// Decimal texts without leading zeros of the whole numbers from `low` to
// `high` (none: no end), low >= 0, at most 19 digits.
std::string wholeRange(std::int64_t low, std::optional<std::int64_t> high) {
  constexpr std::size_t kWidest = 19;
  const std::size_t lowWidth = digits(low).size();
  const std::size_t highWidth = high ? digits(*high).size() : kWidest;
  std::vector<std::string> branches;
  // Each width has its own branch, because digit by digit comparison works only at equal length: 5
  // to 120 becomes 5 to 9, 10 to 99 and 100 to 120. Without a high end the widths run up to 19.
  for (std::size_t width = lowWidth; width <= highWidth; ++width) {
    const std::string first = width == lowWidth ? digits(low) : "1" + std::string(width - 1, '0');
    const std::string last = high && width == highWidth ? digits(*high) : std::string(width, '9');
    branches.push_back(sameWidth(first, last));
  }
  return alternatives(branches);
}

// A whole-number bound of a schema, as the least or most whole number it
// allows; a bound with a fraction or beyond 18 digits is refused.
std::optional<std::int64_t> bound(const Value& schema, std::string_view key, bool least) {
  const Value* found = schema.find(key);
  if (found == nullptr) return std::nullopt;
  const std::optional<double> value = found->to_double();
  // A value of at most 1e18 fits 64 bits with room to spare, so callers can add one, subtract one
  // or negate it without overflow.
  if (!found->is_number() || !value || std::fabs(*value) > 1e18) throw SchemaError(std::string(key) + " is out of range");
  // Rounds towards the allowed side: 2.5 becomes 3 as a minimum and 2 as a maximum.
  const double whole = least ? std::ceil(*value) : std::floor(*value);
  return static_cast<std::int64_t>(whole);
}

// The whole numbers from `low` to `high` (none: no end).
std::string signedRange(std::optional<std::int64_t> low, std::optional<std::int64_t> high) {
  // wholeRange() and sameWidth() count on low not being above high, so this test comes before
  // both.
  if (low && high && *low > *high) throw SchemaError("a schema allows no value");
  std::vector<std::string> branches;
  if (!high || *high >= 0) {
    // The part from zero up: for -5 to 10 it is 0 to 10.
    branches.push_back(wholeRange(std::max<std::int64_t>(low.value_or(0), 0), high));
  }
  if (!low || *low < 0) {
    // Below zero the sign stands apart and the bounds swap: -5 to -2 becomes a minus with 2 to 5.
    // If the range reaches zero, the digits start at 1, so that -0 is not matched.
    const std::int64_t least = high && *high < 0 ? -*high : 1;
    branches.push_back("\"-\" " + wholeRange(least, low ? std::optional<std::int64_t>(-*low) : std::nullopt));
  }
  return alternatives(branches);
}

// A regular expression of a "pattern" as a grammar of the string's
// characters: literals, ".", classes, \d \w, groups, "|", and the
// quantifiers ? * + {n,m}; an anchor missing at either end lets any text
// stand there.
class Pattern {
 public:
  explicit Pattern(std::string_view text) : text_(text) {}

  std::string grammar() {
    // The opening anchor is taken only here; a ^ at the start of a later atom is refused by
    // atom().
    const bool start = take('^');
    std::string body = alternation();
    // sequence() stops at a closing bracket, so any text left over begins with one that no group
    // opened.
    if (at_ != text_.size()) throw SchemaError("the pattern cannot be enforced");
    // "^a|b" anchors one branch only.
    if ((start || end_) && topBranches_ > 1) throw SchemaError("the pattern cannot be enforced");
    // Without anchors, the pattern ab becomes char* ("a" "b") char*, which accepts ab anywhere in
    // the string.
    return (start ? "" : "char* ") + body + (end_ ? "" : " char*");
  }

 private:
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::string alternation() {
    // Only the outermost call finds depth_ at zero, so topBranches_ counts the branches outside
    // all groups.
    const bool top = depth_++ == 0;
    std::vector<std::string> branches{sequence()};
    while (take('|')) branches.push_back(sequence());
    --depth_;
    if (top) topBranches_ = branches.size();
    return branches.size() == 1 ? branches[0] : alternatives(branches);
  }
  std::string sequence() {
    std::string out;
    while (at_ < text_.size() && text_[at_] != '|' && text_[at_] != ')') {
      // A $ is an anchor only as the last character of the pattern; elsewhere atom() refuses it.
      if (text_[at_] == '$' && at_ + 1 == text_.size()) {
        ++at_;
        end_ = true;
        break;
      }
      out += (out.empty() ? "" : " ") + quantified(atom());
    }
    // An empty branch, as after the bar in "a|", becomes the empty literal. The brackets let a
    // quantifier or a neighbour apply to the whole sequence.
    return out.empty() ? "\"\"" : "(" + out + ")";
  }
  std::string quantified(const std::string& atom) {
    // Only one quantifier is read per atom. In "a+?" the ? goes on to atom() and is refused, so a
    // lazy form does not pass as a greedy one.
    if (take('?')) return atom + "?";
    if (take('*')) return atom + "*";
    if (take('+')) return atom + "+";
    if (take('{')) {
      const std::size_t close = text_.find('}', at_);
      if (close == std::string_view::npos) throw SchemaError("the pattern cannot be enforced");
      const std::string_view inner = text_.substr(at_, close - at_);
      at_ = close + 1;
      // The counts are copied as written, since {2,4} has the same meaning in GBNF; therefore only
      // digits and commas may stand between the braces.
      if (inner.empty() || inner.find_first_not_of("0123456789,") != std::string_view::npos) {
        throw SchemaError("the pattern cannot be enforced");
      }
      return atom + "{" + std::string(inner) + "}";
    }
    return atom;
  }
  std::string atom() {
    const char c = text_[at_++];
    if (c == '.') return "char";
    if (c == '(') {
      // Groups with and without capture come out the same. In a lookahead such as (?=a) the ?
      // stays unread and atom() refuses it.
      at_ += text_.substr(at_, 2) == "?:" ? 2 : 0;
      std::string inner = alternation();
      if (!take(')')) throw SchemaError("the pattern cannot be enforced");
      return "(" + inner + ")";
    }
    if (c == '[') return characterClass();
    if (c == '\\') return escaped(true);
    if (std::string_view("^$*+?{}])").find(c) != std::string_view::npos) {
      throw SchemaError("the pattern cannot be enforced");
    }
    return plain(c);
  }
  static std::string plain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Characters that JSON writes as escapes are left to other patterns.
    if (c == '"' || c == '\\' || byte < 0x20) throw SchemaError("the pattern cannot be enforced");
    return literal(std::string(1, c));
  }
  // After a backslash: \d and \w, or an escaped character.
  std::string escaped(bool alone) {
    if (at_ >= text_.size()) throw SchemaError("the pattern cannot be enforced");
    const char c = text_[at_++];
    // Inside a class, alone is false and characterClass() supplies the brackets, so \d gives 0-9
    // there and [0-9] elsewhere.
    if (c == 'd') return alone ? "[0-9]" : "0-9";
    if (c == 'w') return alone ? "[a-zA-Z0-9_]" : "a-zA-Z0-9_";
    // Only punctuation may be escaped to stand for itself; \s or \b would need a translation and
    // is refused.
    if (std::string_view(".^$*+?()[]{}|/-").find(c) == std::string_view::npos) {
      throw SchemaError("the pattern cannot be enforced");
    }
    return alone ? plain(c) : classMember(c);
  }
  static std::string classMember(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Members are read one byte at a time, so a character of several bytes would fall apart into
    // separate members.
    if (c == '"' || c == '\\' || byte < 0x20 || byte >= 0x80) throw SchemaError("the pattern cannot be enforced");
    if (c == ']' || c == '[' || c == '^' || c == '-') return std::string("\\") + c;
    return std::string(1, c);
  }
  std::string characterClass() {
    const bool negated = take('^');
    std::string members;
    bool first = true;
    // A ] directly after the opening is a member and does not close the class: []a] holds ] and a.
    while (at_ < text_.size() && (first || text_[at_] != ']')) {
      first = false;
      const char c = text_[at_++];
      if (c == '\\') {
        members += escaped(false);
      } else if (c == '-' && !members.empty() && at_ < text_.size() && text_[at_] != ']') {
        // The minus marks a range only with a member before it and more to follow; at an edge, as
        // in [-a] or [a-], it is a character of its own.
        members += "-";
      } else {
        members += classMember(c);
      }
    }
    if (!take(']') || members.empty()) throw SchemaError("the pattern cannot be enforced");
    // A negated class would otherwise also match a quote, a backslash or a control character and
    // so let the text break out of the JSON string; these are added to what it excludes.
    return negated ? "[^" + members + "\"\\\\\\x00-\\x1F]" : "[" + members + "]";
  }

  // A view of the caller's text, which must outlive the Pattern.
  std::string_view text_;
  std::size_t at_ = 0;
  // Set when sequence() meets the closing anchor, so it holds its final value only after
  // alternation() has returned.
  bool end_ = false;
  int depth_ = 0;
  std::size_t topBranches_ = 0;
};

// Serves one schema and one call of grammar(): names_ and rules_ fill up during the walk and are
// not cleared.
class Converter {
 public:
  explicit Converter(const Value& root) : root_(root) {}

  std::string grammar() {
    // The body has to be built before the rules are written out, because building it is what fills
    // rules_.
    const std::string body = expression(root_, 0);
    std::string out = "root ::= ws " + body + "\n" + kPrimitives;
    for (const auto& [name, rule] : rules_) out += name + " ::= " + rule + "\n";
    return out;
  }

 private:
  std::string expression(const Value& schema, int depth) {
    if (depth > kMaxDepth) throw SchemaError("the schema nests too deeply");
    // The schema true accepts any value. The schema false accepts none, and since it throws, one
    // such property refuses the whole schema.
    if (schema.is_bool()) return schema.as_bool() ? "value" : throw SchemaError("a schema allows no value");
    if (!schema.is_object()) throw SchemaError("a schema is not an object");
    // Runs first so that an unknown keyword is refused also beside const, enum or anyOf, where no
    // builder of a type would look for it.
    checkKeywords(schema, kinds(schema));
    if (const Value* ref = schema.find("$ref")) return reference(*ref, depth);
    if (const Value* constant = schema.find("const")) return jsonLiteral(*constant);
    if (const Value* choices = schema.find("enum")) {
      if (!choices->is_array()) throw SchemaError("enum is not a list");
      std::vector<std::string> literals;
      for (const Value& choice : choices->as_array()) literals.push_back(jsonLiteral(choice));
      return alternatives(literals);
    }
    if (const Value* anyOf = schema.find("anyOf")) {
      if (!anyOf->is_array()) throw SchemaError("anyOf is not a list");
      std::vector<std::string> branches;
      for (const Value& branch : anyOf->as_array()) branches.push_back(expression(branch, depth + 1));
      return alternatives(branches);
    }
    const Value* type = schema.find("type");
    if (type == nullptr) {
      if (schema.find("properties") != nullptr) return ofType(schema, "object", depth);
      if (schema.find("items") != nullptr) return ofType(schema, "array", depth);
      return "value";
    }
    if (type->is_string()) return ofType(schema, type->as_string(), depth);
    if (!type->is_array()) throw SchemaError("type is neither a name nor a list");
    std::vector<std::string> branches;
    for (const Value& name : type->as_array()) {
      if (!name.is_string()) throw SchemaError("a type is not a name");
      // The same schema goes to the builder of each name, which reads its own keywords: string and
      // null with maxLength 5 give a choice of a string of up to five characters and null.
      branches.push_back(ofType(schema, name.as_string(), depth));
    }
    return alternatives(branches);
  }

  // The kinds of value a schema names, or that its keywords imply.
  static std::vector<std::string> kinds(const Value& schema) {
    const Value* type = schema.find("type");
    if (type == nullptr) {
      if (schema.find("properties") != nullptr) return {"object"};
      if (schema.find("items") != nullptr || schema.find("prefixItems") != nullptr) return {"array"};
      return {};
    }
    if (type->is_string()) return {type->as_string()};
    std::vector<std::string> out;
    if (type->is_array()) {
      for (const Value& name : type->as_array()) {
        if (name.is_string()) out.push_back(name.as_string());
      }
    }
    return out;
  }

  std::string reference(const Value& ref, int depth) {
    if (!ref.is_string()) throw SchemaError("a reference is not text");
    std::string name;
    const Value* defs = nullptr;
    for (const char* folder : {"$defs", "definitions"}) {
      const std::string prefix = std::string("#/") + folder + "/";
      if (ref.as_string().rfind(prefix, 0) == 0) {
        name = ref.as_string();
        // Definitions come from the root schema, however deep the reference stands.
        defs = root_.find(folder);
        break;
      }
    }
    if (name.empty()) throw SchemaError("a reference is not into $defs or definitions");
    // The search starts behind "#/" and finds the slash after the folder. All that follows is one
    // member name, taken as written: "#/$defs/Node" looks up Node.
    const Value* target =
        defs != nullptr && defs->is_object() ? defs->find(name.substr(name.find('/', 2) + 1)) : nullptr;
    if (target == nullptr) throw SchemaError("a reference names no definition");
    const auto known = names_.find(name);
    if (known != names_.end()) return known->second;
    // Other characters than letters and digits are dropped below; the number keeps names such as
    // A_B and AB apart.
    std::string rule = "def-" + std::to_string(names_.size());
    for (const char c : name.substr(name.find('/', 2) + 1)) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) rule += c;
    }
    // The name must be known before the target is walked. A definition that contains itself, such
    // as a tree node, then finds its own rule above; otherwise it would recurse until the depth
    // limit refused it.
    names_.emplace(name, rule);
    rules_[rule] = expression(*target, depth + 1);
    return rule;
  }

  std::string ofType(const Value& schema, const std::string& type, int depth) {
    if (type == "string") return text(schema);
    if (type == "integer") return integer(schema);
    if (type == "number") return number(schema);
    if (type == "boolean" || type == "null") return type;
    if (type == "array") return list(schema, depth);
    if (type == "object") return object(schema, depth);
    throw SchemaError("unknown type " + type);
  }

  static std::string text(const Value& schema) {
    const std::string quote = "\"\\\"\"";
    if (const Value* format = schema.find("format")) {
      if (!format->is_string() || format->as_string() != "date") throw SchemaError("the format cannot be enforced");
      if (schema.find("pattern") != nullptr || schema.find("minLength") != nullptr || schema.find("maxLength") != nullptr) {
        throw SchemaError("a date's length and pattern are its own");
      }
      // Four digits, a month from 01 to 12 and a day from 01 to 31, the same for every month.
      return quote + R"( [0-9]{4} "-" ("0" [1-9] | "1" [0-2]) "-" ("0" [1-9] | [12] [0-9] | "3" [01]) )" + quote + " ws";
    }
    if (const Value* pattern = schema.find("pattern")) {
      if (!pattern->is_string()) throw SchemaError("pattern is not text");
      // Both limits would have to hold for the same characters, and the expression below can carry
      // only the pattern.
      if (schema.find("minLength") != nullptr || schema.find("maxLength") != nullptr) {
        throw SchemaError("a pattern with a length cannot be enforced");
      }
      return quote + " " + Pattern(pattern->as_string()).grammar() + " " + quote + " ws";
    }
    const std::int64_t least = count(schema, "minLength").value_or(0);
    const std::optional<std::int64_t> most = count(schema, "maxLength");
    if (most && *most < least) throw SchemaError("maxLength is below minLength");
    if (least == 0 && !most) return "string";
    // A minLength of 2 and a maxLength of 5 give char{2,5}; without a maxLength the upper count
    // stays empty. An escape such as \n counts as one char.
    return quote + " char{" + std::to_string(least) + "," + (most ? std::to_string(*most) : "") + "} " + quote + " ws";
  }

  static std::string integer(const Value& schema) {
    std::optional<std::int64_t> low = bound(schema, "minimum", true);
    std::optional<std::int64_t> high = bound(schema, "maximum", false);
    // Exclusive bounds round away from the allowed side and then step one inward: above 2.5 gives
    // 2 and then 3, and above 2 also gives 3. Rounding 2.5 up first would lose the 3. With both
    // kinds of bound present, the tighter one holds.
    if (const std::optional<std::int64_t> above = bound(schema, "exclusiveMinimum", false)) {
      low = std::max(low.value_or(*above + 1), *above + 1);
    }
    if (const std::optional<std::int64_t> below = bound(schema, "exclusiveMaximum", true)) {
      high = std::min(high.value_or(*below - 1), *below - 1);
    }
    if (!low && !high) return "integer";
    return signedRange(low, high) + " ws";
  }

  // A number between whole bounds: a whole part with room on its side of
  // the bounds and any fraction, or a bound itself with zeros after it.
  static std::string number(const Value& schema) {
    for (const char* key : {"minimum", "maximum"}) {
      const Value* found = schema.find(key);
      const std::optional<double> value = found != nullptr ? found->to_double() : std::nullopt;
      // The branches below decide by the whole part alone whether a fraction may follow, which
      // works only between whole bounds.
      if (found != nullptr && (!value || std::floor(*value) != *value)) {
        throw SchemaError(std::string(key) + " with a fraction cannot be enforced");
      }
    }
    const std::optional<std::int64_t> low = bound(schema, "minimum", true);
    const std::optional<std::int64_t> high = bound(schema, "maximum", false);
    if (!low && !high) return "number";
    if (low && high && *low > *high) throw SchemaError("a schema allows no value");
    // No exponent is allowed beside a bound, since it would change the size that the digits were
    // chosen for.
    const std::string fraction = R"( ("." [0-9]+)?)";
    std::vector<std::string> branches;
    // v = k.f at or above zero: k from max(low, 0) to high - 1.
    const std::int64_t positiveFrom = std::max<std::int64_t>(low.value_or(0), 0);
    // For -2 to 3 this gives 0 to 2 with any fraction: 2.9 matches, 3.1 does not. The bound 3
    // itself is added by the edges below.
    if (!high || positiveFrom <= *high - 1) {
      branches.push_back(wholeRange(positiveFrom, high ? std::optional<std::int64_t>(*high - 1) : std::nullopt) +
                         fraction);
    }
    // v = -k.f below zero: k from -high (when below zero) to -low - 1.
    if (!low || *low < 0) {
      // The digits start at 0 here, unlike in signedRange(), because -0.5 has a zero whole part.
      // For -2 to 3 this gives a minus with 0 or 1.
      const std::int64_t from = high && *high < 0 ? -*high : 0;
      const std::optional<std::int64_t> to = low ? std::optional<std::int64_t>(-*low - 1) : std::nullopt;
      if (!to || from <= *to) branches.push_back("\"-\" " + wholeRange(from, to) + fraction);
    }
    for (const std::optional<std::int64_t>& edge : {low, high}) {
      // Only zeros may follow a bound: 3 and 3.00 match, 3.01 does not.
      if (edge) branches.push_back(literal(digits(*edge)) + R"( ("." "0"+)?)");
    }
    return alternatives(branches) + " ws";
  }

  std::string list(const Value& schema, int depth) {
    if (const Value* prefix = schema.find("prefixItems")) return tuple(schema, *prefix, depth);
    const Value* items = schema.find("items");
    if (items != nullptr && items->is_array()) throw SchemaError("items as a list cannot be enforced");
    const std::string item = items != nullptr ? expression(*items, depth + 1) : "value";
    const std::int64_t least = count(schema, "minItems").value_or(0);
    const std::optional<std::int64_t> most = count(schema, "maxItems");
    if (most && *most < least) throw SchemaError("maxItems is below minItems");
    // Settled here because the counts below subtract one from most and would fall below zero.
    if (most && *most == 0) return "\"[\" ws \"]\" ws";
    const std::string next = "(\",\" ws " + item + ")";
    const std::string more = most ? "{0," + std::to_string(*most - 1) + "}" : "*";
    std::string body;
    if (least == 0) {
      // The first item has no comma, so it stands apart and the repeat counts one fewer: up to
      // three items are one item with up to two more, the whole optional.
      body = "(" + item + " " + next + more + ")?";
    } else {
      const std::string upper = most ? std::to_string(*most - 1) : "";
      // From two to five items are one item followed by one to four more.
      body = item + " " + next + "{" + std::to_string(least - 1) + "," + upper + "}";
    }
    return "\"[\" ws " + body + " \"]\" ws";
  }

  // A list whose first members follow their own schemas, and any more
  // "items".
  std::string tuple(const Value& schema, const Value& prefix, int depth) {
    if (!prefix.is_array() || prefix.as_array().empty()) throw SchemaError("prefixItems is not a list of schemas");
    std::vector<std::string> members;
    for (const Value& member : prefix.as_array()) members.push_back(expression(member, depth + 1));
    const Value* items = schema.find("items");
    // With items false the list ends after the prefix. The item chosen below is then not written,
    // because from() stops at most before it gets there.
    const bool closed = items != nullptr && items->is_bool() && !items->as_bool();
    const std::string item = items == nullptr || closed ? "value" : expression(*items, depth + 1);
    const auto fixed = static_cast<std::int64_t>(members.size());
    const std::int64_t least = count(schema, "minItems").value_or(0);
    std::optional<std::int64_t> most = count(schema, "maxItems");
    if (closed) most = std::min(most.value_or(fixed), fixed);
    if (most && *most < least) throw SchemaError("maxItems is below minItems");
    if (most && *most == 0) return "\"[\" ws \"]\" ws";
    // The members from `i` on, each after a comma but the first.
    std::function<std::string(std::int64_t)> from = [&](std::int64_t i) -> std::string {
      if (most && i >= *most) return "";
      if (i >= fixed) {
        // Reached when the prefix is used up, with i equal to fixed: two prefix members, minItems
        // 3 and maxItems 5 give one to three more items.
        return "(\",\" ws " + item + "){" + std::to_string(std::max<std::int64_t>(least - i, 0)) + "," +
               (most ? std::to_string(*most - i) : "") + "}";
      }
      const std::string here =
          (i == 0 ? "" : "\",\" ws ") + members[static_cast<std::size_t>(i)] + " " + from(i + 1);
      // The rest of the list lies inside the optional part, so no member can appear without those
      // before it. Two members with minItems 1 give the first, then an optional comma and second.
      return i < least ? here : "(" + here + ")?";
    };
    return "\"[\" ws " + from(0) + " \"]\" ws";
  }

  std::string object(const Value& schema, int depth) {
    const Value* properties = schema.find("properties");
    if (properties != nullptr && !properties->is_object()) throw SchemaError("properties is not an object");
    std::set<std::string> required;
    if (const Value* names = schema.find("required")) {
      if (!names->is_array()) throw SchemaError("required is not a list");
      for (const Value& name : names->as_array()) {
        if (!name.is_string()) throw SchemaError("a required name is not text");
        required.insert(name.as_string());
      }
    }
    const Value* additional = schema.find("additionalProperties");
    // Only false closes the object; an absent keyword, true and an empty schema leave it open to
    // other members.
    const bool closed = additional != nullptr && additional->is_bool() && !additional->as_bool();
    if (additional != nullptr && !additional->is_bool() &&
        !(additional->is_object() && additional->as_object().empty())) {
      throw SchemaError("additionalProperties as a schema cannot be enforced");
    }
    struct Property {
      std::string member;
      bool required;
    };
    std::vector<Property> members;
    if (properties != nullptr) {
      for (const auto& property : properties->as_object()) {
        members.push_back({jsonLiteral(Value(property.name)) + " \":\" ws " + expression(property.value, depth + 1),
                           required.count(property.name) > 0});
        // What is left in the set after the loop are required names that no property describes.
        required.erase(property.name);
      }
    }
    if (!required.empty()) throw SchemaError("a required member has no property");
    std::size_t firstRequired = members.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].required) {
        firstRequired = i;
        break;
      }
    }
    if (firstRequired == members.size() && !closed) return "object";
    std::string body;
    if (firstRequired < members.size()) {
      // Optional members before the first required one carry their comma
      // after them, the others before them.
      for (std::size_t i = 0; i < members.size(); ++i) {
        // For a, b and c with only b required, the result is an optional a with its comma, then b,
        // then an optional comma with c. b is always there, so no comma is left without a
        // neighbour.
        if (i < firstRequired) {
          body += "(" + members[i].member + " \",\" ws)? ";
        } else if (i == firstRequired) {
          body += members[i].member + " ";
        } else if (members[i].required) {
          body += "\",\" ws " + members[i].member + " ";
        } else {
          body += "(\",\" ws " + members[i].member + ")? ";
        }
      }
      // Other members come last, each led by a comma, which a required member always precedes.
      if (!closed) body += "(\",\" ws member)* ";
    } else {
      // No member is required: any of them may come first.
      std::vector<std::string> starts;
      for (std::size_t first = 0; first < members.size(); ++first) {
        std::string start = members[first].member;
        // Each start leaves out the members before it: for a, b and c the choices are a with
        // optional b and c, b with optional c, and c alone. No two choices begin with the same
        // member.
        for (std::size_t i = first + 1; i < members.size(); ++i) start += " (\",\" ws " + members[i].member + ")?";
        starts.push_back(start);
      }
      // The choice as a whole is optional, which admits the empty object; without properties that
      // is the only one.
      body = starts.empty() ? "" : alternatives(starts) + "? ";
    }
    return "\"{\" ws " + body + "\"}\" ws";
  }

  // Held by reference, so the schema must outlive the Converter.
  const Value& root_;
  // From the full text of a reference to the name of its rule.
  std::map<std::string, std::string> names_;
  // From the name of a rule to its body; an entry follows its name in names_ only after the
  // definition has been walked.
  std::map<std::string, std::string> rules_;
};

}  // namespace

std::string schemaGrammar(const Value& schema) {
  // Nested schemas may also be true or false, but the root has to be an object.
  if (!schema.is_object()) throw SchemaError("the schema is not an object");
  return Converter(schema).grammar();
}

}  // namespace zelvan::llm_server
