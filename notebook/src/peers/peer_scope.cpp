/*
 * Reads and writes the three-text peer scope, both as a JSON value and straight as text. One
 * record table serves all four functions, so a change to its fields alters both forms at once, and
 * their order also fixes what each array position means: ["a", "b", "c"] reads with b as
 * device_id.
 */
#include "peers/peer_scope.h"

#include "json/record.h"

namespace zelvan::peers {
namespace {

namespace json = core::json;

// Unnamed members are passed over; also the array of the three.
constexpr auto kScopeRecord = json::record<PeerScope>(
    {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore},
    json::field::required("account_id", &PeerScope::account_id, json::kind::text),
    json::field::required("device_id", &PeerScope::device_id, json::kind::text),
    json::field::required("endpoint_id", &PeerScope::endpoint_id, json::kind::text));

}  // namespace

core::json::Decoded<PeerScope> read_peer_scope(const core::json::Value& value) { return kScopeRecord.read(value); }

core::json::Value peer_scope_to_value(const PeerScope& scope) { return kScopeRecord.write(scope); }

bool read_peer_scope_text(core::json::TextCursor& cursor, PeerScope& out) { return kScopeRecord.read_text(cursor, out); }
bool write_peer_scope_text(std::string& out, const PeerScope& scope) { return kScopeRecord.write_text(scope, out); }

}  // namespace zelvan::peers
