/*
 * Reads, writes, checks and compares the credentials of cloud integrations. The constexpr records
 * carry the JSON form, both as a Value and as text, and judge shape only; is_valid_credential then
 * decides whether a credential fits its integration. The digest and the fingerprint hash JSON
 * text, so the members' order and spelling are part of their result. Temporary copies that hold
 * tokens are wiped as soon as they have been used.
 */
#include "cloud_sync/credential.h"

#include <algorithm>
#include <string_view>

#include "domain/ids.h"
#include "json/record.h"
#include "json/write.h"
#include "text/digest.h"
#include "text/secure.h"
#include "text/unicode.h"

namespace core::cloud_sync {

// After the swaps the parameter holds the old tokens, and its destructor wipes them. A member
// added to the type needs its own swap here, or assignment would leave the old value in place.
CloudKitCredential& CloudKitCredential::operator=(CloudKitCredential other) noexcept {
  container.swap(other.container);
  environment.swap(other.environment);
  api_token.swap(other.api_token);
  web_auth_token.swap(other.web_auth_token);
  return *this;
}

CloudKitReservation::~CloudKitReservation() { core::wipe_text(web_auth_token); }

CloudKitCredential::~CloudKitCredential() {
  wipe_text(api_token);
  wipe_text(web_auth_token);
}

// Works as the CloudKitCredential assignment does: the old refresh token and the old CloudKit part
// leave with the parameter and are wiped by the destructors. The provider and version are no
// secrets and are simply copied.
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

// Counts bytes, not characters, and both ends are allowed.
bool has_length(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// 1 to 16384 bytes, each printable ASCII other than the blank.
bool is_cloudkit_token(std::string_view token) {
  // Bytes from 128 up fail whether char is signed or not: they are then either negative or above
  // 126.
  return has_length(token, 1, 16384) &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; });
}

// A missing part is not valid. The environment is not looked at here; the limit to the known words
// is applied when a record is read.
bool is_valid_cloudkit(const std::optional<CloudKitCredential>& cloudkit) {
  return cloudkit && cloudkit->container == kCloudKitContainer &&
         is_cloudkit_token(cloudkit->api_token) && is_cloudkit_token(cloudkit->web_auth_token);
}

}  // namespace

// Checks the binding to the integration first, then the members. The order of the cheap tests does
// not change the result, since each one can only refuse.
bool is_valid_credential(const CloudCredential& credential, const CloudIntegration& integration) {
  // Compares the texts, not the UUIDs, so the same grant in upper case is refused. Once they are
  // equal, parsing one of them below covers both.
  if (credential.grant_id != integration.grant_id) return false;
  if (credential.provider != integration.provider) return false;
  if (!domain::parse_uuid(credential.grant_id)) return false;
  if (!has_length(credential.registration_id, 1, 256) ||
      !text::is_free_of_controls(credential.registration_id)) {
    return false;
  }
  // The JSON record does read version 0; it is refused only here.
  if (credential.credential_version == 0) return false;
  // A credential carries one kind of secret: iCloud has the CloudKit tokens and no refresh token,
  // the other providers have a refresh token and no CloudKit part.
  if (credential.provider == CloudProvider::ICloud) {
    return credential.refresh_token.empty() && is_valid_cloudkit(credential.cloudkit);
  }
  return !credential.cloudkit && has_length(credential.refresh_token, 1, 4096) &&
         text::is_free_of_controls(credential.refresh_token);
}

// An empty list gives false, as there is no misfit in it.
bool any_not_lower_hex64(std::span<const std::string> texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return !text::is_lower_hex_digest(text); });
}

