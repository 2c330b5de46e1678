/*
 * Talks to the account service over HTTPS and judges its answers before other code may use them. A
 * request is framed for the client's own origin, sent, and reduced by read_answer to a JSON value
 * or a FailureKind; typed readers and checks against the device roster follow. Copies of an
 * AccountClient share one SharedSession, which holds the HTTP client, the clock sample under
 * session_mutex and the roster under roster_mutex. A device list request also yields the clock
 * sample, from which an interval for the service's present time is computed. Introductions and
 * inbox items are checked against the roster, so set_roster must have stored one that lists the
 * devices.
 */
#include "account.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <set>

#include "account_connectivity.h"
#include "domain/endpoint_key.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "lib/clock_wait.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "text/base64.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace quadrel::account {

using core::json::Decoded;
using core::json::Value;
namespace json = core::json;

// ---- The account clock --------------------------------------------------------

namespace {

// The most by which the wall clock and the monotonic clock may differ over one span. A larger gap
// means that one of them was set or stood still, and the span is not used.
constexpr std::chrono::nanoseconds kClockDisagreement = std::chrono::milliseconds(250);
constexpr std::chrono::nanoseconds kMaxExchangeTime = std::chrono::seconds(5);
// Counted from the moment the request was sent, not from its answer.
constexpr std::chrono::nanoseconds kWindowLapse = std::chrono::seconds(60);

// The count stops at its maximum instead of wrapping to 0, where an old pending sample could match
// again. The maximum itself means used up: no sample is begun or recorded at it.
void advance(std::uint64_t& generation) {
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

// On overflow the builtin still stores the wrapped sum in out, so a caller may use out only after
// true. The inputs are copies, which lets out be the same variable as a.
bool add_checked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Whole milliseconds of a duration that is not negative: cut off, or with
// any rest counted as one more.
std::uint64_t floor_ms(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(duration).count());
}
// Rounding up serves the upper bounds: 1.2 ms counts as 2 here and as 1 in floor_ms.
std::uint64_t ceil_ms(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(duration).count());
}

}  // namespace

// Reads both clocks one after the other as one reading. A wall time at or before the zero point of
// its count becomes 0, since the field is unsigned.
ClockReading read_clocks() {
  const std::int64_t wall = core::platform::now_unix_100ns();
  return {wall > 0 ? static_cast<std::uint64_t>(wall) : 0, std::chrono::nanoseconds(core::platform::monotonic_ns())};
}

// Gives the time between two readings, or nothing when either clock ran backwards or the two
// disagree by more than 250 ms. With 10 s on the monotonic clock, 10.2 s on the wall clock gives
// 10 s and 10.3 s gives nothing.
std::optional<std::chrono::nanoseconds> clock_elapsed(const ClockReading& now, const ClockReading& then) {
  if (now.monotonic < then.monotonic || now.wall < then.wall) return std::nullopt;
  const std::chrono::nanoseconds monotonic = now.monotonic - then.monotonic;
  // 100-ns units; a span past what nanoseconds hold disagrees anyway.
  const std::uint64_t wall_units = now.wall - then.wall;
  // Tested before the multiplication by 100 below, which would otherwise overflow the signed
  // 64-bit count.
  if (wall_units > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 100)) return std::nullopt;
  const std::chrono::nanoseconds wall(static_cast<std::int64_t>(wall_units) * 100);
  const std::chrono::nanoseconds difference = monotonic > wall ? monotonic - wall : wall - monotonic;
  if (difference > kClockDisagreement) return std::nullopt;
  return monotonic;
}

// Bounds the service's present time from one sample. Say the service told 1,000,000 ms, the
// exchange took 200 ms, and now is 1500 ms after sending and 1300 ms after receiving. The
// tolerance is 250 + 2 = 252, the earliest time 1,000,000 + 1300 - 252 = 1,001,048, the latest
// 1,000,000 + 200 + 1300 + 253 = 1,001,753, and the window holds for another 58,500 ms.
std::optional<AccountClockWindow> clock_window(const ServiceClockSample& sample, const ClockReading& now) {
  const auto e1 = clock_elapsed(now, sample.sent);
  const auto e2 = clock_elapsed(now, sample.received);
  if (!e1 || !e2 || *e1 > kWindowLapse) return std::nullopt;
  // Rounded down, so the window is never said to last longer than it does. Less than a whole
  // millisecond left counts as lapsed.
  const std::uint64_t valid_for = floor_ms(kWindowLapse - *e1);
  if (valid_for == 0) return std::nullopt;
  // 250 ms and 1 ms for every started second since the request went.
  const std::uint64_t tolerance = 250 + (ceil_ms(*e1) + 999) / 1000;
  std::uint64_t service_now = 0;
  if (!add_checked(sample.server_time_ms, floor_ms(*e2), service_now)) return std::nullopt;
  // Keeps the subtraction in the result from wrapping below zero; the earliest time is at least 1.
  if (tolerance >= service_now) return std::nullopt;
  std::uint64_t latest = sample.server_time_ms;
  // The service read its clock at some moment within the exchange, so up to the whole exchange
  // time may have passed by the time the answer came. The upper bound adds it, rounds every part
  // up and adds 1 ms; the lower bound leaves it out. An overflow in any step gives no window.
  if (!add_checked(latest, ceil_ms(sample.exchange_time), latest) || !add_checked(latest, ceil_ms(*e2), latest) ||
      !add_checked(latest, tolerance + 1, latest)) {
    return std::nullopt;
  }
  if (latest > kMaxWindowLatestMs) return std::nullopt;
  return AccountClockWindow{service_now - tolerance, latest, valid_for};
}

// Starts a sample just before a request. The new generation makes an earlier pending sample
// worthless, so of two overlapping requests the one begun last counts. The stored sample stays in
// use until the answer is recorded.
std::optional<PendingClockSample> begin_clock_sample(ClockState& state, const ClockReading& now) {
  const std::uint64_t before = state.generation;
  advance(state.generation);
  // The next generation would be the maximum, which stands for used up. From here on no sample is
  // handed out, and the stored one goes too.
  if (before >= std::numeric_limits<std::uint64_t>::max() - 1) {
    state.sample.reset();
    return std::nullopt;
  }
  return PendingClockSample{state.generation, now};
}

