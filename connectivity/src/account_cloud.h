// The account service's cloud endpoints: the one request routine they all
// go through, the small bodies the library builds, the service's answers
// with the checks made before any of them is used (the provider list, a
// sign-in address, a claimed grant, a stored credential, a cloud lease),
// and the failure each of them maps to.
//
// Tokens never leave wiped memory: every request and answer body is
// overwritten with zeros before it is released, also when a check refuses
// it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "account_trust/peer_scope.h"
#include "cloud_failure.h"
#include "cloud_sync/credential.h"
#include "common/expected.h"
#include "http/http_client.h"
#include "json/value.h"
#include "url/url.h"

namespace quadrel::account_cloud {

using cloud::AccountCloudError;
using core::account_trust::PeerScope;
using core::cloud_sync::CloudCredential;
using core::cloud_sync::CloudIntegration;
using core::cloud_sync::CloudProvider;

template <class T>
using Checked = core::Expected<T, AccountCloudError>;

inline constexpr std::size_t kMaxRequestBodyBytes = 8192;
inline constexpr std::size_t kMaxCloudAnswerBytes = 65536;
inline constexpr std::int64_t kBoundedRequestMs = 20000;

// ---- Texts ---------------------------------------------------------------------

// 36 characters, "-" at 8, 13, 18 and 23, "0"-"9" and "a"-"f" elsewhere.
bool is_lowercase_uuid(std::string_view text);
// 43 characters of letters, digits, "-" and "_".
bool is_url_safe_43(std::string_view text);
// 1 to 64 characters of letters, digits, "-", "." and "_".
bool is_registration_id(std::string_view text);
// A usable "retry-after" value: digits after an optional "+" whose number
// fits in 64 bits; 0 becomes 1, more than 3600 becomes 3600.
std::optional<std::uint32_t> read_retry_after(std::string_view value);

// ---- The request routine --------------------------------------------------------

struct CloudServiceRequest {
  http::Method method = http::Method::Get;
  std::string path;                 // relative to the service address, no leading "/"
  std::optional<std::string> body;  // UTF-8 JSON; wiped once sent or refused
  bool bounded = false;             // the whole exchange within 20 seconds
};

// The answer of status 200. The body may hold tokens: wiped when it goes.
struct CloudServiceAnswer {
  std::string body;
  std::int64_t sent_at_ms = 0;  // monotonic, just before sending
  CloudServiceAnswer() = default;
  CloudServiceAnswer(std::string b, std::int64_t at) : body(std::move(b)), sent_at_ms(at) {}
  CloudServiceAnswer(CloudServiceAnswer&&) noexcept = default;
  CloudServiceAnswer& operator=(CloudServiceAnswer&&) noexcept = default;
  ~CloudServiceAnswer() { core::wipe_text(body); }
};

// The path joined onto the service address and checked (https, the
// service's origin, no user, query or fragment, under "/v1/cloud/"), the
// trust version, the bearer token, "Accept", the lease version for
// "v1/cloud/lease" only, and a body of at most 8192 bytes; an answer body
// of at most 65536 bytes, read from status 200 only. Every failure is one
// `AccountCloudError`; nothing is retried.
asio::awaitable<Checked<CloudServiceAnswer>> send_cloud_request(const account::AccountClient& client,
                                                                 CloudServiceRequest request);

// The failure of an answer whose status is not 2xx: the "detail" of its
// error body when the table knows it, else by the status.
AccountCloudError classify_failure(long status, std::string_view body, std::optional<std::uint32_t> retry_after_s);

// {"provider": name}
Checked<std::string> begin_request_body(CloudProvider provider);
// {"peer": {...}, "provider": name, "grant_id": text}
Checked<std::string> lease_request_body(const PeerScope& peer, CloudProvider provider, std::string_view grant_id);
// {"grant_id": text, "refresh_token": text}
Checked<std::string> refresh_request_body(std::string_view grant_id, std::string_view refresh_token);

// ---- The provider list -------------------------------------------------------------

struct ProviderAvailability {
  CloudProvider provider = CloudProvider::GoogleDrive;
  bool available = false;
  std::optional<std::string> registration_id;
  std::optional<std::string> scope;
  std::optional<std::string> reason;
  bool operator==(const ProviderAvailability&) const = default;
};

// The scope a provider's entry and sign-in address must name.
std::string_view expected_scope(CloudProvider provider);

// The three entries, each provider once, each by its rule; `Invalid`
// otherwise. The body is wiped.
Checked<std::vector<ProviderAvailability>> check_providers(std::string& body);
// GET "v1/cloud/providers", checked.
asio::awaitable<Checked<std::vector<ProviderAvailability>>> fetch_providers(const account::AccountClient& client);
// The entry as the user interface sees it: "registration_id" and "scope"
// null when none, "reason" left out when none.
core::json::Value provider_value(const ProviderAvailability& entry);

// ---- The sign-in start ---------------------------------------------------------------

struct Begun {
  std::string link_id;
  std::string authorization_url;
  std::uint64_t expires_in_ms = 0;
};
Checked<Begun> read_begun(const std::string& body);

// The provider's OAuth authorization endpoint with exactly the system's
// nine parameters, or, for iCloud, the service's own sign-in page with
// one "state".
core::Expected<void, AccountCloudError> check_authorization_url(const core::url::Url& service, CloudProvider provider,
                                                                std::string_view text);
// "https://host[:port]" of the service address, "null" without one.
std::string service_origin(const core::url::Url& service);

// ---- Grants --------------------------------------------------------------------------

// A grant taken: the credential and, for Google Drive and OneDrive, the
// access token with its monotonic expiry. Tokens wiped when it goes.
struct AcceptedGrant {
  CloudCredential credential;
  std::string access_token;
  std::int64_t access_expires_at_ms = 0;
  AcceptedGrant() = default;
  AcceptedGrant(AcceptedGrant&&) noexcept = default;
  AcceptedGrant& operator=(AcceptedGrant&&) noexcept = default;
  ~AcceptedGrant() { core::wipe_text(access_token); }
};

// A "GrantWire" answer for Google Drive or OneDrive, checked against the
// provider, the registration and, for a renewal, the stored credential.
// The answer's body is wiped.
Checked<AcceptedGrant> accept_grant(CloudServiceAnswer& answer, CloudProvider provider,
                                    std::string_view registration_id, const CloudCredential* stored);

// A claim answer: still pending (none), or the grant.
Checked<std::optional<AcceptedGrant>> read_claim_answer(CloudServiceAnswer& answer, CloudProvider provider,
                                                        std::string_view registration_id);

// A stored credential that may be sent to the refresh endpoint.
core::Expected<void, AccountCloudError> validate_grant(const CloudCredential& credential);

// ---- Peers and the cloud lease -------------------------------------------------------------

// Two lower-case UUIDs and 64 lower-case hexadecimal digits of a valid
// device key; `PeerOrProviderUnavailable` otherwise.
core::Expected<void, AccountCloudError> check_peer_scope(const PeerScope& peer);
// This device's three ids from the session, checked.
Checked<PeerScope> own_peer_reference(const account::AccountClient& client);

struct CloudLease {
  PeerScope own;
  PeerScope peer;
  std::string grant_id;
  std::string integration_id;
  bool enabled = false;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::int64_t expires_at_ms = 0;  // monotonic
};

// The lease answer checked against this device, the peer and the
// integration; its lifetime counted from `sent_at`. The body is wiped.
Checked<CloudLease> accept_lease(CloudServiceAnswer& answer, const PeerScope& own, const PeerScope& peer,
                                 const CloudIntegration& integration);
// Nothing is sent for this device itself, another account's device or a
// disabled integration; the answer's revocation generations must match
// the roster.
asio::awaitable<Checked<CloudLease>> renew_cloud_lease(const account::AccountClient& client, PeerScope peer,
                                                        CloudIntegration integration);
// Before each use: the same peer and integration, and not yet expired.
core::Expected<void, AccountCloudError> check_lease(const CloudLease& lease, const PeerScope& peer,
                                                    const CloudIntegration& integration);

}  // namespace quadrel::account_cloud
