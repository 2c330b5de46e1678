#include "cloud_sync/control.h"

#include <array>
#include <limits>

#include "cloud_sync/cloudkit_reservations.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/payload.h"
#include "cloud_sync/progress.h"
#include "platform/random.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "trust/revocations.h"

namespace zelvan::cloud_sync {
namespace {

using core::domain::format_uuid;
using core::json::Value;
namespace objects = core::cloud_sync;

// Enabled, and a CloudKit credential still holds a web auth token.
bool is_usable(const Config& config) {
  return config.integration.enabled &&
         (!config.credential.cloudkit || !config.credential.cloudkit->web_auth_token.empty());
}

bool same_integration(const CloudIntegration& a, const CloudIntegration& b) {
  return a.id == b.id && a.provider == b.provider && a.grant_id == b.grant_id && a.enabled == b.enabled;
}

// 32 secure random bytes.
EngineResult<std::array<std::uint8_t, 32>> random_32() {
  std::array<std::uint8_t, 32> bytes{};
  if (!core::platform::random_bytes(bytes)) return engine_failure(EngineError::RandomUnavailable);
  return bytes;
}

EngineResult<std::string> random_namespace() {
  ZV_TRY_ASSIGN(const auto bytes, random_32());
  return core::text::to_hex(bytes);
}

// The first outgoing link to `peer` for the integration that is not revoked.
Link* offered_link(Secrets& secrets, const peers::PeerScope& peer, const std::string& integration_id) {
  for (auto& entry : secrets.links) {
    Link& link = entry.second;
    if (link.outgoing && !link.revoked && link.offer.integration.id == integration_id &&
        link.offer.recipient == peer) {
      return &link;
    }
  }
  return nullptr;
}

EngineResult<Link> new_offered_link(NotebookStore& store, const peers::PeerScope& peer, const peers::PeerScope& own,
                                    const Config& config) {
  Link link;
  ZV_TRY_ASSIGN(auto key, random_32());
  link.offer.key = core::text::encode_base64(key);
  core::text::wipe(key.data(), key.size());
  ZV_TRY_ASSIGN(const Revocations revocations, load_revocations(store, own.endpoint_id));
  link.revocation_epoch = revocation_epoch(revocations, peer.endpoint_id);
  const auto key_id = core::new_id();
  if (!key_id) return engine_failure(EngineError::RandomUnavailable);
  link.offer.key_id = *core::domain::parse_uuid(*key_id);
  ZV_TRY_ASSIGN(link.offer.data_namespace, random_namespace());
  ZV_TRY_ASSIGN(link.offer.receipt_namespace, random_namespace());
  link.offer.version = kOfferVersion;
  link.offer.integration = config.integration;
  link.offer.sender = own;
  link.offer.recipient = peer;
  link.offer.credential = config.credential;
  link.outgoing = true;
  return link;
}

// The checks of an offer that need nothing stored, in order.
bool offer_passes_checks(const CloudControlOffer& offer, const peers::PeerScope& peer, const peers::PeerScope& own) {
  return offer.version == kOfferVersion && offer.sender == peer && offer.recipient == own &&
         core::text::is_lower_hex_digest(offer.data_namespace) &&
         core::text::is_lower_hex_digest(offer.receipt_namespace) &&
         offer.data_namespace != offer.receipt_namespace &&
         objects::is_valid_credential(offer.credential, offer.integration) && offer.integration.enabled;
}

// A link stored under the offer's key id must be this same offer, received.
bool matches_stored(const Link& stored, const CloudControlOffer& offer) {
  return !stored.outgoing && !stored.revoked && stored.offer.key == offer.key &&
         same_integration(stored.offer.integration, offer.integration) && stored.offer.sender == offer.sender &&
         stored.offer.recipient == offer.recipient && stored.offer.data_namespace == offer.data_namespace &&
         stored.offer.receipt_namespace == offer.receipt_namespace;
}

// An offered CloudKit credential brings at most its web auth token: kept as
// an alternate, and installed when the held credential has none.
EngineResult<void> accept_offered_token(Config& held, const CloudControlOffer& offer, std::uint64_t epoch) {
  if (!objects::same_cloudkit_identity(held.credential, offer.credential)) {
    return engine_failure(EngineError::AuthenticationFailed, "another CloudKit identity");
  }
  const std::string& token = offer.credential.cloudkit->web_auth_token;
  CloudKitRecovery& recovery = held.cloudkit_recovery;
  if (token == held.credential.cloudkit->web_auth_token || recovery.saturated) return {};
  const auto fingerprint = objects::token_fingerprint(held.credential, token);
  if (std::binary_search(recovery.rejected.begin(), recovery.rejected.end(), *fingerprint)) return {};
  for (const CloudKitAlternate& alternate : recovery.alternates) {
    if (alternate.token == token) return {};
  }
  if (recovery.alternates.size() >= kMaxAlternates) recovery.alternates.erase(recovery.alternates.begin());
  CloudKitAlternate added;
  added.token = token;
  added.grantor = CloudKitGrantor{offer.sender, epoch};
  recovery.alternates.push_back(std::move(added));
  if (!held.credential.cloudkit->web_auth_token.empty()) return {};
  if (held.credential.credential_version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "credential version at its limit");
  }
  ZV_TRY_ASSIGN(const bool promoted, promote_alternate(held));
  if (promoted) {
    ++held.credential.credential_version;
    if (held.cloudkit_journal) complete_pending(*held.cloudkit_journal);
  }
  return {};
}

// Brings the held integration up to date with an accepted offer.
EngineResult<void> update_held(Config& held, const CloudControlOffer& offer, std::uint64_t epoch) {
  if (held.integration.provider != offer.integration.provider ||
      held.integration.grant_id != offer.integration.grant_id ||
      held.credential.registration_id != offer.credential.registration_id || !held.integration.enabled) {
    return engine_failure(EngineError::AuthenticationFailed, "held integration differs");
  }
  if (offer.credential.cloudkit) return accept_offered_token(held, offer, epoch);
  const std::uint64_t held_version = held.credential.credential_version;
  const std::uint64_t offered_version = offer.credential.credential_version;
  if (offered_version == held_version) {
    if (!objects::credential_may_replace(held.credential, offer.credential)) {
      return engine_failure(EngineError::AuthenticationFailed, "another credential of the same version");
    }
  } else if (offered_version > held_version) {
    if (held.cloudkit_journal) complete_pending(*held.cloudkit_journal);
    held.credential = offer.credential;
  }
  return {};
}

}  // namespace