// Stores the answer's time if the pending sample is still the current one. A newer request or a
// cleared session has moved the generation on, and then a late answer changes nothing.
void record_clock_sample(ClockState& state, const std::optional<PendingClockSample>& pending,
                         const ClockReading& now, SessionKey key, std::optional<std::uint64_t> server_time_ms) {
  if (!pending) return;
  if (state.generation == std::numeric_limits<std::uint64_t>::max() || state.generation != pending->generation) return;
  // From here the old sample is gone whatever follows: an answer without a usable time leaves the
  // session with no window rather than with the previous one.
  state.sample.reset();
  if (!server_time_ms || *server_time_ms < 1 || *server_time_ms > kMaxServerTimeMs) return;
  const auto exchange = clock_elapsed(now, pending->sent);
  if (!exchange || *exchange > kMaxExchangeTime) return;
  ServiceClockSample candidate{std::move(key), *exchange, pending->sent, now, *server_time_ms};
  // A candidate that gives no window at this very moment would give none later, so it is not
  // stored. An example is a time so small that the tolerance reaches it.
  if (clock_window(candidate, now)) state.sample = std::move(candidate);
}

// Reading can change the state: a sample of another session, or one that no longer gives a window,
// is cleared, which also voids a request under way. When there is no sample at all the generation
// stays, so a pending first sample can still be recorded.
std::optional<AccountClockWindow> current_clock_window(ClockState& state, const SessionKey& key,
                                                       const ClockReading& now) {
  if (!state.sample) return std::nullopt;
  if (state.sample->key == key) {
    if (auto window = clock_window(*state.sample, now)) return window;
  }
  clear_clock_sample(state);
  return std::nullopt;
}

// Advancing the generation matters as much as the reset: without it the answer to a request sent
// before the clearing would put a sample back.
void clear_clock_sample(ClockState& state) {
  state.sample.reset();
  advance(state.generation);
}

Value clock_window_value(const AccountClockWindow& window) {
  Value out = Value::object();
  out.append("earliest_ms", Value(window.earliest_ms));
  out.append("latest_ms", Value(window.latest_ms));
  out.append("valid_for_ms", Value(window.valid_for_ms));
  return out;
}

// ---- The client -------------------------------------------------------------

core::Expected<AccountClient, FailureKind> build_client(std::string_view url_text, std::string_view certificate,
                                                        std::string_view endpoint_id,
                                                        asio::any_io_executor executor) {
  // The service address must be a bare https origin: no user, password, query or fragment, and the
  // path "/". Both the given text and its serialized form are held to the length limit, as
  // serializing can change the length.
  const auto url = core::url::parse(url_text);
  if (!url || url->scheme != core::url::Scheme::Https || !url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || url->path != "/" || url_text.size() > kMaxUrlBytes ||
      url->serialize().size() > kMaxUrlBytes) {
    return refuse(FailureKind::Configuration);
  }
  if (certificate.size() > kMaxCertificateBytes || !core::text::is_valid_utf8(certificate)) {
    return refuse(FailureKind::Configuration);
  }
  auto shared = std::make_shared<SharedSession>();
  // The HTTP client, clock and roster live behind one shared pointer, so copies of the
  // AccountClient made for coroutines see the same state.
  shared->http = http::Client::create(std::move(executor), http::Options{std::string(certificate)});
  if (!shared->http) return refuse(FailureKind::Configuration);
  // The token, the account id and the device id are not set here. Whoever logs in fills them, and
  // session_key and the roster checks compare against them.
  AccountClient client;
  client.url = *url;
  client.certificate = std::string(certificate);
  client.endpoint_id = std::string(endpoint_id);
  client.shared = std::move(shared);
  return client;
}

// Forgets the clock sample alone; the roster and the client's own fields stay as they are.
void clear_session(const AccountClient& client) {
  const std::lock_guard lock(client.shared->session_mutex);
  clear_clock_sample(client.shared->clock);
}

// The four values that tie a clock sample to one service, account, device and endpoint. If any of
// them changes, current_clock_window drops the sample.
SessionKey session_key(const AccountClient& client) {
  return {client.url_text(), client.account_id, client.device_id, client.endpoint_id};
}

std::optional<AccountClockWindow> session_window(const AccountClient& client) {
  const SessionKey key = session_key(client);
  const std::lock_guard lock(client.shared->session_mutex);
  // The clocks are read with the lock held. A reading taken before waiting for it could be older
  // than a sample stored meanwhile, and clock_elapsed would treat that as a clock running
  // backwards and lose the fresh sample.
  return current_clock_window(client.shared->clock, key, read_clocks());
}

// ---- Requests -------------------------------------------------------------------

