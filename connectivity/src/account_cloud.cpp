/*
 * Talks to the account service about cloud sign-ins, grants and leases, and accepts an answer only
 * when its fields fit the request it belongs to. A body builder makes compact JSON,
 * send_cloud_request sends it and sorts the outcome into an answer or an error, and a reader such
 * as accept_grant, read_claim_answer or accept_lease checks the answer. Those readers wipe the
 * answer body, so an answer can be consumed once. Expiry times are counted on the local monotonic
 * clock from the moment before sending, which CloudServiceAnswer carries along as sent_at_ms.
 */
#include "account_cloud.h"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "domain/endpoint_key.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "platform/clock.h"

namespace quadrel::account_cloud {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;
using cloud::AccountCloudKind;
using cloud::AccountSubKind;
using cloud::account_error;
using core::json::Value;

namespace {

AccountCloudError invalid() { return account_error(AccountCloudKind::Invalid); }
AccountCloudError peer_unavailable() { return account_error(AccountCloudKind::PeerOrProviderUnavailable); }
// Wraps an error for return from functions with different success types; the overload below takes
// a bare kind for errors that need no sub-kind or delay.
core::Unexpected<AccountCloudError> refuse(AccountCloudError error) { return core::Unexpected<AccountCloudError>{error}; }
core::Unexpected<AccountCloudError> refuse(AccountCloudKind kind) { return refuse(account_error(kind)); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// `min` to `max` bytes, each "!" to "~".
bool is_visible_token(std::string_view text, std::size_t min, std::size_t max) {
  // Both bounds are inclusive. Callers pass a minimum of 1, so an empty token fails. Space is 32
  // and falls outside the character range, so a token cannot contain a break.
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

// The largest signed 64-bit value, 2^63 - 1. Numbers held to this limit can be cast to
// std::int64_t without turning negative.
constexpr std::uint64_t kMaxVersion = (std::uint64_t{1} << 63) - 1;

constexpr std::string_view kGoogleScope = "https://www.googleapis.com/auth/drive.appdata";
// This is the full scope text expected in provider lists and sign-in addresses. The scope that
// comes back with a grant is judged more loosely by scope_grants, which looks for
// kOneDriveRequiredScope alone.
constexpr std::string_view kOneDriveScope = "offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder";
constexpr std::string_view kGraphPrefix = "https://graph.microsoft.com/";
constexpr std::string_view kOneDriveRequiredScope = "Files.ReadWrite.AppFolder";
constexpr std::string_view kICloudScope = "cloudkit.private";
constexpr std::string_view kGoogleAuthHost = "accounts.google.com";
constexpr std::string_view kGoogleAuthPath = "/o/oauth2/v2/auth";
constexpr std::string_view kMicrosoftAuthHost = "login.microsoftonline.com";
constexpr std::string_view kMicrosoftAuthPath = "/common/oauth2/v2.0/authorize";
constexpr std::string_view kICloudAuthorizePath = "/v1/cloud/icloud/authorize";

// The enum value is used as an index, so the order of CloudProvider and of kCloudProviderWords
// must stay the same. The returned word goes into request bodies and into the OAuth callback path.
std::string_view provider_name(CloudProvider provider) {
  return core::cloud_sync::kCloudProviderWords[static_cast<std::size_t>(provider)];
}

// ---- Answer records ---------------------------------------------------------------

constexpr json::Form kAnswerForm{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};
constexpr auto kProvider = kind::enumeration<CloudProvider>(core::cloud_sync::kCloudProviderWords);

// A missing registration_id, scope or reason is kept as an empty optional, and entry_allowed later
// decides which combinations make sense. Only reason is marked to be left out when it has no
// value.
constexpr auto kAvailabilityRecord = json::record_exact<ProviderAvailability>(
    kAnswerForm, field::required("provider", &ProviderAvailability::provider, kProvider),
    field::required("available", &ProviderAvailability::available, kind::boolean),
    field::optional("registration_id", &ProviderAvailability::registration_id, kind::text),
    field::optional("scope", &ProviderAvailability::scope, kind::text),
    field::optional("reason", &ProviderAvailability::reason, kind::text, json::Write::OmitWhenNone));
json::Decoded<ProviderAvailability> read_availability(const Value& value) { return kAvailabilityRecord.read(value); }
Value availability_value(const ProviderAvailability& entry) { return kAvailabilityRecord.write(entry); }

struct Providers {
  std::vector<ProviderAvailability> providers;
};
constexpr auto kProvidersRecord = json::record_exact<Providers>(
    kAnswerForm, field::required("providers", &Providers::providers,
                                 kind::list(kind::custom<ProviderAvailability>(read_availability, availability_value))));

constexpr auto kBegunRecord = json::record_exact<Begun>(
    kAnswerForm, field::required("link_id", &Begun::link_id, kind::text),
    field::required("authorization_url", &Begun::authorization_url, kind::text),
    field::required("expires_in_ms", &Begun::expires_in_ms, kind::u64));

struct Pending {
  std::string state;
};
constexpr auto kPendingRecord = json::record_exact<Pending>(kAnswerForm, field::required("state", &Pending::state, kind::text));

// Holds a token grant as it came over the wire, before any check. The declared destructor also
// means the struct gets no implicit move constructor, so std::move on it copies; each copy then
// wipes its own tokens when it is destroyed.
struct GrantWire {
  std::string state;
  std::string grant_id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string registration_id;
  std::uint64_t credential_version = 0;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  // Checked for range in accept_grant but not used for the local deadline, which is worked out
  // from expires_in and the send time. The two clocks need not agree.
  std::uint64_t access_expires_at_ms = 0;
  std::string scope;
  ~GrantWire() {
    core::wipe_text(access_token);
    core::wipe_text(refresh_token);
  }
};
constexpr auto kGrantRecord = json::record_exact<GrantWire>(
    kAnswerForm, field::required("state", &GrantWire::state, kind::text),
    field::required("grant_id", &GrantWire::grant_id, kind::text),
    field::required("provider", &GrantWire::provider, kProvider),
    field::required("registration_id", &GrantWire::registration_id, kind::text),
    field::required("credential_version", &GrantWire::credential_version, kind::u64),
    field::required("access_token", &GrantWire::access_token, kind::text),
    field::required("refresh_token", &GrantWire::refresh_token, kind::text),
    field::required("expires_in", &GrantWire::expires_in, kind::u64),
    field::required("access_expires_at_ms", &GrantWire::access_expires_at_ms, kind::u64),
    field::required("scope", &GrantWire::scope, kind::text));

// The iCloud counterpart of GrantWire: it has a cloudkit credential in place of access token,
// refresh token, expiry and scope.
struct CloudKitGrantWire {
  std::string state;
  std::string grant_id;
  CloudProvider provider = CloudProvider::ICloud;
  std::string registration_id;
  std::uint64_t credential_version = 0;
  core::cloud_sync::CloudKitCredential cloudkit;
};
// kind::custom takes a writer beside the reader. This one ignores the credential and yields null,
// so writing the record cannot put its tokens into JSON.
Value no_value(const core::cloud_sync::CloudKitCredential&) { return Value(nullptr); }
constexpr auto kCloudKitGrantRecord = json::record_exact<CloudKitGrantWire>(
    kAnswerForm, field::required("state", &CloudKitGrantWire::state, kind::text),
    field::required("grant_id", &CloudKitGrantWire::grant_id, kind::text),
    field::required("provider", &CloudKitGrantWire::provider, kProvider),
    field::required("registration_id", &CloudKitGrantWire::registration_id, kind::text),
    field::required("credential_version", &CloudKitGrantWire::credential_version, kind::u64),
    field::required("cloudkit", &CloudKitGrantWire::cloudkit,
                    kind::custom<core::cloud_sync::CloudKitCredential>(core::cloud_sync::read_cloudkit_credential,
                                                                       no_value)));

// One record filling the whole body (white space only after it); the
// parsed copy's strings are wiped whatever the outcome.
template <class Description>
auto read_body(const Description& description, std::string_view body)
    -> std::optional<typename Description::record_type> {
  // The body itself is left untouched, so a caller may try another description on the same text,
  // as read_claim_answer does. Wiping the body is the caller's task. The wipe of the parsed tree
  // comes before the test of the result so that a failed read is covered too.
  auto parsed = json::parse_record_text(body);
  if (!parsed) return std::nullopt;
  auto read = description.read(*parsed);
  json::wipe_strings(*parsed);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// ---- The request routine -----------------------------------------------------------

std::size_t cloud_body_limit(long status) { return status >= 300 && status <= 399 ? 0 : kMaxCloudAnswerBytes; }

// Judges the address after it was resolved against the service address, not the path as given. An
// absolute address for another host therefore fails on its origin, and a query or fragment is
// refused even under the right prefix. The bearer token is sent only to addresses that pass here.
bool resolved_address_allowed(const core::url::Url& url, const core::url::Url& service) {
  return url.scheme == core::url::Scheme::Https && url.same_origin(service) && url.username.empty() &&
         url.password.empty() && !url.query && !url.fragment && url.path.size() >= 10 &&
         url.path.starts_with("/v1/cloud/");
}

// Gives the service's own error word if the body is a JSON object with a text "detail". Anything
// else gives none, and classify_failure then falls back on the status; other fields are ignored.
std::optional<std::string> error_detail(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* detail = parsed->find("detail");
  if (detail == nullptr || !detail->is_string()) return std::nullopt;
  return detail->as_string();
}

struct DetailKind {
  std::string_view detail;
  AccountCloudKind kind;
  // Read only for rows of kind Account; the other rows keep the default and it has no effect.
  AccountSubKind sub = AccountSubKind::Rejected;
};
// Maps the exact, case-sensitive detail words to error kinds. A word that is not listed is no
// error in itself: the status decides then. RetryAfter rows carry no delay here because
// classify_failure takes it from the response header.
constexpr DetailKind kDetails[] = {
    {"try_later", AccountCloudKind::RetryAfter},
    {"provider_busy", AccountCloudKind::RetryAfter},
    {"cloud_refresh_busy", AccountCloudKind::RetryAfter},
    {"invalid_grant", AccountCloudKind::ReauthorizationRequired},
    {"provider_scope_missing", AccountCloudKind::ReauthorizationRequired},
    {"cloud_grant_unavailable", AccountCloudKind::ReauthorizationRequired},
    {"cloud_reauthorization_required", AccountCloudKind::ReauthorizationRequired},
    {"sign_in_required", AccountCloudKind::Account, AccountSubKind::SignedOut},
    {"signed_out_or_revoked", AccountCloudKind::Account, AccountSubKind::SignedOut},
    {"account_inactive", AccountCloudKind::Account, AccountSubKind::Inactive},
    {"register_device_first", AccountCloudKind::Account, AccountSubKind::RegisterDeviceFirst},
    {"account_authorization_changed", AccountCloudKind::Account, AccountSubKind::AuthorizationChanged},
    {"account_authorization_expired", AccountCloudKind::Account, AccountSubKind::AuthorizationChanged},
    {"link_expired_retry", AccountCloudKind::LinkExpired},
    {"consent_not_completed", AccountCloudKind::ConsentNotCompleted},
    {"provider_not_configured", AccountCloudKind::ProviderNotConfigured},
    {"provider_unavailable", AccountCloudKind::ProviderUnavailable},
    {"peer_or_provider_unavailable", AccountCloudKind::PeerOrProviderUnavailable},
    {"cloud_grant_limit", AccountCloudKind::GrantLimit},
};

// A compact JSON text of at most 8192 bytes; a longer one is wiped.
Checked<std::string> small_body(Value value) {
  // The limit applies to the written text, so escapes and punctuation count. The tree is wiped
  // right after writing, on success and on failure, since it may hold a refresh token.
  auto text = json::write_secret(value);
  json::wipe_strings(value);
  if (!text || text->size() > kMaxRequestBodyBytes) {
    if (text) core::wipe_text(*text);
    return refuse(invalid());
  }
  return std::move(*text);
}

// A request the HTTP client would not send breaks the rules; one that got
// no answer finds the service unavailable.
AccountCloudError unsent_failure(http::Error error) {
  if (error == http::Error::Refused) return invalid();
  return account_error(AccountCloudKind::ServiceUnavailable);
}

}  // namespace

// ---- Texts -----------------------------------------------------------------------

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// Fits 32 bytes in base64url without padding: 256 bits at 6 bits a character need 43 characters.
// That is the form of an S256 code challenge, and the sign-in state is held to it as well.
bool is_url_safe_43(std::string_view text) {
  return text.size() == 43 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_registration_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// Accepts whole seconds only. "5" and "+5" give 5, "0" is raised to 1 and "7200" is cut to 3600.
// The HTTP date form gives none, because it contains spaces, which the first loop refuses.
std::optional<std::uint32_t> read_retry_after(std::string_view value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 33 && c <= 126))) return std::nullopt;
  }
  // std::from_chars does not take a leading plus, so one is removed by hand. A lone "+" is then
  // empty and gives none, and "++5" fails in the parse.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Text left after the digits, as in "5s", is refused, and so is a number too large for 64 bits.
  // The clamp sees only complete values.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, 1, 3600));
}

// ---- The request routine ------------------------------------------------------------

AccountCloudError classify_failure(long status, std::string_view body, std::optional<std::uint32_t> retry_after_s) {
  const auto busy = [&] { return cloud::retry_after(retry_after_s.value_or(2)); };
  if (const auto detail = error_detail(body)) {
    for (const DetailKind& entry : kDetails) {
      if (entry.detail != *detail) continue;
      if (entry.kind == AccountCloudKind::RetryAfter) return busy();
      if (entry.kind == AccountCloudKind::Account) return cloud::account_refusal(entry.sub);
      return account_error(entry.kind);
    }
  }
  if (status == 401 || status == 403) return cloud::account_refusal(AccountSubKind::Rejected);
  if (status == 429) return busy();
  if (status >= 500 && status <= 599) return account_error(AccountCloudKind::ServiceUnavailable);
  return invalid();
}

// The client is held by reference across the suspension, so it must outlive the awaited call; the
// request is taken by value. On success the answer body passes to the caller. On failure only an
// error comes back.
asio::awaitable<Checked<CloudServiceAnswer>> send_cloud_request(const account::AccountClient& client,
                                                                 CloudServiceRequest request) {
  // The body is ours from here: wiped on every way out that does not hand
  // it to the HTTP client (which wipes it once the exchange ends).
  std::string given;
  if (request.body) given = std::move(*request.body);
  const core::text::WipedText body_guard(std::move(given));
  // Recorded before the reset because a present but empty body is still a body: it gets a
  // Content-Type header, whereas an absent one does not.
  const bool has_body = request.body.has_value();
  request.body.reset();
  const auto url = core::url::parse(request.path, client.url);
  // This must come before the Authorization header is built, so that an address outside the cloud
  // paths ends the call with nothing sent.
  if (!url || !resolved_address_allowed(*url, client.url)) co_return refuse(invalid());
  if (has_body && body_guard.text.size() > kMaxRequestBodyBytes) co_return refuse(invalid());

  http::Request sent;
  sent.method = request.method;
  sent.url = *url;
  sent.body_limit = &cloud_body_limit;
  sent.headers.push_back({"x-quadrel-trust-version", "1"});
  core::text::SecureString authorization("Bearer ");
  authorization += client.token;
  sent.headers.push_back({"Authorization", std::move(authorization)});
  sent.headers.push_back({"Accept", "application/json"});
  // Compares the path as the caller wrote it, so the lease call has to use exactly this spelling,
  // as renew_cloud_lease does, for the header to be added.
  if (request.path == "v1/cloud/lease") sent.headers.push_back({"x-quadrel-cloud-lease-version", "2"});
  if (request.bounded) sent.timeout = std::chrono::milliseconds(kBoundedRequestMs);
  if (has_body) {
    sent.headers.push_back({"Content-Type", "application/json"});
    sent.body = body_guard.text;
  }

  // Taken before sending, not on arrival. Time spent on the network is thereby charged against the
  // lifetime the service states, and a local deadline errs towards too early.
  const std::int64_t sent_at = core::platform::monotonic_ms();
  // A copy of the shared pointer keeps the HTTP client alive while this coroutine is suspended,
  // even if the account client's shared state changes its own pointer.
  const std::shared_ptr<http::Client> http = client.shared->http;
  http::Result result = co_await http->async_send(std::move(sent), asio::use_awaitable);
  if (!result) co_return refuse(unsent_failure(result.error()));
  http::Response& response = *result;
  // From here the guard owns the answer text, so each refusal below leaves no readable copy in it.
  // Only the 200 branch moves the text out.
  core::text::WipedText answer_guard(std::move(response.body));
  const long status = response.status;
  if (status >= 300 && status <= 399) co_return refuse(invalid());
  std::optional<std::uint32_t> retry_after_s;
  if (const auto value = response.header("retry-after")) retry_after_s = read_retry_after(*value);
  // A body that is too long or broken off is refused before the status is looked at, so a
  // truncated text is neither returned as an answer nor searched for a detail word.
  if (response.end == http::BodyEnd::OverLimit) co_return refuse(invalid());
  if (response.end == http::BodyEnd::Failed) co_return refuse(AccountCloudKind::ServiceUnavailable);
  if (status == 200) {
    CloudServiceAnswer answer(std::move(answer_guard.text), sent_at);
    co_return answer;
  }
  // Only 200 counts as success. A 204, for example, is Invalid, since the callers expect a JSON
  // record.
  if (status >= 200 && status <= 299) co_return refuse(invalid());
  co_return refuse(classify_failure(status, answer_guard.text, retry_after_s));
}

Checked<std::string> begin_request_body(CloudProvider provider) {
  Value body = Value::object();
  body.append("provider", Value(provider_name(provider)));
  return small_body(std::move(body));
}

Checked<std::string> lease_request_body(const PeerScope& peer, CloudProvider provider, std::string_view grant_id) {
  Value body = Value::object();
  body.append("peer", core::account_trust::peer_scope_to_value(peer));
  body.append("provider", Value(provider_name(provider)));
  body.append("grant_id", Value(std::string(grant_id)));
  return small_body(std::move(body));
}

// The refresh token is copied into the JSON tree; small_body wipes that copy. The caller's own
// text is only viewed and stays as it is.
Checked<std::string> refresh_request_body(std::string_view grant_id, std::string_view refresh_token) {
  Value body = Value::object();
  body.append("grant_id", Value(std::string(grant_id)));
  body.append("refresh_token", Value(std::string(refresh_token)));
  return small_body(std::move(body));
}

// ---- The provider list -------------------------------------------------------------

std::string_view expected_scope(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::GoogleDrive: return kGoogleScope;
    case CloudProvider::OneDrive: return kOneDriveScope;
    case CloudProvider::ICloud: return kICloudScope;
  }
  return {};
}

