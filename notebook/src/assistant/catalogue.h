// What a grant opens: the tool catalogue that an assistant is shown, and the
// note sections and search kinds that its permissions let it read. Pure
// functions of the grant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/assistant_records.h"
#include "exports/export_records.h"
#include "json/value.h"
#include "search/entries.h"

namespace zelvan::assistant {

// The tools the permissions allow, in catalogue order, each with its fixed
// description, its input schema and its behaviour hints; every object's keys
// in ascending byte order.
core::json::Value assistant_tools(const AssistantPermissions& permissions);

// The sections read_note answers: the fixed seven, then transcript, then
// personal as the permissions allow (never the mind map).
std::vector<exports::ExportSection> assistant_read_sections(const AssistantPermissions& permissions);
// The entry kinds search_notes looks in, by the same rule (never mind maps
// or speakers).
std::vector<entries::EntryKind> assistant_search_kinds(const AssistantPermissions& permissions);

}  // namespace zelvan::assistant
