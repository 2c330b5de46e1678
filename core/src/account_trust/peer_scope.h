// One device of an account: the peer a command, a grant or a processing
// channel is about. The forms of the three texts are checked by whoever
// uses them, not here. Two scopes are equal when all three texts are, byte
// for byte.
#pragma once

#include <string>

#include "json/fields.h"
#include "json/record.h"
#include "json/text_cursor.h"

namespace core::account_trust {

struct PeerScope {
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;

  bool operator==(const PeerScope&) const = default;
};

// The three strings are required; undeclared members are passed over,
// repeated ones refused. The engine's records also take the array of the
// three in that order; the connectivity library's commands take an object
// only.
json::Decoded<PeerScope> read_peer_scope(const json::Value& value);
json::Decoded<PeerScope> read_peer_scope_object(const json::Value& value);
// An object with the three members in that order.
json::Value peer_scope_to_value(const PeerScope& scope);
// The same straight from and to text (json/record.h's read_text, write_text).
bool read_peer_scope_text(json::TextCursor& cursor, PeerScope& out);
bool write_peer_scope_text(std::string& out, const PeerScope& scope);

// The scope as a member of the records that carry one: either form, or an
// object only.
inline constexpr auto kPeerScopeKind = json::kind::custom<PeerScope>(&read_peer_scope, &peer_scope_to_value,
                                                                     &read_peer_scope_text, &write_peer_scope_text);
inline constexpr auto kPeerScopeObjectKind = json::kind::custom<PeerScope>(
    &read_peer_scope_object, &peer_scope_to_value, &read_peer_scope_text, &write_peer_scope_text);

}  // namespace core::account_trust
