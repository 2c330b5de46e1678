// Small rules that engine modules apply to the records they hold in memory:
// predicates, finders and counters over JSON entries and texts, and the
// wall clock of the recording controls. Each carries one rule and never
// fails: an entry that is not an object, or a member of another JSON type
// than the rule expects, simply does not match. An absent member compares
// as JSON null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::sharing {
// Every entry has a text "document_id" found in `document_ids` (an empty list is true).
bool entries_reference_known_documents(std::span<const core::json::Value> entries,
                                       const std::set<std::string>& document_ids);
// Some entry's "id" is not `id` in its text form; false for an empty list.
bool any_entry_with_other_id(std::span<const core::json::Value> entries, std::string_view id);
// The first entry whose "owner_account" is `account` and whose "document"
// has the "id" `document_id`.
const core::json::Value* find_owned_document_entry(std::span<const core::json::Value> entries,
                                                   std::string_view account, std::string_view document_id);
}  // namespace zelvan::sharing

namespace zelvan::document_edits {
// Every text of `a` equals the lower-cased form of some text of `b` (an empty `a` is true).
bool all_in_lowercased(std::span<const std::string> a, std::span<const std::string> b);
// The lower-cased form of some text of `texts` contains `text`.
bool any_lowercased_contains(std::string_view text, std::span<const std::string> texts);
}  // namespace zelvan::document_edits

namespace zelvan::search {
// Every text is a UUID in one of the accepted forms (an empty list is true).
bool all_valid_uuids(std::span<const std::string> texts);
}  // namespace zelvan::search

namespace zelvan::generation_jobs {
// No entry's "segments" holds more than 512 characters of "text" in total.
bool segments_within_text_limit(std::span<const core::json::Value> entries);
// Some entry's "segments" is a non-empty array.
bool any_with_segments(std::span<const core::json::Value> entries);
// Some entry's "complete" is not the boolean true.
bool any_incomplete(std::span<const core::json::Value> entries);
// The first entry whose "index" is a non-negative integer equal to `index`.
const core::json::Value* find_by_index(std::span<const core::json::Value> entries, std::uint64_t index);
}  // namespace zelvan::generation_jobs

namespace zelvan::notebook_overview {
// Current entries whose "document_id" equals that of no stored entry.
std::size_t count_new_documents(std::span<const core::json::Value> current,
                                std::span<const core::json::Value> stored);
}  // namespace zelvan::notebook_overview

namespace zelvan::exports {
// Segments whose text is not blank and whose start is before their end.
std::size_t count_timed_segments(std::span<const note_record::TranscriptSegment> segments);
}  // namespace zelvan::exports

namespace zelvan::cloud_integrations {
// Paths that have a file name other than "cloud-integrations.enc".
std::size_t count_other_files(std::span<const std::filesystem::path> paths);
}  // namespace zelvan::cloud_integrations

namespace zelvan::mindmap {
struct NodeSize {
  double width = 0;
  double height = 0;
};
// Some width or height is not finite or lies outside 24 to 2000.
bool has_invalid_node_size(std::span<const NodeSize> nodes);
}  // namespace zelvan::mindmap

namespace zelvan::notebook_overview_map {
// The same bounds as the mind map's.
bool has_invalid_node_size(std::span<const mindmap::NodeSize> nodes);
}  // namespace zelvan::notebook_overview_map

namespace zelvan::recording_controls {
// Wall-clock milliseconds since the Unix epoch; 0 before it, saturating.
std::uint64_t now_unix_ms();
}  // namespace zelvan::recording_controls