namespace {

// Success bodies up to 65536 bytes; the refusals whose text is read up to
// 512; no other body is read.
std::size_t account_body_limit(long status) {
  if (status >= 200 && status <= 299) return kMaxAnswerBytes;
  if (status == 403 || status == 409 || status == 410) return kMaxRefusalBytes;
  return 0;
}

// Sorts a refusal by status and code text together; what matches no pair is Authorization. So a
// 409 with "identity_unavailable" is DeviceIdentityUnavailable when registering a device and
// Authorization on any other request.
FailureKind classify_refusal(long status, std::string_view path, bool registration, std::string_view detail) {
  if (status == 403 && detail == "account_inactive") return FailureKind::AccountInactive;
  if (status == 409 && registration && detail == "identity_unavailable") return FailureKind::DeviceIdentityUnavailable;
  if (status == 410 && path.size() >= 17 && path.starts_with("v1/introductions/") &&
      (detail == "introduction_expired" || detail == "authorization_expired")) {
    return FailureKind::Closed;
  }
  return FailureKind::Authorization;
}

// The request as the routine sends it, or the kind that keeps it from
// going.
core::Expected<http::Request, FailureKind> frame_request(const AccountClient& client, http::Method method,
                                                         std::string_view path, std::optional<Value> body) {
  const auto url = core::url::parse(path, client.url);
  // A path that resolves to another origin, such as a full address, is refused here, before the
  // bearer token is attached.
  if (!url || !url->same_origin(client.url)) return refuse(FailureKind::Configuration);
  http::Request request;
  request.method = method;
  request.url = *url;
  request.body_limit = &account_body_limit;
  request.headers.push_back({"x-quadrel-trust-version", "1"});
  if (body) {
    Value sent = account_connectivity::add_version_fields(path, std::move(*body));
    auto text = json::write(sent);
    // The body has been written to text by now, so the strings of the JSON value, which may
    // include a lease token, are wiped. This comes before the test of text, so a failed write
    // wipes them too.
    json::wipe_strings(sent);
    if (!text) return refuse(FailureKind::Protocol);
    request.body = std::move(*text);
    request.headers.push_back({"content-type", "application/json"});
  }
  // Built in a SecureString and moved into the header. With an empty token the header still goes
  // out, as "Bearer " and nothing after it.
  core::text::SecureString authorization("Bearer ");
  authorization += client.token;
  request.headers.push_back({"authorization", std::move(authorization)});
  return request;
}

// Turns the HTTP result into the answer's JSON value or a FailureKind. It consumes the result: a
// success body is wiped once parsed. The last parameter says whether a refusal also clears the
// session's clock sample.
core::Expected<Value, FailureKind> read_answer(const AccountClient& client, std::string_view path, bool registration,
                                               http::Result& result, bool forget_on_refusal = true) {
  if (!result) {
    // A request that cannot go as asked (a header value) is the caller's
    // fault, not the service's.
    return refuse(result.error() == http::Error::Refused ? FailureKind::Configuration
                                                         : FailureKind::AccountUnavailable);
  }
  http::Response& response = *result;
  const long status = response.status;
  if (status >= 200 && status <= 299) {
    // Too long a body is the service breaking the protocol; a body that broke off is a failed
    // connection and counts as the service being unavailable.
    if (response.end == http::BodyEnd::OverLimit) return refuse(FailureKind::Protocol);
    if (response.end == http::BodyEnd::Failed) return refuse(FailureKind::AccountUnavailable);
    auto parsed = json::parse(response.body);
    core::wipe_text(response.body);
    if (!parsed) return refuse(FailureKind::Protocol);
    return std::move(*parsed);
  }
  // Too many requests and server errors say nothing about the session, so these return before the
  // clock sample is cleared.
  if (status == 429 || (status >= 500 && status <= 599)) return refuse(FailureKind::AccountUnavailable);
  if (forget_on_refusal) clear_session(client);
  std::string detail;
  // These are the refusals for which account_body_limit lets a body be read. For the others the
  // detail stays empty and the kind becomes Authorization.
  if (status == 403 || status == 409 || status == 410) detail = read_response_body(response);
  return refuse(classify_refusal(status, path, registration, detail));
}

}  // namespace

std::string read_response_body(const http::Response& response) {
  // An empty text matches no code in classify_refusal, so an overlong or malformed body falls back
  // to Authorization instead of failing in a way of its own.
  if (response.end == http::BodyEnd::OverLimit || response.body.size() > kMaxRefusalBytes ||
      !core::text::is_valid_utf8(response.body)) {
    return {};
  }
  // A `Detail` object gives its "detail"; any other text is the code itself.
  if (auto parsed = json::parse(response.body); parsed && parsed->is_object()) {
    // Both {"detail":"account_inactive"} and the bare text account_inactive give account_inactive.
    // An object whose "detail" is missing or not a string falls through and is returned whole.
    const Value* detail = parsed->find("detail");
    if (detail != nullptr && detail->is_string()) return detail->as_string();
  }
  return response.body;
}

// Sends one request on behalf of the session; a refusal clears its clock sample. The client is
// held by reference across the wait, so it must live until the coroutine ends; the callers here
// await it with a copy in their own frame.
asio::awaitable<core::Expected<Value, FailureKind>> send_request(const AccountClient& client, http::Method method,
                                                                 std::string_view path, std::optional<Value> body) {
  // Copied into the coroutine's frame, so that the path is still there after the wait, when
  // read_answer needs it to sort a refusal.
  const std::string route(path);
  // Registration is the POST to the device list by a client that already has a token; a GET of the
  // same path lists the devices.
  const bool registration = method == http::Method::Post && route == "v1/devices" && !client.token.empty();
  auto framed = frame_request(client, method, route, std::move(body));
  if (!framed) co_return refuse(framed.error());
  // This copy of the pointer keeps the HTTP client alive while the request is under way.
  const std::shared_ptr<http::Client> http = client.shared->http;
  http::Result result = co_await http->async_send(std::move(*framed), asio::use_awaitable);
  co_return read_answer(client, route, registration, result);
}

// Like send_request, except that a refusal leaves the clock sample alone: a refused introduction
// or lease concerns the peer and does not end the session.
asio::awaitable<core::Expected<Value, FailureKind>> send_peer_request(const AccountClient& client,
                                                                      std::string_view path,
                                                                      std::optional<Value> body) {
  const std::string route(path);
  // Chosen before the body is moved into the request. No body means GET; an empty object is a body
  // and means POST.
  const http::Method method = body ? http::Method::Post : http::Method::Get;
  auto framed = frame_request(client, method, route, std::move(body));
  if (!framed) co_return refuse(framed.error());
  const std::shared_ptr<http::Client> http = client.shared->http;
  http::Result result = co_await http->async_send(std::move(*framed), asio::use_awaitable);
  co_return read_answer(client, route, false, result, false);
}

// Hands back the raw response whatever its status, so the caller must test the status itself.
// Failures here are limited to framing and sending.
asio::awaitable<core::Expected<http::Response, FailureKind>> send_plain_get(const AccountClient& client,
                                                                           std::string target) {
  auto framed = frame_request(client, http::Method::Get, target, std::nullopt);
  if (!framed) co_return refuse(framed.error());
  // Replaces the limit set by frame_request: with a status other than 200 no body is read, so the
  // text of a refusal is not available to the caller.
  framed->body_limit = [](long status) { return status == 200 ? kMaxAnswerBytes : std::size_t{0}; };
  const std::shared_ptr<http::Client> http = client.shared->http;
  http::Result result = co_await http->async_send(std::move(*framed), asio::use_awaitable);
  if (!result) {
    co_return refuse(result.error() == http::Error::Refused ? FailureKind::Configuration
                                                            : FailureKind::AccountUnavailable);
  }
  co_return std::move(*result);
}