namespace {

// An unavailable iCloud entry must say why: "provider_not_configured" comes with the iCloud scope,
// "provider_not_implemented" with no scope at all. The other entries carry their expected scope
// and no reason.
bool entry_allowed(const ProviderAvailability& entry) {
  if (entry.provider == CloudProvider::ICloud && !entry.available) {
    if (entry.registration_id || !entry.reason) return false;
    if (*entry.reason == "provider_not_configured") return entry.scope == kICloudScope;
    return *entry.reason == "provider_not_implemented" && !entry.scope;
  }
  if (entry.scope != expected_scope(entry.provider) || entry.reason) return false;
  // A registration id is present exactly when the provider is available. An available entry
  // without one, or an unavailable entry with one, is refused.
  if (entry.available != entry.registration_id.has_value()) return false;
  return !entry.registration_id || is_registration_id(*entry.registration_id);
}

}  // namespace

// Three entries with no repeat fill all three slots of seen, so a list that passes names each
// provider once, in whatever order the service chose. One bad entry refuses the whole list. The
// caller's body is wiped in either case.
Checked<std::vector<ProviderAvailability>> check_providers(std::string& body) {
  auto read = read_body(kProvidersRecord, body);
  core::wipe_text(body);
  if (!read || read->providers.size() != 3) return refuse(invalid());
  std::array<bool, 3> seen{};
  for (const ProviderAvailability& entry : read->providers) {
    bool& once = seen[static_cast<std::size_t>(entry.provider)];
    if (once || !entry_allowed(entry)) return refuse(invalid());
    once = true;
  }
  return std::move(read->providers);
}

