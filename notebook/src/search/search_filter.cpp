/*
 * Turns a search filter from JSON into checked values for the entry statements, and back into
 * canonical text. A single record, kFilter, drives both reading and writing, so the two directions
 * cannot drift apart. Binding checks no bounds: a caller validates first, then calls bind_filter,
 * then as_params, and keeps the bound values alive while the parameters are in use.
 */
#include "search/search_filter.h"

#include "json/record.h"
#include "json/write.h"
#include "text_forms/text_filters.h"
#include "trust/peer_roster.h"

namespace zelvan::query {
namespace {

using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
namespace field = core::json::field;
namespace kind = core::json::kind;

// The order of the fields is the key order of the canonical text, so moving or adding one changes
// the text of every filter. An optional field takes null as absent; a defaulted one may be left
// out but refuses null, so "tags": null fails while "document_ids": null is accepted.
constexpr auto kFilter = core::json::record<SearchFilter>(
    Form{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::defaulted("group_documents", &SearchFilter::group_documents, kind::boolean),
    field::defaulted("scope", &SearchFilter::scope, kind::enumeration_text<SearchScope>(kSearchScopeNames)),
    field::defaulted("kinds", &SearchFilter::kinds,
                     kind::list(kind::enumeration_text<entries::EntryKind>(entries::kEntryKindNames))),
    field::optional("document_id", &SearchFilter::document_id, kind::text),
    field::optional("notebook_id", &SearchFilter::notebook_id, kind::uuid),
    field::optional("document_ids", &SearchFilter::document_ids, kind::texts),
    field::defaulted("tags", &SearchFilter::tags, kind::texts),
    field::optional("source_endpoint_id", &SearchFilter::source_endpoint_id, kind::text),
    field::defaulted("unknown_source", &SearchFilter::unknown_source, kind::boolean),
    field::optional("created_from_ms", &SearchFilter::created_from_ms, kind::i64),
    field::optional("created_until_ms", &SearchFilter::created_until_ms, kind::i64));

// The bounds are inclusive. Text and tag lengths are counted in bytes, so a letter such as "é"
// takes two in UTF-8.
constexpr std::uint64_t kLargestText = 512;
constexpr std::uint64_t kLargestLimit = 100;
constexpr std::uint64_t kLargestOffset = 100000;
constexpr std::size_t kMostDocumentIds = 1000;
constexpr std::size_t kMostTags = 64;
constexpr std::size_t kLongestTag = 256;
constexpr std::size_t kMostKinds = 16;

EngineResult<void> invalid() { return engine_failure(EngineError::InvalidConfig); }

bool tags_within_bounds(const std::vector<std::string>& tags) {
  if (tags.size() > kMostTags) return false;
  for (const std::string& tag : tags) {
    if (tag.size() > kLongestTag) return false;
  }
  return true;
}

// A whole list travels as one JSON array in one parameter, which the statement unpacks with
// json_each. The SQL text therefore stays the same for a list of any length.
std::string json_texts(const std::vector<std::string>& texts) { return *core::json::write(kind::texts.write(texts)); }

}  // namespace

core::json::Decoded<SearchFilter> read_search_filter(const core::json::Value& value) { return kFilter.read(value); }

core::json::Value filter_value(const SearchFilter& filter) { return kFilter.write(filter); }

std::string canonical_filter(const SearchFilter& filter) { return *core::json::write(filter_value(filter)); }

EngineResult<void> validate_filter(std::size_t text_bytes, const SearchFilter& filter, std::uint64_t limit,
                                   std::uint64_t offset) {
  // The first broken bound decides the answer. The endpoint key is parsed last, so its own error
  // shows only when the earlier bounds hold.
  if (text_bytes > kLargestText) return invalid();
  if (limit < 1 || limit > kLargestLimit) return invalid();
  if (offset > kLargestOffset) return invalid();
  // With a notebook named, the length of the list is not limited here; 1001 ids pass with a
  // notebook and fail without one.
  if (!filter.notebook_id && filter.document_ids && filter.document_ids->size() > kMostDocumentIds) return invalid();
  if (!tags_within_bounds(filter.tags)) return invalid();
  if (filter.kinds.size() > kMostKinds) return invalid();
  // Equal ends are allowed, since the statement includes both: from 5 until 5 selects what was
  // created at exactly 5.
  if (filter.created_from_ms && filter.created_until_ms && *filter.created_from_ms > *filter.created_until_ms) {
    return invalid();
  }
  if (filter.source_endpoint_id) {
    ZV_TRY(peers::parse_endpoint_key(*filter.source_endpoint_id));
    // An endpoint asks for documents with that source and unknown_source for documents with none,
    // so no row could meet both.
    if (filter.unknown_source) return invalid();
  }
  return {};
}

// Kinds, dates and the endpoint are not checked here, and the id count holds even when a notebook
// is named.
EngineResult<void> validate_device_filter(const SearchFilter& filter, std::uint64_t offset) {
  if (offset > kLargestOffset) return invalid();
  if (filter.document_ids && filter.document_ids->size() > kMostDocumentIds) return invalid();
  if (!tags_within_bounds(filter.tags)) return invalid();
  return {};
}

// Works on a copy and keeps order and repeats; the filter itself, and so its canonical text, keeps
// the tags as they were sent.
std::vector<std::string> normalised_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out = tags;
  search::collapse_each_whitespace(out);
  return out;
}

// The notebook id gets no parameter. A caller has to turn it into document_ids beforehand, or the
// search is not narrowed by it.
std::vector<sql::SqlValue> bind_filter(std::string match, const SearchFilter& filter, std::int64_t row_limit,
                                       std::int64_t row_offset) {
  using sql::SqlValue;
  std::vector<std::string> kinds;
  kinds.reserve(filter.kinds.size());
  for (const entries::EntryKind k : filter.kinds) {
    // The number of the kind is its index in the name list, so the enum and the list must keep the
    // same order.
    kinds.emplace_back(entries::kEntryKindNames[static_cast<std::size_t>(k)]);
  }
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? SqlValue::text(*text) : SqlValue::null();
  };
  const auto optional_integer = [](const std::optional<std::int64_t>& number) {
    return number ? SqlValue::integer(*number) : SqlValue::null();
  };
  // Position decides which ?n a value fills. The scope goes in as its number, 0 to 3, which the
  // conditions compare directly. Empty kinds or tags become "[]" and restrict nothing, because the
  // conditions test the array length; for document_ids null means no restriction, while "[]"
  // matches no entry.
  return {
      SqlValue::text(std::move(match)),
      SqlValue::integer(static_cast<std::int64_t>(filter.scope)),
      optional_text(filter.document_id),
      SqlValue::text(json_texts(kinds)),
      SqlValue::text(json_texts(normalised_tags(filter.tags))),
      optional_integer(filter.created_from_ms),
      optional_integer(filter.created_until_ms),
      SqlValue::integer(row_limit),
      SqlValue::integer(row_offset),
      filter.document_ids ? SqlValue::text(json_texts(*filter.document_ids)) : SqlValue::null(),
      optional_text(filter.source_endpoint_id),
      SqlValue::integer(filter.unknown_source ? 1 : 0),
  };
}

std::vector<sql::Param> as_params(const std::vector<sql::SqlValue>& values) {
  return std::vector<sql::Param>(values.begin(), values.end());
}

}  // namespace zelvan::query