namespace {

// The answer of both device access calls; other members are ignored.
struct DeviceAccessChanged {
  bool revoked = false;
};

constexpr auto kDeviceAccessChanged = core::json::record<DeviceAccessChanged>(
    {.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    core::json::field::required("revoked", &DeviceAccessChanged::revoked, core::json::kind::boolean));

// Whether the answer reads and says the state asked for.
bool says_changed(const Value& answer, bool revoked) {
  // A well-formed answer that reports the opposite state is no success; change_device_access turns
  // it into Protocol.
  const auto changed = kDeviceAccessChanged.read(answer);
  return changed && changed->revoked == revoked;
}

}  // namespace

// Revokes a device with DELETE or restores it with a POST to its "/restore" path. The id is
// checked first because it becomes part of the path, and a client cannot change the access of its
// own device. The stored roster is not updated here.
asio::awaitable<Outcome> change_device_access(AccountClient client, std::string device_id, bool revoked) {
  if (!is_uuid_text(device_id)) co_return refuse(FailureKind::Protocol);
  if (device_id == client.device_id) co_return refuse(FailureKind::Configuration);
  const std::string path = "v1/devices/" + device_id;
  core::Expected<Value, FailureKind> answer = refuse(FailureKind::Protocol);
  if (revoked) {
    answer = co_await send_request(client, http::Method::Delete, path, std::nullopt);
  } else {
    const std::string restore = path + "/restore";
    // The empty object is what makes request_json send a POST; no body would make it a GET.
    answer = co_await request_json(client, restore, Value::object());
  }
  if (!answer) co_return refuse(answer.error());
  if (!says_changed(*answer, revoked)) co_return refuse(FailureKind::Protocol);
  co_return Outcome{};
}

namespace {

asio::awaitable<core::Expected<Introduction, FailureKind>> fetch_introduction_at(AccountClient client,
                                                                                std::string path) {
  auto answer = co_await send_peer_request(client, path, std::nullopt);
  if (!answer) co_return refuse(answer.error());
  auto introduction = account_rendezvous::read_introduction(*answer);
  if (!introduction) co_return refuse(FailureKind::Protocol);
  co_return std::move(*introduction);
}

}  // namespace

// Fetches an introduction and checks it before returning it. With shared set, it is judged against
// this device's own scope; otherwise validate_introduction looks up both devices in the roster.
asio::awaitable<core::Expected<Introduction, FailureKind>> fetch_checked_introduction(AccountClient client,
                                                                                      std::string id, bool shared) {
  if (!is_uuid_text(id)) co_return refuse(FailureKind::Protocol);
  const std::string path = (shared ? "v1/shared-introductions/" : "v1/introductions/") + id;
  auto introduction = co_await fetch_introduction_at(client, path);
  if (!introduction) co_return refuse(introduction.error());
  if (shared) {
    const PeerScope own{client.account_id, client.device_id, client.endpoint_id};
    if (Outcome valid = account_rendezvous::validate_shared_introduction(own, *introduction); !valid) {
      co_return refuse(valid.error());
    }
    co_return std::move(*introduction);
  }
  if (Outcome valid = validate_introduction(client, *introduction); !valid) co_return refuse(valid.error());
  // The answer must be about the introduction asked for, letter for letter; a valid one with
  // another id is refused.
  if (introduction->id != id) co_return refuse(FailureKind::Protocol);
  co_return std::move(*introduction);
}

// Asks for a lease on an introduction. The presence of a shared scope selects both the route and
// the form of the answer, so the caller must pass the scope of the introduction as it was fetched.
asio::awaitable<core::Expected<Lease, FailureKind>> renew_lease(AccountClient client, std::string introduction_id,
                                                                std::optional<core::sharing::SharedScope> shared_scope,
                                                                std::string lease_token) {
  const char* prefix = shared_scope ? "v1/shared-introductions/" : "v1/introductions/";
  const std::string path = prefix + introduction_id + "/lease";
  Value body = Value::object();
  body.set("lease_token", Value(lease_token));
  // The token is in the body by now, and frame_request wipes the body's strings after writing
  // them, so this parameter is the remaining copy to clear here.
  core::wipe_text(lease_token);
  auto answer = co_await send_peer_request(client, path, std::move(body));
  if (!answer) co_return refuse(answer.error());
  if (!shared_scope) {
    auto lease = account_rendezvous::read_lease(*answer);
    core::json::wipe_strings(*answer);
    if (!lease) co_return refuse(FailureKind::Protocol);
    co_return std::move(*lease);
  }
  auto shared = account_rendezvous::read_shared_lease(*answer);
  core::json::wipe_strings(*answer);
  if (!shared) co_return refuse(FailureKind::Protocol);
  // The lease reads well but belongs to another share, so the failure is Identity and not
  // Protocol.
  if (!(shared->shared_scope == *shared_scope)) co_return refuse(FailureKind::Identity);
  co_return std::move(shared->lease);
}

// Copies the roster under the lock and checks the copy after releasing it, so a caller works on
// one unchanging roster. No roster at all is Authorization. One made for another service, account,
// device or endpoint is Identity, which can happen because copies of a client share the roster but
// not these fields.
core::Expected<AccountTrustSnapshot, FailureKind> trusted_snapshot(const AccountClient& client) {
  std::optional<AccountTrustSnapshot> copy;
  {
    const std::lock_guard lock(client.shared->roster_mutex);
    copy = client.shared->roster;
  }
  if (!copy) return refuse(FailureKind::Authorization);
  const PeerScope& own = copy->own;
  if (copy->version != core::account_trust::kSnapshotVersion || copy->service != client.url_text() ||
      copy->account_id != client.account_id || own.account_id != client.account_id ||
      own.device_id != client.device_id || own.endpoint_id != client.endpoint_id) {
    return refuse(FailureKind::Identity);
  }
  return std::move(*copy);
}

namespace {

// The introduction an item stands for, as far as the item tells it: the
// time allowed is its deadline, checked on its own.
Introduction introduction_of_item(const InboxItem& item) {
  Introduction introduction;
  introduction.shared_scope = item.shared_scope;
  introduction.local_revocation_generation = item.local.revocation_generation;
  introduction.id = item.id;
  introduction.account_id = item.account_id;
  introduction.purpose = item.purpose;
  introduction.connect_within_ms = 1;
  introduction.peer.revocation_generation = item.peer.revocation_generation;
  introduction.peer.device_id = item.peer.device_id;
  introduction.peer.endpoint_id = item.peer.endpoint_id;
  return introduction;
}

// Whether the introduction is the one the item announced.
bool matches_item(const Introduction& introduction, const InboxItem& item) {
  // Compares what the fetched introduction says with what the inbox announced, down to both
  // revocation generations. A device whose generation moved on between the two no longer matches.
  const Peer& peer = introduction.peer;
  return introduction.shared_scope == item.shared_scope && introduction.purpose == item.purpose &&
         introduction.account_id == item.account_id &&
         introduction.local_revocation_generation == std::optional(item.local.revocation_generation) &&
         peer.device_id == item.peer.device_id && peer.endpoint_id == item.peer.endpoint_id &&
         peer.revocation_generation == std::optional(item.peer.revocation_generation);
}

using Fetched = core::Expected<Introduction, FailureKind>;

// Takes its arguments by value and writes through a shared pointer, since it runs as one side of a
// race and must not depend on the other side's variables.
asio::awaitable<void> fetch_into(AccountClient client, std::string id, bool shared, std::shared_ptr<Fetched> out) {
  *out = co_await fetch_checked_introduction(std::move(client), std::move(id), shared);
}

}  // namespace

// Fetches the introduction but stops waiting at the item's deadline. An empty result means that
// the deadline came first; otherwise the inner value holds the introduction or the reason for its
// failure.
asio::awaitable<TimedIntroduction> fetch_checked_introduction(AccountClient client, InboxItem item) {
  using namespace asio::experimental::awaitable_operators;
  const bool shared = item.purpose == Purpose::SharedSync && item.shared_scope.has_value();
  auto fetched = std::make_shared<Fetched>(refuse(FailureKind::Unreachable));
  // The operator waits for whichever side finishes first and cancels the other. Index 0 is the
  // fetch and index 1 the deadline, so the order of the two operands matters to the test below.
  const auto race =
      co_await (fetch_into(std::move(client), item.id, shared, fetched) || lib::sleep_until_ms(item.deadline_ms));
  if (race.index() == 1) co_return std::nullopt;
  co_return std::move(*fetched);
}

// Decides whether an inbox item may be answered now. It must name this service, account, device
// and endpoint, its local binding must agree with the roster, and its deadline must lie ahead. The
// first rule broken gives the failure kind.
Outcome check_item(const AccountClient& client, const InboxItem& item) {
  if (item.service != client.url_text() || item.account_id != client.account_id ||
      item.local.device_id != client.device_id || item.local.endpoint_id != client.endpoint_id) {
    return refuse(FailureKind::Identity);
  }
  auto snapshot = trusted_snapshot(client);
  if (!snapshot) return refuse(snapshot.error());
  if (Outcome local = account_rendezvous::check_binding(&*snapshot, item.local); !local) return local;
  // The peer of a shared sync is judged by the share's scope and is not looked up in the roster.
  // For every other purpose the peer must agree with the roster, and a scope on the item is
  // refused.
  if (item.purpose == Purpose::SharedSync) {
    const auto& scope = item.shared_scope;
    if (!scope) return refuse(FailureKind::Identity);
    const PeerScope own{client.account_id, client.device_id, client.endpoint_id};
    if (Outcome valid = account_rendezvous::validate_shared_introduction(own, introduction_of_item(item)); !valid) {
      return valid;
    }
    // Only a share this account owns is answered from the inbox.
    if (scope->owner_account != client.account_id) return refuse(FailureKind::Identity);
  } else {
    if (item.shared_scope) return refuse(FailureKind::Identity);
    if (Outcome peer = account_rendezvous::check_binding(&*snapshot, item.peer); !peer) return peer;
  }
  if (core::platform::monotonic_ms() >= item.deadline_ms) return refuse(FailureKind::Unreachable);
  return {};
}

// Checks the item, fetches its introduction, checks the item again and compares the two. The
// result carries the deadline by which the connection must stand.
asio::awaitable<core::Expected<ItemIntroduction, FailureKind>> fetch_item_introduction(AccountClient client,
                                                                                     InboxItem item) {
  if (Outcome valid = check_item(client, item); !valid) co_return refuse(valid.error());
  // Taken before the request goes out, so the time spent fetching counts against the time the
  // service allows for connecting.
  const std::int64_t started_ms = core::platform::monotonic_ms();
  TimedIntroduction fetched = co_await fetch_checked_introduction(client, item);
  // Two layers are opened here: the outer one is empty when the deadline passed, the inner one
  // holds the failure of the fetch itself.
  if (!fetched) co_return refuse(FailureKind::Unreachable);
  if (!*fetched) co_return refuse(fetched->error());
  // While the fetch waited, the roster may have been replaced or a device revoked, so the first
  // check no longer vouches for the item.
  if (Outcome valid = check_item(client, item); !valid) co_return refuse(valid.error());
  Introduction& introduction = **fetched;
  if (!matches_item(introduction, item)) co_return refuse(FailureKind::Identity);
  const std::int64_t allowed = started_ms + static_cast<std::int64_t>(introduction.connect_within_ms);
  // The earlier limit wins. Started at 10,000 with 8000 ms allowed, a connection has until 18,000;
  // if the item's own deadline is 15,000, it has until 15,000.
  const std::int64_t deadline_ms = std::min(item.deadline_ms, allowed);
  if (core::platform::monotonic_ms() >= deadline_ms) co_return refuse(FailureKind::Unreachable);
  ItemIntroduction result;
  result.introduction = std::move(introduction);
  result.connect_deadline_ms = deadline_ms;
  co_return result;
}

asio::awaitable<core::Expected<Value, FailureKind>> request_json(const AccountClient& client, std::string_view path,
                                                                 std::optional<Value> body) {
  // The method has to be settled before the body is moved away in the next statement.
  const http::Method method = body ? http::Method::Post : http::Method::Get;
  co_return co_await send_request(client, method, path, std::move(body));
}

asio::awaitable<Outcome> logout(AccountClient client) {
  // Done before the request, so the clock sample is gone even if the service cannot be reached.
  // The roster and the token are not touched here.
  clear_session(client);
  auto answer = co_await request_json(client, "v1/logout", Value::object());
  if (!answer) co_return refuse(answer.error());
  co_return Outcome{};
}

// ---- Records ----------------------------------------------------------------------

namespace {

using json::field::optional;
using json::field::required;
namespace kind = json::kind;

// Members the records do not name are ignored, so the service can add some without breaking the
// readers that use this form.
constexpr json::Form kAnswer{.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Ignore};

constexpr auto kLoginRecord = json::record<Login>(kAnswer, required("token", &Login::token, kind::text),
                                                  required("account_id", &Login::account_id, kind::text));
constexpr auto kIdentityRecord =
    json::record<Identity>(kAnswer, required("account_id", &Identity::account_id, kind::text),
                           required("device_id", &Identity::device_id, kind::text),
                           required("endpoint_id", &Identity::endpoint_id, kind::text));
// An object, or the array of its two members.
constexpr auto kEnrollmentRecord =
    json::record_exact<Enrollment>({.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore},
                                   required("device_id", &Enrollment::device_id, kind::text),
                                   required("endpoint_id", &Enrollment::endpoint_id, kind::text));

// The roster as it reads: "server_time_ms" any value, taken below only
// when it is a whole number in range.
struct RosterWire {
  std::optional<Value> server_time_ms;
  std::optional<std::uint8_t> trust_version;
  std::string account_id;
  bool active = false;
  std::vector<AccountDevice> devices;
};
constexpr auto kRosterRecord = json::record<RosterWire>(
    kAnswer, optional("server_time_ms", &RosterWire::server_time_ms, kind::any),
    optional("trust_version", &RosterWire::trust_version, kind::unsigned_int<std::uint8_t>),
    required("account_id", &RosterWire::account_id, kind::text),
    required("active", &RosterWire::active, kind::boolean),
    required("devices", &RosterWire::devices,
             kind::list(kind::custom<AccountDevice>(&core::account_trust::read_account_device,
                                                    &core::account_trust::account_device_value))));

}  // namespace

Decoded<Login> read_login(const Value& value) { return kLoginRecord.read(value); }
Decoded<Identity> read_identity(const Value& value) { return kIdentityRecord.read(value); }
Decoded<Enrollment> read_enrollment(const Value& value) { return kEnrollmentRecord.read(value); }

// Reads the device list's shape alone. Whether it belongs to this session is up to
// roster_fits_session, and whether it can serve as a trust snapshot is up to build_device_roster.
Decoded<Roster> read_roster(const Value& value) {
  auto wire = kRosterRecord.read(value);
  if (!wire) return core::Unexpected<json::DecodeError>{std::move(wire.error())};
  Roster roster;
  if (wire->server_time_ms) {
    const auto ms = wire->server_time_ms->to_u64();
    // A time that is missing, not a whole number or out of range is left out and the list still
    // reads. The clock sample then has nothing to store.
    if (ms && *ms >= 1 && *ms <= kMaxServerTimeMs) roster.server_time_ms = *ms;
  }
  roster.trust_version = wire->trust_version;
  roster.account_id = std::move(wire->account_id);
  roster.active = wire->active;
  roster.devices = std::move(wire->devices);
  return roster;
}

Outcome check_control_message_size(const Value& message) {
  if (!core::cloud_sync::within_control_bound(message)) return refuse(FailureKind::Protocol);
  return {};
}

// An absent digest passes with any number. A present one must be 64 characters of lower-case hex
// and come with a number of at least 1, so capitals or the number 0 are refused.
Outcome check_numbered_digest(const std::optional<std::string>& digest, std::uint64_t number) {
  if (!digest) return {};
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (digest->size() != 64 || !std::all_of(digest->begin(), digest->end(), lower_hex) || number < 1) {
    return refuse(FailureKind::Protocol);
  }
  return {};
}

// Here, unlike in check_numbered_digest, an absent field is refused. The length test limits the
// accepted text to the 36-character form, whatever else the parser may read.
Outcome check_uuid_field(const std::optional<std::string>& field) {
  if (!field || field->size() != 36 || !core::domain::parse_uuid(*field)) return refuse(FailureKind::Protocol);
  return {};
}

// Tests the form alone: 36 characters in groups of 8-4-4-4-12 hex digits, with hyphens at
// positions 8, 13, 18 and 23. Capitals pass, and the version digits are not looked at.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool is_endpoint_key_text(std::string_view text) {
  return bool(core::domain::parse_endpoint_id(text));
}

