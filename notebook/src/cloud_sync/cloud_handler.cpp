/*
 * Runs a peer's cloud command: it checks this device, its session and the peer, loads the
 * integrations, and passes the decoded action to the function that carries it out. The checks run
 * before the secrets are loaded, so a refused peer never gets as far as the link data. The link
 * helpers below decide which links a peer may use; the two predicates test one link while walking
 * over many, and find_link looks one up by key id and says why it does not fit.
 */
#include "cloud_sync/cloud_handler.h"

#include "cloud_sync/apply.h"
#include "cloud_sync/control.h"
#include "cloud_sync/garbage.h"
#include "cloud_sync/incoming.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/outbox.h"
#include "cloud_sync/prepare.h"
#include "cloud_sync/settlement.h"
#include "cloud_sync/status.h"
#include "common/overloaded.h"
#include "trust/peer_roster.h"

namespace zelvan::cloud_sync {
namespace {

namespace a = cloud_actions;

}  // namespace

JsonResult run_cloud_command(NotebookStore& store, const peers::PeerScope& peer, const CloudCommand& command) {
  ZV_TRY(check_sync_allowed(store));
  // Gives both this device's own scope, for the comparison with the peer, and the session that the
  // trust check is made against.
  ZV_TRY_ASSIGN(const SignedInSession current, signed_in_session(store));
  const SignedIn& now = current.now;
  const peers::PeerScope& own = now.scope;
  // The endpoint tells devices apart here: a peer with this device's own endpoint is refused
  // whatever its device id says.
  if (peer.account_id != own.account_id || peer.endpoint_id == own.endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "peer of another account or this device");
  }
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer, current.session));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  // Loaded once for the command, so the checks and the action see the same set of links and
  // integrations.
  ZV_TRY_ASSIGN(Secrets secrets, load_integrations(store, now));
  // There is no catch-all handler, so a new alternative in CloudCommand does not compile until it
  // gets a lambda here. All handlers must return the same type, as std::visit requires.
  return std::visit(core::Overloaded{
                        [&](const a::ControlList&) { return control_list(secrets); },
                        [&](const a::ControlOffer& offer) {
                          // Offering and accepting also need this device's own scope, because an
                          // offer names both its sender and its recipient.
                          return control_offer(store, peer, own, secrets, offer.integration_id);
                        },
                        [&](const a::ControlAccept& accept) {
                          return control_accept(store, peer, own, secrets, accept.offer);
                        },
                        [&](const a::ControlConfirm& confirm) {
                          return control_confirm(store, peer, secrets, confirm.ack);
                        },
                        [&](const a::Links&) { return list_links(store, peer, secrets); },
                        [&](const a::Status& c) { return link_status(store, peer, secrets, c.integration_id); },
                        [&](const a::Prepare& c) { return prepare_delta(store, peer, secrets, c.integration_id); },
                        [&](const a::Outgoing& c) { return list_outgoing(store, peer, secrets, c.integration_id); },
                        [&](const a::Read& c) {
                          return read_object(store, peer, secrets, c.integration_id, c.object_id, c.offset);
                        },
                        [&](const a::Uploaded& c) {
                          return mark_uploaded(store, peer, secrets, c.integration_id, c.object_id);
                        },
                        [&](const a::ReceiveBegin& c) { return receive_begin(store, peer, secrets, c); },
                        [&](const a::ReceivePart& c) { return receive_part(store, peer, secrets, c); },
                        [&](const a::ReceiveCancel& c) {
                          return receive_cancel(store, peer, secrets, c.integration_id, c.object_id);
                        },
                        [&](const a::ReceiveFinish& c) {
                          return receive_finish(store, peer, secrets, c.integration_id, c.object_id);
                        },
                        [&](const a::Apply& c) { return apply_step(store, peer, secrets, c.integration_id); },
                        [&](const a::CollectReady& c) { return collect_ready(store, peer, secrets, c.integration_id); },
                        [&](const a::Collect& c) {
                          return collect_object(store, peer, secrets, c.integration_id, c.object_id);
                        },
                        [&](const a::ReconcileDirect& c) {
                          return reconcile_direct(store, peer, secrets, c.integration_id, c.limit);
                        },
                        [&](const a::ReplayKnownDelta& c) { return replay_known_delta(store, peer, secrets, c); },
                        [&](const a::MaintenanceReceipts& c) {
                          // A page without `after` starts from 0, just as one that gives 0; the
                          // garbage list below does the same.
                          return maintenance_receipts(store, peer, secrets, c.integration_id, c.after.value_or(0),
                                                      c.limit);
                        },
                        [&](const a::GarbageList& c) {
                          return list_pending_garbage(store, peer, secrets, c.integration_id, c.after.value_or(0),
                                                      c.limit);
                        },
                        [&](const a::GarbageAuthorize& c) {
                          return authorize_garbage(store, peer, secrets, c.integration_id, c.object_id);
                        },
                        [&](const a::GarbageDeleted& c) {
                          return garbage_deleted(store, peer, secrets, c.integration_id, c.object_id);
                        },
                    },
                    command);
}

// Leaves open whether the integration is enabled, so callers that need that must check it
// themselves. The link holds the integration id as text, hence the formatting before the
// comparison.
bool link_sends_to(const Link& link, const Uuid& integration_id, const peers::PeerScope& peer) {
  return link.outgoing && link.active && !link.revoked &&
         link.offer.integration.id == core::domain::format_uuid(integration_id) && link.offer.recipient == peer;
}

// The mirror of link_sends_to: on an incoming link the peer is the offer's sender, not its
// recipient.
bool is_inbound_link_of(const Link& link, const Uuid& integration_id, const peers::PeerScope& peer) {
  return !link.outgoing && link.active && !link.revoked &&
         link.offer.integration.id == core::domain::format_uuid(integration_id) && link.offer.sender == peer;
}

// Returns a copy of the link, so the result does not depend on the lifetime of `secrets`. All
// refusals share one error variant and differ only in their detail text.
EngineResult<Link> find_link(const Secrets& secrets, const peers::PeerScope& peer, const Uuid& key_id,
                             CloudChannel channel, bool inbound) {
  // Links are keyed by the formatted id, so the spelling used in the command does not matter once
  // it is a Uuid.
  const auto found = secrets.links.find(core::domain::format_uuid(key_id));
  if (found == secrets.links.end()) return engine_failure(EngineError::AuthenticationFailed, "no such link");
  const Link& link = found->second;
  if (!link.active || link.revoked) return engine_failure(EngineError::AuthenticationFailed, "link not active");
  const auto config = secrets.integrations.find(link.offer.integration.id);
  // Enabled is read from the integration held now, not from the copy inside the link's offer.
  if (config == secrets.integrations.end() || !config->second.integration.enabled) {
    return engine_failure(EngineError::AuthenticationFailed, "link of no enabled integration");
  }
  // Deltas go from the offer's sender to its recipient, receipts back.
  const bool outgoing_wanted = (channel == CloudChannel::Delta) != inbound;
  // Example: a delta to the peer gives true != false, so an outgoing link is wanted; a receipt
  // from the peer gives false != true, the same link. A delta from the peer or a receipt to it
  // gives false and wants an incoming one.
  if (link.outgoing != outgoing_wanted) return engine_failure(EngineError::AuthenticationFailed, "wrong direction");
  if (link_peer(link) != peer) return engine_failure(EngineError::AuthenticationFailed, "link of another peer");
  return link;
}

}  // namespace zelvan::cloud_sync
