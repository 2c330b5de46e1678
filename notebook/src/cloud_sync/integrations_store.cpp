#include "cloud_sync/integrations_store.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "account_session/session_store.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/revoked_links.h"
#include "direct/direct_store.h"
#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "json/write.h"
#include "settings/settings_store.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using core::text::WipedText;

// SHA-256, in lower-case hexadecimal, of a value's compact JSON text.
std::string json_digest(const Value& value) { return core::text::sha256_hex(*core::json::write(value)); }

std::string associated_data(std::string_view endpoint_id) {
  return std::string(kIntegrationsAssociatedDataPrefix) + std::string(endpoint_id);
}

std::string file_name_of(std::string_view key) {
  return std::string(kIntegrationsFilePrefix) + std::string(key) + std::string(kIntegrationsFileSuffix);
}

// "cloud-integrations-" + 64 of 0-9 a-f + ".enc".
bool is_scope_file_name(std::string_view name) {
  const std::size_t prefix = kIntegrationsFilePrefix.size();
  const std::size_t suffix = kIntegrationsFileSuffix.size();
  return name.size() == prefix + 64 + suffix && name.starts_with(kIntegrationsFilePrefix) &&
         name.ends_with(kIntegrationsFileSuffix) && core::text::is_lower_hex_digest(name.substr(prefix, 64));
}

EngineResult<account_session::AccountSession> stored_session(NotebookStore& store) {
  ZV_TRY_ASSIGN(auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::Json, "no account session is stored");
  return std::move(*session);
}

std::string service_of(const account_session::AccountSession& session) {
  Value service = Value::array();
  service.push(session.url);
  service.push(session.certificate);
  return json_digest(service);
}

EngineResult<void> check_counts(const Secrets& record, std::string_view endpoint_id) {
  if (!record.scope || record.scope->endpoint_id != endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "integrations of another device");
  }
  if (record.links.size() > kMaxLinks || record.integrations.size() > kMaxIntegrations) {
    return engine_failure(EngineError::AuthenticationFailed, "too many integrations or links");
  }
  return {};
}

// The file the record of the signed-in scope and service has.
EngineResult<std::string> key_of(const SignedIn& now) {
  Secrets fresh;
  fresh.scope = now.scope;
  fresh.service = now.service;
  return integrations_key(fresh);
}

bool belongs_to(const Secrets& record, const SignedIn& now) {
  return record.scope == now.scope && record.service == now.service;
}

// One file, checked whole, sealed for `endpoint_id`: none when it does not
// exist.
EngineResult<std::optional<Secrets>> read_file(NotebookStore& store, const fs::path& path,
                                               std::string_view endpoint_id) {
  ZV_TRY_ASSIGN(auto bytes, pairing::read_side_file(path, kMaxIntegrationsFileBytes + 1));
  if (!bytes) return std::optional<Secrets>();
  if (bytes->size() > kMaxIntegrationsFileBytes) {
    return engine_failure(EngineError::ObjectTooLarge, "integrations file over 1 MiB");
  }
  auto opened = std::make_shared<OpenedFile>();
  opened->associated_data = associated_data(endpoint_id);
  ZV_TRY_ASSIGN(opened->plain, vault::open_payload(*store.vault, opened->associated_data, *bytes));
  auto record = read_secrets_text(
      std::string_view(reinterpret_cast<const char*>(opened->plain.data()), opened->plain.size()));
  if (!record) return engine_failure(EngineError::Json, "integrations do not read");
  opened->sealed = std::move(*bytes);
  record->read_from = std::move(opened);
  ZV_TRY(check_counts(*record, endpoint_id));
  ZV_TRY_ASSIGN(const std::string key, integrations_key(*record));
  const std::string name = path.filename().string();
  if (name != file_name_of(key) && name != kOlderIntegrationsFileName) {
    return engine_failure(EngineError::AuthenticationFailed, "integrations under another scope's name");
  }
  return std::optional<Secrets>(std::move(*record));
}

