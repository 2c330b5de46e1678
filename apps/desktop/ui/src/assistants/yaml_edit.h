// YAML configuration files of assistant clients: loading one document into
// plain values (the core schema's types for plain scalars, aliases expanded,
// duplicate keys refused, within a value count and a depth), and editing
// one server entry by splicing the source text, so that every other
// character of the file stays as it was.
#pragma once

#include <cstddef>
#include <memory>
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

struct Tree;

// A document as loaded: its plain values (null for an empty document) and
// the source marks that an edit of it needs.
class Loaded {
 public:
  const core::json::Value& value() const { return value_; }
  // The values, moved out; the marks stay for an edit.
  core::json::Value takeValue() { return std::move(value_); }

 private:
  friend std::optional<Loaded> loadDocument(std::string_view text, Limits limits);
  friend std::optional<std::string> setEntry(std::string_view text, const Loaded& loaded, std::string_view servers,
                                             std::string_view name, const std::optional<core::json::Value>& entry);
  core::json::Value value_;
  std::shared_ptr<const Tree> tree_;
};

// The document; none when the text is not one well-formed document within
// the limits, or holds a key that is not a text, a duplicate key or a tag
// of its own.
std::optional<Loaded> loadDocument(std::string_view text, Limits limits = {});
// Its plain values alone.
std::optional<core::json::Value> load(std::string_view text, Limits limits = {});

// The loaded text with `servers` -> `name` set to the server entry (a map of
// texts and lists of texts), or removed when no entry is given. None when
// the nodes on the way cannot be edited safely: a flow-style, tagged or
// anchored node on the way, or an alias.
std::optional<std::string> setEntry(std::string_view text, const Loaded& loaded, std::string_view servers,
                                    std::string_view name, const std::optional<core::json::Value>& entry);

}  // namespace zelvan::ui::yaml