namespace {

namespace kind = json::kind;
namespace field = json::field;


// Parsing and formatting again gives one spelling for every accepted form:
// 9D8C7B6A5F4E4D3C8B2A190817161514 becomes 9d8c7b6a-5f4e-4d3c-8b2a-190817161514.
json::Decoded<std::string> read_uuid_text(const json::Value& value) {
  auto id = kind::uuid.read(value);
  if (!id) return core::fail(std::move(id).error());
  return domain::format_uuid(*id);
}
json::Value uuid_text_value(const std::string& id) { return json::Value(id); }
// Gives the same spelling as read_uuid_text and sets the output only on success.
bool read_uuid_text_text(json::TextCursor& cursor, std::string& out) {
  std::string_view text;
  if (!cursor.short_text(text)) return false;
  const auto id = domain::parse_uuid(text);
  if (!id) return false;
  out = domain::format_uuid(*id);
  return true;
}
bool write_uuid_text_text(std::string& out, const std::string& id) {
  json::append_string(out, id);
  return true;
}

json::Value environment_value(const std::string& environment) { return json::Value(environment); }
// One of the words as a string; the one-member object form is left to the
// Value reading.
bool read_environment_text(json::TextCursor& cursor, std::string& out) {
  std::string_view word;
  if (!cursor.short_text(word)) return false;
  // The match is exact, so "Production" is not taken, and the output stays as it was when no word
  // matches.
  for (const std::string_view known : kCloudKitEnvironmentWords) {
    if (word == known) {
      out = known;
      return true;
    }
  }
  return false;
}
bool write_environment_text(std::string& out, const std::string& environment) {
  json::append_string(out, environment);
  return true;
}

// The least array length matters for a record whose last member may be left off.
constexpr json::Form strict(std::size_t min_elements) {
  return {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse, .min_elements = min_elements};
}

// A word's place in the list stands for the enumerator of that value, so both lists must keep the
// same order.
constexpr auto kProvider = kind::enumeration<CloudProvider>(kCloudProviderWords);

// Only the id is brought to one UUID spelling. The grant stays as it was sent, which matters
// because is_valid_credential compares it as text.
constexpr auto kIntegrationRecord = json::record_exact<CloudIntegration>(
    strict(0), field::required("id", &CloudIntegration::id, kind::custom<std::string>(read_uuid_text, uuid_text_value, read_uuid_text_text,
                                                                       write_uuid_text_text)),
    field::required("provider", &CloudIntegration::provider, kProvider),
    field::required("grant_id", &CloudIntegration::grant_id, kind::text),
    field::required("enabled", &CloudIntegration::enabled, kind::boolean));

constexpr auto kCloudKitRecord = json::record_exact<CloudKitCredential>(
    strict(0), field::required("container", &CloudKitCredential::container, kind::text),
    field::required("environment", &CloudKitCredential::environment,
                    kind::custom<std::string>(read_environment_word, environment_value, read_environment_text,
                                              write_environment_text)),
    field::required("api_token", &CloudKitCredential::api_token, kind::text),
    field::required("web_auth_token", &CloudKitCredential::web_auth_token, kind::text));

json::Decoded<CloudKitCredential> read_cloudkit(const json::Value& value) { return kCloudKitRecord.read(value); }
json::Value cloudkit_value(const CloudKitCredential& cloudkit) { return kCloudKitRecord.write(cloudkit); }
bool read_cloudkit_text(json::TextCursor& cursor, CloudKitCredential& out) { return kCloudKitRecord.read_text(cursor, out); }
bool write_cloudkit_text(std::string& out, const CloudKitCredential& cloudkit) {
  return kCloudKitRecord.write_text(cloudkit, out);
}

// Five of the six members are needed, so an array may end before "cloudkit". A missing part is
// left out rather than written as null; writing the null would change the digest of every
// credential without one.
constexpr auto kCredentialRecord = json::record<CloudCredential>(
    strict(5), field::required("grant_id", &CloudCredential::grant_id, kind::text),
    field::required("provider", &CloudCredential::provider, kProvider),
    field::required("registration_id", &CloudCredential::registration_id, kind::text),
    field::required("credential_version", &CloudCredential::credential_version, kind::u64),
    field::required("refresh_token", &CloudCredential::refresh_token, kind::text),
    field::optional("cloudkit", &CloudCredential::cloudkit, kind::custom<CloudKitCredential>(read_cloudkit, cloudkit_value, read_cloudkit_text,
                                                                 write_cloudkit_text),
                    json::Write::OmitWhenNone));

}  // namespace

