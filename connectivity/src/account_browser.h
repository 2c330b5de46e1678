// The account side of the browser sign-in: the pending sign-in with its
// proof key and authorize address, the reading of the address the browser
// comes back to, the token request of "v1/auth/token" (with a browser code
// or a refresh token) and the enrollment of this device's endpoint.
//
// Codes, verifiers, tokens and the bodies of the token request are wiped
// when they go.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account.h"
#include "failure.h"
#include "json/fields.h"
#include "json/value.h"
#include "text/secure.h"

namespace quadrel::account_browser {

using account::AccountClient;

inline constexpr std::int64_t kSignInLifetimeMs = 600000;
inline constexpr std::size_t kMaxTokenAnswerBytes = 4096;
inline constexpr std::size_t kMaxCallbackBytes = 2048;
inline constexpr std::size_t kMaxDeviceNameCharacters = 64;
inline constexpr std::uint64_t kMaxAccessLifetimeMs = 86400000;
inline constexpr std::uint64_t kMaxRefreshLifetimeMs = 5184000000;
inline constexpr std::string_view kNativeClientId = "quadrel-native";
inline constexpr std::string_view kAppCallback = "quadrel://auth/callback";

// The options of a browser sign-in, as the host sends them.
struct BrowserLoginOptions {
  std::string url;
  std::string certificate;
  std::string website;
  std::string redirect_uri;
  std::string name;
  std::string platform;
  std::string intent;
};

// A sign-in that waits for the browser to come back.
struct PendingBrowserSignIn {
  BrowserLoginOptions options;
  AccountClient client;  // no token yet
  core::text::SecureString state;
  core::text::SecureString verifier;
  std::string authorize_url;
  std::int64_t deadline_ms = 0;  // monotonic
  std::uint64_t generation = 0;
  bool workspace = false;
  bool claim_unbound = false;
};

// A finished workspace sign-in that waits for another handle to take it.
struct WorkspaceSignIn {
  AccountClient client;  // holds the tokens and the account id
  std::string name;
  std::string platform;
  std::int64_t deadline_ms = 0;  // monotonic, the pending sign-in's
  std::uint64_t generation = 0;
};

// The service's web callback page, set when the library is built.
std::string_view web_callback_url();

// The options checked in order (redirect address, intent, platform, name,
// the account client of "url" and "certificate", website), the state and
// the verifier drawn, the authorize address built. `configuration` for a
// refused option or when no random bytes can be had.
core::Expected<PendingBrowserSignIn, FailureKind> begin_sign_in(const BrowserLoginOptions& options,
                                                                std::string_view endpoint_id,
                                                                asio::any_io_executor executor);

// The code the browser brought back, or none when the user refused.
struct Callback {
  std::optional<core::text::SecureString> code;
};
// The callback address read against the pending sign-in; changes nothing.
core::Expected<Callback, FailureKind> read_callback(const PendingBrowserSignIn& pending, std::string_view url);

// The answer of "v1/auth/token".
struct NativeTokens {
  std::string token;
  std::string refresh_token;
  std::uint64_t expires_in_ms = 0;
  std::uint64_t refresh_expires_in_ms = 0;
  std::string account_id;
  bool active = false;
  bool email_verified = false;
  NativeTokens() = default;
  NativeTokens(const NativeTokens&) = default;
  NativeTokens(NativeTokens&&) noexcept = default;
  NativeTokens& operator=(const NativeTokens&) = default;
  NativeTokens& operator=(NativeTokens&&) noexcept = default;
  ~NativeTokens();
};
// Every member required, each once, unknown ones passed over; or the
// array of the seven in order.
core::json::Decoded<NativeTokens> read_native_tokens(const core::json::Value& value);
// The answer's rules in order: the two token forms, the two lifetimes,
// "email_verified", the account id's form.
bool tokens_acceptable(const NativeTokens& tokens);

// The grant bodies, as JSON text.
core::text::SecureString code_grant_body(const PendingBrowserSignIn& pending, std::string_view code);
core::text::SecureString refresh_grant_body(std::string_view refresh_token);

// POST "v1/auth/token" without authorization; the checked answer with both
// lifetimes reduced by the time the exchange took. An answer whose
// lifetimes the exchange used up is signed out.
asio::awaitable<core::Expected<NativeTokens, FailureKind>> request_tokens(const AccountClient& client,
                                                                        core::text::SecureString body);
// The answer becomes the client's token, account id and refresh record
// (expiries from the wall clock now); `identity` when `expected_account`
// is given and differs, `protocol` when an expiry overflows.
Outcome apply_tokens(AccountClient& client, const NativeTokens& tokens,
                     std::optional<std::string_view> expected_account);

// Signs out tokens that arrived but are not taken, once; the outcome is
// ignored.
asio::awaitable<void> log_out_tokens(AccountClient client, const NativeTokens& tokens);

// The code traded for tokens on the pending sign-in's client; nothing is
// sent once the sign-in's deadline has passed.
asio::awaitable<core::Expected<AccountClient, FailureKind>> exchange_code(PendingBrowserSignIn pending,
                                                                        core::text::SecureString code);
// Registers the endpoint with the account ("v1/devices"), or checks the
// device id the client already holds against it.
asio::awaitable<Outcome> enroll_device(AccountClient& client, std::string endpoint_id, std::string name,
                                       std::string platform);
// The same; a failure signs the client's tokens out once.
asio::awaitable<core::Expected<AccountClient, FailureKind>> enroll_or_log_out(AccountClient client,
                                                                            std::string endpoint_id,
                                                                            std::string name,
                                                                            std::string platform);

}  // namespace quadrel::account_browser
