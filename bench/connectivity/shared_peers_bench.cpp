// Paged listings from the scripted account service on loopback, each
// beside a bare program doing the required work: the same GETs with
// libcurl on a kept connection, each page read with the core JSON layer
// and its "next" followed. One kept connection each.
// - FetchSharedPeers / BareFetchPages: the shared peers over 64 pages.
// - ListShares / BareListShares: the sharing request "list" over 16 pages
//   of "v1/shares". FloorListShares sends the same GETs through the
//   library's one HTTP client (libcurl's multi interface on the runtime),
//   which every request of the library must use, and reads them the bare
//   way: the floor of that work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/use_awaitable.hpp>
#include <set>
#include <string>
#include <vector>

#include "account_sharing.h"
#include "http/http_client.h"
#include "json/parse.h"
#include "testing/account_fixture.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

constexpr unsigned kPages = 64;
constexpr unsigned kPeersPerPage = 8;
constexpr unsigned kSharePages = 16;
constexpr unsigned kSharesPerPage = 8;

std::string page_cursor(unsigned page) { return device_uuid(page + 1) + ":" + device_uuid(1000); }
std::string share_cursor(unsigned page) { return device_uuid(2000 + page); }

std::string page_text(unsigned page) {
  std::string out = R"({"peers":[)";
  for (unsigned i = 0; i < kPeersPerPage; ++i) {
    const unsigned n = page * kPeersPerPage + i + 2;
    if (i > 0) out += ",";
    out += R"({"owner_account":")" + std::string(kAccountId) + R"(","sync_token":")" + std::string(32, 'a') +
           R"(","share_id":")" + device_uuid(5000 + n) + R"(","device_id":")" + device_uuid(n) +
           R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(n)) + "\"}";
  }
  out += "]";
  if (page + 1 < kPages) out += R"(,"next":")" + page_cursor(page) + "\"";
  return out + "}";
}

// A page of shares as the service lists them: each entry passed on unread.
std::string share_page_text(unsigned page) {
  std::string out = R"({"shares":[)";
  for (unsigned i = 0; i < kSharesPerPage; ++i) {
    const unsigned n = page * kSharesPerPage + i;
    if (i > 0) out += ",";
    out += R"({"id":")" + device_uuid(7000 + n) + R"(","owner_account":")" + std::string(kAccountId) +
           R"(","recipient_email_masked":"r***@example.com","role":"viewer","state":"accepted",)" +
           R"("scope":{"kind":"notebook","notebook_id":")" + device_uuid(8000 + n) + R"(","include_media":true},)" +
           R"("created_at_ms":1700000000000,"sync_revision":)" + std::to_string(n) + "}";
  }
  out += "]";
  if (page + 1 < kSharePages) out += R"(,"next":")" + share_cursor(page) + "\"";
  return out + "}";
}

// The service with both listings and a runtime of one worker, for the
// whole run.
struct Bench {
  Bench() {
    for (unsigned page = 0; page < kPages; ++page) {
      const std::optional<std::string> after =
          page == 0 ? std::nullopt : std::optional<std::string>(page_cursor(page - 1));
      const std::string target = "/" + account_sharing::with_after_cursor("v1/shared-peers", after);
      service.on("GET", target, ServiceReply(200, page_text(page)));
    }
    for (unsigned page = 0; page < kSharePages; ++page) {
      const std::optional<std::string> after =
          page == 0 ? std::nullopt : std::optional<std::string>(share_cursor(page - 1));
      service.on("GET", "/" + account_sharing::with_after_cursor("v1/shares", after),
                 ServiceReply(200, share_page_text(page)));
    }
    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), runtime.executor());
    client = std::move(*built);
    client.token.assign(43, 't');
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

void connections_counter(benchmark::State& state, Bench& b) {
  std::set<std::uint64_t> connections;
  for (const auto& request : b.service.requests()) connections.insert(request.connection);
  state.counters["connections"] = static_cast<double>(connections.size());
  b.service.clear_requests();
}

void FetchSharedPeers(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto peers = b.runtime.run(account_sharing::fetch_shared_peers(b.client));
    if (!peers || peers->size() != kPages * kPeersPerPage) state.SkipWithError("the fetch failed");
  }
  connections_counter(state, b);
}
BENCHMARK(FetchSharedPeers)->UseRealTime();

void ListShares(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto listed = b.runtime.run(account_sharing::sharing_request(b.client, *core::json::parse(R"({"action":"list"})")));
    const core::json::Value* shares = listed ? listed->find("shares") : nullptr;
    if (shares == nullptr || shares->as_array().size() != kSharePages * kSharesPerPage) {
      state.SkipWithError("the listing failed");
    }
  }
  connections_counter(state, b);
}
BENCHMARK(ListShares)->UseRealTime();

// Every page of "v1/shares" through the HTTP client; the shares counted.
asio::awaitable<std::size_t> client_listing(std::shared_ptr<http::Client> client, std::string base) {
  std::size_t entries = 0;
  std::string url = base + "v1/shares";
  while (true) {
    http::Request request;
    request.url = *core::url::parse(url);
    request.headers.push_back({"x-quadrel-trust-version", core::text::SecureString("1")});
    request.headers.push_back({"authorization", core::text::SecureString("Bearer " + std::string(43, 't'))});
    request.body_limit = [](long) { return std::size_t{1} << 20; };
    const http::Result result = co_await client->async_send(std::move(request), asio::use_awaitable);
    if (!result || result->status != 200) co_return 0;
    auto value = core::json::parse(result->body);
    entries += value->find("shares")->as_array().size();
    const core::json::Value* next = value->find("next");
    if (next == nullptr) co_return entries;
    url = base + account_sharing::with_after_cursor("v1/shares", next->as_string());
  }
}

void FloorListShares(benchmark::State& state) {
  Bench& b = bench();
  const auto client = http::Client::create(b.runtime.executor(), http::Options{b.service.ca_pem()});
  for (auto _ : state) {
    if (b.runtime.run(client_listing(client, b.service.url())) != kSharePages * kSharesPerPage) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  connections_counter(state, b);
}
BENCHMARK(FloorListShares)->UseRealTime();

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Every page of `path` on one kept connection, read and followed by its
// "next"; the entries of `key` counted.
void bare_listing(benchmark::State& state, const std::string& path, const char* key, std::size_t expected) {
  Bench& b = bench();
  CURL* easy = curl_easy_init();
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_COPY};
  curl_slist* headers = curl_slist_append(nullptr, "x-quadrel-trust-version: 1");
  headers = curl_slist_append(headers, ("authorization: Bearer " + std::string(43, 't')).c_str());
  std::string body;
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const std::string base = b.service.url();
  for (auto _ : state) {
    std::size_t entries = 0;
    std::string url = base + path;
    while (true) {
      body.clear();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("a request failed");
        break;
      }
      auto value = core::json::parse(body);
      entries += value->find(key)->as_array().size();
      const core::json::Value* next = value->find("next");
      if (next == nullptr) break;
      char* escaped = curl_easy_escape(easy, next->as_string().c_str(), 0);
      url = base + path + "?after=" + escaped;
      curl_free(escaped);
    }
    if (entries != expected) state.SkipWithError("pages went missing");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  connections_counter(state, b);
}

void BareFetchPages(benchmark::State& state) {
  bare_listing(state, "v1/shared-peers", "peers", kPages * kPeersPerPage);
}
BENCHMARK(BareFetchPages)->UseRealTime();

void BareListShares(benchmark::State& state) {
  bare_listing(state, "v1/shares", "shares", kSharePages * kSharesPerPage);
}
BENCHMARK(BareListShares)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
