// The overview shown as a mind map: topics derived from one version (the
// draft's title as the root, its outline topics and their children, or its
// summary when it has no outline), with ids that depend only on the version
// and the topic's place, laid out in a viewport mode. Nothing is stored;
// the only user state, the collapsed topics, comes with every request.
#pragma once

#include <vector>

#include "base/engine_error.h"
#include "generation_store/overview_record.h"
#include "json/value.h"
#include "mindmap/map_record.h"

namespace zelvan::notebook_overview {

// The answer of the map command's "get" (topics and their layout) or
// "sources" (what one topic was made from). invalid_config for an unknown
// action, a size out of range or a missing topic id; invalid_request for a
// layout mode or node sizes that do not read; not_found for an id that is
// no topic of this version; invalid_evidence for a source the version does
// not hold.
JsonResult overview_map(const Overview& version, const core::json::Value& command);

// Appends one topic: its id from the version and its place, its order, its
// source label and the number of notes its sources come from.
EngineResult<void> add_overview_topic(std::vector<core::mindmap::MapNode>& topics, const Overview& version,
                                      const std::string& text, const std::optional<Uuid>& parent_id,
                                      std::vector<std::string> source_ids, core::json::Value scope);

}  // namespace zelvan::notebook_overview