bool is_token_text(std::string_view text) { return core::is_token_text(text); }

// Encodes 32 random bytes as base64url. Callers must handle the empty result, which means that no
// random bytes could be had.
std::optional<std::string> random_token() {
  core::text::SecureBytes bytes(32);
  if (!core::platform::random_bytes(bytes)) return std::nullopt;
  return core::text::encode_base64url(bytes);
}

// ---- The device list and the trust roster ---------------------------------------

namespace {

// The session checks of a device list answer, in order.
bool roster_fits_session(const AccountClient& client, const Roster& roster) {
  // The size limit comes before the loops, so an oversized list costs no further work. Duplicate
  // ids and endpoints are not looked for here; build_device_roster does that.
  if (roster.account_id != client.account_id || roster.devices.size() > kMaxRosterDevices) return false;
  for (const AccountDevice& device : roster.devices) {
    if (!is_uuid_text(device.id)) return false;
  }
  for (const AccountDevice& device : roster.devices) {
    if (!is_endpoint_key_text(device.endpoint_id)) return false;
  }
  return true;
}

// The reading is passed in rather than taken here, because judging the list takes time that would
// otherwise count as part of the exchange.
void finish_clock_sample(const AccountClient& client, const std::optional<PendingClockSample>& pending,
                         const ClockReading& answered, std::optional<std::uint64_t> server_time_ms) {
  SessionKey key = session_key(client);
  const std::lock_guard lock(client.shared->session_mutex);
  record_clock_sample(client.shared->clock, pending, answered, std::move(key), server_time_ms);
}

std::optional<PendingClockSample> start_clock_sample(const AccountClient& client) {
  const std::lock_guard lock(client.shared->session_mutex);
  return begin_clock_sample(client.shared->clock, read_clocks());
}

// The outcome of a device list answer and the server time it confirms.
core::Expected<Roster, FailureKind> judge_roster(const AccountClient& client,
                                                 core::Expected<Value, FailureKind>& answer,
                                                 std::optional<std::uint64_t>& server_time_ms) {
  server_time_ms.reset();
  if (!answer) return refuse(answer.error());
  auto roster = read_roster(*answer);
  // The roster holds what it needs by now, and the wipe comes before the checks, so a refused
  // answer is cleared as well.
  json::wipe_strings(*answer);
  if (!roster || !roster_fits_session(client, *roster)) return refuse(FailureKind::Protocol);
  // The time is accepted when the account is active and the list makes a valid snapshot with this
  // device in it. If not, the list is still returned and just the time is withheld.
  if (roster->active && build_device_roster(client, *roster)) server_time_ms = roster->server_time_ms;
  return std::move(*roster);
}

}  // namespace

