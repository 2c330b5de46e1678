/*
 * Sends one provider request under a stop check and turns the answer into a body, a JSON value or
 * a ProviderError. A send first checks the stop, the origin and the headers, then races the HTTP
 * exchange against a watcher that ends when the operation is cancelled or told to stop. The answer
 * is read afterwards in separate steps: the status gives a verdict, the body is held to a limit,
 * and for 400 and 403 the reasons in the body may replace that verdict. The stop is checked again
 * between these steps, so an answer that arrives after a stop is not passed on as a success.
 */
#include "cloud_provider/requests.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "json/parse.h"
#include "lib/clock_wait.h"

namespace quadrel::cloud_provider {

using namespace asio::experimental::awaitable_operators;

namespace {

// The callback cannot wake the watcher, so it is polled at this interval; a stop from it is
// noticed up to about 50 ms late, while a cancellation wakes the wait itself.
constexpr std::int64_t kStopTickMs = 50;

// A sender that is gone counts as cancelled, so dropping it ends the work that depended on it.
bool is_cancelled(const CancelState& state) { return state.cancelled || state.sender_gone; }

// Stores the answer in the caller's frame, which must outlive this coroutine. The optional stays
// empty until the exchange has finished, which is how send_watched recognises that there is no
// answer.
asio::awaitable<void> run_step(asio::awaitable<StepResult> exchange, std::optional<StepResult>* out) {
  *out = co_await std::move(exchange);
}

// Steps 1 to 6 of a send: the checks before anything goes out, and the
// request as the HTTP layer takes it.
ProviderResult<http::Request> prepare_request(core::url::Url url, std::optional<std::string> body,
                                              http::Method method, const ProviderClient& client,
                                              const HeaderList& headers, const StopCheck& stop,
                                              const core::text::SecureString* token, BodyLimit limit) {
  ZV_TRY(may_continue(stop));
  // The token may go only to the client's own origin, so a URL taken from an answer cannot carry
  // it elsewhere. This has to run before the URL is moved into the request below. Without a token
  // any origin is accepted.
  if (token != nullptr && !url.same_origin(client.base_url)) return fail_with(ProviderErrorKind::Redirect);
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.body = std::move(body);
  request.body_limit = std::move(limit);
  if (token != nullptr) {
    // The header value is put together in a SecureString, so the token is not copied into an
    // ordinary string on the way.
    core::text::SecureString value = "Bearer ";
    value += *token;
    if (!http::is_header_value_safe(value)) return fail_with(ProviderErrorKind::Unauthorized);
    request.headers.push_back(http::Header{"authorization", std::move(value)});
  }
  for (const auto& [name, value] : headers) {
    // The HTTP layer would refuse these at sending; nothing goes out.
    if (!http::is_header_value_safe(value) || !http::is_header_value_safe(name)) {
      return fail_with(ProviderErrorKind::Transport);
    }
    request.headers.push_back(http::Header{name, core::text::SecureString(value.begin(), value.end())});
  }
  // Asked again so that a stop raised while the request was being built still keeps it from going
  // out.
  ZV_TRY(may_continue(stop));
  return request;
}

// Reads digits after one optional plus sign and holds the value at UINT32_MAX. Capping at every
// digit keeps the sum within 64 bits: the largest intermediate value is 4294967295 * 10 + 9.
// Longer numbers therefore stay at the cap, but a bad character further on still makes the whole
// text unreadable.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = std::min<std::uint64_t>(number * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
  }
  return number;
}

bool has_reason(const std::vector<std::string>& reasons, std::initializer_list<std::string_view> words) {
  for (const std::string& reason : reasons) {
    for (const std::string_view word : words) {
      if (reason == word) return true;
    }
  }
  return false;
}

}  // namespace

// Returns only once the work must end, and writes the reason to out before it does. The stop check
// is taken by value, so the coroutine keeps its own copy; out must outlive it.
asio::awaitable<void> watch_for_stop(StopCheck stop, ProviderError* out) {
  while (true) {
    // The version read here goes to changed() below, which ties the wait to the state just tested
    // and not to a later one.
    const CancelWatch::Snapshot seen = stop.cancel->read();
    if (is_cancelled(seen.value)) {
      *out = provider_error(ProviderErrorKind::Cancelled);
      co_return;
    }
    // Index 0 is a change of the watch, index 1 the tick. A change that is not a cancellation
    // falls through to the callback, just as a tick does.
    const auto turn = co_await (stop.cancel->changed(seen.version) || lib::sleep_for_ms(kStopTickMs));
    if (turn.index() == 0 && is_cancelled(stop.cancel->value())) {
      *out = provider_error(ProviderErrorKind::Cancelled);
      co_return;
    }
    ProviderDone go_on = may_continue(stop);
    if (!go_on) {
      *out = go_on.error();
      co_return;
    }
  }
}