// The stored file of the current scope, checked to be of that scope.
EngineResult<std::optional<Secrets>> read_current(NotebookStore& store, const SignedIn& now) {
  ZV_TRY_ASSIGN(const std::string key, key_of(now));
  ZV_TRY_ASSIGN(auto record, read_file(store, store.root / file_name_of(key), now.scope.endpoint_id));
  if (record && !belongs_to(*record, now)) {
    return engine_failure(EngineError::AuthenticationFailed, "integrations of another account");
  }
  return record;
}

EngineResult<void> write_record(NotebookStore& store, const Secrets& record, std::string_view endpoint_id) {
  ZV_TRY(check_counts(record, endpoint_id));
  ZV_TRY_ASSIGN(const std::string key, integrations_key(record));
  const fs::path target = store.root / file_name_of(key);
  std::error_code error;
  const bool exists = fs::exists(fs::symlink_status(target, error)) && !error;
  if (!exists) {
    ZV_TRY_ASSIGN(const auto files, list_integration_files(store.root));
    const auto scope_files = std::count_if(files.begin(), files.end(), [](const fs::path& path) {
      return path.filename() != kOlderIntegrationsFileName;
    });
    if (static_cast<std::size_t>(scope_files) >= kMaxIntegrationFiles) {
      return engine_failure(EngineError::ObjectTooLarge, "too many integration files");
    }
  }

  WipedText json;
  {
    // About the size of the text it was read from, when it was.
    const std::size_t expected = record.read_from ? record.read_from->plain.size() + 4096 : 0;
    auto text = secrets_text(record, expected);
    if (!text) return engine_failure(EngineError::Json, "integrations do not write");
    json.text = std::move(*text);
  }
  if (json.text.size() > kMaxIntegrationsJsonBytes) {
    return engine_failure(EngineError::ObjectTooLarge, "integrations over 983040 bytes");
  }
  const std::string ad = associated_data(endpoint_id);
  bool changed = true;
  if (exists) {
    ZV_TRY_ASSIGN(const auto bytes, pairing::read_side_file(target, kMaxIntegrationsFileBytes + 1));
    if (!bytes) return engine_failure(EngineError::Io, "integrations file vanished");
    if (bytes->size() > kMaxIntegrationsFileBytes) return engine_failure(EngineError::ObjectTooLarge);
    const auto differs = [&json](const core::text::SecureBytes& plain) {
      return plain.size() != json.text.size() ||
             (!plain.empty() && std::memcmp(plain.data(), json.text.data(), plain.size()) != 0);
    };
    const OpenedFile* read_from = record.read_from.get();
    if (read_from != nullptr && read_from->associated_data == ad && read_from->sealed == *bytes) {
      // The very bytes this record was read from: they open to its plaintext.
      changed = differs(read_from->plain);
    } else {
      ZV_TRY_ASSIGN(const core::text::SecureBytes plain, vault::open_payload(*store.vault, ad, *bytes));
      changed = differs(plain);
    }
  }
  if (changed) ZV_TRY(direct::renew_change_token(store));
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_record(*store.vault, ad, json.text));
  fs::path pending = target;
  pending += ".pending";
  return pairing::replace_side_file(target, pending, sealed, kMaxIntegrationsFileBytes);
}

}  // namespace

// The session is opened under this device's endpoint id and checked to
// name it: its endpoint id is the device's.
EngineResult<SignedInSession> signed_in_session(NotebookStore& store) {
  ZV_TRY_ASSIGN(auto session, stored_session(store));
  if (!core::is_valid_account_session(session)) {
    return engine_failure(EngineError::AuthenticationFailed, "stored session is not this device's");
  }
  SignedIn now{peers::PeerScope{session.account_id, session.device_id, session.endpoint_id}, service_of(session)};
  return SignedInSession{std::move(session), std::move(now)};
}

EngineResult<SignedIn> signed_in(NotebookStore& store) {
  ZV_TRY_ASSIGN(SignedInSession current, signed_in_session(store));
  return std::move(current.now);
}

EngineResult<peers::PeerScope> current_scope(NotebookStore& store) {
  ZV_TRY_ASSIGN(SignedIn now, signed_in(store));
  return std::move(now.scope);
}

EngineResult<std::string> service_id(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto session, stored_session(store));
  return service_of(session);
}