// Returns the listed word itself, so both accepted JSON forms give the same text.
json::Decoded<std::string> read_environment_word(const json::Value& value) {
  auto position = json::read_enum(value, kCloudKitEnvironmentWords);
  if (!position) return core::fail(std::move(position).error());
  return std::string(kCloudKitEnvironmentWords[*position]);
}

json::Decoded<CloudIntegration> read_integration(const json::Value& value) { return kIntegrationRecord.read(value); }
json::Value integration_to_value(const CloudIntegration& integration) { return kIntegrationRecord.write(integration); }
json::Decoded<CloudCredential> read_credential(const json::Value& value) { return kCredentialRecord.read(value); }
json::Value credential_to_value(const CloudCredential& credential) { return kCredentialRecord.write(credential); }
json::Decoded<CloudKitCredential> read_cloudkit_credential(const json::Value& value) { return read_cloudkit(value); }

bool read_integration_text(json::TextCursor& cursor, CloudIntegration& out) {
  return kIntegrationRecord.read_text(cursor, out);
}
bool write_integration_text(std::string& out, const CloudIntegration& integration) {
  return kIntegrationRecord.write_text(integration, out);
}
bool read_credential_text(json::TextCursor& cursor, CloudCredential& out) {
  return kCredentialRecord.read_text(cursor, out);
}
bool write_credential_text(std::string& out, const CloudCredential& credential) {
  return kCredentialRecord.write_text(credential, out);
}

// The Value and the text each hold the tokens, so both are wiped: the Value once it is written,
// the text once it is hashed.
std::string credential_digest(const CloudCredential& credential) {
  json::Value value = credential_to_value(credential);
  auto text = json::write(value);
  json::wipe_strings(value);
  // Every member is a plain text, number or enumeration: the writer cannot fail.
  std::string digest = text::sha256_hex(*text);
  wipe_text(*text);
  return digest;
}

// The token comes from the caller, and neither the stored web auth token nor the version is
// hashed. The fingerprint therefore stays the same when only those change.
std::optional<std::string> token_fingerprint(const CloudCredential& credential, std::string_view token) {
  if (!credential.cloudkit) return std::nullopt;
  json::Value parts = json::Value::array();
  // Writing an array keeps the borders between the parts: "ab","c" and "a","bc" hash differently,
  // though joined they would be the same text.
  for (const std::string_view part : {std::string_view(credential.grant_id), std::string_view(credential.registration_id),
                                      std::string_view(credential.cloudkit->container),
                                      std::string_view(credential.cloudkit->environment),
                                      std::string_view(credential.cloudkit->api_token), token}) {
    parts.push(part);
  }
  auto text = json::write(parts);
  json::wipe_strings(parts);
  std::string fingerprint = text::sha256_hex(*text);
  wipe_text(*text);
  return fingerprint;
}

namespace {

bool same_cloudkit(const std::optional<CloudKitCredential>& a, const std::optional<CloudKitCredential>& b) {
  // With either part missing, the two are the same only if both are missing; past this line both
  // can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->container == b->container && a->environment == b->environment && a->api_token == b->api_token &&
         a->web_auth_token == b->web_auth_token;
}

}  // namespace

// With version 3 held, version 2 is refused and version 4 accepted whatever its tokens. Another
// version 3 passes only with the same tokens and CloudKit part, so offering the held credential
// again succeeds.
bool credential_may_replace(const CloudCredential& held, const CloudCredential& next) {
  if (held.registration_id != next.registration_id) return false;
  if (next.credential_version != held.credential_version) return next.credential_version > held.credential_version;
  return next.refresh_token == held.refresh_token && same_cloudkit(held.cloudkit, next.cloudkit);
}

// The web auth token and the version are left out, so two credentials that differ only in these
// still count as one identity.
bool same_cloudkit_identity(const CloudCredential& a, const CloudCredential& b) {
  return a.cloudkit && b.cloudkit && a.provider == b.provider && a.grant_id == b.grant_id &&
         a.registration_id == b.registration_id && a.cloudkit->container == b.cloudkit->container &&
         a.cloudkit->environment == b.cloudkit->environment && a.cloudkit->api_token == b.cloudkit->api_token;
}

}  // namespace core::cloud_sync
