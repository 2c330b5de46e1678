// The command of op "output": read or edit a document's generated output,
// choose the output in force, or compare two of its generations.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "documents/document_command.h"
#include "domain/ids.h"
#include "json/fields.h"

namespace zelvan::output_edits {

using core::domain::Uuid;

inline constexpr std::string_view kOutputActionNames[] = {"get", "edit", "select", "compare"};

namespace output_action {
struct Get {
  Uuid document_id{};
  bool operator==(const Get&) const = default;
};
struct Edit {
  Uuid document_id{};
  // Field name to its change; of a name given twice the last one holds.
  std::map<std::string, documents::OutputFieldChange> patch;
  std::int64_t now_ms = 0;
  bool operator==(const Edit&) const = default;
};
struct Select {
  Uuid document_id{};
  std::optional<Uuid> revision_id;  // none puts no generation in force
  bool operator==(const Select&) const = default;
};
struct Compare {
  Uuid document_id{};
  Uuid left_id{};
  Uuid right_id{};
  bool operator==(const Compare&) const = default;
};
}  // namespace output_action

struct OutputCommand {
  std::variant<output_action::Get, output_action::Edit, output_action::Select, output_action::Compare> action;
};

// Object or array form (the array holds exactly the action's fields), the
// action by name or position; members no field names are ignored; a
// repeated or missing member fails.
core::json::Decoded<OutputCommand> decode_output_command(const core::json::Value& command);
core::json::Decoded<std::any> read_output_command(const core::json::Value& command);

}  // namespace zelvan::output_edits
