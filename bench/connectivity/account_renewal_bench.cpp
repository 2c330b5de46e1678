// The renewal of a stored session and a browser sign-in from its callback,
// against the scripted account service on loopback with a host that
// acknowledges every session record at once, beside bare programs sending
// the same requests with libcurl.
//
// The renewal: the probe, the spent copy acknowledged, the refresh grant,
// the check of the new token; bare: the same three requests on one kept
// connection. The sign-in: from a valid callback to "online" (the code
// exchange, the enrollment, the record acknowledged); bare: the same two
// requests plus one SHA-256 of a verifier. Both flows build their account
// client from the record or the options, as they must, so each opens one
// connection of its own; the bare programs are measured on a kept
// connection and, as the floor of that required work, on a fresh one per
// round.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <thread>

#include "bench_service_connections.h"
#include "client_browser.h"
#include "client_login.h"
#include "json/parse.h"
#include "testing/account_fixture.h"
#include "text/base64.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

const std::string kOldToken(43, 'T');
const std::string kNewToken(43, 'N');
const std::string kRefresh(43, 'R');

std::string tokens_answer() {
  return R"({"token":")" + kNewToken + R"(","refresh_token":")" + kRefresh +
         R"(","expires_in_ms":3600000,"refresh_expires_in_ms":86400000,"account_id":")" + kAccountId +
         R"(","active":true,"email_verified":true})";
}

// The service, a runtime of one worker, a transport's client state and a
// host thread that acknowledges every session record it is offered.
struct Bench {
  Bench() : endpoint(endpoint_of(7)) {
    service.on("GET", "/v1/session",
               ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                     device_uuid(1) + R"(","endpoint_id":")" + endpoint + "\"}"));
    service.on("POST", "/v1/auth/token", ServiceReply(200, tokens_answer()));
    service.on("POST", "/v1/devices", ServiceReply(200, R"({"device_id":")" + device_uuid(1) +
                                                            R"(","endpoint_id":")" + endpoint + "\"}"));
    service.on("GET", "/v1/devices", ServiceReply(200, roster_text({{device_uuid(1), endpoint}})));
    service.on("POST", "/v1/logout", ServiceReply(200, "{}"));
    client::set_runtime_executor(runtime.executor());
    state = std::make_shared<client::ClientState>();
    core::text::from_hex(endpoint, state->endpoint_id);
    host = std::thread([this] { acknowledge(); });
  }

  void acknowledge() {
    while (!stopping.load()) {
      std::optional<std::uint64_t> id;
      {
        const std::lock_guard lock(state->main);
        if (state->state.pending_save) id = state->state.pending_save->id;
      }
      if (id) {
        client::handle_session_saved(*state, *id);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

  core::account_session::AccountSession record() const {
    core::account_session::AccountSession session;
    session.url = service.url();
    session.certificate = service.ca_pem();
    session.token = kOldToken;
    session.account_id = kAccountId;
    session.device_id = device_uuid(1);
    session.endpoint_id = endpoint;
    session.refresh.emplace();
    session.refresh->token = kRefresh;
    session.refresh->access_expires_at_ms = 1;
    session.refresh->refresh_expires_at_ms = std::uint64_t{1} << 50;
    return session;
  }

  AccountService service;
  Runtime runtime;
  std::string endpoint;
  std::shared_ptr<client::ClientState> state;
  std::atomic<bool> stopping{false};
  std::thread host;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

void Renewal(benchmark::State& state) {
  Bench& b = bench();
  const auto session = b.record();
  for (auto _ : state) {
    auto renewed = b.runtime.run(client::renewal_exchange(b.state, b.state->generation.load(), session));
    if (!renewed) state.SkipWithError("the renewal failed");
  }
  state.counters["connections_per_renewal"] = connections_per(b.service, state.iterations());
}
BENCHMARK(Renewal)->UseRealTime();

// ---- The bare programs -------------------------------------------------------------

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One libcurl handle on the service: its kept connection, or a new one per
// round when `fresh`.
struct Bare {
  explicit Bare(Bench& b) : bench(b), ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), 0} {
    easy = curl_easy_init();
  }
  ~Bare() { curl_easy_cleanup(easy); }

  bool send(const std::string& path, const std::string& authorization, const std::string* body, bool trust) {
    curl_easy_reset(easy);
    std::string answer;
    curl_slist* headers = nullptr;
    if (!authorization.empty()) headers = curl_slist_append(headers, ("authorization: Bearer " + authorization).c_str());
    if (trust) headers = curl_slist_append(headers, "x-quadrel-trust-version: 1");
    if (body) headers = curl_slist_append(headers, "content-type: application/json");
    const std::string url = bench.service.url() + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->c_str());
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                    (answer.empty() || core::json::parse(answer));
    curl_slist_free_all(headers);
    return ok;
  }
  void renew_connection() {
    curl_easy_cleanup(easy);
    easy = curl_easy_init();
  }

  Bench& bench;
  curl_blob ca;
  CURL* easy = nullptr;
};