// The order of steps carries the clock sample: it begins before the request, the clocks are read
// as soon as the answer is there, and the sample is finished after the list is judged. Finishing
// also runs on failure, where the missing time drops the old sample. The roster is returned, not
// stored; the caller does that with set_roster.
asio::awaitable<core::Expected<Roster, FailureKind>> sync_devices(AccountClient client) {
  const std::optional<PendingClockSample> pending = start_clock_sample(client);
  auto answer = co_await request_json(client, "v1/devices", std::nullopt);
  const ClockReading answered = read_clocks();
  std::optional<std::uint64_t> server_time_ms;
  auto outcome = judge_roster(client, answer, server_time_ms);
  finish_clock_sample(client, pending, answered, server_time_ms);
  co_return outcome;
}

// Turns a device list into the snapshot that the checks rely on. A trust version that is missing
// or not 1 counts as the service being unavailable, since such a list cannot be used for these
// checks.
core::Expected<AccountTrustSnapshot, FailureKind> build_device_roster(const AccountClient& client,
                                                                      const Roster& roster) {
  if (roster.trust_version != 1) return refuse(FailureKind::AccountUnavailable);
  AccountTrustSnapshot snapshot;
  snapshot.devices.reserve(roster.devices.size());
  // The sets hold views into the roster's own strings, which outlive them, so nothing is copied
  // for the duplicate test.
  std::set<std::string_view> ids;
  std::set<std::string_view> endpoints;
  for (const AccountDevice& device : roster.devices) {
    // Every entry needs a generation below the limit and an id and endpoint that no other entry
    // has. Revoked devices count too, so a revoked entry cannot share its endpoint with an active
    // one, and one bad entry refuses the whole list.
    if (!device.revocation_generation || *device.revocation_generation >= kGenerationLimit ||
        !ids.insert(device.id).second || !endpoints.insert(device.endpoint_id).second) {
      return refuse(FailureKind::Protocol);
    }
    snapshot.devices.push_back({{device.id, device.endpoint_id, *device.revocation_generation}, device.revoked});
  }
  bool listed = false;
  for (const auto& device : snapshot.devices) {
    // This device must be in the list itself, not revoked and with both its id and its endpoint in
    // the same entry.
    listed = listed || (!device.revoked && device.binding.device_id == client.device_id &&
                        device.binding.endpoint_id == client.endpoint_id);
  }
  if (!listed) return refuse(FailureKind::Identity);
  snapshot.version = core::account_trust::kSnapshotVersion;
  snapshot.service = client.url_text();
  snapshot.account_id = client.account_id;
  snapshot.own = {client.account_id, client.device_id, client.endpoint_id};
  return snapshot;
}

