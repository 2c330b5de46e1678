// The control exchange that sets up a cloud link between two of the user's
// devices: the device holding an integration offers it to a peer, the peer
// accepts and acknowledges, the offering device confirms. And the listing
// of the links with a peer.
#pragma once

#include "base/engine_error.h"
#include "cloud_sync/control_records.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// Each takes the requesting peer, this device's scope and the loaded record
// (changed in place; saved by the actions that change it) and answers the
// reply's JSON value.

// "integrations": the enabled integrations that can be offered.
JsonResult control_list(const Secrets& secrets);
// "offer": the offer of the outgoing link to the peer for the integration,
// made the first time (a new key, key id and namespaces).
JsonResult control_offer(NotebookStore& store, const peers::PeerScope& peer, const peers::PeerScope& own,
                         Secrets& secrets, const Uuid& integration_id);
// "control_ack": the peer's offer checked and kept as an incoming link.
JsonResult control_accept(NotebookStore& store, const peers::PeerScope& peer, const peers::PeerScope& own,
                          Secrets& secrets, const CloudControlOffer& offer);
// "ack": the outgoing link the acknowledgement names made active.
JsonResult control_confirm(NotebookStore& store, const peers::PeerScope& peer, Secrets& secrets,
                           const CloudControlAck& ack);
// "links": the links with the peer that are not revoked, with their
// progress; neither key nor credential.
JsonResult list_links(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets);

}  // namespace zelvan::cloud_sync