void BareRenewal(benchmark::State& state) {
  Bench& b = bench();
  Bare bare(b);
  const bool fresh = state.range(0) != 0;
  const std::string grant = R"({"grant_type":"refresh_token","refresh_token":")" + kRefresh + "\"}";
  for (auto _ : state) {
    if (fresh) bare.renew_connection();
    if (!bare.send("v1/session", kOldToken, nullptr, false) || !bare.send("v1/auth/token", "", &grant, true) ||
        !bare.send("v1/session", kNewToken, nullptr, true)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
}
BENCHMARK(BareRenewal)->Arg(0)->Arg(1)->ArgName("fresh")->UseRealTime();

// ---- The browser sign-in -------------------------------------------------------------

bool phase_is(client::ClientState& state, std::string_view phase) {
  const std::lock_guard lock(state.main);
  const core::json::Value* value = state.state.status.find("phase");
  return value != nullptr && value->is_string() && value->as_string() == phase;
}

void BrowserSignIn(benchmark::State& state) {
  Bench& b = bench();
  account_browser::BrowserLoginOptions options;
  options.url = b.service.url();
  options.certificate = b.service.ca_pem();
  options.website = "https://web.example.com/";
  options.redirect_uri = "http://127.0.0.1:8123/auth/callback";
  options.name = "Laptop";
  options.platform = "linux";
  options.intent = "signin";
  // Each round's session is ended by the next round's sign-in, whose
  // logout and the session's device list are let through untimed.
  if (phase_is(*b.state, "online")) {
    (void)client::reset_session(*b.state, true, false, 0);
    while (b.service.requests_to("/v1/logout").empty()) std::this_thread::yield();
  }
  b.service.clear_requests();
  std::size_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!client_browser::handle_browser_login(*b.state, options, false, false)) {
      state.SkipWithError("the sign-in was refused");
      break;
    }
    std::string state_text;
    {
      const std::lock_guard lock(b.state->browser_mutex);
      state_text.assign(b.state->browser_sign_in->state.begin(), b.state->browser_sign_in->state.end());
    }
    const std::string callback = options.redirect_uri + "?code=" + std::string(40, 'c') + "&state=" + state_text;
    while (b.service.requests_to("/v1/logout").size() < rounds) std::this_thread::yield();
    state.ResumeTiming();
    if (!client_browser::handle_browser_callback(*b.state, b.state->generation.load(), callback)) {
      state.SkipWithError("the callback was refused");
      break;
    }
    while (!phase_is(*b.state, "online")) std::this_thread::sleep_for(std::chrono::microseconds(20));
    state.PauseTiming();
    ++rounds;
    while (b.service.requests_to("/v1/devices").size() < 2 * rounds) std::this_thread::yield();
    state.ResumeTiming();
  }
  b.service.clear_requests();
}
BENCHMARK(BrowserSignIn)->UseRealTime();

void BareSignIn(benchmark::State& state) {
  Bench& b = bench();
  Bare bare(b);
  const bool fresh = state.range(0) != 0;
  const std::string verifier = core::text::encode_base64url(std::vector<std::uint8_t>(32, 7));
  const std::string enrollment = R"({"endpoint_id":")" + b.endpoint + R"(","name":"Laptop","platform":"linux"})";
  for (auto _ : state) {
    if (fresh) bare.renew_connection();
    const std::string challenge = core::text::encode_base64url(core::text::sha256(verifier));
    benchmark::DoNotOptimize(challenge);
    const std::string grant = R"({"grant_type":"authorization_code","code":")" + std::string(40, 'c') +
                              R"(","code_verifier":")" + verifier +
                              R"(","client_id":"quadrel-native","redirect_uri":"http://127.0.0.1:8123/auth/callback"})";
    if (!bare.send("v1/auth/token", "", &grant, true) || !bare.send("v1/devices", kNewToken, &enrollment, true)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
}
BENCHMARK(BareSignIn)->Arg(0)->Arg(1)->ArgName("fresh")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