// Replaces the roster for all copies of this client; an empty value removes it. Snapshots that
// trusted_snapshot has handed out stay as they were.
void set_roster(const AccountClient& client, std::optional<AccountTrustSnapshot> snapshot) {
  // Declared before the lock and so destroyed after it: the old roster's device list is freed once
  // the mutex is released.
  std::optional<AccountTrustSnapshot> dropped;
  const std::lock_guard lock(client.shared->roster_mutex);
  dropped = std::move(client.shared->roster);
  client.shared->roster = std::move(snapshot);
}

// Looks for one unrevoked entry in which id, endpoint and generation all agree. If the roster
// lists generation 2, a claim of 1 is refused with Authorization, as is an unknown device.
Outcome check_roster_entry(const AccountClient& client, std::string_view device_id, std::string_view endpoint_id,
                           std::optional<std::uint64_t> generation) {
  if (!generation || *generation >= kGenerationLimit) return refuse(FailureKind::Protocol);
  const std::lock_guard lock(client.shared->roster_mutex);
  const auto& roster = client.shared->roster;
  // While no roster is set there is nothing to compare with: generation 0 passes and any other
  // number is refused.
  if (!roster) return *generation == 0 ? Outcome{} : refuse(FailureKind::Authorization);
  for (const auto& device : roster->devices) {
    if (!device.revoked && device.binding.device_id == device_id && device.binding.endpoint_id == endpoint_id &&
        device.binding.generation == *generation) {
      return {};
    }
  }
  return refuse(FailureKind::Authorization);
}

// The certificate is a parameter, so a caller can export a session with other text than the client
// holds; current_session passes the client's own. The result contains the token in full.
AccountSession export_session(const AccountClient& client, const std::string& certificate) {
  AccountSession session;
  session.url = client.url_text();
  session.certificate = certificate;
  session.token.assign(client.token.data(), client.token.size());
  session.account_id = client.account_id;
  session.device_id = client.device_id;
  session.endpoint_id = client.endpoint_id;
  session.refresh = client.refresh;
  return session;
}

