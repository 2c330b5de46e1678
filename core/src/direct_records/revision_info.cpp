/*
 * Converts revision infos to and from JSON through a single field table, so reading and writing
 * cannot drift apart in names or order. The list functions apply the single-record ones to each
 * element.
 */
#include "direct_records/revision_info.h"

#include "json/record.h"

namespace core::direct_records {
namespace {

namespace json = core::json;

// Field order is part of the format: the array [7,"x",512] reads as sequence 7, id "x" and 512
// bytes.
constexpr auto kRevisionInfoRecord = json::record_exact<RevisionInfo>(
    {.unknown = json::Unknown::Ignore}, json::field::required("sequence", &RevisionInfo::sequence, json::kind::u64),
    json::field::required("id", &RevisionInfo::id, json::kind::text),
    json::field::required("bytes", &RevisionInfo::bytes, json::kind::u64));

}  // namespace

json::Decoded<RevisionInfo> read_revision_info(const json::Value& value) { return kRevisionInfoRecord.read(value); }

json::Decoded<std::vector<RevisionInfo>> read_revision_infos(const json::Value& value) {
  return json::read_list<RevisionInfo>(value, [](const json::Value& element) { return read_revision_info(element); });
}

json::Value revision_info_to_value(const RevisionInfo& info) { return kRevisionInfoRecord.write(info); }

json::Value revision_infos_to_value(const std::vector<RevisionInfo>& infos) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json::Value out = json::Value::array();
  for (const RevisionInfo& info : infos) out.push(revision_info_to_value(info));
  return out;
}

}  // namespace core::direct_records