EngineResult<std::string> integrations_key(const Secrets& record) {
  if (!record.scope || !record.service || !core::text::is_lower_hex_digest(*record.service)) {
    return engine_failure(EngineError::AuthenticationFailed, "integrations without scope or service");
  }
  Value key = Value::array();
  key.push(*record.service);
  key.push(peers::peer_scope_to_value(*record.scope));
  return json_digest(key);
}

EngineResult<void> check_sync_allowed(NotebookStore& store) {
  // The device's own choices answer before a recording's priority does.
  ZV_TRY_ASSIGN(const CaptureGate started, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(const settings::ModelSettings settings, store::load_settings(store));
  if (settings.direct && settings.direct->is_object()) {
    const Value* keep = settings.direct->find("keep_on_device");
    if (keep && keep->is_bool() && keep->as_bool()) {
      return engine_failure(EngineError::LocalOnly, "notes are kept on this device");
    }
    const Value* enabled = settings.direct->find("sync_enabled");
    if (enabled && enabled->is_bool() && !enabled->as_bool()) {
      return engine_failure(EngineError::AuthenticationFailed, "sync is turned off");
    }
  }
  ZV_TRY(CaptureGate::begin(true));
  return started.check();
}

EngineResult<std::vector<fs::path>> list_integration_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return engine_failure(EngineError::Io, "list " + root.string() + ": " + error.message());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().string();
    if (name != kOlderIntegrationsFileName && !is_scope_file_name(name)) continue;
    const fs::file_status status = entries->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    files.push_back(entries->path());
    if (files.size() > kMaxIntegrationFiles + 1) {
      return engine_failure(EngineError::ObjectTooLarge, "too many integration files");
    }
  }
  if (error) return engine_failure(EngineError::Io, "list " + root.string() + ": " + error.message());
  std::sort(files.begin(), files.end());
  return files;
}

EngineResult<std::optional<Secrets>> read_integrations_file(NotebookStore& store, const fs::path& path) {
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  return read_file(store, path, identity.endpoint_id());
}

EngineResult<Secrets> load_integrations(NotebookStore& store) {
  ZV_TRY_ASSIGN(const SignedIn now, signed_in(store));
  return load_integrations(store, now);
}

EngineResult<Secrets> load_integrations(NotebookStore& store, const SignedIn& now) {
  ZV_TRY_ASSIGN(auto stored, read_current(store, now));
  if (stored) {
    ZV_TRY(apply_revocations(store, *stored, now.scope.endpoint_id));
    return std::move(*stored);
  }
  Secrets fresh;
  fresh.scope = now.scope;
  fresh.service = now.service;
  const fs::path older = store.root / kOlderIntegrationsFileName;
  ZV_TRY_ASSIGN(auto migrated, read_file(store, older, now.scope.endpoint_id));
  if (!migrated || !belongs_to(*migrated, now)) return fresh;
  ZV_TRY(apply_revocations(store, *migrated, now.scope.endpoint_id));
  ZV_TRY(write_record(store, *migrated, now.scope.endpoint_id));
  std::error_code error;
  if (!fs::remove(older, error) && error) {
    return engine_failure(EngineError::Io, "remove " + older.string() + ": " + error.message());
  }
  return std::move(*migrated);
}

EngineResult<void> save_integrations(NotebookStore& store, const Secrets& record) {
  ZV_TRY_ASSIGN(const SignedIn now, signed_in(store));
  return save_integrations(store, record, now);
}

EngineResult<void> save_integrations(NotebookStore& store, const Secrets& record, const SignedIn& now) {
  if (!belongs_to(record, now)) {
    return engine_failure(EngineError::AuthenticationFailed, "integrations of another account");
  }
  return write_record(store, record, now.scope.endpoint_id);
}

EngineResult<void> forget_cloudkit_journals(NotebookStore& store) {
  ZV_TRY_ASSIGN(const SignedIn now, signed_in(store));
  ZV_TRY_ASSIGN(auto stored, read_current(store, now));
  if (!stored) return {};
  bool changed = false;
  for (auto& entry : stored->integrations) {
    if (entry.second.cloudkit_journal && reset_journal(*entry.second.cloudkit_journal)) changed = true;
  }
  if (!changed) return {};
  return write_record(store, *stored, now.scope.endpoint_id);
}

}  // namespace zelvan::cloud_sync
