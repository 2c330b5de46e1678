// Cloud integrations and their stored credentials, with the check that a
// credential is well formed and belongs to its integration before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::cloud_sync {

// Stored as "google_drive", "onedrive" and "icloud".
enum class CloudProvider : std::uint8_t { GoogleDrive, OneDrive, ICloud };

struct CloudIntegration {
  std::string id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string grant_id;
  bool enabled = false;
};

// The web-service part of an iCloud credential. Its two tokens are secrets:
// they are zeroed when the record is released or overwritten.
struct CloudKitCredential {
  std::string container;
  std::string environment;
  std::string api_token;
  std::string web_auth_token;

  CloudKitCredential() = default;
  CloudKitCredential(const CloudKitCredential&) = default;
  CloudKitCredential(CloudKitCredential&&) noexcept = default;
  // Takes a copy or the moved value; the old tokens are wiped with `other`.
  CloudKitCredential& operator=(CloudKitCredential other) noexcept;
  ~CloudKitCredential();
};

// Its refresh token is a secret: zeroed when the record is released or
// overwritten.
struct CloudCredential {
  std::string grant_id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string registration_id;
  std::uint64_t credential_version = 0;
  std::string refresh_token;
  std::optional<CloudKitCredential> cloudkit;

  CloudCredential() = default;
  CloudCredential(const CloudCredential&) = default;
  CloudCredential(CloudCredential&&) noexcept = default;
  // Takes a copy or the moved value; the old token is wiped with `other`.
  CloudCredential& operator=(CloudCredential other) noexcept;
  ~CloudCredential();
};

// The only container an iCloud credential may name.
inline constexpr std::string_view kCloudKitContainer = "iCloud.app.quadrel";

// True only for a credential of the integration's grant and provider whose
// members are well formed for that provider.
bool is_valid_credential(const CloudCredential& credential, const CloudIntegration& integration);

// True when any of the texts is not exactly 64 characters of 0-9 and a-f.
bool any_not_lower_hex64(std::span<const std::string> texts);

}  // namespace core::cloud_sync
