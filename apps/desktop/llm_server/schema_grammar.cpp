#include "schema_grammar.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "json/write.h"

namespace zelvan::llm_server {
namespace {

using core::json::Value;

constexpr int kMaxDepth = 64;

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
  const std::optional<std::string> text = core::json::write(value);
  if (!text) throw SchemaError("a constant of the schema does not write as JSON");
  return literal(*text) + " ws";
}

std::string alternatives(const std::vector<std::string>& choices) {
  if (choices.empty()) throw SchemaError("a schema allows no value");
  std::string out = "(";
  for (std::size_t i = 0; i < choices.size(); ++i) out += (i == 0 ? "" : " | ") + choices[i];
  return out + ")";
}

std::optional<std::int64_t> count(const Value& schema, std::string_view key) {
  const Value* found = schema.find(key);
  if (found == nullptr) return std::nullopt;
  const std::optional<std::int64_t> n = found->to_i64();
  if (!n || *n < 0 || *n > 10000) throw SchemaError(std::string(key) + " is not a count");
  return n;
}

class Converter {
 public:
  explicit Converter(const Value& root) : root_(root) {}

  std::string grammar() {
    const std::string body = expression(root_, 0);
    std::string out = "root ::= ws " + body + "\n" + kPrimitives;
    for (const auto& [name, rule] : rules_) out += name + " ::= " + rule + "\n";
    return out;
  }

 private:
  std::string expression(const Value& schema, int depth) {
    if (depth > kMaxDepth) throw SchemaError("the schema nests too deeply");
    if (schema.is_bool()) return schema.as_bool() ? "value" : throw SchemaError("a schema allows no value");
    if (!schema.is_object()) throw SchemaError("a schema is not an object");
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
      branches.push_back(ofType(schema, name.as_string(), depth));
    }
    return alternatives(branches);
  }

  std::string reference(const Value& ref, int depth) {
    static constexpr std::string_view kPrefix = "#/$defs/";
    if (!ref.is_string() || ref.as_string().rfind(kPrefix, 0) != 0) throw SchemaError("a reference is not into $defs");
    const std::string name = ref.as_string().substr(kPrefix.size());
    const Value* defs = root_.find("$defs");
    const Value* target = defs != nullptr && defs->is_object() ? defs->find(name) : nullptr;
    if (target == nullptr) throw SchemaError("a reference names no definition");
    const auto known = names_.find(name);
    if (known != names_.end()) return known->second;
    std::string rule = "def-" + std::to_string(names_.size());
    for (const char c : name) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) rule += c;
    }
    names_.emplace(name, rule);
    rules_[rule] = expression(*target, depth + 1);
    return rule;
  }

  std::string ofType(const Value& schema, const std::string& type, int depth) {
    if (type == "string") return text(schema);
    if (type == "integer" || type == "number" || type == "boolean" || type == "null") return type;
    if (type == "array") return list(schema, depth);
    if (type == "object") return object(schema, depth);
    throw SchemaError("unknown type " + type);
  }

  static std::string text(const Value& schema) {
    const std::int64_t least = count(schema, "minLength").value_or(0);
    if (least == 0) return "string";
    return "\"\\\"\" char{" + std::to_string(least) + ",} \"\\\"\" ws";
  }

  std::string list(const Value& schema, int depth) {
    const Value* items = schema.find("items");
    const std::string item = items != nullptr ? expression(*items, depth + 1) : "value";
    const std::int64_t least = count(schema, "minItems").value_or(0);
    const std::optional<std::int64_t> most = count(schema, "maxItems");
    if (most && *most < least) throw SchemaError("maxItems is below minItems");
    if (most && *most == 0) return "\"[\" ws \"]\" ws";
    const std::string next = "(\",\" ws " + item + ")";
    const std::string more = most ? "{0," + std::to_string(*most - 1) + "}" : "*";
    std::string body;
    if (least == 0) {
      body = "(" + item + " " + next + more + ")?";
    } else {
      const std::string upper = most ? std::to_string(*most - 1) : "";
      body = item + " " + next + "{" + std::to_string(least - 1) + "," + upper + "}";
    }
    return "\"[\" ws " + body + " \"]\" ws";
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
    const bool closed = additional != nullptr && additional->is_bool() && !additional->as_bool();
    struct Property {
      std::string member;
      bool required;
    };
    std::vector<Property> members;
    if (properties != nullptr) {
      for (const auto& property : properties->as_object()) {
        members.push_back({jsonLiteral(Value(property.name)) + " \":\" ws " + expression(property.value, depth + 1),
                           required.count(property.name) > 0});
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
      if (!closed) body += "(\",\" ws member)* ";
    } else {
      // No member is required: any of them may come first.
      std::vector<std::string> starts;
      for (std::size_t first = 0; first < members.size(); ++first) {
        std::string start = members[first].member;
        for (std::size_t i = first + 1; i < members.size(); ++i) start += " (\",\" ws " + members[i].member + ")?";
        starts.push_back(start);
      }
      body = starts.empty() ? "" : alternatives(starts) + "? ";
    }
    return "\"{\" ws " + body + "\"}\" ws";
  }

  const Value& root_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> rules_;
};

}  // namespace

std::string schemaGrammar(const Value& schema) {
  if (!schema.is_object()) throw SchemaError("the schema is not an object");
  return Converter(schema).grammar();
}

}  // namespace zelvan::llm_server
