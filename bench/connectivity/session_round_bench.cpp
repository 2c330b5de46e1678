// One round of the signed-in session against the scripted account service
// on loopback: a 64-device roster the client already trusts, the account
// details and presence. Beside it, a bare program sending the same three
// requests with libcurl on one kept connection, reading the answers with
// the core JSON layer, checking the 64 endpoint keys with the same
// libsodium call and comparing the roster with the trusted one: the work
// the round is required to do.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "client.h"
#include "client_session.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/account_fixture.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

// Must stay at or below 255, because the endpoints are made from the device number cast to one
// byte.
constexpr std::size_t kDevices = 64;

const std::string kAccountAnswer =
    std::string(R"({"account_id":")") + kAccountId + R"(","email_masked":"a***@example.com"})";

struct Bench {
  Bench() {
    std::vector<RosterDevice> devices;
    for (std::size_t i = 0; i < kDevices; ++i) {
      // Numbering starts at 1, so the first entry is the client itself, which is built below from
      // endpoint_of(1) and device_uuid(1).
      devices.push_back({device_uuid(static_cast<unsigned>(i + 1)), endpoint_of(static_cast<std::uint8_t>(i + 1))});
    }
    roster = roster_text(devices);
    service.on("GET", "/v1/devices", ServiceReply(200, roster));
    service.on("GET", "/v1/account", ServiceReply(200, kAccountAnswer));
    service.on("POST", "/v1/presence", ServiceReply(200, "{}"));
    client::set_runtime_executor(runtime.executor());

    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), runtime.executor());
    account::AccountClient account = std::move(*built);
    // The bare program sends the same 43 characters as its bearer token.
    account.token.assign(43, 't');
    account.account_id = kAccountId;
    account.device_id = device_uuid(1);
    context = std::make_shared<client::SessionContext>();
    context->account_id = account.account_id;
    context->device_id = account.device_id;
    context->endpoint_id = account.endpoint_id;
    // The token and the ids must be filled in before this assignment, since the rounds work from
    // the context.
    context->account = account;
    (void)client::mark_session_online(*state, context, std::nullopt);
    // The roster is the one the client trusts already.
    auto answer = runtime.run(account::sync_devices(account));
    auto snapshot = account::build_device_roster(account, *answer);
    // Taken only once the roster has been fetched and built, so the lock isn't held during a
    // request.
    const std::lock_guard lock(state->main);
    state->state.trusted_snapshot = *snapshot;
  }
  AccountService service;
  Runtime runtime;
  std::string roster;
  std::shared_ptr<client::ClientState> state = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> context;
};

// Both benchmarks share this one instance and its request log, so each clears the log when it
// ends.
Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// Gives the runtime a value to return. True means only that the round came to its end; whether it
// did its work is judged from the service's log.
asio::awaitable<bool> one_round(std::shared_ptr<client::ClientState> state,
                                std::shared_ptr<client::SessionContext> context) {
  co_await client::session_round(state, context);
  co_return true;
}

void SessionRound(benchmark::State& s) {
  Bench& b = bench();
  for (auto _ : s) {
    {
      // Every round fetches the details.
      const std::lock_guard lock(b.state->main);
      // The lock ends with this block, before the round is run.
      b.state->state.account_details.reset();
      b.state->state.account_refresh_requested = true;
    }
    b.runtime.run(one_round(b.state, b.context));
  }
  // Distinct connection numbers are collected over all the rounds, so a count of 1 means that one
  // connection was kept throughout.
  std::set<std::uint64_t> connections;
  std::size_t presences = 0;
  for (const auto& request : b.service.requests()) {
    connections.insert(request.connection);
    presences += request.target == "/v1/presence" ? 1 : 0;
  }
  if (static_cast<benchmark::IterationCount>(presences) != s.iterations()) s.SkipWithError("a round sent no presence");
  s.counters["connections"] = static_cast<double>(connections.size());
  // The benchmark may be run again with more iterations, and presences left over from this run
  // would upset the next comparison.
  b.service.clear_requests();
}
BENCHMARK(SessionRound)->UseRealTime();

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// size would make it abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareThreeRequests(benchmark::State& s) {
  Bench& b = bench();
  CURL* easy = curl_easy_init();
  const std::string devices_url = b.service.url() + "v1/devices";
  const std::string account_url = b.service.url() + "v1/account";
  const std::string presence_url = b.service.url() + "v1/presence";
  // With the copy flag libcurl keeps its own certificate bytes, so the blob need not outlive the
  // setup.
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_COPY};
  curl_slist* headers = curl_slist_append(nullptr, "x-quadrel-trust-version: 1");
  headers = curl_slist_append(headers, ("authorization: Bearer " + std::string(43, 't')).c_str());
  // Without this header libcurl would label the posted body as form data.
  headers = curl_slist_append(headers, "content-type: application/json");
  const std::string presence_body =
      R"({"candidates":[],"sync_enabled":true,"desktop_ai":false,"protocol_version":"1","app_version":"0.1.0"})";
  const auto trusted = core::json::parse(b.roster);
  std::string body;
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // One handle serves all requests, which lets libcurl reuse the connection. A failed request,
  // another status than 200 or an unreadable body gives an empty Value, which is no object.
  const auto fetch = [&](const std::string& url, const std::string* post) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (post != nullptr) {
      // libcurl keeps only the pointer, so the posted text must outlive the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->c_str());
    } else {
      // Puts the handle back to GET. Without it the roster request of the second iteration would
      // still be a POST after the presence of the first.
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      return core::json::Value();
    }
    auto value = core::json::parse(body);
    return value ? std::move(*value) : core::json::Value();
  };
  for (auto _ : s) {
    const core::json::Value roster = fetch(devices_url, nullptr);
    std::size_t valid = 0;
    for (const auto& device : roster.find("devices")->as_array()) {
      std::uint8_t key[32];
      // The 64 hexadecimal digits must fill the 32 bytes before the point check reads them.
      if (core::text::from_hex(device.find("endpoint_id")->as_string(), key) &&
          crypto_core_ed25519_is_valid_point(key) == 1) {
        ++valid;
      }
    }
    // The trusted roster was parsed before the loop, so only the comparison is timed.
    const bool unchanged = roster.find("devices")->as_array() == trusted->find("devices")->as_array();
    const core::json::Value details = fetch(account_url, nullptr);
    const core::json::Value presence = fetch(presence_url, &presence_body);
    if (valid != kDevices || !unchanged || !details.is_object() || !presence.is_object()) {
      s.SkipWithError("a request or a check failed");
      break;
    }
  }
  // The handle holds just a pointer to the header list, so the list is freed only after the last
  // transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  b.service.clear_requests();
}
BENCHMARK(BareThreeRequests)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
