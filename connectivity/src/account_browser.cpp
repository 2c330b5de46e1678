// Coroutine bodies here hold no lambda and no structured binding: GCC 12
// cannot build those with optimisation and debug information.
#include "account_browser.h"

#include <asio/use_awaitable.hpp>
#include <array>
#include <limits>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "platform/clock.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "url/url.h"

#ifndef QUADREL_WEB_CALLBACK_URL
#define QUADREL_WEB_CALLBACK_URL "https://quadrel.invalid/app/auth/callback"
#endif

namespace quadrel::account_browser {

using core::json::Value;
using core::text::SecureString;
namespace json = core::json;

std::string_view web_callback_url() { return QUADREL_WEB_CALLBACK_URL; }

NativeTokens::~NativeTokens() {
  core::wipe_text(token);
  core::wipe_text(refresh_token);
}

// ---- The pending sign-in ------------------------------------------------------

namespace {

constexpr std::string_view kLoopbackPath = "/auth/callback";
constexpr std::array<std::string_view, 5> kPlatforms = {"ios", "linux", "macos", "windows", "android"};

// "http://127.0.0.1:" or "http://[::1]:", a port of 1 to 65535 in decimal
// without a leading zero, "/auth/callback".
bool is_loopback_callback(std::string_view text) {
  for (const std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    std::size_t digits = 0;
    std::uint32_t port = 0;
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
      port = port * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 5 || rest[0] == '0' || port > 65535) return false;
    return rest.substr(digits) == kLoopbackPath;
  }
  return false;
}

bool is_redirect_allowed(std::string_view text) {
  return text == web_callback_url() || text == kAppCallback || is_loopback_callback(text);
}

// Not blank, at most 64 scalar values, no control character.
bool is_device_name(std::string_view name) {
  if (!core::text::is_valid_utf8(name) || core::text::trim_white_space(name).empty()) return false;
  std::size_t characters = 0;
  std::size_t offset = 0;
  while (offset < name.size()) {
    const auto c = core::text::next_code_point(name, offset);
    if (!c || core::text::is_control(*c) || ++characters > kMaxDeviceNameCharacters) return false;
  }
  return true;
}

std::optional<core::url::Url> website_of(std::string_view text) {
  if (text.size() > account::kMaxUrlBytes) return std::nullopt;
  auto url = core::url::parse(text);
  if (!url || url->scheme != core::url::Scheme::Https || url->host.empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment || url->path != "/") {
    return std::nullopt;
  }
  return url;
}

std::optional<SecureString> random_text() {
  auto drawn = account::random_token();
  if (!drawn) return std::nullopt;
  SecureString out(drawn->begin(), drawn->end());
  core::wipe_text(*drawn);
  return out;
}

void append_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += core::url::form_encode(name);
  query += '=';
  query += core::url::form_encode(value);
}

}  // namespace

core::Expected<PendingBrowserSignIn, FailureKind> begin_sign_in(const BrowserLoginOptions& options,
                                                                std::string_view endpoint_id,
                                                                asio::any_io_executor executor) {
  bool known_platform = false;
  for (const std::string_view platform : kPlatforms) known_platform = known_platform || options.platform == platform;
  if (!is_redirect_allowed(options.redirect_uri) || (options.intent != "signin" && options.intent != "signup") ||
      !known_platform || !is_device_name(options.name)) {
    return refuse(FailureKind::Configuration);
  }
  auto client = account::build_client(options.url, options.certificate, endpoint_id, std::move(executor));
  if (!client) return refuse(client.error());
  auto website = website_of(options.website);
  if (!website) return refuse(FailureKind::Configuration);
  auto state = random_text();
  if (!state) return refuse(FailureKind::Configuration);
  auto verifier = random_text();
  if (!verifier) return refuse(FailureKind::Configuration);

  const std::string challenge =
      core::text::encode_base64url(core::text::sha256(std::string_view(verifier->data(), verifier->size())));
  std::string query;
  append_pair(query, "client_id", kNativeClientId);
  append_pair(query, "response_type", "code");
  append_pair(query, "redirect_uri", options.redirect_uri);
  append_pair(query, "state", std::string_view(state->data(), state->size()));
  append_pair(query, "code_challenge", challenge);
  append_pair(query, "code_challenge_method", "S256");
  append_pair(query, "platform", options.platform);
  append_pair(query, "device_name", options.name);
  append_pair(query, "intent", options.intent);
  website->path = "/authorize";
  website->query = std::move(query);

  PendingBrowserSignIn pending;
  pending.options = options;
  pending.client = std::move(*client);
  pending.state = std::move(*state);
  pending.verifier = std::move(*verifier);
  pending.authorize_url = website->serialize();
  pending.deadline_ms = core::platform::monotonic_ms() + kSignInLifetimeMs;
  return pending;
}

