/*
 * Reads and writes a peer scope as a JSON value or straight as text. One template describes the
 * record, instantiated once for objects and arrays and once for objects only, and the functions
 * below pass their work to one of the two.
 */
#include "account_trust/peer_scope.h"

namespace core::account_trust {
namespace {

template <json::Shapes kShapes>
constexpr auto scope_record() {
  // The order of the fields is part of the format: the array ["a","d","e"] means account "a",
  // device "d", endpoint "e". Reordering them would change the written text and the meaning of
  // arrays already stored.
  return json::record<PeerScope>({.shapes = kShapes, .unknown = json::Unknown::Ignore},
                                 json::field::required("account_id", &PeerScope::account_id, json::kind::text),
                                 json::field::required("device_id", &PeerScope::device_id, json::kind::text),
                                 json::field::required("endpoint_id", &PeerScope::endpoint_id, json::kind::text));
}
constexpr auto kScopeRecord = scope_record<json::Shapes::ObjectOrArray>();
constexpr auto kScopeObjectRecord = scope_record<json::Shapes::ObjectOnly>();

}  // namespace

json::Decoded<PeerScope> read_peer_scope(const json::Value& value) { return kScopeRecord.read(value); }
json::Decoded<PeerScope> read_peer_scope_object(const json::Value& value) { return kScopeObjectRecord.read(value); }

json::Value peer_scope_to_value(const PeerScope& scope) { return kScopeRecord.write(scope); }

bool read_peer_scope_text(json::TextCursor& cursor, PeerScope& out) { return kScopeRecord.read_text(cursor, out); }
bool write_peer_scope_text(std::string& out, const PeerScope& scope) { return kScopeRecord.write_text(scope, out); }

}  // namespace core::account_trust
