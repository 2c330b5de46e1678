/*
 * Stateless rules over spans that the caller owns, grouped by the namespace of the module they
 * serve. The JSON rules reach members through one helper that yields null for whatever is missing,
 * so they need no error path of their own. Finders return pointers into the caller's span, and the
 * remaining functions return a flag or a number. The two node size rules share one set of bounds.
 */
#include "store/record_predicates.h"

#include <cmath>

#include "domain/ids.h"
#include "platform/clock.h"
#include "text/unicode.h"

namespace zelvan {
namespace {

using core::json::Value;

// Lives as long as the program, so that member can return a reference to it when there is nothing
// to find.
const Value kNull;

// A member of an entry, or null when the entry is not an object or lacks it.
const Value& member(const Value& entry, std::string_view name) {
  // This test lets calls be nested: if "document" is missing, the inner call gives null, which is
  // no object, so the outer call gives null too.
  if (!entry.is_object()) return kNull;
  const Value* found = entry.find(name);
  return found != nullptr ? *found : kNull;
}

bool is_text(const Value& value, std::string_view text) { return value.is_string() && value.as_string() == text; }

// Unicode scalar values of well-formed UTF-8: every byte that does not
// continue a sequence starts one.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the top bits 10. For E2 82 AC the masked values are C0, 80 and 80, so
  // the three bytes count as one character.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// NaN compares false with both bounds and would pass without the finiteness test. The bounds
// themselves, 24 and 2000, are valid.
bool node_size_invalid(double v) { return !std::isfinite(v) || v < 24 || v > 2000; }

bool any_invalid_size(std::span<const mindmap::NodeSize> nodes) {
  for (const auto& node : nodes) {
    if (node_size_invalid(node.width) || node_size_invalid(node.height)) return true;
  }
  return false;
}

}  // namespace

namespace sharing {
bool entries_reference_known_documents(std::span<const Value> entries, const std::set<std::string>& document_ids) {
  for (const Value& entry : entries) {
    const Value& id = member(entry, "document_id");
    if (!id.is_string() || !document_ids.contains(id.as_string())) return false;
  }
  return true;
}

bool any_entry_with_other_id(std::span<const Value> entries, std::string_view id) {
  for (const Value& entry : entries) {
    // An entry without an "id", or with one that is not text, counts as having another id.
    if (!is_text(member(entry, "id"), id)) return true;
  }
  return false;
}

const Value* find_owned_document_entry(std::span<const Value> entries, std::string_view account,
                                       std::string_view document_id) {
  for (const Value& entry : entries) {
    if (is_text(member(entry, "owner_account"), account) &&
        is_text(member(member(entry, "document"), "id"), document_id)) {
      // Points into the caller's span, so it is valid only as long as that storage is.
      return &entry;
    }
  }
  return nullptr;
}
}  // namespace sharing

namespace document_edits {
// Only `b` is lowered, once and before the nested loops. Texts of `a` are compared as given, so
// one with an upper-case letter such as "ABC" finds no match.
bool all_in_lowercased(std::span<const std::string> a, std::span<const std::string> b) {
  std::vector<std::string> lowered;
  lowered.reserve(b.size());
  for (const std::string& text : b) lowered.push_back(core::text::lower_case(text));
  for (const std::string& text : a) {
    bool found = false;
    for (const std::string& candidate : lowered) {
      if (candidate == text) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool any_lowercased_contains(std::string_view text, std::span<const std::string> texts) {
  for (const std::string& candidate : texts) {
    // An empty `text` is found in every candidate, so the result is then true unless `texts` is
    // empty.
    if (core::text::lower_case(candidate).find(text) != std::string::npos) return true;
  }
  return false;
}
}  // namespace document_edits

namespace search {
bool all_valid_uuids(std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    if (!core::domain::parse_uuid(text)) return false;
  }
  return true;
}
}  // namespace search

namespace generation_jobs {
bool segments_within_text_limit(std::span<const Value> entries) {
  for (const Value& entry : entries) {
    const Value& segments = member(entry, "segments");
    if (!segments.is_array()) continue;
    // Restarts for each entry, so two entries of 300 characters both pass. Exactly 512 passes and
    // 513 fails.
    std::size_t total = 0;
    for (const Value& segment : segments.as_array()) {
      const Value& text = member(segment, "text");
      if (text.is_string()) total += characters(text.as_string());
    }
    if (total > 512) return false;
  }
  return true;
}

bool any_with_segments(std::span<const Value> entries) {
  for (const Value& entry : entries) {
    const Value& segments = member(entry, "segments");
    if (segments.is_array() && !segments.as_array().empty()) return true;
  }
  return false;
}

bool any_incomplete(std::span<const Value> entries) {
  for (const Value& entry : entries) {
    const Value& complete = member(entry, "complete");
    // The type is tested first, so a number 1 or a missing member counts as incomplete and as_bool
    // is called only on a boolean.
    if (!complete.is_bool() || !complete.as_bool()) return true;
  }
  return false;
}

const Value* find_by_index(std::span<const Value> entries, std::uint64_t index) {
  for (const Value& entry : entries) {
    // The conversion yields no value for an entry that lacks a usable index, and such an entry is
    // skipped.
    const auto value = member(entry, "index").to_u64();
    if (value && *value == index) return &entry;
  }
  return nullptr;
}
}  // namespace generation_jobs

namespace notebook_overview {
std::size_t count_new_documents(std::span<const Value> current, std::span<const Value> stored) {
  std::size_t count = 0;
  for (const Value& entry : current) {
    const Value& id = member(entry, "document_id");
    bool known = false;
    for (const Value& old : stored) {
      // Compares whole JSON values, not just texts, so an entry without an id is known once some
      // stored entry lacks one too.
      if (member(old, "document_id") == id) {
        known = true;
        break;
      }
    }
    // Repeated ids in `current` are not merged: two new entries with the same id add 2.
    count += !known;
  }
  return count;
}
}  // namespace notebook_overview

namespace exports {
std::size_t count_timed_segments(std::span<const note_record::TranscriptSegment> segments) {
  std::size_t count = 0;
  for (const auto& segment : segments) {
    // The strict comparison leaves out segments of zero length as well as reversed ones.
    count += !core::text::trim_white_space(segment.text).empty() && segment.start_ms < segment.end_ms;
  }
  return count;
}
}  // namespace exports

namespace cloud_integrations {
std::size_t count_other_files(std::span<const std::filesystem::path> paths) {
  std::size_t count = 0;
  for (const auto& path : paths) {
    const auto name = path.filename();
    // A path such as "/" has an empty file name and is not counted.
    count += !name.empty() && name != "cloud-integrations.enc";
  }
  return count;
}
}  // namespace cloud_integrations

namespace mindmap {
bool has_invalid_node_size(std::span<const NodeSize> nodes) { return any_invalid_size(nodes); }
}  // namespace mindmap

namespace notebook_overview_map {
bool has_invalid_node_size(std::span<const mindmap::NodeSize> nodes) { return any_invalid_size(nodes); }
}  // namespace notebook_overview_map

namespace recording_controls {
std::uint64_t now_unix_ms() {
  const std::int64_t now = core::platform::now_unix_ms();
  // Clamps before the cast, because -5 would otherwise wrap to 18446744073709551611.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}
}  // namespace recording_controls

}  // namespace zelvan
