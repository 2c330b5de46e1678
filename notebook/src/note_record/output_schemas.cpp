/*
 * Builds the JSON Schema for a model answer as a value tree, one variant per contract version.
 * Small helpers return fragments such as a non-empty string or a reference; `content`, `action`
 * and `summary` pick the shape that differs by version. `output_schema` joins them under shared
 * definitions, then adds the property order and the required list. Each call builds a fresh tree
 * and shares no state. The version 8 text at the end is a separate literal, not generated from the
 * tree, so a change to that contract has to be made in both.
 */
#include "note_record/output_schemas.h"

#include <string>
#include <utility>

namespace zelvan::note_delta {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// A length of at least 1 refuses "" but still accepts a lone space.
Value non_empty_string() { return Value(Object{{"type", "string"}, {"minLength", 1}}); }
Value index() { return Value(Object{{"type", "integer"}, {"minimum", 0}}); }
Value nullable_string() { return Value(Object{{"type", Value(Array{"string", "null"})}}); }
// `format` constrains strings only, so null passes.
Value nullable_date() { return Value(Object{{"type", Value(Array{"string", "null"})}, {"format", "date"}}); }
Value date_string() { return Value(Object{{"type", "string"}, {"format", "date"}}); }
// "Content" becomes "#/$defs/Content", which resolves from the schema's root. The name must
// therefore be a key that `output_schema` puts into `$defs`.
Value ref(const std::string& name) { return Value(Object{{"$ref", "#/$defs/" + name}}); }
Value array_of(Value items) { return Value(Object{{"type", "array"}, {"items", std::move(items)}}); }

Value indexed_text() {
  return Value(Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"x-quadrel-property-order", Value(Array{"index", "text"})},
                      {"properties", Value(Object{{"index", index()}, {"text", non_empty_string()}})},
                      {"required", Value(Array{"index", "text"})}});
}

// The caller decides whether owner and due date may be null and which members must appear. The
// task refers to "Content", so its form follows the version.
Value action_object(Value owner, Value due_date, Value required) {
  return Value(
      Object{{"type", "object"},
             {"additionalProperties", false},
             {"x-quadrel-property-order", Value(Array{"task", "owner", "due_date"})},
             {"properties",
              Value(Object{{"task", ref("Content")}, {"owner", std::move(owner)}, {"due_date", std::move(due_date)}})},
             {"required", std::move(required)}});
}

// The positional form: task, owner, due date. `prefixItems` alone would accept a shorter array,
// hence the minimum of 3; an unknown owner or date is written as null, as in ["Call back", null,
// null].
Value action_tuple() {
  return Value(Object{{"type", "array"},
                      {"prefixItems", Value(Array{ref("Content"), nullable_string(), nullable_date()})},
                      {"minItems", 3},
                      {"maxItems", 3},
                      {"items", false}});
}

Value topic() {
  // One of the four letters, then at least one digit: "a0" and "q12" match, "s" and "x1" do not.
  const Value item_ref = Value(Object{{"type", "string"}, {"pattern", "^[sdaq][0-9]+$"}});
  return Value(Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"properties", Value(Object{{"text", non_empty_string()}, {"items", array_of(item_ref)}})},
                      {"required", Value(Array{"text", "items"})}});
}

// Version 2 takes a string or an index, 3 an index or an index with its text, 4 to 6 an index
// only; 7 and 8 reach the default.
Value content(unsigned version) {
  switch (version) {
    case 2:
      return Value(Object{{"anyOf", Value(Array{non_empty_string(), index()})}});
    case 3:
      return Value(Object{{"anyOf", Value(Array{index(), indexed_text()})}});
    case 4:
    case 5:
    case 6:
      return index();
    default:
      return non_empty_string();
  }
}

