// The filter every search is narrowed by: its JSON form with defaults, its
// canonical text, the bounds a request must keep, the statement parameters
// it becomes and the one block of conditions every entry statement shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "search/entries.h"
#include "sql/value.h"

namespace zelvan::query {

enum class SearchScope : std::uint8_t { Library, Archived, Trash, All };
inline constexpr std::string_view kSearchScopeNames[] = {"library", "archived", "trash", "all"};

struct SearchFilter {
  bool group_documents = false;
  SearchScope scope = SearchScope::Library;
  std::vector<entries::EntryKind> kinds;  // empty: every kind; repeats kept
  std::optional<std::string> document_id;
  std::optional<core::domain::Uuid> notebook_id;
  std::optional<std::vector<std::string>> document_ids;  // an empty list matches nothing
  std::vector<std::string> tags;
  std::optional<std::string> source_endpoint_id;
  bool unknown_source = false;
  std::optional<std::int64_t> created_from_ms;
  std::optional<std::int64_t> created_until_ms;
};

// Every key may be absent; unknown keys are passed over; a key given twice,
// a value of another type or a name outside the lists fails.
core::json::Decoded<SearchFilter> read_search_filter(const core::json::Value& value);

// All eleven keys in declared order, absent values as null; written
// compactly it is the canonical text: equal filters give the same text,
// different filters different texts.
core::json::Value filter_value(const SearchFilter& filter);
std::string canonical_filter(const SearchFilter& filter);

// The bounds of a query by words or by meaning, checked in order:
// invalid_config, or authentication_failed for an endpoint id of the right
// form that is no public key.
EngineResult<void> validate_filter(std::size_t text_bytes, const SearchFilter& filter, std::uint64_t limit,
                                   std::uint64_t offset);

// The bounds of the device listing: invalid_config.
EngineResult<void> validate_device_filter(const SearchFilter& filter, std::uint64_t offset);

// The wanted tags as compared with a document's saved tags: spacing
// collapsed to single blanks, then lower-cased.
std::vector<std::string> normalised_tags(const std::vector<std::string>& tags);

// The values of ?1 to ?12 in order; a caller may replace single values
// (the row limit ?8 and offset ?9) and append its own from ?13 on.
std::vector<sql::SqlValue> bind_filter(std::string match, const SearchFilter& filter, std::int64_t row_limit,
                                       std::int64_t row_offset);

// Parameters that refer to the values; valid while `values` lives unchanged.
std::vector<sql::Param> as_params(const std::vector<sql::SqlValue>& values);

// The WHERE clause over `entries e` left-joined to `documents d`, in terms
// of the parameters of bind_filter.
inline constexpr std::string_view kEntryConditions =
    "WHERE ?1 IS NOT NULL"
    " AND (e.document_id IS NULL OR d.id IS NOT NULL)"
    " AND (?2=3 OR (?2=0 AND COALESCE(d.archived,0)=0 AND COALESCE(d.trashed,0)=0)"
    " OR (?2=1 AND COALESCE(d.archived,0)<>0 AND COALESCE(d.trashed,0)=0) OR (?2=2 AND COALESCE(d.trashed,0)<>0))"
    " AND (?3 IS NULL OR e.document_id=?3)"
    " AND (?10 IS NULL OR e.document_id IN (SELECT value FROM json_each(?10)))"
    " AND (?11 IS NULL OR d.source_endpoint=?11)"
    " AND (?12=0 OR d.source_endpoint IS NULL)"
    " AND (json_array_length(?4)=0 OR e.kind IN (SELECT value FROM json_each(?4)))"
    " AND (json_array_length(?5)=0 OR (d.id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM json_each(?5) w"
    " WHERE NOT EXISTS(SELECT 1 FROM json_each(d.tags) t WHERE t.value=w.value))))"
    " AND (?6 IS NULL OR d.created>=?6)"
    " AND (?7 IS NULL OR d.created<=?7)"
    " AND (e.source_kind<>'notes' OR EXISTS(SELECT 1 FROM media_links m WHERE m.recording_id=e.source_id"
    " AND m.document_id=e.document_id AND m.visible=1))";

}  // namespace zelvan::query
