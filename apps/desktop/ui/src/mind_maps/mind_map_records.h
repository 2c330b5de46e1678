// Reading the fields of the mind map's records: the numbers, lists and texts
// of a reply, and what a topic's record says about the topic.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "mind_maps/mind_map.h"

namespace zelvan::ui {

// A member's number or whole number; none when it is missing or of another kind.
std::optional<double> mapNumber(const core::json::Value& record, std::string_view key);
std::optional<std::int64_t> mapInteger(const core::json::Value& record, std::string_view key);
bool mapIsString(const core::json::Value& record, std::string_view key);

// A member the reply must hold; a FormatError naming `what` otherwise.
double mapRequiredNumber(const core::json::Value& record, std::string_view key, const char* what);
const core::json::Array& mapRequiredList(const core::json::Value& record, std::string_view key, const char* what);

std::optional<QString> mapParentOf(const MapNode& node);
bool mapArchived(const MapNode& node);
QString mapNodeText(const MapNode& node);

}  // namespace zelvan::ui
