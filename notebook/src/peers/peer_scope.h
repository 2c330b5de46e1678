#pragma once

#include <string>

#include "json/fields.h"
#include "json/record.h"
#include "json/text_cursor.h"

namespace zelvan::peers {

// The peer device a direct-record command runs for. The forms of the three
// texts are checked by the handlers, not here. Two scopes are equal when all
// three texts are, byte for byte.
struct PeerScope {
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;

  bool operator==(const PeerScope&) const = default;
};

// The three strings are required; undeclared members are passed over,
// repeated ones refused. Also an array of the three in that order.
core::json::Decoded<PeerScope> read_peer_scope(const core::json::Value& value);
// An object with the three members in that order.
core::json::Value peer_scope_to_value(const PeerScope& scope);
// The same straight from and to text (json/record.h's read_text, write_text).
bool read_peer_scope_text(core::json::TextCursor& cursor, PeerScope& out);
bool write_peer_scope_text(std::string& out, const PeerScope& scope);

// The scope as a member of the records that carry one.
inline constexpr auto kPeerScopeKind = core::json::kind::custom<PeerScope>(
    &read_peer_scope, &peer_scope_to_value, &read_peer_scope_text, &write_peer_scope_text);

}  // namespace zelvan::peers
