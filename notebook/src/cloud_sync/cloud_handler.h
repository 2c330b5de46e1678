// Cloud commands run for another of the user's devices: the checks every
// command passes first, the dispatch of its action, and the link lookup the
// actions share.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// In order: the sync gate, this device's scope, a peer of the same account
// that is another device, a trusted peer, the integrations record; then the
// action. Answers the CloudReply ({"result", ...}) or the first failure.
JsonResult run_cloud_command(NotebookStore& store, const peers::PeerScope& peer, const CloudCommand& command);

// The link `key_id` as `peer` may use it for `channel`: active, not
// revoked, of an enabled integration held in `secrets`, in the direction
// the channel travels (`inbound` for objects coming from the peer), with
// the peer at its other end. Anything else is authentication_failed.
EngineResult<Link> find_link(const Secrets& secrets, const peers::PeerScope& peer, const Uuid& key_id,
                             CloudChannel channel, bool inbound);

// An outgoing link, active and not revoked, of the integration, made for
// the peer (all three ids).
bool link_sends_to(const Link& link, const Uuid& integration_id, const peers::PeerScope& peer);
// An incoming link, active and not revoked, of the integration, whose
// offer came from the peer.
bool is_inbound_link_of(const Link& link, const Uuid& integration_id, const peers::PeerScope& peer);

}  // namespace zelvan::cloud_sync
