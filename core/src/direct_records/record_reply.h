// The engine's answer to a record request, as the host hands it to the
// connectivity library: an object tagged by "result", with the cloud sync
// and shared-transfer replies it may carry.
#pragma once

#include "json/fields.h"
#include "json/value.h"

namespace core::direct_records {

inline constexpr std::string_view kRecordReplyResults[] = {"shared", "change_hint", "cloud",  "step",   "inventory",
                                                           "part",   "offset",      "stored", "cursor", "ack"};

// The reply as given, when it reads by its result's rules: every member
// there with its kind, "or null" members also absent, no member the result
// does not name (the results without members, revision infos and shared
// snapshots pass others over).
json::Decoded<json::Value> check_record_reply(const json::Value& value);

}  // namespace core::direct_records