// These are the four statuses whose body read_json_response parses: two successes, and two
// refusals that may explain themselves. Others get a limit of 0.
BodyLimit json_answer_limit() {
  return [](long status) -> std::size_t {
    return status == 200 || status == 201 || status == 400 || status == 403 ? kJsonAnswerLimit : 0;
  };
}

// Only a 200 may bring content, so a partial 206 gets no room either. The size is captured by
// value because the limit is used after this call has returned.
BodyLimit content_limit(std::uint64_t size) {
  return [size](long status) -> std::size_t { return status == 200 ? static_cast<std::size_t>(size) : 0; };
}

asio::awaitable<StepResult> send_prepared_request(PreparedRequest prepared) {
  if (!prepared.client || !prepared.request) co_return core::fail(ProviderErrorKind::Transport);
  // The coroutine holds its own share of the client, which keeps it alive until the answer is in.
  const std::shared_ptr<http::Client> client = std::move(prepared.client);
  http::Request request = std::move(prepared.request).value();
  http::Result result = co_await client->async_send(std::move(request), asio::use_awaitable);
  if (!result) co_return core::fail(ProviderErrorKind::Transport);
  co_return StepResult(std::move(result).value());
}

namespace icloud {

asio::awaitable<StepResult> send_download_request(core::url::Url url, std::shared_ptr<http::Client> client,
                                                  BodyLimit limit) {
  // Starts out as a failure and is replaced only when the URL has a host, so an empty host ends as
  // Transport without anything being sent. No token is attached, and stopping is left to the
  // caller.
  PreparedRequest prepared{std::move(client), core::fail(provider_error(ProviderErrorKind::Transport))};
  if (!url.host.empty()) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.body_limit = std::move(limit);
    prepared.request = std::move(request);
  }
  co_return co_await send_prepared_request(std::move(prepared));
}

}  // namespace icloud

// Nothing runs until the result is awaited, and client, headers, stop and token are held by
// reference, so the caller must keep them alive until the await is over.
asio::awaitable<ProviderResult<http::Response>> send_provider_request(
    core::url::Url url, std::optional<std::string> body, http::Method method, const ProviderClient& client,
    const HeaderList& headers, const StopCheck& stop, const core::text::SecureString* token, BodyLimit limit) {
  ProviderResult<http::Request> request =
      prepare_request(std::move(url), std::move(body), method, client, headers, stop, token, std::move(limit));
  if (!request) co_return core::fail(std::move(request).error());
  PreparedRequest prepared{client.http, std::move(request).value()};
  asio::awaitable<StepResult> exchange = send_prepared_request(std::move(prepared));
  co_return co_await send_watched(std::move(exchange), stop);
}

asio::awaitable<ProviderResult<http::Response>> send_watched(asio::awaitable<StepResult> exchange,
                                                             const StopCheck& stop) {
  std::optional<StepResult> answered;
  ProviderError stopped;
  // The side that finishes first cancels the other, and the operator waits for both to end, so the
  // two pointers into this frame stay valid.
  const auto race = co_await (run_step(std::move(exchange), &answered) || watch_for_stop(stop, &stopped));
  // If the watcher finished first the stop wins, even when an answer came in as well.
  if (race.index() == 1 || !answered) co_return core::fail(stopped);
  // Catches a stop raised as the answer arrived. It comes before the look at the answer, so a stop
  // is reported in preference to a transport failure.
  ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(std::move(go_on).error());
  if (!*answered) co_return fail_with(ProviderErrorKind::Transport);
  co_return ProviderResult<http::Response>(std::move(*answered).value());
}

// Takes the seconds form only; a date gives no value. 86401 comes back as 86400, and the cap also
// makes the narrowing cast lossless.
std::optional<std::uint32_t> retry_after_of(const http::Response& response) {
  const std::optional<std::string_view> value = response.header("retry-after");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  const std::optional<std::uint64_t> seconds = digits_value(*value);
  if (!seconds) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*seconds, kMaxRetryAfterSeconds));
}

