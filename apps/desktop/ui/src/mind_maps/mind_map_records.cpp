/*
 * Reads members of JSON records under two rules: the required readers throw a FormatError when a
 * member is missing or of the wrong kind, while the others answer with none, false or an empty
 * text.
 */
#include "mind_maps/mind_map_records.h"

#include <string>

#include "engine/engine_record.h"
#include "engine/format_error.h"

namespace zelvan::ui {

using core::json::Value;

std::optional<double> mapNumber(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->to_double();
}

double mapRequiredNumber(const Value& record, std::string_view key, const char* what) {
  const auto number = mapNumber(record, key);
  // With what "a topic" and key "x", the message ends "answered a topic without a number x".
  if (!number) throw FormatError(std::string("the mind map answered ") + what + " without a number " + std::string(key));
  return *number;
}

// The list is returned by reference, so the record must outlive its use.
const core::json::Array& mapRequiredList(const Value& record, std::string_view key, const char* what) {
  const Value* member = record.find(key);
  if (!member || !member->is_array()) throw FormatError(std::string("the mind map answered ") + what + " without a list " + std::string(key));
  return member->as_array();
}

std::optional<QString> mapParentOf(const MapNode& node) { return optionalRecordText(node.record(), "parent_id"); }

bool mapArchived(const MapNode& node) {
  const Value* group = node.record().find("archive_group");
  // An explicit null counts as not archived; any other value, even false, counts as archived.
  return group && !group->is_null();
}

// Callers cannot tell a lacking text from an empty one.
QString mapNodeText(const MapNode& node) { return optionalRecordText(node.record(), "text").value_or(QString()); }

std::optional<std::int64_t> mapInteger(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  if (!member || !member->is_integer()) return std::nullopt;
  return member->to_i64();
}

bool mapIsString(const Value& record, std::string_view key) {
  const Value* member = record.find(key);
  return member && member->is_string();
}

}  // namespace zelvan::ui
