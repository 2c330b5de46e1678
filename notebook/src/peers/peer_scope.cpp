#include "peers/peer_scope.h"

namespace zelvan::peers {

core::json::Decoded<PeerScope> read_peer_scope(const core::json::Value& value) {
  using namespace core::json;
  static constexpr std::string_view kNames[] = {"account_id", "device_id", "endpoint_id"};
  ZV_TRY_ASSIGN(const Fields fields, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  PeerScope out;
  ZV_TRY_ASSIGN(out.account_id, read_required(fields, 0, read_text));
  ZV_TRY_ASSIGN(out.device_id, read_required(fields, 1, read_text));
  ZV_TRY_ASSIGN(out.endpoint_id, read_required(fields, 2, read_text));
  return out;
}

core::json::Value peer_scope_to_value(const PeerScope& scope) {
  core::json::Value out = core::json::Value::object();
  out.set("account_id", scope.account_id);
  out.set("device_id", scope.device_id);
  out.set("endpoint_id", scope.endpoint_id);
  return out;
}

}  // namespace zelvan::peers
