// Test support: cloud integrations and links as a user's devices hold them.
#pragma once

#include <string>
#include <string_view>

#include "account_session/session_store.h"
#include "cloud_sync/secrets.h"
#include "domain/ids.h"
#include "text/digest.h"

namespace zelvan::test_support {

// Shared by the integration and its credential in the configs below, so that the two halves name
// the same grant.
inline constexpr std::string_view kGrantId = "1b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b";
inline constexpr std::string_view kRefreshToken = "refresh-token-kept-sealed-0123456789";

// An enabled Google Drive integration `id` with a well-formed credential.
inline cloud_sync::Config drive_config(std::string_view id, std::uint64_t version = 1) {
  cloud_sync::Config config;
  config.integration.id = std::string(id);
  config.integration.provider = core::cloud_sync::CloudProvider::GoogleDrive;
  config.integration.grant_id = std::string(kGrantId);
  config.integration.enabled = true;
  config.credential.grant_id = std::string(kGrantId);
  config.credential.provider = core::cloud_sync::CloudProvider::GoogleDrive;
  config.credential.registration_id = "registration-1";
  // Besides the id, this is all a caller can vary: version 2 gives a config that differs from the
  // default one only here.
  config.credential.credential_version = version;
  config.credential.refresh_token = std::string(kRefreshToken);
  return config;
}

inline constexpr std::string_view kApiToken = "cloudkit-api-token-0123456789";
inline constexpr std::string_view kWebAuthToken = "cloudkit-web-token-0123456789";

// An enabled iCloud integration `id` holding the CloudKit tokens above.
inline cloud_sync::Config icloud_config(std::string_view id, std::uint64_t version = 1) {
  // Starts from the Drive config to share the id, grant, registration and version; what differs by
  // provider is replaced below.
  cloud_sync::Config config = drive_config(id, version);
  // The provider stands in both the integration and the credential, so both are changed together.
  config.integration.provider = core::cloud_sync::CloudProvider::ICloud;
  config.credential.provider = core::cloud_sync::CloudProvider::ICloud;
  // The CloudKit tokens take the place of the refresh token, which the Drive config had filled in.
  config.credential.refresh_token.clear();
  // Creates the optional part first; its members cannot be written before it exists.
  config.credential.cloudkit.emplace();
  config.credential.cloudkit->container = std::string(core::cloud_sync::kCloudKitContainer);
  config.credential.cloudkit->environment = "production";
  config.credential.cloudkit->api_token = std::string(kApiToken);
  config.credential.cloudkit->web_auth_token = std::string(kWebAuthToken);
  return config;
}

// The name of a session's integrations file, spelled out from its texts.
inline std::string integrations_file_of(const account_session::AccountSession& s) {
  // Two nested hashes: the service is the hash of a JSON array of url and certificate, and the
  // file name hashes an array of that result and the scope object. Spacing and member order count,
  // since any other text hashes differently. The values go in unescaped, so they must hold no
  // quotes or backslashes.
  const std::string service = core::text::sha256_hex(R"([")" + s.url + R"(",")" + s.certificate + R"("])");
  return "cloud-integrations-" +
         core::text::sha256_hex(R"([")" + service + R"(",{"account_id":")" + s.account_id + R"(","device_id":")" +
                                s.device_id + R"(","endpoint_id":")" + s.endpoint_id + R"("}])") +
         ".enc";
}

// For texts known to be well formed: the parse result is dereferenced without a check.
inline core::domain::Uuid uuid_of(std::string_view text) { return *core::domain::parse_uuid(text); }

}  // namespace zelvan::test_support
