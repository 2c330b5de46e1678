#include "account_session/session_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::account_session {

using namespace core::json;

namespace {

namespace fs = std::filesystem;


std::string associated_data(std::string_view endpoint_id) {
  return std::string(kSessionAssociatedDataPrefix) + std::string(endpoint_id);
}

// Whether a session is stored: its file's attributes read. Only a file that
// is not there is no session; any other failure (a link loop, an I/O error)
// is an Io failure, never a signed-out device.
EngineResult<bool> is_stored(const fs::path& path) {
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) == 0) return true;
  if (errno == ENOENT) return false;
  return engine_failure(EngineError::Io, "stat " + path.string() + ": " + std::strerror(errno));
}

// Removes a file; one that is not there is skipped.
EngineResult<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return engine_failure(EngineError::Io, "remove " + path.string() + ": " + std::strerror(errno));
}

EngineResult<AccountSession> open_session_file(NotebookStore& store, const fs::path& path,
                                               const std::string& endpoint_id) {
  ZV_TRY_ASSIGN(const auto bytes, pairing::read_side_file(path, kMaxSessionFileBytes + 1));
  if (!bytes) return engine_failure(EngineError::Io, "session file vanished: " + path.string());
  if (bytes->size() > kMaxSessionFileBytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(AccountSession session,
                vault::open_json_as(*store.vault, associated_data(endpoint_id), *bytes, read_account_session));
  if (!core::is_valid_account_session(session) || session.endpoint_id != endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "stored session is not this device's");
  }
  return session;
}

// Whether a new session belongs to another account, device or service than
// the stored one. Tokens and refresh state take no part.
bool changes_scope(const AccountSession& stored, const AccountSession& next) {
  return stored.url != next.url || stored.certificate != next.certificate ||
         stored.account_id != next.account_id || stored.device_id != next.device_id ||
         stored.endpoint_id != next.endpoint_id;
}

// What a feature above does when the session changes; nothing when the
// notebook was opened without the features.
EngineResult<void> run_hook(NotebookStore& store, const FeatureHooks::StoreStep& hook) {
  if (!hook) return {};
  return hook(store);
}

EngineResult<void> save_session(NotebookStore& store, const AccountSession& session) {
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  const std::string endpoint_id = identity.endpoint_id();
  if (!core::is_valid_account_session(session) || session.endpoint_id != endpoint_id) {
    return engine_failure(EngineError::InvalidConfig, "session refused");
  }
  // A stored session that cannot be loaded is replaced without the cleanup.
  const auto stored = load_session(store);
  if (stored && stored->has_value() && changes_scope(**stored, session)) {
    ZV_TRY(run_hook(store, store.hooks.account_scope_left));
  }

  Value value = account_session_value(session);
  auto text = write(value, MemberOrder::Declared);
  wipe_strings(value);
  if (!text) return engine_failure(EngineError::Json, "session does not write");
  auto sealed = vault::seal_record(*store.vault, associated_data(endpoint_id), *text);
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  return pairing::replace_side_file(store.root / kSessionFileName, store.root / kSessionPendingName, *sealed,
                                   kMaxSessionFileBytes);
}

EngineResult<void> clear_session(NotebookStore& store) {
  // A session that cannot be stat'ed or loaded is removed without the cleanup.
  const auto stored_file = is_stored(store.root / kSessionFileName);
  if (stored_file && *stored_file) {
    const auto stored = load_session(store);
    if (stored && stored->has_value()) ZV_TRY(run_hook(store, store.hooks.account_scope_left));
  }
  ZV_TRY(run_hook(store, store.hooks.session_cleared));
  for (const std::string_view name : {kSessionFileName, kSessionPendingName}) {
    ZV_TRY(remove_if_present(store.root / name));
  }
  return {};
}

// Members beside "session" are passed over.
constexpr auto kSaveRecord = record<actions::Save>(
    {.unknown = Unknown::Ignore}, field::required("session", &actions::Save::session, kind::reader(read_account_session)));

}  // namespace


Decoded<std::any> read_account_session_command(const Value& command) {
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(command, "action", kAccountSessionActions, /*by_index=*/false, Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0:
      return std::any(AccountSessionCommand(actions::Load{}));
    case 1: {
      ZV_TRY_ASSIGN(actions::Save save, kSaveRecord.read(tagged));
      return std::any(AccountSessionCommand(std::move(save)));
    }
    default:
      return std::any(AccountSessionCommand(actions::Clear{}));
  }
}

EngineResult<std::optional<AccountSession>> load_session(NotebookStore& store) {
  const fs::path path = store.root / kSessionFileName;
  ZV_TRY_ASSIGN(const bool stored, is_stored(path));
  if (!stored) return std::optional<AccountSession>();
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  ZV_TRY_ASSIGN(AccountSession session, open_session_file(store, path, identity.endpoint_id()));
  return std::optional<AccountSession>(std::move(session));
}

JsonResult run_command(NotebookStore& store, const AccountSessionCommand& command) {
  if (std::holds_alternative<actions::Load>(command)) {
    ZV_TRY_ASSIGN(const auto session, load_session(store));
    if (!session) return Value(nullptr);
    return account_session_value(*session);
  }
  if (const auto* save = std::get_if<actions::Save>(&command)) {
    ZV_TRY(save_session(store, save->session));
    Value answer = Value::object();
    answer.set("saved", true);
    return answer;
  }
  ZV_TRY(clear_session(store));
  return Value(nullptr);
}

}  // namespace zelvan::account_session
