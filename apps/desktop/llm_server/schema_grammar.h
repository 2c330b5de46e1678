// A JSON schema of a response format as a decoding grammar (GBNF, start
// rule "root"). Understood: "type" (one or a list), "properties",
// "required", "additionalProperties" false, "items", "minItems",
// "maxItems", "enum", "const", "anyOf", "$ref" into "$defs" and
// "minLength"; "title", "description" and "format" say nothing about the
// text. Any other keyword leaves the value of its type unconstrained (any
// JSON value when no type is given).
#pragma once

#include <stdexcept>
#include <string>

#include "json/value.h"

namespace zelvan::llm_server {

class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SchemaError for a schema that is not an object, a "$ref" that
// names no definition, or nesting deeper than 64 levels.
std::string schemaGrammar(const core::json::Value& schema);

}  // namespace zelvan::llm_server
