/*
 * Reads and writes the JSON form of a document scope and answers which documents it covers.
 * Reading takes two steps: split_variant settles the kind, then the ids are read for "documents"
 * alone. While all_notes is set, the check, the id listing and the writer leave the ids unread.
 */
#include "automations/document_scope.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/record.h"
#include "json/tagged.h"

namespace core {
namespace {

namespace field = json::field;
namespace kind = json::kind;
using json::Shapes;
using json::Unknown;

// The position is the variant number: the reader tests for 0, the writer picks the word by index,
// and a command may send the number itself. Swapping the two would turn {"kind":1} into all notes.
constexpr std::string_view kScopeKinds[] = {"all_notes", "documents"};

struct ListedIds {
  std::vector<domain::Uuid> ids;
};
constexpr auto kListedIds = json::record<ListedIds>({.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
                                                    field::required("ids", &ListedIds::ids, kind::list(kind::uuid)));

}  // namespace

bool scope_allows(const DocumentScope& scope, const domain::Uuid& document_id) {
  return scope.all_notes || std::find(scope.ids.begin(), scope.ids.end(), document_id) != scope.ids.end();
}

std::optional<std::vector<std::string>> scope_document_ids(const DocumentScope& scope) {
  // No list and an empty list are opposites for the caller: none means every document, an empty
  // one means no document.
  if (scope.all_notes) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(scope.ids.size());
  for (const domain::Uuid& id : scope.ids) out.push_back(domain::format_uuid(id));
  return out;
}

json::Decoded<DocumentScope> read_document_scope(const json::Value& value, bool kind_by_number) {
  ZV_TRY_ASSIGN(const json::Tagged tagged,
                json::split_variant(value, "kind", kScopeKinds, kind_by_number, Shapes::ObjectOnly));
  // Returns before the ids are read, so {"kind":"all_notes","ids":["x"]} is accepted although "x"
  // is no UUID, and the result has no ids.
  if (tagged.variant == 0) return DocumentScope{};
  ZV_TRY_ASSIGN(ListedIds listed, kListedIds.read(tagged));
  return DocumentScope{false, std::move(listed.ids)};
}

json::Value document_scope_value(const DocumentScope& scope) {
  json::Value out = json::Value::object();
  out.set("kind", json::Value(kScopeKinds[scope.all_notes ? 0 : 1]));
  if (!scope.all_notes) out.set("ids", kind::list(kind::uuid).write(scope.ids));
  return out;
}

}  // namespace core
