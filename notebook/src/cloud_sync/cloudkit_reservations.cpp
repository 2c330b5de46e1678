#include "cloud_sync/cloudkit_reservations.h"

#include <algorithm>
#include <limits>

#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;
namespace objects = core::cloud_sync;
using core::json::Value;

constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint64_t>::max();

bool is_token_text(std::string_view token) {
  return !token.empty() && token.size() <= 16384 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

Value settled(const Config& entry) {
  Value reply = Value::object();
  const bool available = entry.credential.cloudkit && !entry.credential.cloudkit->web_auth_token.empty();
  reply.set("available", available);
  reply.set("credential_version", entry.credential.credential_version);
  reply.set("result", "cloudkit_settled");
  return reply;
}

Value reserved(const Uuid& request_id, std::uint64_t generation, std::uint64_t version, std::uint64_t lease_until_ms,
               const std::string& token) {
  Value reply = Value::object();
  reply.set("credential_version", version);
  reply.set("generation", generation);
  reply.set("lease_until_ms", lease_until_ms);
  reply.set("request_id", core::domain::format_uuid(request_id));
  reply.set("result", "cloudkit_reserved");
  reply.set("web_auth_token", token);
  return reply;
}

bool is_reservation(const CloudKitPending& pending, const Uuid& request_id, std::uint64_t generation,
                    const std::string& grant_id, std::uint64_t version) {
  return pending.request_id == request_id && pending.generation == generation && pending.grant_id == grant_id &&
         pending.credential_version == version;
}

CloudKitCompleted* find_completed(CloudKitJournal& journal, const Uuid& request_id, std::uint64_t generation,
                                  const std::string& grant_id, std::uint64_t version) {
  for (CloudKitCompleted& entry : journal.completed) {
    if (is_reservation(entry.pending, request_id, generation, grant_id, version)) return &entry;
  }
  return nullptr;
}

}  // namespace

EngineResult<std::string> outcome_hash(const CloudKitOutcome& outcome) {
  Value value = outcome_to_value(outcome);
  auto text = json::write(value);
  json::wipe_strings(value);
  if (!text) return engine_failure(EngineError::Json, "outcome text");
  std::string hash = core::text::sha256_hex(*text);
  core::wipe_text(*text);
  return hash;
}

EngineResult<std::string> encode_reservation_key(const CloudCredential& credential, std::string_view token) {
  auto fingerprint = objects::token_fingerprint(credential, token);
  if (!fingerprint) return engine_failure(EngineError::AuthenticationFailed, "no CloudKit credential");
  return std::move(*fingerprint);
}

EngineResult<bool> promote_alternate(Config& entry) {
  CloudKitRecovery& recovery = entry.cloudkit_recovery;
  if (recovery.saturated) return false;
  while (!recovery.alternates.empty()) {
    // Taken off the list first: an alternate that fails its digest is dropped.
    CloudKitAlternate alternate = std::move(recovery.alternates.back());
    recovery.alternates.pop_back();
    ZV_TRY_ASSIGN(const std::string fingerprint, encode_reservation_key(entry.credential, alternate.token));
    if (std::binary_search(recovery.rejected.begin(), recovery.rejected.end(), fingerprint)) continue;
    core::wipe_text(entry.credential.cloudkit->web_auth_token);
    entry.credential.cloudkit->web_auth_token = std::move(alternate.token);
    entry.cloudkit_grantor = alternate.grantor;
    return true;
  }
  return false;
}

EngineResult<void> retire_web_auth_token(Config& entry) {
  if (!entry.credential.cloudkit) return engine_failure(EngineError::AuthenticationFailed, "no CloudKit credential");
  std::string& token = entry.credential.cloudkit->web_auth_token;
  CloudKitRecovery& recovery = entry.cloudkit_recovery;
  if (!token.empty()) {
    ZV_TRY_ASSIGN(std::string fingerprint, encode_reservation_key(entry.credential, token));
    if (recovery.rejected.size() >= kMaxRejectedTokens) {
      recovery.saturated = true;
      recovery.alternates.clear();  // each alternate wipes its token
    } else {
      const auto at = std::lower_bound(recovery.rejected.begin(), recovery.rejected.end(), fingerprint);
      if (at == recovery.rejected.end() || *at != fingerprint) recovery.rejected.insert(at, std::move(fingerprint));
    }
  }
  core::wipe_text(token);
  ZV_TRY(promote_alternate(entry));
  return {};
}

