#include "cloud_sync/credential.h"

#include <algorithm>
#include <string_view>

#include "domain/ids.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/unicode.h"

namespace core::cloud_sync {

CloudKitCredential& CloudKitCredential::operator=(CloudKitCredential other) noexcept {
  container.swap(other.container);
  environment.swap(other.environment);
  api_token.swap(other.api_token);
  web_auth_token.swap(other.web_auth_token);
  return *this;
}

CloudKitCredential::~CloudKitCredential() {
  wipe_text(api_token);
  wipe_text(web_auth_token);
}

CloudCredential& CloudCredential::operator=(CloudCredential other) noexcept {
  grant_id.swap(other.grant_id);
  provider = other.provider;
  registration_id.swap(other.registration_id);
  credential_version = other.credential_version;
  refresh_token.swap(other.refresh_token);
  cloudkit.swap(other.cloudkit);
  return *this;
}

CloudCredential::~CloudCredential() { wipe_text(refresh_token); }

namespace {

bool has_length(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// 1 to 16384 bytes, each printable ASCII other than the blank.
bool is_cloudkit_token(std::string_view token) {
  return has_length(token, 1, 16384) &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; });
}

bool is_valid_cloudkit(const std::optional<CloudKitCredential>& cloudkit) {
  return cloudkit && cloudkit->container == kCloudKitContainer &&
         is_cloudkit_token(cloudkit->api_token) && is_cloudkit_token(cloudkit->web_auth_token);
}

}  // namespace

bool is_valid_credential(const CloudCredential& credential, const CloudIntegration& integration) {
  if (credential.grant_id != integration.grant_id) return false;
  if (credential.provider != integration.provider) return false;
  if (!domain::parse_uuid(credential.grant_id)) return false;
  if (!has_length(credential.registration_id, 1, 256) ||
      !text::is_free_of_controls(credential.registration_id)) {
    return false;
  }
  if (credential.credential_version == 0) return false;
  if (credential.provider == CloudProvider::ICloud) {
    return credential.refresh_token.empty() && is_valid_cloudkit(credential.cloudkit);
  }
  return !credential.cloudkit && has_length(credential.refresh_token, 1, 4096) &&
         text::is_free_of_controls(credential.refresh_token);
}

bool any_not_lower_hex64(std::span<const std::string> texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return !text::is_lower_hex_digest(text); });
}

}  // namespace core::cloud_sync
