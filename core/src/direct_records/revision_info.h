// One revision of the device's direct record log as cloud sync names it:
// its place in the log, its id and its size. Read from an object (in any
// member order, other members passed over) or from an array of the three
// values; written with "sequence", "id" and "bytes" in that order. The
// engine's records and the replies the connectivity library carries read it
// alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace core::direct_records {

struct RevisionInfo {
  std::uint64_t sequence = 0;  // ascending position in the sender's log
  std::string id;
  std::uint64_t bytes = 0;  // size of the revision's content, as logged
  bool operator==(const RevisionInfo&) const = default;
};

json::Decoded<RevisionInfo> read_revision_info(const json::Value& value);
// An array of records.
json::Decoded<std::vector<RevisionInfo>> read_revision_infos(const json::Value& value);
json::Value revision_info_to_value(const RevisionInfo& info);
json::Value revision_infos_to_value(const std::vector<RevisionInfo>& infos);

}  // namespace core::direct_records
