// The peer device a direct-record command runs for: the core's record.
#pragma once

#include "account_trust/peer_scope.h"

namespace zelvan::peers {

using core::account_trust::PeerScope;
using core::account_trust::peer_scope_to_value;
using core::account_trust::read_peer_scope;
using core::account_trust::read_peer_scope_text;
using core::account_trust::write_peer_scope_text;
using core::account_trust::kPeerScopeKind;

}  // namespace zelvan::peers
