// Whether a cached attachment thumbnail still belongs to its attachment.
#pragma once

#include <string_view>

#include "json/value.h"

namespace zelvan::documents {

// True only for an object whose "version" is the integer 2, whose "asset_id"
// is the attachment's identifier text and whose "metadata" equals the
// attachment's current metadata (as JSON: member order does not matter and a
// repeated member counts with its last value). Any other entry is dropped.
bool cached_thumbnail_matches(const core::json::Value& entry, std::string_view attachment_id,
                              const core::json::Value& metadata);

}  // namespace zelvan::documents
