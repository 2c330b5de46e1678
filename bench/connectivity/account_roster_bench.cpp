// The session's device list check against the scripted account service on
// loopback, a 64-device roster, beside a bare program doing the required
// work: one GET of the same answer with libcurl on a kept connection, the
// body read with the core JSON layer and the 64 endpoint keys checked with
// the same libsodium call. One kept connection each. Beside them, the
// floor of what the check adds: reading the answer by the roster's rules
// and checking it against the session (ids, keys, the roster rules), with
// no request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "json/parse.h"
#include "testing/account_fixture.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

constexpr std::size_t kDevices = 64;

// The service, its 64-device answer and a runtime of one worker, for the
// whole run.
struct Bench {
  Bench() {
    std::vector<RosterDevice> devices;
    for (std::size_t i = 0; i < kDevices; ++i) {
      devices.push_back({device_uuid(static_cast<unsigned>(i + 1)), endpoint_of(static_cast<std::uint8_t>(i + 1))});
    }
    answer = roster_text(devices);
    service.on("GET", "/v1/devices", ServiceReply(200, answer));
    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), runtime.executor());
    client = std::move(*built);
    client.token.assign(43, 't');
    client.account_id = kAccountId;
    client.device_id = device_uuid(1);
  }
  AccountService service;
  Runtime runtime;
  std::string answer;
  account::AccountClient client;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

void SyncDevices(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto roster = b.runtime.run(account::sync_devices(b.client));
    if (!roster || roster->devices.size() != kDevices) state.SkipWithError("the check failed");
  }
  std::set<std::uint64_t> connections;
  for (const auto& request : b.service.requests()) connections.insert(request.connection);
  state.counters["connections"] = static_cast<double>(connections.size());
  b.service.clear_requests();
}
BENCHMARK(SyncDevices)->UseRealTime();

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareGetAndCheck(benchmark::State& state) {
  Bench& b = bench();
  CURL* easy = curl_easy_init();
  const std::string url = b.service.url() + "v1/devices";
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_COPY};
  curl_slist* headers = curl_slist_append(nullptr, "x-quadrel-trust-version: 1");
  headers = curl_slist_append(headers, ("authorization: Bearer " + std::string(43, 't')).c_str());
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("the request failed");
      break;
    }
    auto value = core::json::parse(body);
    std::size_t valid = 0;
    for (const auto& device : value->find("devices")->as_array()) {
      std::uint8_t key[32];
      if (core::text::from_hex(device.find("endpoint_id")->as_string(), key) &&
          crypto_core_ed25519_is_valid_point(key) == 1) {
        ++valid;
      }
    }
    if (valid != kDevices) state.SkipWithError("a key did not check");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BareGetAndCheck)->UseRealTime();

// What the check adds to the bare work without the request: the answer read
// as a roster and checked against the session, the trust roster built.
void RosterChecksOnly(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto value = core::json::parse(b.answer);
    auto roster = account::read_roster(*value);
    std::size_t keys = 0;
    for (const auto& device : roster->devices) keys += account::is_endpoint_key_text(device.endpoint_id) ? 1 : 0;
    auto snapshot = account::build_device_roster(b.client, *roster);
    benchmark::DoNotOptimize(snapshot);
    if (keys != kDevices) state.SkipWithError("a key did not check");
  }
}
BENCHMARK(RosterChecksOnly);

}  // namespace

BENCHMARK_MAIN();