// The order matters: 507 must come before the 5xx range that contains it. Any 2xx passes here, and
// the readers narrow that further.
ProviderDone classify_status(const http::Response& response, const StopCheck& stop, bool page_cursor) {
  ZV_TRY(may_continue(stop));
  const std::optional<std::uint32_t> retry_after = retry_after_of(response);
  const long status = response.status;
  const auto with = [](ProviderErrorKind kind, std::optional<std::uint32_t> retry, long code) {
    return core::fail(ProviderError{kind, retry, code});
  };
  if (status >= 200 && status <= 299) return {};
  if (status == 401) return fail_with(ProviderErrorKind::Unauthorized);
  if (status == 404) return fail_with(ProviderErrorKind::NotFound);
  if (status == 409 || status == 412) return fail_with(ProviderErrorKind::Conflict);
  if (status == 410) return fail_with(ProviderErrorKind::Gone);
  if (status == 429) return with(ProviderErrorKind::RateLimited, retry_after, 0);
  if (status == 507) return fail_with(ProviderErrorKind::StorageFull);
  if (status >= 500 && status <= 599) return with(ProviderErrorKind::ServerError, retry_after, 0);
  if (status >= 300 && status <= 399) return fail_with(ProviderErrorKind::Redirect);
  // With a page cursor in the request, a 400 is taken to mean that the cursor no longer works, the
  // same outcome as a 410.
  if (status == 400 && page_cursor) return fail_with(ProviderErrorKind::Gone);
  return with(ProviderErrorKind::HttpStatus, std::nullopt, status);
}

ProviderResult<std::string> read_body(http::Response response, const StopCheck& stop, std::size_t limit) {
  // An announced length above the limit fails before the stop check and before the body is looked
  // at. A length that cannot be read is ignored, and the real size decides.
  if (const std::optional<std::string_view> length = response.header("content-length")) {
    const std::optional<std::uint64_t> announced = digits_value(*length);
    if (announced && *announced > limit) return fail_with(ProviderErrorKind::LimitExceeded);
  }
  ZV_TRY(may_continue(stop));
  if (response.end == http::BodyEnd::Failed) return fail_with(ProviderErrorKind::Transport);
  if (response.end == http::BodyEnd::OverLimit || response.body.size() > limit) {
    return fail_with(ProviderErrorKind::LimitExceeded);
  }
  ZV_TRY(may_continue(stop));
  return std::move(response.body);
}

std::vector<std::string> error_reasons(const core::json::Value& body) {
  std::vector<std::string> reasons;
  const core::json::Value* error = body.is_object() ? body.find("error") : nullptr;
  if (error == nullptr || !error->is_object()) return reasons;
  if (const core::json::Value* errors = error->find("errors"); errors != nullptr && errors->is_array()) {
    for (const core::json::Value& entry : errors->as_array()) {
      const core::json::Value* reason = entry.is_object() ? entry.find("reason") : nullptr;
      if (reason != nullptr && reason->is_string()) reasons.push_back(reason->as_string());
    }
  }
  if (const core::json::Value* code = error->find("code"); code != nullptr && code->is_string()) {
    reasons.push_back(code->as_string());
  }
  return reasons;
}

ProviderResult<core::json::Value> read_json_response(http::Response response, const StopCheck& stop,
                                                     bool page_cursor) {
  const ProviderDone verdict = classify_status(response, stop, page_cursor);
  // Kept now because the response is moved away two lines down.
  const long status = response.status;
  if (!verdict && status != 400 && status != 403) return core::fail(verdict.error());
  ProviderResult<std::string> body = read_body(std::move(response), stop, kJsonAnswerLimit);
  if (!body) return core::fail(std::move(body).error());
  if (verdict) {
    if (status != 200 && status != 201) return fail_with(ProviderErrorKind::InvalidData);
    auto parsed = core::json::parse(*body);
    if (!parsed) return fail_with(ProviderErrorKind::InvalidData);
    return std::move(parsed).value();
  }
  // The body can only sharpen the verdict of a 400 or 403; if it does not parse or names no known
  // reason, the verdict from the status stands.
  auto parsed = core::json::parse(*body);
  if (!parsed) return core::fail(verdict.error());
  const std::vector<std::string> reasons = error_reasons(*parsed);
  // The groups are tried in a fixed order, storage, then rate, then authorisation, so an answer
  // naming both accessDenied and storageQuotaExceeded is StorageFull wherever each stands in the
  // list.
  if (has_reason(reasons, {"quotaLimitReached", "storageQuotaExceeded"})) {
    return fail_with(ProviderErrorKind::StorageFull);
  }
  if (has_reason(reasons, {"rateLimitExceeded", "userRateLimitExceeded", "activityLimitReached"})) {
    return fail_with(ProviderErrorKind::RateLimited);
  }
  if (has_reason(reasons, {"authError", "accessDenied", "insufficientPermissions", "InvalidAuthenticationToken"})) {
    return fail_with(ProviderErrorKind::Unauthorized);
  }
  return core::fail(verdict.error());
}

}  // namespace quadrel::cloud_provider