JsonResult reserve_cloudkit(Config& entry, const CloudKitReserve& command) {
  const CloudCredential& credential = entry.credential;
  if (!credential.cloudkit || !entry.integration.enabled ||
      entry.integration.provider != objects::CloudProvider::ICloud || command.grant_id != entry.integration.grant_id ||
      command.credential_version != credential.credential_version ||
      command.container != credential.cloudkit->container || command.environment != credential.cloudkit->environment) {
    return engine_failure(EngineError::AuthenticationFailed, "not this CloudKit credential");
  }
  if (command.api_token_sha256 != core::text::sha256_hex(credential.cloudkit->api_token) ||
      command.request_id == Uuid{}) {
    return engine_failure(EngineError::AuthenticationFailed, "API token or request id");
  }
  const std::string& token = credential.cloudkit->web_auth_token;
  if (token.empty()) return settled(entry);
  const std::string digest = objects::credential_digest(credential);
  if (!entry.cloudkit_journal) entry.cloudkit_journal.emplace();
  CloudKitJournal& journal = *entry.cloudkit_journal;
  if (journal.pending) {
    const CloudKitPending& pending = *journal.pending;
    if (command.now_ms < pending.lease_until_ms) {
      if (pending.request_id == command.request_id && pending.binding == digest) {
        return reserved(command.request_id, pending.generation, command.credential_version, pending.lease_until_ms,
                        token);
      }
      Value busy = Value::object();
      busy.set("result", "cloudkit_busy");
      busy.set("retry_after_ms", pending.lease_until_ms - command.now_ms);
      return busy;
    }
    complete_pending(journal);
  }
  for (const CloudKitCompleted& done : journal.completed) {
    if (done.pending.request_id == command.request_id) {
      return engine_failure(EngineError::Conflict, "request id already used");
    }
  }
  if (journal.next_generation == kMaxVersion) return engine_failure(EngineError::Conflict, "generations exhausted");
  if (command.now_ms > kMaxVersion - kCloudKitLeaseMs) return engine_failure(EngineError::InvalidConfig, "lease end");
  journal.next_generation += 1;
  journal.pending = CloudKitPending{.request_id = command.request_id,
                                    .generation = journal.next_generation,
                                    .grant_id = command.grant_id,
                                    .credential_version = command.credential_version,
                                    .lease_until_ms = command.now_ms + kCloudKitLeaseMs,
                                    .binding = digest};
  return reserved(command.request_id, journal.pending->generation, command.credential_version,
                  journal.pending->lease_until_ms, token);
}

JsonResult settle_cloudkit(Config& entry, const CloudKitSettle& command) {
  if (!entry.integration.enabled || command.grant_id != entry.integration.grant_id || !entry.credential.cloudkit) {
    return engine_failure(EngineError::AuthenticationFailed, "not this CloudKit integration");
  }
  const CloudKitOutcome& outcome = command.outcome;
  const bool has_successor = outcome.kind == OutcomeKind::Response && outcome.successor;
  if (has_successor && !is_token_text(*outcome.successor)) {
    return engine_failure(EngineError::InvalidConfig, "successor is no token");
  }
  ZV_TRY_ASSIGN(std::string hash, outcome_hash(outcome));
  if (!entry.cloudkit_journal) return engine_failure(EngineError::AuthenticationFailed, "no reservation journal");
  CloudKitJournal& journal = *entry.cloudkit_journal;
  if (const CloudKitCompleted* done = find_completed(journal, command.request_id, command.generation,
                                                    command.grant_id, command.credential_version)) {
    if (done->outcome_hash && *done->outcome_hash == hash) return settled(entry);
    return engine_failure(EngineError::Conflict, "reservation abandoned or settled otherwise");
  }
  if (!journal.pending || !is_reservation(*journal.pending, command.request_id, command.generation, command.grant_id,
                                          command.credential_version)) {
    return engine_failure(EngineError::AuthenticationFailed, "no such pending reservation");
  }
  CloudCredential& credential = entry.credential;
  if (command.credential_version != credential.credential_version) {
    return engine_failure(EngineError::Conflict, "credential version changed");
  }
  if (objects::credential_digest(credential) != journal.pending->binding) {
    return engine_failure(EngineError::Conflict, "credential changed");
  }
  std::string& token = credential.cloudkit->web_auth_token;
  if (has_successor && *outcome.successor != token) {
    if (credential.credential_version == kMaxVersion) return engine_failure(EngineError::Conflict, "version at limit");
    core::wipe_text(token);
    token = *outcome.successor;
    credential.credential_version = command.credential_version + 1;
  } else if (outcome.kind == OutcomeKind::AuthenticationRejected) {
    if (credential.credential_version == kMaxVersion) return engine_failure(EngineError::Conflict, "version at limit");
    ZV_TRY(retire_web_auth_token(entry));
    credential.credential_version = command.credential_version + 1;
  }
  CloudKitCompleted done;
  done.pending = std::move(*journal.pending);
  journal.pending.reset();
  done.outcome_hash = std::move(hash);
  done.settled_version = credential.credential_version;
  done.settled_binding = objects::credential_digest(credential);
  done.rejected = outcome.kind == OutcomeKind::AuthenticationRejected;
  push_completed(journal, std::move(done));
  return settled(entry);
}

JsonResult reject_cloudkit(Config& entry, const CloudKitReject& command) {
  if (!entry.integration.enabled || command.grant_id != entry.integration.grant_id || !entry.credential.cloudkit ||
      !entry.cloudkit_journal) {
    return engine_failure(EngineError::AuthenticationFailed, "not this CloudKit integration");
  }
  CloudKitJournal& journal = *entry.cloudkit_journal;
  const CloudKitCompleted* done =
      find_completed(journal, command.request_id, command.generation, command.grant_id, command.credential_version);
  if (!done || !done->outcome_hash) return engine_failure(EngineError::AuthenticationFailed, "no settled reservation");
  CloudCredential& credential = entry.credential;
  if (done->rejected || done->settled_version != credential.credential_version ||
      objects::credential_digest(credential) != done->settled_binding) {
    return settled(entry);
  }
  if (credential.credential_version == kMaxVersion) return engine_failure(EngineError::Conflict, "version at limit");
  ZV_TRY(retire_web_auth_token(entry));
  credential.credential_version += 1;
  for (CloudKitCompleted& completed : journal.completed) {
    if (completed.pending.generation == command.generation) {
      completed.rejected = true;
      break;
    }
  }
  complete_pending(journal);
  return settled(entry);
}

}  // namespace zelvan::cloud_sync
