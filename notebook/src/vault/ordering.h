// Orderings that the list operations of several modules share. Each `less_*`
// is a strict "comes before" test meant for a stable sort, so entries with
// equal keys keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "json/value.h"

namespace zelvan::vault::ordering {

// JSON entries ordered by their text members "kind", then "source_id"
// (bytewise). A missing or non-text member, or an entry that is not an
// object, counts as the empty text.
struct KindSourceKey {
  std::string kind;
  std::string source_id;
  auto operator<=>(const KindSourceKey&) const = default;
};
KindSourceKey kind_source_key(const core::json::Value& entry);
bool less_by_kind_source(const core::json::Value& a, const core::json::Value& b);

// As above with "document_id" as a third member: the shared-media source lists.
struct KindSourceDocumentKey {
  std::string kind;
  std::string source_id;
  std::string document_id;
  auto operator<=>(const KindSourceDocumentKey&) const = default;
};
KindSourceDocumentKey kind_source_document_key(const core::json::Value& entry);
bool less_by_kind_source_document(const core::json::Value& a, const core::json::Value& b);
// Stable sort by kind, source_id and document_id.
void sort_entries(std::vector<core::json::Value>& entries);

// Newest first by the integer "created_at_unix_ms" (a value that is not an
// integer within signed 64 bits counts as absent; entries without one come
// last), then by the text "id" ascending (an entry without one comes first).
bool less_by_created_then_id(const core::json::Value& a, const core::json::Value& b);

// The sort key of a listed record. The name is kept lower-cased
// (`core::text::lower_case`), so a key is made once per record, not per comparison.
struct RecordKey {
  std::string lowered_name;
  core::domain::Uuid id{};
  bool pinned = false;
  std::int64_t first_time = 0;   // the record's first 64-bit time (creation)
  std::int64_t second_time = 0;  // its second 64-bit time (last update)
};
RecordKey record_key(std::string_view name, const core::domain::Uuid& id, bool pinned = false,
                     std::int64_t first_time = 0, std::int64_t second_time = 0);

// By lower-cased name (bytewise), then by the 16 id bytes.
bool less_by_name_then_id(const RecordKey& a, const RecordKey& b);

// Pinned records first; then by the sort mode: 0, second time largest first;
// 1, first time largest first; any other mode, lower-cased name ascending.
// Ties by the 16 id bytes.
bool less_by_pin_then_mode(const RecordKey& a, const RecordKey& b, int mode);

}  // namespace zelvan::vault::ordering
