/*
 * Builds sort keys from JSON entries and listed records and compares them. The JSON comparers read
 * members through helpers that give an empty or absent result instead of failing, so malformed
 * entries still get a fixed place. The record comparers only read keys that record_key prepared
 * beforehand. No state is kept between calls.
 */
#include "vault/ordering.h"

#include <algorithm>
#include <tuple>

#include "text/unicode.h"

namespace zelvan::vault::ordering {
namespace {

using core::json::Value;

std::string text_member(const Value& entry, std::string_view name) {
  if (!entry.is_object()) return {};
  const Value* member = entry.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Absent member and unusable value both end as nullopt, so the comparer has a single "no time"
// case to rank.
std::optional<std::int64_t> created_at(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Value* member = entry.find("created_at_unix_ms");
  return member != nullptr ? member->to_i64() : std::nullopt;
}

// Points into the entry rather than copying the text, so the result holds only while the entry
// lives unchanged.
const std::string* id_member(const Value& entry) {
  if (!entry.is_object()) return nullptr;
  const Value* member = entry.find("id");
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

KindSourceKey kind_source_key(const Value& entry) {
  return {text_member(entry, "kind"), text_member(entry, "source_id")};
}

bool less_by_kind_source(const Value& a, const Value& b) {
  return kind_source_key(a) < kind_source_key(b);
}

KindSourceDocumentKey kind_source_document_key(const Value& entry) {
  return {text_member(entry, "kind"), text_member(entry, "source_id"),
          text_member(entry, "document_id")};
}

bool less_by_kind_source_document(const Value& a, const Value& b) {
  return kind_source_document_key(a) < kind_source_document_key(b);
}

// Builds each key once instead of twice per comparison. Equal keys at positions 2 and 5 compare as
// 2 before 5.
void sort_entries(std::vector<Value>& entries) {
  std::vector<std::pair<KindSourceDocumentKey, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.emplace_back(kind_source_document_key(entries[i]), i);
  }
  // Keys carry the original position, so an ordinary sort is stable.
  std::sort(keys.begin(), keys.end());
  std::vector<Value> sorted;
  sorted.reserve(entries.size());
  // The keys own their texts and each index occurs once, so moving a value out disturbs no later
  // step.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

bool less_by_created_then_id(const Value& a, const Value& b) {
  const std::optional<std::int64_t> ta = created_at(a);
  const std::optional<std::int64_t> tb = created_at(b);
  // Past this line both times are present or both are absent; two absent ones go straight to the
  // ids.
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  if (ta && *ta != *tb) return *ta > *tb;
  const std::string* ia = id_member(a);
  const std::string* ib = id_member(b);
  if ((ia != nullptr) != (ib != nullptr)) return ia == nullptr;
  // Two entries without an id are equal here, which keeps the ordering strict.
  return ia != nullptr && *ia < *ib;
}

RecordKey record_key(std::string_view name, const core::domain::Uuid& id, bool pinned,
                     std::int64_t first_time, std::int64_t second_time) {
  return RecordKey{core::text::lower_case(name), id, pinned, first_time, second_time};
}

bool less_by_name_then_id(const RecordKey& a, const RecordKey& b) {
  return std::tie(a.lowered_name, a.id) < std::tie(b.lowered_name, b.id);
}

// With mode 0, second times 900 and 600 put 900 first; equal times skip the name and go to the id.
bool less_by_pin_then_mode(const RecordKey& a, const RecordKey& b, int mode) {
  if (a.pinned != b.pinned) return a.pinned;
  switch (mode) {
    case 0:
      if (a.second_time != b.second_time) return a.second_time > b.second_time;
      break;
    case 1:
      if (a.first_time != b.first_time) return a.first_time > b.first_time;
      break;
    default:
      if (a.lowered_name != b.lowered_name) return a.lowered_name < b.lowered_name;
      break;
  }
  return a.id < b.id;
}

}  // namespace zelvan::vault::ordering
