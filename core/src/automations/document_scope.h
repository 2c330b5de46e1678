// The documents a rule or an assistant grant reaches: every document of the
// notebook, or the listed ones. Written {"kind":"all_notes"} or
// {"kind":"documents","ids":[...]}, the ids in their stored order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core {

struct DocumentScope {
  bool all_notes = true;
  std::vector<domain::Uuid> ids;  // a "documents" scope's documents
  bool operator==(const DocumentScope&) const = default;
};

// Whether the scope covers the document: always for all notes, otherwise
// exactly when its id is listed (an empty list covers nothing).
bool scope_allows(const DocumentScope& scope, const domain::Uuid& document_id);

// Nothing for all notes; otherwise the listed ids in list order, each as
// lower-case hyphenated text.
std::optional<std::vector<std::string>> scope_document_ids(const DocumentScope& scope);

// An object whose "kind" is "all_notes" (other members ignored) or
// "documents" (then "ids", an array of UUID texts, is required; other members
// ignored). Commands may also give the kind as the number 0 or 1
// (`kind_by_number`); stored records take only the two names.
json::Decoded<DocumentScope> read_document_scope(const json::Value& value, bool kind_by_number);
json::Value document_scope_value(const DocumentScope& scope);

}  // namespace core
