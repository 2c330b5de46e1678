#include "account_session/cloud_credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "account_session/session_store.h"
#include "json/write.h"
#include "pairing/device_identity.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using account_session::AccountSession;
using core::json::Value;

// SHA-256, in lower-case hexadecimal, of a value's compact JSON text.
std::string json_digest(const Value& value) { return core::text::sha256_hex(*core::json::write(value)); }

// "cloud-integrations-" + the integrations key + ".enc". The key is the
// digest of [service fingerprint, scope]; the fingerprint is the digest of
// [url, certificate]; the scope is this device's account, device and
// endpoint ids, in that order.
std::string integrations_file_name(const AccountSession& session) {
  Value service = Value::array();
  service.push(session.url);
  service.push(session.certificate);
  Value scope = Value::object();
  scope.set("account_id", session.account_id);
  scope.set("device_id", session.device_id);
  scope.set("endpoint_id", session.endpoint_id);
  Value key = Value::array();
  key.push(json_digest(service));
  key.push(std::move(scope));
  return "cloud-integrations-" + json_digest(key) + ".enc";
}

}  // namespace

EngineResult<void> clear_integration_credentials(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::Json, "no account session is stored");
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  if (!core::is_valid_account_session(*session) || session->endpoint_id != identity.endpoint_id()) {
    return engine_failure(EngineError::AuthenticationFailed, "stored session is not this device's");
  }
  const std::filesystem::path path = store.root / integrations_file_name(*session);
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) != 0) {
    if (errno == ENOENT) return {};
    return engine_failure(EngineError::Io, "look up " + path.string() + ": " + std::strerror(errno));
  }
  return engine_failure(EngineError::UnsupportedVersion, "cloud integrations file present: " + path.string());
}

}  // namespace zelvan::cloud_sync