asio::awaitable<Checked<std::vector<ProviderAvailability>>> fetch_providers(const account::AccountClient& client) {
  CloudServiceRequest request{http::Method::Get, "v1/cloud/providers", std::nullopt, false};
  auto answer = co_await send_cloud_request(client, std::move(request));
  if (!answer) co_return refuse(answer.error());
  co_return check_providers(answer->body);
}

Value provider_value(const ProviderAvailability& entry) { return availability_value(entry); }

// ---- The sign-in start -----------------------------------------------------------------

Checked<Begun> read_begun(const std::string& body) {
  auto read = read_body(kBegunRecord, body);
  if (!read) return refuse(invalid());
  return std::move(*read);
}

namespace {

// The query's form pairs; none when a name comes twice.
std::optional<std::map<std::string, std::string>> form_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  const bool once = core::url::each_form_pair(query, [&pairs](const std::string& name, std::string& value) {
    // emplace does not replace an existing value and reports false for a repeat. Refusing repeats
    // keeps each name to one meaning and makes the size of the map a count of the parameters.
    return pairs.emplace(name, std::move(value)).second;
  });
  if (!once) return std::nullopt;
  return pairs;
}

// Compares scheme, host and path with the fixed sign-in page of Google or Microsoft, then every
// query parameter. Any provider other than GoogleDrive is treated as OneDrive, so iCloud must be
// sorted out beforehand, as check_authorization_url does.
bool oauth_address_allowed(const core::url::Url& service, CloudProvider provider, const core::url::Url& url) {
  const bool google = provider == CloudProvider::GoogleDrive;
  if (url.scheme != core::url::Scheme::Https || url.host != (google ? kGoogleAuthHost : kMicrosoftAuthHost) ||
      url.path != (google ? kGoogleAuthPath : kMicrosoftAuthPath) || url.port || !url.username.empty() ||
      !url.password.empty() || url.fragment) {
    return false;
  }
  const auto pairs = form_pairs(url.query.value_or(""));
  // Nine is the number of names tested below: eight shared ones and either access_type or
  // response_mode. With the count fixed and each name required, no extra parameter can slip in.
  if (!pairs || pairs->size() != 9) return false;
  // The callback is rebuilt from our own service address and the provider's word, then compared as
  // serialized text. A sign-in that would send its code anywhere else is refused.
  const auto redirect = core::url::parse("v1/cloud/oauth/callback/" + std::string(provider_name(provider)), service);
  if (!redirect) return false;
  const auto value = [&](std::string_view key) -> const std::string* {
    const auto found = pairs->find(std::string(key));
    return found == pairs->end() ? nullptr : &found->second;
  };
  const auto equals = [&](std::string_view key, std::string_view expected) {
    const std::string* got = value(key);
    return got != nullptr && *got == expected;
  };
  const std::string* client_id = value("client_id");
  const std::string* state = value("state");
  const std::string* challenge = value("code_challenge");
  return equals("response_type", "code") && equals("scope", expected_scope(provider)) &&
         equals("redirect_uri", redirect->serialize()) && equals("code_challenge_method", "S256") &&
         equals("prompt", "consent") && state != nullptr && is_url_safe_43(*state) && challenge != nullptr &&
         is_url_safe_43(*challenge) && client_id != nullptr && is_visible_token(*client_id, 1, 2048) &&
         (google ? equals("access_type", "offline") : equals("response_mode", "query"));
}

