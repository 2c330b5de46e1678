// The "providers" request against the scripted account service on
// loopback: the library's cloud request routine and its check of the
// provider list, beside a bare program sending the same GET with the same
// headers through libcurl and reading the answer once with the strict JSON
// reader. Both keep one connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/use_awaitable.hpp>

#include "bench_service_connections.h"
#include "account_cloud.h"
#include "json/fields.h"
#include "testing/account_fixture.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

const std::string kToken(43, 'T');

std::string providers_answer() {
  return R"({"providers":[{"provider":"google_drive","available":true,"registration_id":"reg-g","scope":"https://www.googleapis.com/auth/drive.appdata"},)"
         R"({"provider":"onedrive","available":true,"registration_id":"reg-o","scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder"},)"
         R"({"provider":"icloud","available":false,"reason":"provider_not_configured","scope":"cloudkit.private"}]})";
}

struct Bench {
  Bench() {
    service.on("GET", "/v1/cloud/providers", ServiceReply(200, providers_answer()));
    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(7), runtime.executor());
    client = std::move(*built);
    client.token.assign(kToken.begin(), kToken.end());
    client.account_id = kAccountId;
    client.device_id = device_uuid(1);
  }
  AccountService service;
  Runtime runtime;
  account::AccountClient client;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

void Providers(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto providers = b.runtime.run(account_cloud::fetch_providers(b.client));
    if (!providers || providers->size() != 3) {
      state.SkipWithError("the provider list was refused");
      break;
    }
  }
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
BENCHMARK(Providers)->UseRealTime();

// The floor the library cannot go below: the same GET through its one HTTP
// layer on its runtime (the routine's transfer and the hop to and from the
// runtime's worker), and the same strict read of the answer.
asio::awaitable<bool> layer_get(std::shared_ptr<http::Client> http, http::Request request) {
  http::Result result = co_await http->async_send(std::move(request), asio::use_awaitable);
  co_return result && result->status == 200 && core::json::parse_record_text(result->body).has_value();
}

void LayerProviders(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    http::Request request;
    request.url = *core::url::parse(b.service.url() + "v1/cloud/providers");
    request.headers.push_back({"x-quadrel-trust-version", "1"});
    request.headers.push_back({"Authorization", core::text::SecureString(("Bearer " + kToken).c_str())});
    request.headers.push_back({"Accept", "application/json"});
    request.body_limit = [](long) { return std::size_t{65536}; };
    if (!b.runtime.run(layer_get(b.client.shared->http, std::move(request)))) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
BENCHMARK(LayerProviders)->UseRealTime();

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareProviders(benchmark::State& state) {
  Bench& b = bench();
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), 0};
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-quadrel-trust-version: 1");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + kToken).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  const std::string url = b.service.url() + "v1/cloud/providers";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  for (auto _ : state) {
    std::string answer;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                    core::json::parse_record_text(answer);
    if (!ok) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
BENCHMARK(BareProviders)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
