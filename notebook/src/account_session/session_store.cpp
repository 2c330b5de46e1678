#include "account_session/session_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "account_session/cloud_credentials.h"
#include "json/parse.h"
#include "json/tagged.h"
#include "json/write.h"
#include "pairing/device_identity.h"
#include "pairing/side_file.h"
#include "text/secure.h"
#include "vault/vault.h"

namespace zelvan::account_session {

using namespace core::json;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionNames[] = {"url",       "certificate", "token",  "account_id",
                                              "device_id", "endpoint_id", "refresh"};
constexpr std::string_view kRefreshNames[] = {"token", "access_expires_at_ms", "refresh_expires_at_ms", "spent"};
constexpr std::string_view kSaveNames[] = {"session"};

Decoded<NativeRefresh> read_refresh(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kRefreshNames, Shapes::ObjectOnly, Unknown::Refuse));
  NativeRefresh out;
  ZV_TRY_ASSIGN(out.token, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.access_expires_at_ms, read_required(f, 1, read_u64));
  ZV_TRY_ASSIGN(out.refresh_expires_at_ms, read_required(f, 2, read_u64));
  ZV_TRY_ASSIGN(out.spent, read_required(f, 3, read_bool));
  return out;
}

std::string associated_data(std::string_view endpoint_id) {
  return std::string(kSessionAssociatedDataPrefix) + std::string(endpoint_id);
}

// Whether the file's attributes can be read: the test for "a session is stored".
bool has_attributes(const fs::path& path) {
  struct stat attributes {};
  return ::stat(path.c_str(), &attributes) == 0;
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
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, associated_data(endpoint_id), *bytes));
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), kRecordDepth);
  if (!parsed) return engine_failure(EngineError::Json, "stored session is not JSON");
  auto session = read_account_session(*parsed);
  wipe_strings(*parsed);
  if (!session) return engine_failure(EngineError::Json, "stored session does not read");
  if (!core::is_valid_account_session(*session) || session->endpoint_id != endpoint_id) {
    return engine_failure(EngineError::AuthenticationFailed, "stored session is not this device's");
  }
  return std::move(*session);
}

// Whether a new session belongs to another account, device or service than
// the stored one. Tokens and refresh state take no part.
bool changes_scope(const AccountSession& stored, const AccountSession& next) {
  return stored.url != next.url || stored.certificate != next.certificate ||
         stored.account_id != next.account_id || stored.device_id != next.device_id ||
         stored.endpoint_id != next.endpoint_id;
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
    ZV_TRY(cloud_sync::clear_integration_credentials(store));
  }

  Value value = account_session_value(session);
  auto text = write(value, MemberOrder::Declared);
  wipe_strings(value);
  if (!text) return engine_failure(EngineError::Json, "session does not write");
  auto sealed = vault::seal_payload(*store.vault, associated_data(endpoint_id),
                                    {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  core::text::wipe(*text);
  if (!sealed) return core::fail(std::move(sealed).error());
  return pairing::replace_side_file(store.root / kSessionFileName, store.root / kSessionPendingName, *sealed);
}

EngineResult<void> clear_session(NotebookStore& store) {
  if (has_attributes(store.root / kSessionFileName)) {
    // A stored session that cannot be loaded is removed without the cleanup.
    const auto stored = load_session(store);
    if (stored && stored->has_value()) ZV_TRY(cloud_sync::clear_integration_credentials(store));
  }
  for (const std::string_view name :
       {kPairingStateFileName, kPairingStatePendingName, kSessionFileName, kSessionPendingName}) {
    ZV_TRY(remove_if_present(store.root / name));
  }
  return {};
}

}  // namespace

Decoded<AccountSession> read_account_session(const Value& value) {
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kSessionNames, Shapes::ObjectOnly, Unknown::Ignore));
  AccountSession out;
  ZV_TRY_ASSIGN(out.url, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.certificate, read_required(f, 1, read_text));
  ZV_TRY_ASSIGN(out.token, read_required(f, 2, read_text));
  ZV_TRY_ASSIGN(out.account_id, read_required(f, 3, read_text));
  ZV_TRY_ASSIGN(out.device_id, read_required(f, 4, read_text));
  ZV_TRY_ASSIGN(out.endpoint_id, read_required(f, 5, read_text));
  ZV_TRY_ASSIGN(out.refresh, read_optional(f, 6, read_refresh));
  return out;
}

Value account_session_value(const AccountSession& session) {
  Value out = Value::object();
  out.set("url", session.url);
  out.set("certificate", session.certificate);
  out.set("token", session.token);
  out.set("account_id", session.account_id);
  out.set("device_id", session.device_id);
  out.set("endpoint_id", session.endpoint_id);
  if (session.refresh) {
    Value refresh = Value::object();
    refresh.set("token", session.refresh->token);
    refresh.set("access_expires_at_ms", session.refresh->access_expires_at_ms);
    refresh.set("refresh_expires_at_ms", session.refresh->refresh_expires_at_ms);
    refresh.set("spent", session.refresh->spent);
    out.set("refresh", std::move(refresh));
  }
  return out;
}

Decoded<std::any> read_account_session_command(const Value& command) {
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(command, "action", kAccountSessionActions, /*by_index=*/false, Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0:
      return std::any(AccountSessionCommand(actions::Load{}));
    case 1: {
      ZV_TRY_ASSIGN(const Fields f, tagged.fields(kSaveNames, Unknown::Ignore));
      actions::Save save;
      ZV_TRY_ASSIGN(save.session, read_required(f, 0, read_account_session));
      return std::any(AccountSessionCommand(std::move(save)));
    }
    default:
      return std::any(AccountSessionCommand(actions::Clear{}));
  }
}

EngineResult<std::optional<AccountSession>> load_session(NotebookStore& store) {
  const fs::path path = store.root / kSessionFileName;
  if (!has_attributes(path)) return std::optional<AccountSession>();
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
