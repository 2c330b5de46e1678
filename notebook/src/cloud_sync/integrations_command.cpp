/*
 * Runs one command on the signed-in account's integrations. run_integrations_command checks the
 * scope and, for some commands, the sync gate, loads the record and picks a handler by the
 * command's type. The configure, disable, credential update and CloudKit handlers change only the
 * loaded copy, and stored writes it back once they succeed. Listing and reading credentials answer
 * from the loaded copy without saving, while cleanup is handed the store itself.
 */
#include "cloud_sync/integrations_command.h"

#include "cloud_sync/integrations_store.h"
#include "cloud_sync/revoked_links.h"
#include "common/overloaded.h"
#include "json/record.h"
#include "json/tagged.h"
#include "text/secure.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;
namespace objects = core::cloud_sync;
namespace a = integration_actions;
using core::json::Value;

Value result_only(std::string_view result) {
  Value reply = Value::object();
  reply.set("result", result);
  return reply;
}

Value integration_value(const CloudIntegration& integration) {
  Value value = objects::integration_to_value(integration);
  // Sorted here because the callers order only the outer reply's members, not those of this nested
  // object.
  json::sort_members(value);
  return value;
}

Value list_reply(const Secrets& record) {
  Value integrations = Value::array();
  for (const auto& entry : record.integrations) integrations.push(integration_value(entry.second.integration));
  Value reply = Value::object();
  // Members are set in ascending key order by hand, so a new one must be inserted at its place.
  reply.set("integrations", std::move(integrations));
  reply.set("result", "integrations");
  return reply;
}

// The credential as stored, its CloudKit web auth token emptied: that
// token leaves only under a reservation.
JsonResult credentials_reply(const Secrets& record, const Uuid& id) {
  const auto found = record.integrations.find(core::domain::format_uuid(id));
  // A missing and a disabled integration give the same error, so the answer does not tell them
  // apart.
  if (found == record.integrations.end() || !found->second.integration.enabled) {
    return engine_failure(EngineError::AuthenticationFailed, "no enabled integration of that id");
  }
  // Works on a copy, so emptying the token below leaves the loaded record's credential intact.
  CloudCredential credential = found->second.credential;
  if (credential.cloudkit) core::wipe_text(credential.cloudkit->web_auth_token);
  Value credential_value = objects::credential_to_value(credential);
  json::sort_members(credential_value);
  Value reply = Value::object();
  reply.set("credential", std::move(credential_value));
  reply.set("integration", integration_value(found->second.integration));
  reply.set("result", "credential");
  return reply;
}

// A pending reservation is given up when the credential's version changes.
void replace_credential(Config& entry, const CloudCredential& credential) {
  // The versions must be compared before the assignment below, after which they would be equal. A
  // credential of the same version leaves a pending reservation in place.
  if (entry.credential.credential_version != credential.credential_version && entry.cloudkit_journal) {
    complete_pending(*entry.cloudkit_journal);
  }
  entry.credential = credential;
}

// Adds an integration or replaces the one with the same id. The credential is checked against the
// integration in the command, not the stored one, because both are replaced together.
EngineResult<void> configure(Secrets& record, const a::Configure& command) {
  if (!objects::is_valid_credential(command.credential, command.integration)) {
    return engine_failure(EngineError::InvalidConfig, "credential does not suit the integration");
  }
  const auto found = record.integrations.find(command.integration.id);
  if (found == record.integrations.end()) {
    // The limit applies only to additions; with kMaxIntegrations entries stored, an existing one
    // can still be configured again.
    if (record.integrations.size() >= kMaxIntegrations) {
      return engine_failure(EngineError::InvalidConfig, "too many integrations");
    }
    Config added;
    added.integration = command.integration;
    added.credential = command.credential;
    record.integrations.emplace(command.integration.id, std::move(added));
    return {};
  }
  Config& entry = found->second;
  // An id stays tied to its provider and grant, and credential_may_replace decides whether the new
  // credential may follow the stored one.
  if (entry.integration.provider != command.integration.provider ||
      entry.integration.grant_id != command.integration.grant_id ||
      !objects::credential_may_replace(entry.credential, command.credential)) {
    return engine_failure(EngineError::Conflict, "another grant or an older credential");
  }
  replace_credential(entry, command.credential);
  entry.integration = command.integration;
  // The grantor and recovery state are dropped on each replacement, even if the credential is
  // unchanged. update_credential is milder and keeps the recovery state while the CloudKit
  // identity stays the same.
  entry.cloudkit_grantor.reset();
  entry.cloudkit_recovery = CloudKitRecovery{};
  return {};
}

// The entry stays in the map with its credential. It therefore still counts towards
// kMaxIntegrations, and a later configure, which can enable it again, must match its provider and
// grant. The recovery alternates are cleared and the journal is reset.
EngineResult<void> disable(Secrets& record, const Uuid& id) {
  const auto found = record.integrations.find(core::domain::format_uuid(id));
  if (found == record.integrations.end()) return engine_failure(EngineError::NotFound, "no integration of that id");
  Config& entry = found->second;
  entry.integration.enabled = false;
  entry.cloudkit_recovery.alternates.clear();
  if (entry.cloudkit_journal) reset_journal(*entry.cloudkit_journal);
  return {};
}