// In versions 2 to 4 owner and due date may be left out but not null; in 5 they must be present
// but may be null; in 8, the default, both are allowed.
Value action(unsigned version) {
  switch (version) {
    case 2:
    case 3:
    case 4:
      return action_object(non_empty_string(), date_string(), Value(Array{"task"}));
    case 5:
      return action_object(nullable_string(), nullable_date(), Value(Array{"task", "owner", "due_date"}));
    case 6:
    case 7:
      return action_tuple();
    default:
      return action_object(nullable_string(), nullable_date(), Value(Array{"task"}));
  }
}

Value summary(unsigned version) {
  switch (version) {
    case 2:
      return ref("ContentList");
    case 3:
      return array_of(non_empty_string());
    // Version 3 accepts an empty list; this one needs at least one entry.
    case 4: {
      Value out = array_of(non_empty_string());
      out.set("minItems", 1);
      return out;
    }
    default:
      return non_empty_string();
  }
}

}  // namespace

std::optional<Value> output_schema(unsigned version) {
  // This check lets the `default` branches stand for known versions only; without it, version 9
  // would get a schema too.
  if (version < kFirstSchemaVersion || version > kLastSchemaVersion) return std::nullopt;
  const bool with_outline = version < 8;

  Value defs = Value(
      Object{{"Content", content(version)}, {"ContentList", array_of(ref("Content"))}, {"Action", action(version)}});
  if (with_outline) defs.set("Topic", topic());

  Value order = version <= 5 ? Value(Array{"title", "actions", "decisions", "questions", "summary", "outline"})
                             : Value(Array{"title", "summary", "actions", "decisions", "questions", "outline"});
  // Works only while "outline" is last in both lists above.
  if (!with_outline) order.as_array().pop_back();

  Value properties = Value(Object{{"title", non_empty_string()},
                                  {"summary", summary(version)},
                                  {"decisions", ref("ContentList")},
                                  {"actions", array_of(ref("Action"))},
                                  {"questions", ref("ContentList")}});
  if (with_outline) properties.set("outline", array_of(ref("Topic")));

  Value schema = Value(Object{{"type", "object"},
                              {"additionalProperties", false},
                              {"$defs", std::move(defs)},
                              {"x-quadrel-property-order", std::move(order)},
                              {"properties", std::move(properties)}});
  // Versions 2 and 3 get no `required`, so even {} satisfies them.
  switch (version) {
    case 4:
    case 5:
    case 6:
      schema.set("required", Value(Array{"summary"}));
      break;
    case 7:
      schema.set("required", Value(Array{"summary", "actions", "decisions", "questions"}));
      break;
    case 8:
      schema.set("required", Value(Array{"actions", "decisions", "questions"}));
      break;
    default:
      break;
  }
  return schema;
}

// The header's `extern` declaration gives this constant external linkage. The closing delimiter
// sits on its own line so that the text ends with a line feed.
const std::string_view kV8SchemaText = R"({
  "type": "object",
  "additionalProperties": false,
  "$defs": {
    "Content": {
      "type": "string",
      "minLength": 1
    },
    "ContentList": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/Content"
      }
    },
    "Action": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "task": {
          "$ref": "#/$defs/Content"
        },
        "owner": {
          "type": [
            "string",
            "null"
          ]
        },
        "due_date": {
          "type": [
            "string",
            "null"
          ],
          "format": "date"
        }
      },
      "required": [
        "task"
      ],
      "x-quadrel-property-order": [
        "task",
        "owner",
        "due_date"
      ]
    }
  },
  "x-quadrel-property-order": [
    "title",
    "summary",
    "actions",
    "decisions",
    "questions"
  ],
  "properties": {
    "title": {
      "type": "string",
      "minLength": 1
    },
    "summary": {
      "type": "string",
      "minLength": 1
    },
    "decisions": {
      "$ref": "#/$defs/ContentList"
    },
    "actions": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/Action"
      }
    },
    "questions": {
      "$ref": "#/$defs/ContentList"
    }
  },
  "required": [
    "actions",
    "decisions",
    "questions"
  ]
}
)";

}  // namespace zelvan::note_delta