JsonResult control_list(const Secrets& secrets) {
  results::Integrations out;
  for (const auto& entry : secrets.integrations) {
    if (is_usable(entry.second)) out.integrations.push_back(entry.second.integration);
  }
  return cloud_reply(out);
}

JsonResult control_offer(NotebookStore& store, const peers::PeerScope& peer, const peers::PeerScope& own,
                         Secrets& secrets, const Uuid& integration_id) {
  const std::string id = format_uuid(integration_id);
  const auto config = secrets.integrations.find(id);
  if (config == secrets.integrations.end() || !is_usable(config->second)) {
    return engine_failure(EngineError::AuthenticationFailed, "integration not offered");
  }
  Link* reused = offered_link(secrets, peer, id);
  Link made;
  if (!reused) {
    if (secrets.links.size() >= kMaxLinks) return engine_failure(EngineError::ObjectTooLarge, "256 links");
    ZV_TRY_ASSIGN(made, new_offered_link(store, peer, own, config->second));
  }
  Link& link = reused ? *reused : made;
  ZV_TRY_ASSIGN(link.offer.received_direct, load_direct_receipt(store, peer));
  if (!reused) secrets.links.insert_or_assign(format_uuid(link.offer.key_id), link);
  const Link& stored = secrets.links.at(format_uuid(link.offer.key_id));
  ZV_TRY(save_integrations(store, secrets));
  return cloud_reply(results::Offer{stored.offer});
}

