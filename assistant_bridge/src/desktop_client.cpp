/*
 * Runs each request as a transfer on one shared curl multi handle, so nothing here blocks except
 * `wait`. `start` stores a Call and begins its first attempt; `dispatch` drives the transfers,
 * hands finished ones to `attempt_finished`, and begins retries that have come due. A call that
 * ends is moved by `finish` from `calls_` to `ended_`, and its callback runs at the end of a
 * `dispatch`. The owner therefore has to alternate `wait` and `dispatch` for anything to progress.
 * libcurl holds raw pointers to a Call, which is why the map owns them through unique_ptr and
 * their addresses stay fixed.
 */
#include "desktop_client.h"

#include <algorithm>

#include "json/parse.h"
#include "text/secure.h"

namespace quadrel {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(150);
constexpr long kConnectTimeoutMs = 2000;
// Covers a whole attempt, connecting included. With two attempts and the pause between them, a
// request can take about 15000 + 150 + 15000 ms before it fails.
constexpr long kTotalTimeoutMs = 15000;

// libcurl writes header text as given: a control byte would end the header
// line and start another.
bool header_safe(const core::text::SecureString& token) {
  for (const char c : token) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20; the
    // cast keeps bytes from 0x80 up acceptable.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// One of the lines holds the bearer token, so the text is wiped before the memory goes back to the
// heap. A null list is fine.
void free_headers(curl_slist* headers) {
  for (curl_slist* h = headers; h != nullptr; h = h->next) {
    core::text::wipe(h->data, std::char_traits<char>::length(h->data));
  }
  curl_slist_free_all(headers);
}

// Narrows the desktop's codes to a fixed set: one is renamed, three pass unchanged, and a missing,
// non-string or unknown code becomes "invalid_request".
std::string map_code(const core::json::Value* code) {
  if (code == nullptr || !code->is_string()) return "invalid_request";
  const std::string& c = code->as_string();
  if (c == "authentication_failed") return "access_denied";
  if (c == "conflict" || c == "local_only" || c == "capture_priority") return c;
  return "invalid_request";
}

// Also caps the status-line reason kept by `on_header`.
constexpr std::size_t kNameLimit = 64;

// A member name as the desktop may give one: lower-case letters and
// underscores; anything else is not passed on.
bool is_member_name(const std::string& text) {
  return !text.empty() && text.size() <= kNameLimit &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

DesktopResult interpret_reply(long status, std::string_view reason, std::string_view body) {
  const bool success = status >= 200 && status <= 299;
  auto parsed = core::json::parse(body);
  // Only a body that is not JSON gets here: 503 means "paused", a 2xx is an invalid response, and
  // anything else, say a 404 with an HTML page, is reported with its status and reason. A 503 with
  // a JSON body goes on to the code mapping below.
  if (!parsed && status == 503) return core::fail(std::string("paused"));
  if (!parsed && success) return core::fail(std::string("invalid_desktop_response"));
  if (!parsed) {
    DesktopFailure refused("desktop_refused");
    refused.status = status;
    refused.reason = reason;
    return core::fail(std::move(refused));
  }
  core::json::Value reply = core::json::last_member_wins(*parsed);
  const core::json::Value* ok = reply.is_object() ? reply.find("ok") : nullptr;
  // Both the status and "ok" must signal success. A 200 with "ok" false, or a 500 with "ok" true,
  // falls through to the failure path.
  if (success && ok != nullptr && ok->is_bool() && ok->as_bool()) {
    core::json::Value* data = reply.find("data");
    return data == nullptr ? core::json::Value() : std::move(*data);
  }
  DesktopFailure failure(map_code(reply.is_object() ? reply.find("code") : nullptr));
  const core::json::Value* field = reply.is_object() ? reply.find("field") : nullptr;
  if (field != nullptr && field->is_string() && is_member_name(field->as_string())) failure.field = field->as_string();
  return core::fail(std::move(failure));
}

std::unique_ptr<DesktopClient> DesktopClient::create() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  return std::unique_ptr<DesktopClient>(new DesktopClient(multi));
}

// Easy handles have to leave the multi handle before it is cleaned up. Callbacks of calls still
// open are dropped without being run.
DesktopClient::~DesktopClient() {
  for (auto& [id, call] : calls_) end_attempt(*call);
  curl_multi_cleanup(multi_);
}

std::uint64_t DesktopClient::start(const std::string& profile_path, std::string body, Done done) {
  auto call = std::make_unique<Call>();
  call->id = next_id_++;
  call->body = std::move(body);
  call->done = std::move(done);
  // Copied now because `begin_attempt` may end the call and destroy it before the return.
  const std::uint64_t id = call->id;
  Call& ref = *call;
  // The call must be in the map before anything can fail, since `finish` erases it from there.
  calls_.emplace(id, std::move(call));
  auto profile = read_profile(profile_path);
  if (!profile) {
    finish(ref, core::fail(profile.error()));
    // Ids start at 1, so 0 matches no call. The failure itself still reaches `done` through the
    // next `dispatch`.
    return 0;
  }
  ref.profile = std::move(*profile);
  begin_attempt(ref);  // may end the call already
  return id;
}

void DesktopClient::cancel(std::uint64_t id) {
  const auto it = calls_.find(id);
  if (it == calls_.end()) return;
  end_attempt(*it->second);
  calls_.erase(it);
}

void DesktopClient::begin_attempt(Call& call) {
  // A token that cannot be carried in a header fails every attempt alike, so
  // the request ends here, before anything reaches the wire.
  if (!header_safe(call.profile->token)) {
    finish(call, core::fail(std::string("desktop_unavailable")));
    return;
  }
  // Clears what a first attempt may have left, so a partial reply is not joined to the second one.
  call.reply.clear();
  call.reason.clear();
  call.too_large = false;
  call.easy = curl_easy_init();
  if (call.easy == nullptr) {
    attempt_finished(call, CURLE_FAILED_INIT);
    return;
  }
  core::text::SecureString authorization("Authorization: Bearer ");
  authorization += call.profile->token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // curl_slist_append made its own copy of the line, so this one can be wiped at once.
  core::text::wipe(authorization.data(), authorization.size());
  // "Expect:" with no value stops libcurl from sending "Expect: 100-continue" and waiting for an
  // answer before a larger body.
  for (const char* line : {"Content-Type: application/json", "Expect:"}) {
    if (headers != nullptr) {
      curl_slist* grown = curl_slist_append(headers, line);
      // A failed append leaves the old list allocated, so it is freed here; the null then skips
      // the remaining lines and makes `set` false.
      if (grown == nullptr) free_headers(headers);
      headers = grown;
    }
  }
  // Stored before any option is set, so that `end_attempt` frees the list on the failure path too.
  call.headers = headers;
  const std::string url = call.profile->endpoint.serialize();
  CURL* e = call.easy;
  bool set = headers != nullptr;
  set = set && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
  // An empty proxy string also overrides proxy settings from the environment.
  set = set && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  // A connection of its own for every attempt: libcurl silently resends a
  // request whose kept-alive connection turns out dead, which would make
  // more sends than the two attempts.
  set = set && curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
  // libcurl keeps this pointer and does not copy the data, so `call.body` must stay unchanged
  // until the attempt ends. The retry sends the same bytes.
  set = set && curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data()) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(call.body.size())) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DesktopClient::on_body) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_WRITEDATA, &call) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &DesktopClient::on_header) == CURLE_OK;
  set = set && curl_easy_setopt(e, CURLOPT_HEADERDATA, &call) == CURLE_OK;
  // Lets `dispatch` get from a finished easy handle back to its Call.
  set = set && curl_easy_setopt(e, CURLOPT_PRIVATE, &call) == CURLE_OK;
  set = set && curl_multi_add_handle(multi_, e) == CURLM_OK;
  if (!set) attempt_finished(call, CURLE_FAILED_INIT);
}