EngineResult<void> update_credential(Secrets& record, const a::UpdateCredential& command) {
  const auto found = record.integrations.find(core::domain::format_uuid(command.integration_id));
  if (found == record.integrations.end()) return engine_failure(EngineError::NotFound, "no integration of that id");
  Config& entry = found->second;
  // Checked against the stored integration, since this command brings none. A CloudKit credential
  // also needs the integration enabled; one for another provider can be renewed while it is
  // disabled.
  if (!objects::is_valid_credential(command.credential, entry.integration) ||
      !objects::credential_may_replace(entry.credential, command.credential) ||
      (command.credential.cloudkit && !entry.integration.enabled)) {
    return engine_failure(EngineError::AuthenticationFailed, "credential refused");
  }
  // Must run before replace_credential, which overwrites the old identity this compares with.
  if (entry.credential.cloudkit && !objects::same_cloudkit_identity(entry.credential, command.credential)) {
    entry.cloudkit_recovery = CloudKitRecovery{};
  }
  replace_credential(entry, command.credential);
  return {};
}

// Runs a CloudKit action on the entry the command names.
template <class Command, class Action>
JsonResult on_entry(Secrets& record, const Command& command, Action action) {
  const auto found = record.integrations.find(core::domain::format_uuid(command.integration_id));
  if (found == record.integrations.end()) {
    return engine_failure(EngineError::AuthenticationFailed, "no integration of that id");
  }
  // The action gets a reference into the record, so its changes are in what stored saves
  // afterwards.
  return action(found->second, command);
}

// The other commands run without the gate, so an integration can still be disabled and a
// reservation settled or rejected while sync is not allowed.
bool passes_gate(const CloudIntegrationCommand& command) {
  return std::holds_alternative<a::Configure>(command) || std::holds_alternative<a::Credentials>(command) ||
         std::holds_alternative<a::UpdateCredential>(command) || std::holds_alternative<CloudKitReserve>(command);
}

// Stores the record after a successful change, answering `reply`.
JsonResult stored(NotebookStore& store, const Secrets& record, const SignedIn& now, JsonResult reply) {
  // The reply argument is evaluated before this body runs, and record is a reference, so it
  // already holds the handler's change. After a failed handler nothing is written.
  if (!reply) return reply;
  auto saved = save_integrations(store, record, now);
  if (!saved) {
    // A reservation's reply holds secrets, so the strings are wiped when the change behind it
    // could not be saved, and only the error is returned.
    json::wipe_strings(*reply);
    return core::fail(std::move(saved).error());
  }
  return reply;
}

}  // namespace

json::Decoded<std::any> read_cloud_integrations_command(const Value& command) {
  ZV_TRY_ASSIGN(CloudIntegrationCommand typed, read_integrations_command(command));
  return std::any(std::move(typed));
}

JsonResult run_integrations_command(NotebookStore& store, const CloudIntegrationCommand& command) {
  ZV_TRY_ASSIGN(const SignedIn now, signed_in(store));
  // Each command type must have a scope member, or this visit does not compile.
  const peers::PeerScope& scope = std::visit([](const auto& c) -> const peers::PeerScope& { return c.scope; }, command);
  if (scope != now.scope) return engine_failure(EngineError::AuthenticationFailed, "scope of another device");
  // Comes before the record is loaded, so a refused command does not open it.
  if (passes_gate(command)) ZV_TRY(check_sync_allowed(store));
  ZV_TRY_ASSIGN(Secrets record, load_integrations(store, now));
  // Turns a handler's plain success or error into the JsonResult that stored expects.
  const auto ack = [](EngineResult<void> done) -> JsonResult {
    if (!done) return core::fail(std::move(done).error());
    return result_only("ack");
  };
  // Overloaded needs a branch for each command type; a new type without one fails to compile.
  return std::visit(
      core::Overloaded{
          [&](const a::CleanupRevoked&) -> JsonResult {
            // One call does one step and passes on whether more remains, so the caller repeats the
            // command while more is true.
            ZV_TRY_ASSIGN(const bool more, cleanup_revoked_step(store, record));
            Value reply = Value::object();
            reply.set("more", more);
            reply.set("result", "step");
            return reply;
          },
          [&](const a::List&) -> JsonResult { return list_reply(record); },
          [&](const a::Credentials& c) { return credentials_reply(record, c.integration_id); },
          [&](const a::Configure& c) { return stored(store, record, now, ack(configure(record, c))); },
          [&](const a::Disable& c) { return stored(store, record, now, ack(disable(record, c.integration_id))); },
          [&](const a::UpdateCredential& c) { return stored(store, record, now, ack(update_credential(record, c))); },
          [&](const CloudKitReserve& c) { return stored(store, record, now, on_entry(record, c, reserve_cloudkit)); },
          [&](const CloudKitSettle& c) { return stored(store, record, now, on_entry(record, c, settle_cloudkit)); },
          [&](const CloudKitReject& c) { return stored(store, record, now, on_entry(record, c, reject_cloudkit)); },
      },
      command);
}

}  // namespace zelvan::cloud_sync