AccountSession current_session(const AccountClient& client) { return export_session(client, client.certificate); }

// Checks an introduction within the account. This device comes first and the peer second, both
// against the roster; then come the account, the time allowed and the candidates. The order
// decides which failure kind is reported when several rules are broken.
Outcome validate_introduction(const AccountClient& client, const Introduction& introduction) {
  using account_rendezvous::kMaxCandidates;
  using account_rendezvous::kMaxConnectWithinMs;
  if (!is_uuid_text(introduction.id)) return refuse(FailureKind::Protocol);
  if (auto own = check_roster_entry(client, client.device_id, client.endpoint_id,
                                    introduction.local_revocation_generation);
      !own) {
    return own;
  }
  const Peer& peer = introduction.peer;
  if (auto listed = check_roster_entry(client, peer.device_id, peer.endpoint_id, peer.revocation_generation);
      !listed) {
    return listed;
  }
  if (introduction.account_id != client.account_id) return refuse(FailureKind::Protocol);
  if (introduction.connect_within_ms < 1 || introduction.connect_within_ms > kMaxConnectWithinMs) {
    return refuse(FailureKind::Protocol);
  }
  if (peer.candidates.size() > kMaxCandidates) return refuse(FailureKind::Protocol);
  // One unusable candidate refuses the whole introduction; it is not merely left out. An empty
  // list passes.
  for (const Candidate& candidate : peer.candidates) {
    if (!account_rendezvous::usable_candidate(candidate)) return refuse(FailureKind::Protocol);
  }
  return {};
}

// ---- The cloud lease -----------------------------------------------------------------

namespace {

using core::cloud_sync::CloudProvider;

// Accepts the provider's word as a string or as an object with that word as its one member and
// null as the value. Anything else, an object with two members included, is a decode error.
Decoded<CloudProvider> read_provider(const Value& value) {
  std::string_view text;
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1 || !members.front().value.is_null()) return json::decode_failure("provider");
    text = members.front().name;
  } else if (value.is_string()) {
    text = value.as_string();
  } else {
    return json::decode_failure("provider");
  }
  // The position in the word list is taken as the enum's value, so the words must stand in the
  // order of the enumerators. A new provider has to be added at the same place in both.
  for (std::size_t i = 0; i < std::size(core::cloud_sync::kCloudProviderWords); ++i) {
    if (core::cloud_sync::kCloudProviderWords[i] == text) return static_cast<CloudProvider>(i);
  }
  return json::decode_failure("provider");
}
Value provider_value(const CloudProvider& provider) {
  return Value(core::cloud_sync::kCloudProviderWords[static_cast<std::size_t>(provider)]);
}

// Here an unknown member refuses the whole lease, unlike in the account answers above, so the
// service cannot add a member without this reader knowing it. The two generations may be missing;
// the rest may not.
constexpr auto kLeaseWireRecord = json::record_exact<LeaseWire>(
    {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse},
    optional("local_revocation_generation", &LeaseWire::local_revocation_generation, kind::u64),
    optional("peer_revocation_generation", &LeaseWire::peer_revocation_generation, kind::u64),
    required("ready", &LeaseWire::ready, kind::boolean), required("purpose", &LeaseWire::purpose, kind::text),
    required("account_id", &LeaseWire::account_id, kind::text),
    required("local_device_id", &LeaseWire::local_device_id, kind::text),
    required("local_endpoint_id", &LeaseWire::local_endpoint_id, kind::text),
    required("peer_device_id", &LeaseWire::peer_device_id, kind::text),
    required("peer_endpoint_id", &LeaseWire::peer_endpoint_id, kind::text),
    required("provider", &LeaseWire::provider, kind::custom<CloudProvider>(&read_provider, &provider_value)),
    required("grant_id", &LeaseWire::grant_id, kind::text),
    required("valid_for_ms", &LeaseWire::valid_for_ms, kind::u64));

}  // namespace

// Takes the body's text and parses it itself, where the other readers take a parsed value. A parse
// error and a wrong shape both come back as a DecodeError.
Decoded<LeaseWire> read_lease_wire(std::string_view body) {
  auto value = json::parse_record_text(body);
  if (!value) return core::Unexpected<json::DecodeError>{std::move(value.error())};
  return kLeaseWireRecord.read(*value);
}

// Exactly 32 characters of lower-case hex; capitals are refused.
bool is_sync_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Account details --------------------------------------------------------------

namespace {

struct AccountWire {
  std::string account_id;
  std::string email_masked;
};
// An object, or the array of its two members.
constexpr auto kAccountWireRecord =
    json::record_exact<AccountWire>({.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore}, required("account_id", &AccountWire::account_id, kind::text),
                              required("email_masked", &AccountWire::email_masked, kind::text));

// Accepts valid UTF-8 that is not empty and has no control characters, neither below 0x20 nor from
// 0x7F to 0x9F. The length limit counts code points, not bytes. That it looks like an address is
// not checked.
bool is_masked_email(std::string_view text) {
  if (text.empty() || !core::text::is_valid_utf8(text)) return false;
  std::size_t characters = 0;
  // The loop has no step of its own: next_code_point moves the offset past the character it reads.
  for (std::size_t offset = 0; offset < text.size();) {
    const auto c = core::text::next_code_point(text, offset);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    if (++characters > kMaxMaskedEmailCharacters) return false;
  }
  return true;
}

}  // namespace

core::Expected<std::string, FailureKind> read_account_details(const Value& value, std::string_view account_id) {
  auto wire = kAccountWireRecord.read(value);
  if (!wire) return refuse(FailureKind::Protocol);
  // Checked before the e-mail text, so details of another account are reported as Identity even
  // when their text is malformed too.
  if (wire->account_id != account_id) return refuse(FailureKind::Identity);
  if (!is_masked_email(wire->email_masked)) return refuse(FailureKind::Protocol);
  return std::move(wire->email_masked);
}

Value account_details_value(const std::string& email_masked) {
  Value out = Value::object();
  out.append("email_masked", Value(email_masked));
  return out;
}

}  // namespace quadrel::account