// Here the page belongs to the service itself, so the origin must match, and the query may hold
// the state and nothing more.
bool icloud_address_allowed(const core::url::Url& service, const core::url::Url& url) {
  if (url.scheme != core::url::Scheme::Https || !url.same_origin(service) || url.path != kICloudAuthorizePath ||
      !url.username.empty() || !url.password.empty() || url.fragment) {
    return false;
  }
  const auto pairs = form_pairs(url.query.value_or(""));
  if (!pairs || pairs->size() != 1) return false;
  const auto state = pairs->find("state");
  return state != pairs->end() && is_url_safe_43(state->second);
}

}  // namespace

core::Expected<void, AccountCloudError> check_authorization_url(const core::url::Url& service, CloudProvider provider,
                                                                std::string_view text) {
  // Runs on the raw text before parsing, since URL parsers may drop tabs and line breaks and would
  // hide them from later checks. The cast to unsigned keeps bytes above 127 from counting as
  // negative and failing here; they are left to the parser.
  if (text.size() > 8192 ||
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 33 || c == 127; })) {
    return refuse(invalid());
  }
  const auto url = core::url::parse(text);
  if (!url) return refuse(invalid());
  const bool allowed = provider == CloudProvider::ICloud ? icloud_address_allowed(service, *url)
                                                         : oauth_address_allowed(service, provider, *url);
  if (!allowed) return refuse(invalid());
  return {};
}

