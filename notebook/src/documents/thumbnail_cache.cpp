/*
 * Decides whether a decoded cache entry may be reused, testing shape, version and attachment id
 * first and the metadata last. Both metadata values are reduced to one canonical JSON text and
 * compared as strings.
 */
#include "documents/thumbnail_cache.h"

#include <optional>
#include <string>

#include "json/write.h"

namespace zelvan::documents {
namespace {

// One text per JSON value: repeats collapsed, members in name order.
std::optional<std::string> canonical_text(const core::json::Value& value) {
  return core::json::write(core::json::last_member_wins(value), core::json::MemberOrder::Sorted);
}

}  // namespace

bool cached_thumbnail_matches(const core::json::Value& entry, std::string_view attachment_id,
                              const core::json::Value& metadata) {
  if (!entry.is_object()) return false;
  const core::json::Value* version = entry.find("version");
  if (version == nullptr || version->to_u64() != 2u) return false;
  const core::json::Value* asset_id = entry.find("asset_id");
  if (asset_id == nullptr || !asset_id->is_string() || asset_id->as_string() != attachment_id) {
    return false;
  }
  const core::json::Value* cached = entry.find("metadata");
  if (cached == nullptr) return false;
  const std::optional<std::string> cached_text = canonical_text(*cached);
  // The first operand matters: two empty optionals compare equal, so without it two metadata
  // values that cannot be written would count as a match.
  return cached_text && cached_text == canonical_text(metadata);
}

}  // namespace zelvan::documents
