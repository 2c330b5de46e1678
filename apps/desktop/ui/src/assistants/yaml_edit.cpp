/*
 * Reads one YAML document through libyaml into a tree of nodes that carry their source positions,
 * turns the tree into a JSON value, and changes one named entry by splicing text, so that bytes
 * outside the spliced ranges stay as they were. loadDocument runs readDocument and then Converter,
 * and leaves both value and tree in a Loaded. setEntry works on that tree's positions, so it must
 * get the very text the Loaded was read from. It finds the nodes with valueOf, maps their marks to
 * bytes with Offsets, renders with entryBlock and splices with applied. An empty optional means
 * malformed input or a shape that is not handled.
 */
#include "assistants/yaml_edit.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

namespace zelvan::ui::yaml {

using core::json::Value;

// A node of the document with its marks in the source.
struct Node {
  enum class Kind { Scalar, Mapping, Sequence, Alias };
  Kind kind = Kind::Scalar;
  std::string text;  // a scalar's value, an alias's anchor name
  std::string anchor;
  std::string tag;
  // True for an unquoted scalar. It decides whether the text may become a number, boolean or null,
  // and whether empty text means an omitted value.
  bool plain = false;
  bool flow = false;
  // Character offsets in the source, and the start's column.
  std::size_t start = 0;
  // For a collection this is the end mark of its closing event. In block style that mark is where
  // the next token was found, possibly past blank lines and comments, so edits use contentEnd
  // instead.
  std::size_t end = 0;
  std::size_t column = 0;
  // A mapping's keys and values in turn, or a sequence's items.
  std::vector<Node> children;
};

struct Tree {
  std::optional<Node> root;  // none for an empty stream
};

namespace {

using Document = Tree;

// Owns the parser and at most one event. A pointer from next() is good until the following call,
// which frees that event's strings. libyaml reads the text in place, so the text must outlive this
// object.
class Events {
 public:
  explicit Events(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Events() {
    if (held_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The next event, or none when the text is malformed.
  const yaml_event_t* next() {
    if (held_) yaml_event_delete(&event_);
    // After a failed parse there is no event to free, and held_ keeps the destructor from deleting
    // one.
    held_ = yaml_parser_parse(&parser_, &event_) != 0;
    return held_ ? &event_ : nullptr;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

// libyaml gives a null pointer for an absent anchor or tag; here it becomes an empty string, which
// the rest of the code reads as "none".
std::string textOf(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

// Reads the node that `event` begins; false when the text is malformed or
// nests deeper than `depth` allows.
bool readNode(Events& events, const yaml_event_t& event, std::size_t depth, std::size_t maxDepth, Node& out) {
  // The root has depth 0, so maxDepth + 1 levels pass. The check also bounds this function's
  // recursion.
  if (depth > maxDepth) return false;
  out.start = event.start_mark.index;
  out.column = event.start_mark.column;
  out.end = event.end_mark.index;
  switch (event.type) {
    case YAML_ALIAS_EVENT:
      out.kind = Node::Kind::Alias;
      out.text = textOf(event.data.alias.anchor);
      return true;
    case YAML_SCALAR_EVENT:
      out.kind = Node::Kind::Scalar;
      // Taken by length, since a double-quoted scalar may hold a NUL byte.
      out.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      out.anchor = textOf(event.data.scalar.anchor);
      out.tag = textOf(event.data.scalar.tag);
      out.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      return true;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool mapping = event.type == YAML_MAPPING_START_EVENT;
      out.kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
      // Anchor and tag have to be copied before the loop below reads on: `event` is a shallow
      // copy, and the next events.next() frees the strings it points to.
      out.anchor = textOf(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
      out.tag = textOf(mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag);
      out.flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                         : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      const yaml_event_type_t closing = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
      // A nested collection consumes its own closing event inside the recursive call, so the first
      // closing event seen here belongs to this node.
      while (true) {
        const yaml_event_t* child = events.next();
        if (!child) return false;
        if (child->type == closing) {
          out.end = child->end_mark.index;
          return true;
        }
        // The event is overwritten by the next read: copy what is needed.
        yaml_event_t copy = *child;
        Node node;
        if (!readNode(events, copy, depth + 1, maxDepth, node)) return false;
        out.children.push_back(std::move(node));
      }
    }
    default:
      return false;
  }
}

// Accepts a stream with no document or exactly one. A stream without a document returns a Document
// whose root is unset; "a: 1", "---", "b: 2" on three lines fails at the second document start.
std::optional<Document> readDocument(std::string_view text, std::size_t maxDepth) {
  Events events(text);
  const yaml_event_t* event = events.next();
  if (!event || event->type != YAML_STREAM_START_EVENT) return std::nullopt;
  Document document;
  bool seen = false;
  while (true) {
    event = events.next();
    if (!event) return std::nullopt;
    if (event->type == YAML_STREAM_END_EVENT) return document;
    if (event->type != YAML_DOCUMENT_START_EVENT || seen) return std::nullopt;
    seen = true;
    event = events.next();
    if (!event) return std::nullopt;
    yaml_event_t first = *event;
    Node root;
    if (!readNode(events, first, 0, maxDepth, root)) return std::nullopt;
    document.root = std::move(root);
    event = events.next();
    if (!event || event->type != YAML_DOCUMENT_END_EVENT) return std::nullopt;
  }
}

// Empty text fails, so a lone sign, a bare "0x" or an exponent without digits is not taken for a
// number.
bool allOf(std::string_view text, bool (*test)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits are needed on at least one side of the dot, and after an "e". "1.", ".5" and "-1.5e3"
// pass; ".", "1e" and "e5" do not.
bool isFloatText(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  const std::size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    if (!allOf(power, isDigit)) return false;
  }
  const std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return allOf(mantissa, isDigit);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return allOf(fraction, isDigit);
  return allOf(whole, isDigit) && (fraction.empty() || allOf(fraction, isDigit));
}

// Takes digits without sign or prefix. Each path returns a value, which is why plainValue
// dereferences the result unchecked.
std::optional<Value> integerOf(std::string_view digits, int base, bool negative) {
  // strtoull needs a terminating NUL, which a string_view into the middle of a scalar does not
  // give.
  const std::string text(digits);
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno == ERANGE || end != text.c_str() + text.size()) return Value::float64(std::strtod(text.c_str(), nullptr));
  if (negative) {
    // The magnitude may reach 2^63, one more than the largest long long: -9223372036854775808
    // stays an integer, and -9223372036854775809 becomes a double.
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) {
      return Value::float64(-static_cast<double>(value));
    }
    // The second field carries the minus sign; it is false for "-0", which therefore reads as
    // plain 0.
    return Value(core::json::Integer{static_cast<std::uint64_t>(value), value != 0});
  }
  return Value(static_cast<std::uint64_t>(value));
}

// A plain scalar typed by the core schema.
Value plainValue(const std::string& text) {
  // Just these spellings count as null, and those below as booleans: "yes", "no" and "on" stay
  // strings.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  const bool signedText = !body.empty() && (body[0] == '-' || body[0] == '+');
  if (signedText) body.remove_prefix(1);
  // Integers are tried before floats because isFloatText would accept "12" as well. The base is
  // fixed at 10, so "010" is ten, not eight.
  if (allOf(body, isDigit)) return *integerOf(body, 10, negative);
  if (!signedText && body.size() > 2 && body.substr(0, 2) == "0o" && allOf(body.substr(2), isOctal)) {
    return *integerOf(body.substr(2), 8, false);
  }
  if (!signedText && body.size() > 2 && body.substr(0, 2) == "0x" && allOf(body.substr(2), isHex)) {
    return *integerOf(body.substr(2), 16, false);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value::float64(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Infinity may carry a sign but not-a-number may not: "-.nan" ends up as a string.
  if (!signedText && (text == ".nan" || text == ".NaN" || text == ".NAN")) {
    return Value::float64(std::numeric_limits<double>::quiet_NaN());
  }
  if (isFloatText(text)) return Value::float64(std::strtod(text.c_str(), nullptr));
  return Value(text);
}

// Converts nodes in document order and keeps pointers to anchored nodes, so the tree must not move
// or change while a conversion runs.
class Converter {
 public:
  explicit Converter(Limits limits) : limits_(limits) {}

  std::optional<Value> value(const Node& node, std::size_t depth) {
    if (depth > limits_.depth || ++count_ > limits_.values) return std::nullopt;
    // Registered before the children are visited, and a later anchor of the same name replaces it.
    // A node that contains an alias to itself, such as "&a [*a]", recurses until the depth limit
    // makes it fail.
    if (!node.anchor.empty()) anchors_[node.anchor] = &node;
    switch (node.kind) {
      case Node::Kind::Alias: {
        const auto found = anchors_.find(node.text);
        if (found == anchors_.end()) return std::nullopt;
        // An alias costs only its target: its own count is taken back here and the call below
        // counts the target. The target's subtree is counted again on every use, so aliases of
        // aliases, which multiply quickly, still run into limits_.values.
        --count_;
        return value(*found->second, depth);
      }
      case Node::Kind::Scalar:
        return scalar(node);
      case Node::Kind::Sequence: {
        Value list = Value::array();
        for (const Node& item : node.children) {
          std::optional<Value> element = value(item, depth + 1);
          if (!element) return std::nullopt;
          list.push(std::move(*element));
        }
        return list;
      }
      case Node::Kind::Mapping: {
        if (!node.tag.empty() && node.tag != "tag:yaml.org,2002:map") return std::nullopt;
        Value map = Value::object();
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          // A key may itself be an alias to a scalar or define an anchor. The merge key "<<" gets
          // no special treatment and becomes an ordinary member of that name.
          const Node* keyNode = &node.children[i];
          if (keyNode->kind == Node::Kind::Alias) {
            const auto found = anchors_.find(keyNode->text);
            if (found == anchors_.end()) return std::nullopt;
            keyNode = found->second;
          } else if (!keyNode->anchor.empty()) {
            anchors_[keyNode->anchor] = keyNode;
          }
          if (keyNode->kind != Node::Kind::Scalar) return std::nullopt;
          const std::optional<Value> key = scalar(*keyNode);
          // Keys must be strings after typing, and unique: "1: x" fails while a quoted "1" passes,
          // and a repeated key fails instead of overwriting the first.
          if (!key || !key->is_string() || map.find(key->as_string())) return std::nullopt;
          std::optional<Value> item = value(node.children[i + 1], depth + 1);
          if (!item) return std::nullopt;
          map.set(key->as_string(), std::move(*item));
        }
        return map;
      }
    }
    return std::nullopt;
  }

 private:
  static std::optional<Value> scalar(const Node& node) {
    // Only an untagged plain scalar is typed by its text. A quoted one stays a string, and so does
    // one with the bare "!" tag: "! 12" gives the text "12".
    if (node.tag.empty() || node.tag == "!") return node.plain && node.tag.empty() ? plainValue(node.text) : Value(node.text);
    if (node.tag == "tag:yaml.org,2002:str") return Value(node.text);
    // An explicit tag checks the type but does not convert to it, and quoting plays no part: !!int
    // on a quoted "12" gives 12, while !!int on 1.5 fails, as does a tag not listed here.
    const Value typed = plainValue(node.text);
    if (node.tag == "tag:yaml.org,2002:null" && typed.is_null()) return typed;
    if (node.tag == "tag:yaml.org,2002:bool" && typed.is_bool()) return typed;
    if (node.tag == "tag:yaml.org,2002:int" && typed.is_integer()) return typed;
    if (node.tag == "tag:yaml.org,2002:float" && typed.is_number()) return typed;
    return std::nullopt;
  }

  Limits limits_;
  std::size_t count_ = 0;
  std::map<std::string, const Node*> anchors_;
};

// Byte offsets of the source's characters, for libyaml's character marks:
// counted from the nearest offset asked before, as an edit asks for few.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {}
  std::size_t operator()(std::size_t character) const {
    // The cursor only moves forward, so an earlier position is counted again from the start of the
    // text.
    if (character < character_) {
      character_ = 0;
      byte_ = 0;
    }
    while (character_ < character && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) ++byte_;
      // One step covers a lead byte and its UTF-8 continuation bytes. In "é: 1" the colon is
      // character 1 but byte 2.
      ++character_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  mutable std::size_t character_ = 0;
  mutable std::size_t byte_ = 0;
};

// Gives a double-quoted scalar that stays on one line: a newline becomes \x0A and a tab \x09.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool plainKeyText(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string keyText(const std::string& key) { return plainKeyText(key) ? key : quoted(key); }

// The entry as block lines at `indent`, each ending with `newline`.
std::optional<std::string> entryBlock(std::string_view name, const Value& entry, std::size_t indent,
                                      const std::string& newline) {
  // Only strings and lists of strings can be written; another type fails the whole entry. With
  // indent 2, the entry's key stands at column 2, its members at column 4 and list items at column
  // 6.
  if (!entry.is_object()) return std::nullopt;
  const std::string pad(indent, ' ');
  std::string out = pad + std::string(name) + ":" + newline;
  for (const auto& [key, value] : entry.as_object()) {
    if (value.is_string()) {
      out += pad + "  " + keyText(key) + ": " + quoted(value.as_string()) + newline;
    } else if (value.is_array()) {
      out += pad + "  " + keyText(key) + ":" + newline;
      for (const Value& item : value.as_array()) {
        if (!item.is_string()) return std::nullopt;
        out += pad + "    - " + quoted(item.as_string()) + newline;
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Replacing a node that has an anchor could leave aliases elsewhere without a target, and a tag or
// alias gives it a meaning that rewritten text would lose.
bool touchable(const Node& node) { return node.anchor.empty() && node.tag.empty() && node.kind != Node::Kind::Alias; }

// Whether a subtree holds an anchor, a tag or an alias anywhere.
bool plainTree(const Node& node) {
  // The answer is true when none is found. Children include a mapping's keys, so these are checked
  // too.
  if (!touchable(node)) return false;
  for (const Node& child : node.children) {
    if (!plainTree(child)) return false;
  }
  return true;
}

// The character offset just past the last character of a node's content.
std::size_t contentEnd(const Node& node) {
  if (node.children.empty()) return node.end;
  // A flow collection ends at its closing bracket, so its own mark is exact. A block collection
  // takes the end of its last child, found by descent.
  if (node.flow) return node.end;
  const Node& last = node.children.back();
  // A mapping that ends in an omitted value, as in "a:", has no value text to measure, so its last
  // key is used.
  if (last.kind == Node::Kind::Scalar && last.text.empty() && last.plain && node.kind == Node::Kind::Mapping) {
    return contentEnd(node.children[node.children.size() - 2]);
  }
  return contentEnd(last);
}

struct Splice {
  std::size_t from;
  std::size_t to;
  std::string text;
};

std::string applied(std::string_view text, std::vector<Splice> splices) {
  std::string out(text);
  // Applied from the back of the text to the front: each replacement then leaves the offsets
  // before it valid, though all were computed on the original text. The ranges must not overlap or
  // share a start.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.from > b.from; });
  for (const Splice& splice : splices) out.replace(splice.from, splice.to - splice.from, splice.text);
  return out;
}

std::size_t lineStart(std::string_view text, std::size_t at) {
  while (at > 0 && text[at - 1] != '\n') --at;
  return at;
}

std::size_t nextLine(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '\n') ++at;
  // On a last line without a newline this is the text's size. Callers that insert there look at
  // the preceding byte and add a line break first.
  return at < text.size() ? at + 1 : at;
}

// Compares the decoded text, so a quoted key matches too. `index` receives the key's place in
// children, where keys and values alternate, and not the number of the pair.
const Node* valueOf(const Node& mapping, std::string_view key, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& candidate = mapping.children[i];
    if (candidate.kind == Node::Kind::Scalar && candidate.text == key) {
      if (index) *index = i;
      return &mapping.children[i + 1];
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Loaded> loadDocument(std::string_view text, Limits limits) {
  // The depth limit is applied here to the nesting as written and again in Converter, because an
  // alias can put its target deeper than where it was defined.
  std::optional<Document> document = readDocument(text, limits.depth);
  if (!document) return std::nullopt;
  Loaded loaded;
  if (document->root) {
    Converter converter(limits);
    std::optional<Value> value = converter.value(*document->root, 0);
    if (!value) return std::nullopt;
    loaded.value_ = std::move(*value);
  }
  // The tree is moved only after the conversion, which held pointers into it.
  loaded.tree_ = std::make_shared<const Tree>(std::move(*document));
  return loaded;
}

std::optional<Value> load(std::string_view text, Limits limits) {
  std::optional<Loaded> loaded = loadDocument(text, limits);
  if (!loaded) return std::nullopt;
  return loaded->takeValue();
}

// An entry given is added or replaces the old one; an empty `entry` removes it. The result is the
// whole new text, unchanged when there is nothing to remove, and none when the document's shape
// cannot be edited this way.
std::optional<std::string> setEntry(std::string_view text, const Loaded& loaded, std::string_view servers,
                                    std::string_view name, const std::optional<Value>& entry) {
  const Tree* document = loaded.tree_.get();
  if (!document) return std::nullopt;
  // A single CRLF anywhere in the text makes all added lines end in CRLF.
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const Offsets bytes(text);
  // Covers a file that is empty or holds only comments, and a bare "---", whose root is an empty
  // plain scalar. The new lines then go at the end, after any comments. A written "null" or "~" is
  // not covered and fails the mapping check below.
  const bool emptyRoot = !document->root || (document->root->kind == Node::Kind::Scalar && document->root->plain &&
                                             document->root->text.empty() && document->root->tag.empty() &&
                                             document->root->anchor.empty());
  if (emptyRoot) {
    if (!entry) return std::string(text);
    const std::optional<std::string> block = entryBlock(name, *entry, 2, newline);
    if (!block) return std::nullopt;
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += newline;
    return out + std::string(servers) + ":" + newline + *block;
  }
  const Node& root = *document->root;
  // Block lines cannot be put inside a root written with braces.
  if (root.kind != Node::Kind::Mapping || root.flow || !touchable(root)) return std::nullopt;
  std::size_t serversIndex = 0;
  const Node* table = valueOf(root, servers, &serversIndex);
  if (!table) {
    if (!entry) return std::string(text);
    // The root may itself be indented, so the new key lines up with its column and the entry goes
    // two deeper.
    const std::optional<std::string> block = entryBlock(name, *entry, root.column + 2, newline);
    if (!block) return std::nullopt;
    // Measured from the root's content and not from its end mark, which may lie beyond trailing
    // comments.
    const std::size_t at = nextLine(text, bytes(contentEnd(root)));
    std::string insert = std::string(root.column, ' ') + std::string(servers) + ":" + newline + *block;
    if (at > 0 && text[at - 1] != '\n') insert = newline + insert;
    return applied(text, {{at, at, insert}});
  }
  const Node& serversKey = root.children[serversIndex];
  // A servers key with no value is refused here as well, since its value is a scalar and not a
  // mapping.
  if (!touchable(serversKey) || !touchable(*table) || table->kind != Node::Kind::Mapping) return std::nullopt;
  const std::size_t keyColumn = serversKey.column;
  if (table->flow) {
    // Only the empty "{}" a removal leaves is turned back into a block.
    if (!table->children.empty()) return std::nullopt;
    if (!entry) return std::string(text);
    const std::optional<std::string> block = entryBlock(name, *entry, keyColumn + 2, newline);
    if (!block) return std::nullopt;
    std::size_t from = bytes(table->start);
    while (from > 0 && text[from - 1] == ' ') --from;
    const std::size_t to = bytes(table->end);
    const std::size_t after = nextLine(text, to);
    std::string insert = *block;
    if (after > 0 && text[after - 1] != '\n') insert = newline + insert;
    // The braces go, with the spaces before them, and the block follows on the next line. A
    // comment on the key's line survives: "servers: {}  # mine" becomes "servers:  # mine" with
    // the entry below it.
    return applied(text, {{from, to, ""}, {after, after, insert}});
  }
  std::size_t entryIndex = 0;
  const Node* current = valueOf(*table, name, &entryIndex);
  if (!current) {
    if (!entry) return std::string(text);
    // Follows the indentation the existing entries use. A block mapping has at least one key, so
    // front() is there.
    const std::size_t indent = table->children.front().column;
    const std::optional<std::string> block = entryBlock(name, *entry, indent, newline);
    if (!block) return std::nullopt;
    const std::size_t at = nextLine(text, bytes(contentEnd(*table)));
    std::string insert = *block;
    if (at > 0 && text[at - 1] != '\n') insert = newline + insert;
    return applied(text, {{at, at, insert}});
  }
  const Node& entryKey = table->children[entryIndex];
  // Checked through the whole subtree, since everything in it is about to be removed. An entry
  // written in braces is refused.
  if (!touchable(entryKey) || !plainTree(*current) || current->flow) return std::nullopt;
  const std::size_t from = lineStart(text, bytes(entryKey.start));
  const std::size_t to = nextLine(text, bytes(contentEnd(*current)));
  // Only whole lines of the entry are replaced.
  if (from != bytes(entryKey.start) - entryKey.column) return std::nullopt;
  // The old entry is replaced whole, not merged: members missing from the new one disappear, and
  // so do comments within the replaced lines.
  if (entry) {
    const std::optional<std::string> block = entryBlock(name, *entry, entryKey.column, newline);
    if (!block) return std::nullopt;
    return applied(text, {{from, to, *block}});
  }
  // Each entry takes two children, so more than two means that another entry remains and the
  // mapping stays valid without this one.
  if (table->children.size() > 2) return applied(text, {{from, to, ""}});
  // The last entry goes: the servers key keeps an empty mapping.
  std::size_t colon = bytes(serversKey.end);
  while (colon < text.size() && text[colon] != ':') ++colon;
  // The search starts after the key's end, so a colon inside a quoted key is not mistaken for the
  // one that follows it.
  if (colon >= text.size()) return std::nullopt;
  // Without the braces the key would be left with a null value, which a later call would refuse.
  // For "servers:", "  a:", "    command: x", each line ending in one newline byte, removing a
  // inserts " {}" at byte 8 and deletes bytes 9 to 29, leaving "servers: {}". The flow branch
  // above opens it again.
  return applied(text, {{colon + 1, colon + 1, " {}"}, {from, to, ""}});
}

}  // namespace zelvan::ui::yaml
