// YAML configuration files of assistant clients: loading one document into
// plain values (the core schema's types for plain scalars, aliases expanded,
// duplicate keys refused, within a value count and a depth), and editing
// one server entry by splicing the source text, so that every other
// character of the file stays as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelvan::ui::yaml {

struct Limits {
  std::size_t values = 20000;
  std::size_t depth = 64;
};

// The document as plain values: an empty document gives null. None when the
// text is not one well-formed document within the limits, or holds a key
// that is not a text, a duplicate key or a tag of its own.
std::optional<core::json::Value> load(std::string_view text, Limits limits = {});

// The text with `servers` -> `name` set to the server entry (a map of texts
// and lists of texts), or removed when no entry is given. None when the
// nodes on the way cannot be edited safely: a flow-style or tagged or
// anchored node on the way, an alias, several documents, or a text that
// does not load.
std::optional<std::string> setEntry(std::string_view text, std::string_view servers, std::string_view name,
                                    const std::optional<core::json::Value>& entry);

}  // namespace zelvan::ui::yaml