JsonResult control_accept(NotebookStore& store, const peers::PeerScope& peer, const peers::PeerScope& own,
                          Secrets& secrets, const CloudControlOffer& offer) {
  if (!offer_passes_checks(offer, peer, own)) return engine_failure(EngineError::AuthenticationFailed, "offer refused");
  ZV_TRY_ASSIGN(const Revocations revocations, load_revocations(store, own.endpoint_id));
  const std::uint64_t epoch = revocation_epoch(revocations, peer.endpoint_id);
  ZV_TRY(decode_link_key(offer.key));

  const std::string key_id = format_uuid(offer.key_id);
  const auto stored = secrets.links.find(key_id);
  if (stored == secrets.links.end()) {
    if (secrets.links.size() >= kMaxLinks) return engine_failure(EngineError::ObjectTooLarge, "256 links");
  } else if (!matches_stored(stored->second, offer)) {
    return engine_failure(EngineError::AuthenticationFailed, "another link under this key id");
  }

  const std::string& integration_id = offer.integration.id;
  const auto held = secrets.integrations.find(integration_id);
  if (held != secrets.integrations.end()) {
    ZV_TRY(update_held(held->second, offer, epoch));
  } else {
    if (secrets.integrations.size() >= kMaxIntegrations) {
      return engine_failure(EngineError::ObjectTooLarge, "32 integrations");
    }
    Config config;
    config.integration = offer.integration;
    config.credential = offer.credential;
    if (offer.credential.cloudkit) config.cloudkit_grantor = CloudKitGrantor{peer, epoch};
    secrets.integrations.emplace(integration_id, std::move(config));
  }

  const Uuid integration_uuid = *core::domain::parse_uuid(integration_id);
  for (const auto& entry : secrets.links) {
    const Link& link = entry.second;
    if (link.outgoing && !link.revoked && link.offer.integration.id == integration_id && link.offer.recipient == peer) {
      ZV_TRY(apply_direct_receipt(store, link.offer.key_id, peer, integration_uuid, offer.received_direct));
    }
  }

  Link link;
  link.revocation_epoch = epoch;
  link.offer = offer;
  link.active = true;
  secrets.links.insert_or_assign(key_id, std::move(link));
  ZV_TRY(save_integrations(store, secrets));

  CloudControlAck ack{integration_uuid, offer.key_id, std::nullopt};
  ZV_TRY_ASSIGN(ack.received_direct, load_direct_receipt(store, peer));
  return cloud_reply(results::ControlAck{ack});
}

JsonResult control_confirm(NotebookStore& store, const peers::PeerScope& peer, Secrets& secrets,
                           const CloudControlAck& ack) {
  const auto found = secrets.links.find(format_uuid(ack.key_id));
  if (found == secrets.links.end() || !found->second.outgoing || found->second.revoked ||
      found->second.offer.integration.id != format_uuid(ack.integration_id) || found->second.offer.recipient != peer) {
    return engine_failure(EngineError::AuthenticationFailed, "no offered link for this acknowledgement");
  }
  ZV_TRY(apply_direct_receipt(store, ack.key_id, peer, ack.integration_id, ack.received_direct));
  found->second.active = true;
  ZV_TRY(save_integrations(store, secrets));
  return cloud_reply(results::Ack{});
}

JsonResult list_links(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets) {
  results::Links out;
  for (const auto& entry : secrets.links) {
    const Link& link = entry.second;
    if (link.revoked || (link.offer.sender != peer && link.offer.recipient != peer)) continue;
    ZV_TRY_ASSIGN(const Progress progress, load_progress(store, link.offer.key_id));
    const auto held = secrets.integrations.find(link.offer.integration.id);
    if (held == secrets.integrations.end()) {
      return engine_failure(EngineError::AuthenticationFailed, "a link's integration is gone");
    }
    out.links.push_back({held->second.integration, link.offer.key_id, link.outgoing, link.active,
                         link.offer.data_namespace, link.offer.receipt_namespace, progress.prepared, progress.uploaded,
                         progress.acknowledged});
  }
  return cloud_reply(out);
}

}  // namespace zelvan::cloud_sync
