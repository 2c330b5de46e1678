// A JSON schema of a response format as a decoding grammar (GBNF, start
// rule "root"). Enforced: "type" (one or a list), "properties",
// "required", "additionalProperties" (false, true or {}), "items",
// "prefixItems", "minItems", "maxItems", "enum", "const", "anyOf", "$ref"
// into "$defs" or "definitions", "minLength", "maxLength", "pattern" (a
// plain subset of regular expressions), "format" "date", and whole-number
// "minimum" and "maximum" (on integers also "exclusiveMinimum" and
// "exclusiveMaximum"); "title", "description", the other annotations and
// the engine's member-order hint say nothing about the text. Any other
// keyword, or one that does not apply to the value's type, is refused: the
// answer would not be held to it.
#pragma once

#include <stdexcept>
#include <string>

#include "json/value.h"

namespace zelvan::llm_server {

class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SchemaError for a schema that is not an object, a keyword that
// cannot be enforced, a "$ref" that names no definition, or nesting deeper
// than 64 levels.
std::string schemaGrammar(const core::json::Value& schema);

}  // namespace zelvan::llm_server
