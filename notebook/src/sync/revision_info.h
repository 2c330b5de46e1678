// One revision of the device's direct record log as cloud sync names it:
// its place in the log, its id and its size. Read from an object (in any
// member order, other members passed over) or from an array of the three
// values; written with "sequence", "id" and "bytes" in that order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::sync {

struct RevisionInfo {
  std::uint64_t sequence = 0;  // ascending position in the sender's log
  std::string id;
  std::uint64_t bytes = 0;  // size of the revision's content, as logged
  bool operator==(const RevisionInfo&) const = default;
};

core::json::Decoded<RevisionInfo> read_revision_info(const core::json::Value& value);
// An array of records.
core::json::Decoded<std::vector<RevisionInfo>> read_revision_infos(const core::json::Value& value);
core::json::Value revision_info_to_value(const RevisionInfo& info);
core::json::Value revision_infos_to_value(const std::vector<RevisionInfo>& infos);

}  // namespace zelvan::sync