std::size_t DesktopClient::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Call& call = *static_cast<Call*>(user);
  const std::size_t n = size * count;
  // Returning less than `n` makes libcurl abort the transfer with a write error. The flag lets
  // `attempt_finished` tell this from a transport failure, so an oversized reply is not fetched
  // again.
  if (call.reply.size() + n > kReplyMaxBytes) {
    call.too_large = true;
    return 0;
  }
  if (call.reply.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(call.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The announced length is only a hint from the other side: it is capped at the limit, and
    // stays unused when unknown (-1).
    if (announced > 0) call.reply.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), kReplyMaxBytes));
  }
  call.reply.append(data, n);
  return n;
}

// Keeps the reason of the status line: its printable characters, at most 64.
std::size_t DesktopClient::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Call& call = *static_cast<Call*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // An interim response has a status line as well, so each new one replaces the reason before
    // it. In "HTTP/1.1 403 Forbidden" the spaces are at 8 and 12; the reason starts at 13 and
    // stops at the carriage return.
    call.reason.clear();
    const std::size_t code = line.find(' ');
    const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      for (const char c : line.substr(reason + 1)) {
        if (c < 0x20 || c > 0x7E || call.reason.size() == kNameLimit) break;
        call.reason += c;
      }
    }
  }
  return n;
}