// ---- The callback ---------------------------------------------------------------

namespace {

bool is_scheme_character(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An absolute address without a fragment and without user information.
bool is_plain_absolute(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_character(text[i], i == 0)) return false;
  }
  if (text.find('#') != std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return true;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  return authority.find('@') == std::string_view::npos;
}

struct CallbackQuery {
  std::optional<SecureString> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// The pairs of the query: only "code", "state" and "error", each once.
std::optional<CallbackQuery> read_callback_query(std::string_view query) {
  CallbackQuery out;
  const bool read = core::url::each_form_pair(query, [&out](const std::string& key, std::string& value) {
    if (key == "code" && !out.code) {
      out.code.emplace(value.begin(), value.end());
    } else if (key == "state" && !out.state) {
      out.state = std::move(value);
    } else if (key == "error" && !out.error) {
      out.error = std::move(value);
    } else {
      return false;
    }
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace

core::Expected<Callback, FailureKind> read_callback(const PendingBrowserSignIn& pending, std::string_view url) {
  if (url.size() > kMaxCallbackBytes || core::platform::monotonic_ms() >= pending.deadline_ms) {
    return refuse(FailureKind::Authorization);
  }
  if (!is_plain_absolute(url)) return refuse(FailureKind::Protocol);
  const std::size_t question = url.find('?');
  const std::string_view address = url.substr(0, question);
  const std::string& redirect = pending.options.redirect_uri;
  if (address != redirect && !(redirect == web_callback_url() && address == kAppCallback)) {
    return refuse(FailureKind::Identity);
  }
  auto query = read_callback_query(question == std::string_view::npos ? "" : url.substr(question + 1));
  if (!query) return refuse(FailureKind::Protocol);
  if (!query->state || std::string_view(*query->state) != std::string_view(pending.state.data(), pending.state.size())) {
    return refuse(FailureKind::Authorization);
  }
  if (query->code && query->error) return refuse(FailureKind::Protocol);
  if (!query->code) {
    if (query->error == "access_denied") return Callback{};
    return refuse(FailureKind::Protocol);
  }
  if (!core::is_token_text(std::string_view(query->code->data(), query->code->size()))) {
    return refuse(FailureKind::Protocol);
  }
  return Callback{std::move(query->code)};
}

// ---- Tokens ---------------------------------------------------------------------------

namespace {

using json::field::required;
namespace kind = json::kind;

constexpr auto kNativeTokensRecord = json::record_exact<NativeTokens>(
    {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore},
    required("token", &NativeTokens::token, kind::text),
    required("refresh_token", &NativeTokens::refresh_token, kind::text),
    required("expires_in_ms", &NativeTokens::expires_in_ms, kind::u64),
    required("refresh_expires_in_ms", &NativeTokens::refresh_expires_in_ms, kind::u64),
    required("account_id", &NativeTokens::account_id, kind::text),
    required("active", &NativeTokens::active, kind::boolean),
    required("email_verified", &NativeTokens::email_verified, kind::boolean));

SecureString written(Value body) {
  auto text = json::write(body);
  json::wipe_strings(body);
  if (!text) return {};
  SecureString out(text->begin(), text->end());
  core::wipe_text(*text);
  return out;
}

std::size_t token_body_limit(long status) { return status >= 200 && status <= 299 ? kMaxTokenAnswerBytes : 0; }

// The answer of a token request, checked; the buffer is wiped on every
// path.
core::Expected<NativeTokens, FailureKind> read_token_answer(http::Result& result) {
  if (!result) {
    return refuse(result.error() == http::Error::Refused ? FailureKind::Configuration
                                                         : FailureKind::AccountUnavailable);
  }
  http::Response& response = *result;
  const core::text::WipedText body(std::move(response.body));
  const long status = response.status;
  if (status == 429 || (status >= 500 && status <= 599)) return refuse(FailureKind::AccountUnavailable);
  if (status < 200 || status > 299) return refuse(FailureKind::Authorization);
  if (response.end == http::BodyEnd::OverLimit) return refuse(FailureKind::Protocol);
  if (response.end == http::BodyEnd::Failed) return refuse(FailureKind::AccountUnavailable);
  auto parsed = json::parse(body.text);
  if (!parsed) return refuse(FailureKind::Protocol);
  auto tokens = read_native_tokens(*parsed);
  json::wipe_strings(*parsed);
  if (!tokens || !tokens_acceptable(*tokens)) return refuse(FailureKind::Protocol);
  return std::move(*tokens);
}

}  // namespace

json::Decoded<NativeTokens> read_native_tokens(const Value& value) { return kNativeTokensRecord.read(value); }

bool tokens_acceptable(const NativeTokens& tokens) {
  return core::is_token_text(tokens.token) && core::is_token_text(tokens.refresh_token) &&
         tokens.expires_in_ms >= 1 && tokens.expires_in_ms <= kMaxAccessLifetimeMs &&
         tokens.refresh_expires_in_ms >= 1 && tokens.refresh_expires_in_ms <= kMaxRefreshLifetimeMs &&
         tokens.email_verified && account::is_uuid_text(tokens.account_id);
}

SecureString code_grant_body(const PendingBrowserSignIn& pending, std::string_view code) {
  Value body = Value::object();
  body.append("grant_type", Value("authorization_code"));
  body.append("code", Value(std::string(code)));
  body.append("code_verifier", Value(std::string(pending.verifier.data(), pending.verifier.size())));
  body.append("client_id", Value(std::string(kNativeClientId)));
  body.append("redirect_uri", Value(pending.options.redirect_uri));
  return written(std::move(body));
}

SecureString refresh_grant_body(std::string_view refresh_token) {
  Value body = Value::object();
  body.append("grant_type", Value("refresh_token"));
  body.append("refresh_token", Value(std::string(refresh_token)));
  return written(std::move(body));
}

asio::awaitable<core::Expected<NativeTokens, FailureKind>> request_tokens(const AccountClient& client,
                                                                        SecureString body) {
  const std::int64_t sent_ms = core::platform::now_unix_ms();
  if (sent_ms < 0) co_return refuse(FailureKind::Configuration);
  const auto url = core::url::parse("v1/auth/token", client.url);
  if (!url || !url->same_origin(client.url)) co_return refuse(FailureKind::Configuration);
  if (body.empty()) co_return refuse(FailureKind::Protocol);

  http::Request request;
  request.method = http::Method::Post;
  request.url = *url;
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"x-quadrel-trust-version", "1"});
  request.body = std::string(body.begin(), body.end());  // the HTTP layer wipes it
  request.body_limit = &token_body_limit;
  const std::shared_ptr<http::Client> http = client.shared->http;
  http::Result result = co_await http->async_send(std::move(request), asio::use_awaitable);
  auto tokens = read_token_answer(result);
  if (!tokens) co_return tokens;

  const std::int64_t now_ms = core::platform::now_unix_ms();
  if (now_ms < 0) co_return refuse(FailureKind::Configuration);
  const auto elapsed = static_cast<std::uint64_t>(now_ms > sent_ms ? now_ms - sent_ms : 0);
  if (tokens->expires_in_ms <= elapsed || tokens->refresh_expires_in_ms <= elapsed) {
    co_await log_out_tokens(client, *tokens);
    co_return refuse(FailureKind::Authorization);
  }
  tokens->expires_in_ms -= elapsed;
  tokens->refresh_expires_in_ms -= elapsed;
  co_return tokens;
}

Outcome apply_tokens(AccountClient& client, const NativeTokens& tokens,
                     std::optional<std::string_view> expected_account) {
  if (expected_account && *expected_account != tokens.account_id) return refuse(FailureKind::Identity);
  const std::int64_t now_ms = core::platform::now_unix_ms();
  if (now_ms < 0) return refuse(FailureKind::Configuration);
  core::text::wipe(client.token.data(), client.token.size());
  client.token.assign(tokens.token.begin(), tokens.token.end());
  client.account_id = tokens.account_id;
  std::uint64_t access_at = 0;
  std::uint64_t refresh_at = 0;
  const auto now = static_cast<std::uint64_t>(now_ms);
  if (__builtin_add_overflow(now, tokens.expires_in_ms, &access_at) ||
      __builtin_add_overflow(now, tokens.refresh_expires_in_ms, &refresh_at)) {
    return refuse(FailureKind::Protocol);
  }
  account::NativeRefresh refresh;
  refresh.token = tokens.refresh_token;
  refresh.access_expires_at_ms = access_at;
  refresh.refresh_expires_at_ms = refresh_at;
  client.refresh = std::move(refresh);
  return {};
}

asio::awaitable<void> log_out_tokens(AccountClient client, const NativeTokens& tokens) {
  core::text::wipe(client.token.data(), client.token.size());
  client.token.assign(tokens.token.begin(), tokens.token.end());
  (void)co_await account::logout(std::move(client));
}

asio::awaitable<core::Expected<AccountClient, FailureKind>> exchange_code(PendingBrowserSignIn pending,
                                                                        SecureString code) {
  if (core::platform::monotonic_ms() >= pending.deadline_ms) co_return refuse(FailureKind::Authorization);
  SecureString body = code_grant_body(pending, std::string_view(code.data(), code.size()));
  auto tokens = co_await request_tokens(pending.client, std::move(body));
  if (!tokens) co_return refuse(tokens.error());
  const Outcome applied = apply_tokens(pending.client, *tokens, std::nullopt);
  if (!applied) {
    co_await log_out_tokens(pending.client, *tokens);
    co_return refuse(applied.error());
  }
  co_return std::move(pending.client);
}

// ---- Enrollment -----------------------------------------------------------------------

namespace {

Value enrollment_body(const std::string& endpoint_id, const std::string& name, const std::string& platform) {
  Value body = Value::object();
  body.append("endpoint_id", Value(endpoint_id));
  body.append("name", Value(name));
  body.append("platform", Value(platform));
  return body;
}

// The answer: this endpoint, a device id in UUID form.
Outcome take_enrollment(AccountClient& client, const core::Expected<Value, FailureKind>& answer) {
  if (!answer) return refuse(answer.error());
  const auto enrollment = account::read_enrollment(*answer);
  if (!enrollment) return refuse(FailureKind::Protocol);
  if (enrollment->endpoint_id != client.endpoint_id) return refuse(FailureKind::Identity);
  if (!account::is_uuid_text(enrollment->device_id)) return refuse(FailureKind::Protocol);
  client.device_id = enrollment->device_id;
  return {};
}

}  // namespace

asio::awaitable<Outcome> enroll_device(AccountClient& client, std::string endpoint_id, std::string name,
                                       std::string platform) {
  if (!account::is_endpoint_key_text(endpoint_id)) co_return refuse(FailureKind::Identity);
  if (!client.device_id.empty()) {
    if (client.endpoint_id == endpoint_id) co_return Outcome{};
    co_return refuse(FailureKind::Identity);
  }
  client.endpoint_id = endpoint_id;
  const auto answer = co_await account::request_json(client, "v1/devices", enrollment_body(endpoint_id, name, platform));
  co_return take_enrollment(client, answer);
}

asio::awaitable<core::Expected<AccountClient, FailureKind>> enroll_or_log_out(AccountClient client,
                                                                            std::string endpoint_id,
                                                                            std::string name,
                                                                            std::string platform) {
  const Outcome enrolled = co_await enroll_device(client, std::move(endpoint_id), std::move(name), std::move(platform));
  if (enrolled) co_return std::move(client);
  (void)co_await account::logout(client);
  co_return refuse(enrolled.error());
}

}  // namespace quadrel::account_browser
