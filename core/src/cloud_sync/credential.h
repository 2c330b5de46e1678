// Cloud integrations and their stored credentials, with the check that a
// credential is well formed and belongs to its integration before use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/fields.h"
#include "json/record.h"
#include "json/text_cursor.h"
#include "json/value.h"

namespace core::cloud_sync {

// Stored as "google_drive", "onedrive" and "icloud".
enum class CloudProvider : std::uint8_t { GoogleDrive, OneDrive, ICloud };
inline constexpr std::string_view kCloudProviderWords[] = {"google_drive", "onedrive", "icloud"};
// The CloudKit environments, stored by these words only.
inline constexpr std::string_view kCloudKitEnvironmentWords[] = {"production", "development"};

struct CloudIntegration {
  std::string id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string grant_id;
  bool enabled = false;
  bool operator==(const CloudIntegration&) const = default;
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

// The host's lending of a web auth token for one CloudKit request: the
// request it answers, the host's generation of the lending (never 0 when
// usable), the credential version the token belongs to, the token and the
// Unix millisecond until which the lending holds. The token is zeroed when
// the record is released.
struct CloudKitReservation {
  std::array<std::uint8_t, 16> request_id{};
  std::uint64_t generation = 0;
  std::uint64_t credential_version = 0;
  std::string web_auth_token;
  std::uint64_t lease_until_ms = 0;

  CloudKitReservation() = default;
  CloudKitReservation(const CloudKitReservation&) = default;
  CloudKitReservation(CloudKitReservation&&) noexcept = default;
  CloudKitReservation& operator=(const CloudKitReservation&) = default;
  CloudKitReservation& operator=(CloudKitReservation&&) noexcept = default;
  ~CloudKitReservation();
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

// The three records read alike wherever they stand: an object whose every
// member is declared and given once, or the array of the values in declared
// order (CloudIntegration and CloudKitCredential four, CloudCredential five
// or six). "cloudkit" absent or null is none. Ids read in any UUID text form
// and are kept hyphenated lower-case; a provider or environment may also be
// a one-member object naming it with null. No invariant is checked here.
// One of the environment words, exactly.
json::Decoded<std::string> read_environment_word(const json::Value& value);
json::Decoded<CloudIntegration> read_integration(const json::Value& value);
json::Value integration_to_value(const CloudIntegration& integration);
json::Decoded<CloudCredential> read_credential(const json::Value& value);
json::Decoded<CloudKitCredential> read_cloudkit_credential(const json::Value& value);
// Members in declared order, "cloudkit" left out when none. The value holds
// the tokens: wipe its strings once written out.
json::Value credential_to_value(const CloudCredential& credential);

// The same two records straight from and to text (json/record.h's
// read_text and write_text): false leaves the text to the readers above;
// the writers append what json::write of the value gives.
bool read_integration_text(json::TextCursor& cursor, CloudIntegration& out);
bool write_integration_text(std::string& out, const CloudIntegration& integration);
bool read_credential_text(json::TextCursor& cursor, CloudCredential& out);
bool write_credential_text(std::string& out, const CloudCredential& credential);

// The two records as members of the records that carry them.
inline constexpr auto kIntegrationKind = json::kind::custom<CloudIntegration>(
    &read_integration, &integration_to_value, &read_integration_text, &write_integration_text);
inline constexpr auto kCredentialKind = json::kind::custom<CloudCredential>(
    &read_credential, &credential_to_value, &read_credential_text, &write_credential_text);

// The SHA-256, in lower-case hexadecimal, of the credential's compact JSON
// text; the text is wiped. Any change of a member changes it.
std::string credential_digest(const CloudCredential& credential);

// Whether `next` may take the place of `held`: the same registration, and a
// higher version, or the same version and the same credential.
bool credential_may_replace(const CloudCredential& held, const CloudCredential& next);

// The fingerprint of a CloudKit web auth token under the credential's
// CloudKit identity: the SHA-256 text of the compact JSON array [grant,
// registration, container, environment, API token, token]; the text is
// wiped. None for a credential without a CloudKit part.
std::optional<std::string> token_fingerprint(const CloudCredential& credential, std::string_view token);

// Both iCloud credentials of one CloudKit account and API token: provider,
// grant, registration, container, environment and API token equal.
bool same_cloudkit_identity(const CloudCredential& a, const CloudCredential& b);

}  // namespace core::cloud_sync
