// Finding entries by their words: BM25-ranked full-text matches of every
// word as a prefix, or the library in browse order for a blank text,
// narrowed by the filter, stale hits left out, optionally one hit per
// document, each hit told with the device its document came from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "search/search_filter.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace zelvan::query {

// The leading columns of every hit statement, before the excerpt and the
// document's source endpoint: rowid, source_kind, source_id, document_id,
// kind, anchor, start_ms, end_ms and the title.
inline constexpr std::string_view kHitColumns =
    "e.rowid,e.source_kind,e.source_id,e.document_id,e.kind,e.anchor,e.start_ms,e.end_ms,COALESCE(d.title,'')";
// The full-text excerpt of a ranked hit.
inline constexpr std::string_view kSnippet = "snippet(terms,0,'','',' \u2026 ',36)";
// The excerpt of a hit that no word found.
inline constexpr std::string_view kBodyStart = "substr(e.body,1,240)";

// A statement of the hit columns, the condition block and the parts of a
// query, joined by blanks; every part is one of this module's constants.
std::string statement_text(std::initializer_list<std::string_view> parts);

// One prefix phrase per word of the text (split at Unicode white space)
// that holds a letter or number, double quotes doubled; none for a blank
// text.
std::vector<std::string> match_terms(std::string_view text);
// The terms joined with " AND "; the empty text without terms.
std::string match_expression(std::string_view text);

// Names the devices documents came from, loading this device's identity
// and each peer once per call.
class SourceDevices {
 public:
  explicit SourceDevices(NotebookStore& store) : store_(store) {}
  // {"endpoint_id","name","known"}; "Unknown source" without an endpoint.
  JsonResult describe(std::optional<std::string_view> endpoint_id);

 private:
  NotebookStore& store_;
  std::optional<std::string> own_endpoint_;
  std::map<std::string, std::string, std::less<>> names_;
};

// Whether the row's source (columns 1 to 3) waits to be indexed again.
EngineResult<bool> row_is_stale(NotebookStore& store, sql::Connection& cache, const sql::Row& row);

// The hit of a row of the eleven hit columns; none when the row is stale.
EngineResult<std::optional<core::json::Value>> hit_from_row(NotebookStore& store, sql::Connection& cache,
                                                            SourceDevices& devices, const sql::Row& row);

// Up to this many matches, a word query ranks them in one statement that
// joins each to its entry and document; beyond, the full-text table ranks
// them alone and only the rows the page reaches are joined.
inline constexpr std::uint64_t kJoinedMatchesAtMost = 2000;

// The answer of "query": "hits", "status" and "next_offset". The rows and
// their order are the same whichever way `joined_at_most` sends them.
JsonResult lexical_query(NotebookStore& store, sql::Connection& cache, std::string_view text,
                         const SearchFilter& filter, std::uint64_t limit, std::uint64_t offset,
                         std::uint64_t joined_at_most = kJoinedMatchesAtMost);

// The answer of "devices": the source devices of the documents the filter
// admits, 40 a page, with "next_offset" and "status".
JsonResult list_devices(NotebookStore& store, sql::Connection& cache, const SearchFilter& filter, std::uint64_t offset);

}  // namespace zelvan::query
