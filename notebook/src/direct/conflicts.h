// The user's review of forked records (op "conflicts"): "list" pages
// through the records whose heads disagree (or, with "history", that have
// more than one revision), "get" shows the versions of one record field by
// field, and "resolve" keeps the chosen version through a new revision
// over every head. Nothing of a record's history is ever rewritten.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "json/fields.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::direct {

namespace conflict_actions {
struct List {
  std::optional<std::int64_t> after;
  bool history = false;
};
struct Get {
  std::string kind;
  core::json::Array key;
  std::optional<std::int64_t> before;
  bool history = false;
};
struct Resolve {
  std::string kind;
  core::json::Array key;
  std::vector<std::string> expected;
  std::string chosen;
  bool restore = false;
};
}  // namespace conflict_actions

using ConflictCommand = std::variant<conflict_actions::List, conflict_actions::Get, conflict_actions::Resolve>;

core::json::Decoded<ConflictCommand> decode_conflict_command(const core::json::Value& command);
// The family reader; the std::any holds a ConflictCommand.
core::json::Decoded<std::any> read_conflict_command(const core::json::Value& command);

JsonResult run_conflicts_command(NotebookStore& store, const ConflictCommand& command);

namespace conflicts {

inline constexpr std::size_t kMaxFields = 128;
inline constexpr std::size_t kMaxFieldBytes = 49152;
inline constexpr std::size_t kMaxTitleCharacters = 180;

std::string_view kind_label(std::string_view kind);
bool is_reviewable(std::string_view kind);

// The payload record of a row: null for none, else the JSON its base64
// payload holds (authentication_failed without a payload or for bad base64).
JsonResult row_json(const std::optional<PlainRow>& row);

// The fields of one version, kept within 128 fields and 49152 bytes of text
// cut only between characters.
struct FieldCollector {
  core::json::Value fields = core::json::Value::array();
  std::size_t bytes = 0;
  bool truncated = false;
  void add(std::string_view label, std::string_view text);
};

// The strings of a value joined by line breaks, to nesting depth 12.
std::string render_text(const core::json::Value& value, unsigned depth = 0);

// One revision of a reviewable record as the review shows it.
JsonResult describe_version(NotebookStore& store, std::string_view id, const std::optional<std::string>& selected);

}  // namespace conflicts
}  // namespace zelvan::direct