void DesktopClient::end_attempt(Call& call) {
  // The handle goes before the header list it refers to. Both pointers are reset, so a second call
  // does nothing.
  if (call.easy != nullptr) {
    curl_multi_remove_handle(multi_, call.easy);
    curl_easy_cleanup(call.easy);
    call.easy = nullptr;
  }
  if (call.headers != nullptr) {
    free_headers(call.headers);
    call.headers = nullptr;
  }
}

void DesktopClient::attempt_finished(Call& call, CURLcode code) {
  long status = 0;
  // Must be read before `end_attempt` destroys the handle. Any other code leaves it untouched,
  // which matters because it is null when curl_easy_init failed.
  if (code == CURLE_OK) curl_easy_getinfo(call.easy, CURLINFO_RESPONSE_CODE, &status);
  end_attempt(call);
  if (call.too_large) {
    finish(call, core::fail(std::string("response_too_large")));
  } else if (code == CURLE_OK) {
    // Any complete HTTP response ends the call, error statuses included; only transport failures
    // reach the retry below.
    finish(call, interpret_reply(status, call.reason, call.reply));
  } else if (call.attempt == 0) {
    call.attempt = 1;
    call.retry_at = Clock::now() + kRetryPause;
  } else {
    finish(call, core::fail(std::string("desktop_unavailable")));
  }
}

void DesktopClient::finish(Call& call, DesktopResult result) {
  // Erasing destroys the Call, so the callback is moved out first and callers must not touch
  // `call` after this returns.
  ended_.emplace_back(std::move(call.done), std::move(result));
  calls_.erase(call.id);
}

void DesktopClient::wait(std::span<curl_waitfd> extra, int max_ms) {
  int timeout = max_ms;
  if (!ended_.empty()) timeout = 0;
  const auto now = Clock::now();
  for (const auto& [id, call] : calls_) {
    if (!call->retry_at) continue;
    // Rounded up: with 149.2 ms left it waits 150, rather than waking just before the retry is due
    // and looping.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*call->retry_at - now).count();
    const int ms = left < 0 ? 0 : static_cast<int>(left);
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  // Negative still means no bound here; waking once a minute with nothing to do is harmless, and
  // libcurl shortens the wait for its own timers.
  if (timeout < 0) timeout = 60000;
  int ready = 0;
  curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), timeout, &ready);
}

void DesktopClient::dispatch() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* user = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
    attempt_finished(*static_cast<Call*>(user), message->data.result);
  }
  const auto now = Clock::now();
  // Collected first because `begin_attempt` can end a call and erase it from `calls_`, which would
  // break a loop over the map.
  std::vector<Call*> due;
  for (const auto& [id, call] : calls_) {
    if (call->retry_at && *call->retry_at <= now) due.push_back(call.get());
  }
  for (Call* call : due) {
    call->retry_at.reset();
    begin_attempt(*call);
  }
  if (!due.empty()) curl_multi_perform(multi_, &running);
  // Callbacks may start or cancel requests: run them from a list of their own.
  auto ended = std::move(ended_);
  // A moved-from vector has no guaranteed content. Results queued by the callbacks below wait for
  // the next `dispatch`, and `wait` returns at once while there are some.
  ended_.clear();
  for (auto& [done, result] : ended) done(std::move(result));
}

}  // namespace quadrel