// Gives scheme, host and, if one is set, the port, with no trailing slash or path. A service
// without a host yields "null", the text browsers use for an opaque origin.
std::string service_origin(const core::url::Url& service) {
  if (service.host.empty()) return "null";
  std::string origin(core::url::scheme_name(service.scheme));
  origin += "://";
  origin += service.host;
  if (service.port) origin += ":" + std::to_string(*service.port);
  return origin;
}

// ---- Grants ---------------------------------------------------------------------------

namespace {

// Tells whether the granted scope list contains the one permission needed; other words in it do no
// harm. Google's must match exactly. For OneDrive the Graph prefix is optional and case is
// ignored, so "files.readwrite.appfolder" passes, but a longer name does not because the sizes
// must agree. An iCloud provider would land in the OneDrive branch; accept_grant refuses it
// earlier.
bool scope_grants(CloudProvider provider, std::string_view scope) {
  std::size_t at = 0;
  while (at < scope.size()) {
    const std::size_t end = scope.find_first_of(" \t\n\r", at);
    std::string_view word = scope.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? scope.size() : end + 1;
    // Two separators in a row produce an empty word, which is skipped.
    if (word.empty()) continue;
    if (provider == CloudProvider::GoogleDrive) {
      if (word == kGoogleScope) return true;
      continue;
    }
    if (word.starts_with(kGraphPrefix)) word.remove_prefix(kGraphPrefix.size());
    if (word.size() == kOneDriveRequiredScope.size() &&
        std::equal(word.begin(), word.end(), kOneDriveRequiredScope.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Serves two cases. With stored null it takes the first grant after a sign-in; with a stored
// credential it takes a refresh, which has stricter rules. The body is wiped before any check, so
// the answer cannot be read again after a refusal.
Checked<AcceptedGrant> accept_grant(CloudServiceAnswer& answer, CloudProvider provider,
                                    std::string_view registration_id, const CloudCredential* stored) {
  auto read = read_body(kGrantRecord, answer.body);
  core::wipe_text(answer.body);
  if (!read) return refuse(invalid());
  const GrantWire& grant = *read;
  if (provider == CloudProvider::ICloud) return refuse(AccountCloudKind::GrantNotApplicable);
  const bool well_formed =
      grant.state == "linked" && grant.provider == provider && grant.registration_id == registration_id &&
      is_registration_id(grant.registration_id) && is_lowercase_uuid(grant.grant_id) &&
      grant.credential_version >= 1 && grant.credential_version <= kMaxVersion && grant.expires_in <= 86400 &&
      grant.access_expires_at_ms >= 1 && grant.access_expires_at_ms <= kMaxVersion &&
      is_visible_token(grant.access_token, 1, 16384) && is_visible_token(grant.refresh_token, 1, 4096) &&
      grant.scope.size() <= 2048 && scope_grants(provider, grant.scope);
  if (!well_formed) return refuse(invalid());
  // A refresh must keep the grant id and raise the version. If version 4 is stored, an answer with
  // 4 or 3 is refused, so an old answer cannot replace newer tokens. A lifetime of 0 is refused
  // here too, though a first grant may have it.
  if (stored != nullptr && (stored->grant_id != grant.grant_id ||
                            stored->credential_version >= grant.credential_version || grant.expires_in == 0)) {
    return refuse(invalid());
  }
  std::int64_t expires_at = 0;
  // Turns seconds into a deadline on the monotonic clock: sent at 5,000 ms with expires_in 3600
  // gives 3,605,000. The limit of 86400 already bounds the product; the checked addition covers a
  // send time near the end of the range.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(grant.expires_in), std::int64_t{1000}, &expires_at) ||
      __builtin_add_overflow(answer.sent_at_ms, expires_at, &expires_at)) {
    return refuse(invalid());
  }
  AcceptedGrant accepted;
  accepted.credential.grant_id = grant.grant_id;
  accepted.credential.provider = provider;
  accepted.credential.registration_id = grant.registration_id;
  accepted.credential.credential_version = grant.credential_version;
  accepted.credential.refresh_token = grant.refresh_token;
  accepted.access_token = grant.access_token;
  accepted.access_expires_at_ms = expires_at;
  return accepted;
}

// Has three outcomes: an empty optional while consent is still awaited, a grant once linked, or an
// error. Callers must tell the empty optional from a failure.
Checked<std::optional<AcceptedGrant>> read_claim_answer(CloudServiceAnswer& answer, CloudProvider provider,
                                                        std::string_view registration_id) {
  // The short record is tried first, and the body is wiped only if it matches, because the grant
  // readers below still need the text. An answer holding nothing but the state "linked" matches
  // this record too and is refused.
  if (auto pending = read_body(kPendingRecord, answer.body)) {
    core::wipe_text(answer.body);
    if (pending->state == "pending") return std::optional<AcceptedGrant>();
    return refuse(invalid());
  }
  if (provider != CloudProvider::ICloud) {
    auto grant = accept_grant(answer, provider, registration_id, nullptr);
    if (!grant) return refuse(grant.error());
    return std::optional<AcceptedGrant>(std::move(*grant));
  }
  // iCloud grants have their own record and are not put through accept_grant, which rejects that
  // provider. There is no refresh token or expiry to carry over, so those members keep their
  // defaults.
  auto read = read_body(kCloudKitGrantRecord, answer.body);
  core::wipe_text(answer.body);
  if (!read) return refuse(invalid());
  CloudKitGrantWire& grant = *read;
  const bool well_formed = grant.state == "linked" && grant.provider == CloudProvider::ICloud &&
                           grant.registration_id == registration_id && is_registration_id(grant.registration_id) &&
                           is_lowercase_uuid(grant.grant_id) && grant.credential_version >= 1 &&
                           grant.credential_version <= kMaxVersion &&
                           grant.cloudkit.container == core::cloud_sync::kCloudKitContainer &&
                           is_visible_token(grant.cloudkit.api_token, 1, 16384) &&
                           is_visible_token(grant.cloudkit.web_auth_token, 1, 16384);
  if (!well_formed) return refuse(invalid());
  AcceptedGrant accepted;
  accepted.credential.grant_id = grant.grant_id;
  accepted.credential.provider = CloudProvider::ICloud;
  accepted.credential.registration_id = grant.registration_id;
  accepted.credential.credential_version = grant.credential_version;
  accepted.credential.cloudkit = std::move(grant.cloudkit);
  return std::optional<AcceptedGrant>(std::move(accepted));
}

// Checks a credential without asking the service, using the same limits as accept_grant for id,
// registration, version and refresh token. A credential that carries cloudkit data under another
// provider is a mix of two kinds and is Invalid.
core::Expected<void, AccountCloudError> validate_grant(const CloudCredential& credential) {
  if (credential.provider == CloudProvider::ICloud) return refuse(AccountCloudKind::GrantNotApplicable);
  if (!is_lowercase_uuid(credential.grant_id) || credential.cloudkit ||
      !is_registration_id(credential.registration_id) || credential.credential_version < 1 ||
      credential.credential_version > kMaxVersion || !is_visible_token(credential.refresh_token, 1, 4096)) {
    return refuse(invalid());
  }
  return {};
}

// ---- Peers and the cloud lease ------------------------------------------------------------

core::Expected<void, AccountCloudError> check_peer_scope(const PeerScope& peer) {
  if (!is_lowercase_uuid(peer.account_id) || !is_lowercase_uuid(peer.device_id) ||
      !core::domain::parse_endpoint_key(peer.endpoint_id, core::text::HexCase::LowerOnly)) {
    return refuse(peer_unavailable());
  }
  return {};
}

// Builds our side of a lease from the signed-in client and applies the same test as for a peer, so
// a client with missing ids fails before a request is made.
Checked<PeerScope> own_peer_reference(const account::AccountClient& client) {
  PeerScope own{client.account_id, client.device_id, client.endpoint_id};
  if (!check_peer_scope(own)) return refuse(peer_unavailable());
  return own;
}

// Binds the answer to what was asked: our account, device and endpoint, the peer's device and
// endpoint, the provider and the grant must all match. A mismatch in any of them, or a lifetime
// outside 1 to 30000 ms, gives no lease.
Checked<CloudLease> accept_lease(CloudServiceAnswer& answer, const PeerScope& own, const PeerScope& peer,
                                 const CloudIntegration& integration) {
  auto wire = account::read_lease_wire(answer.body);
  core::wipe_text(answer.body);
  if (!wire) return refuse(invalid());
  const bool named = wire->ready && wire->purpose == "cloud_sync" && wire->account_id == own.account_id &&
                     wire->local_device_id == own.device_id && wire->local_endpoint_id == own.endpoint_id &&
                     wire->peer_device_id == peer.device_id && wire->peer_endpoint_id == peer.endpoint_id &&
                     wire->provider == integration.provider && wire->grant_id == integration.grant_id &&
                     wire->valid_for_ms >= 1 && wire->valid_for_ms <= 30000;
  if (!named) return refuse(peer_unavailable());
  const std::int64_t expires_at = answer.sent_at_ms + static_cast<std::int64_t>(wire->valid_for_ms);
  // The answer may have been on its way longer than the lease lasts. Sent at 10,000 ms with 30,000
  // ms of validity, it expires at 40,000 and is already refused at that instant, in line with
  // check_lease.
  if (expires_at <= core::platform::monotonic_ms()) return refuse(AccountCloudKind::LeaseExpired);
  return CloudLease{own,      peer, integration.grant_id, integration.id, integration.enabled, integration.provider,
                    expires_at};
}

asio::awaitable<Checked<CloudLease>> renew_cloud_lease(const account::AccountClient& client, PeerScope peer,
                                                        CloudIntegration integration) {
  auto own = own_peer_reference(client);
  if (!own) co_return refuse(own.error());
  // These cases are settled without a request: a peer of another account, our own device or
  // endpoint as peer, a disabled integration or a malformed grant id.
  if (!check_peer_scope(peer) || peer.account_id != own->account_id || peer.device_id == own->device_id ||
      peer.endpoint_id == own->endpoint_id || !integration.enabled || !is_lowercase_uuid(integration.grant_id)) {
    co_return refuse(peer_unavailable());
  }
  auto body = lease_request_body(peer, integration.provider, integration.grant_id);
  if (!body) co_return refuse(body.error());
  CloudServiceRequest request{http::Method::Post, "v1/cloud/lease", std::move(*body), false};
  auto answer = co_await send_cloud_request(client, std::move(request));
  if (!answer) co_return refuse(answer.error());
  // Read once here for the revocation generations and again in accept_lease for the names and
  // lifetime. The body must therefore stay intact until the roster checks are done, and each early
  // return in between wipes it.
  const auto wire = account::read_lease_wire(answer->body);
  if (!wire) {
    core::wipe_text(answer->body);
    co_return refuse(invalid());
  }
  // Both ends are checked against the client's roster with the generation the service reported. If
  // either does not agree, the lease is dropped and the caller learns that the authorization
  // changed.
  if (!account::check_roster_entry(client, own->device_id, own->endpoint_id, wire->local_revocation_generation) ||
      !account::check_roster_entry(client, peer.device_id, peer.endpoint_id, wire->peer_revocation_generation)) {
    core::wipe_text(answer->body);
    co_return refuse(cloud::account_refusal(AccountSubKind::AuthorizationChanged));
  }
  co_return accept_lease(*answer, *own, peer, integration);
}

// To be asked again whenever a lease is about to be used, since time passes and the integration
// may have been edited. A changed grant, provider or enabled flag makes the lease unusable at
// once, even with time left.
core::Expected<void, AccountCloudError> check_lease(const CloudLease& lease, const PeerScope& peer,
                                                    const CloudIntegration& integration) {
  if (lease.peer != peer || lease.grant_id != integration.grant_id || lease.integration_id != integration.id ||
      lease.provider != integration.provider || lease.enabled != integration.enabled || !lease.enabled) {
    return refuse(peer_unavailable());
  }
  // The deadline itself no longer counts as valid: a lease expiring at 40,000 ms passes at 39,999
  // and fails at 40,000. LeaseExpired is returned only when everything else still matches, so the
  // caller can tell that a renewal may help.
  if (core::platform::monotonic_ms() < lease.expires_at_ms) return {};
  return refuse(AccountCloudKind::LeaseExpired);
}

}  // namespace quadrel::account_cloud
