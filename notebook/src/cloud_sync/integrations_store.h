// The signed-in account's cloud integrations file: one sealed record per
// account scope under the notebook root, named after the scope and the
// account service, bound to this device. Callers load the record, change
// it in memory and save it whole; a failure before the save keeps nothing.
//
// A file that fails to read (damaged, sealed for another device, under
// another scope's name) fails every load and save of its scope with its
// own error: nothing replaces it, so no credential or link is lost by a
// later save; it stops cloud work for that account until removed by hand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_session/account_session.h"
#include "base/engine_error.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::string_view kIntegrationsFilePrefix = "cloud-integrations-";
inline constexpr std::string_view kIntegrationsFileSuffix = ".enc";
inline constexpr std::string_view kOlderIntegrationsFileName = "cloud-integrations.enc";
inline constexpr std::string_view kIntegrationsAssociatedDataPrefix = "cloud-integrations:";
inline constexpr std::size_t kMaxIntegrationsFileBytes = 1048576;
inline constexpr std::size_t kMaxIntegrationsJsonBytes = 983040;
inline constexpr std::size_t kMaxIntegrationFiles = 32;

// What a load or a store of the record reads once from the stored account
// session (itself bound to this device's endpoint id).
struct SignedIn {
  peers::PeerScope scope;
  std::string service;
};
// None stored or not a session, Json; a session that fails its check or
// names another endpoint, AuthenticationFailed; the session's and
// identity's failures.
EngineResult<SignedIn> signed_in(NotebookStore& store);
// The same with the stored session it is read from, for a caller that asks
// more of it in the same engine call (the trust check).
struct SignedInSession {
  core::account_session::AccountSession session;
  SignedIn now;
};
EngineResult<SignedInSession> signed_in_session(NotebookStore& store);
// This device's scope from the stored account session, failing as
// `signed_in`.
EngineResult<peers::PeerScope> current_scope(NotebookStore& store);
// The SHA-256 text of the stored session's [url, certificate].
EngineResult<std::string> service_id(NotebookStore& store);
// The SHA-256 text of [service, scope]: names the file and the record's
// cleanup walk. AuthenticationFailed without a scope or a well-formed
// service.
EngineResult<std::string> integrations_key(const Secrets& record);

// Cloud work may run: the settings' "direct" preferences do not keep the
// notebook on the device (LocalOnly) nor turn sync off
// (AuthenticationFailed), and no recording holds priority.
EngineResult<void> check_sync_allowed(NotebookStore& store);

// The integration files in the root, sorted: the older unsuffixed one and
// the per-scope ones; ObjectTooLarge past 33, Io when the root cannot be
// listed.
EngineResult<std::vector<std::filesystem::path>> list_integration_files(const std::filesystem::path& root);
// One file, checked whole: none when it does not exist.
EngineResult<std::optional<Secrets>> read_integrations_file(NotebookStore& store, const std::filesystem::path& path);

// The record of the current scope, revocations applied: the stored one,
// the older unsuffixed file of the same scope (moved to its own name), or
// an empty record. Never writes otherwise.
EngineResult<Secrets> load_integrations(NotebookStore& store);
// The same for the session `now` read by the caller.
EngineResult<Secrets> load_integrations(NotebookStore& store, const SignedIn& now);
// Stores the record if it still belongs to the signed-in account. A
// changed content gives the direct records a new change token.
EngineResult<void> save_integrations(NotebookStore& store, const Secrets& record);
EngineResult<void> save_integrations(NotebookStore& store, const Secrets& record, const SignedIn& now);

// Empties every CloudKit reservation journal of the current scope's file
// ("next_generation" kept), saving it when anything changed. The account
// session runs it before it forgets the session or replaces it by one of
// another account, device or service.
EngineResult<void> forget_cloudkit_journals(NotebookStore& store);

}  // namespace zelvan::cloud_sync
