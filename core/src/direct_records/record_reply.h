// The engine's answer to a record request, as the host hands it to the
// connectivity library: an object tagged by "result", with the cloud sync
// and shared-transfer replies it may carry.
#pragma once

#include "json/fields.h"
#include "json/value.h"

namespace core::direct_records {

inline constexpr std::string_view kRecordReplyResults[] = {"shared", "change_hint", "cloud",  "step",   "inventory",
                                                           "part",   "offset",      "stored", "cursor", "ack"};

// Who reads the reply: the engine refuses members a result does not name;
// the peer channels pass them over (in the reply, its change hint and its
// shared reply), so that a newer peer's additions do not end a session.
enum class ReplyForm { Engine, Peer };

// The reply as given, when it reads by its result's rules: every member
// there with its kind, "or null" members also absent, and in the engine's
// form no member the result does not name (the results without members,
// revision infos and shared snapshots pass others over).
json::Decoded<json::Value> check_record_reply(const json::Value& value, ReplyForm form);
// The peer channels' reading, where a reader of one argument is wanted.
inline json::Decoded<json::Value> check_peer_record_reply(const json::Value& value) {
  return check_record_reply(value, ReplyForm::Peer);
}

}  // namespace core::direct_records
