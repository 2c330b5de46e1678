// The list of shared peers fetched over 64 pages from the scripted account
// service on loopback, beside a bare program doing the required work: the
// same 64 GETs with libcurl on a kept connection, each page read with the
// core JSON layer and its "next" followed. One kept connection each.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <set>
#include <string>
#include <vector>

#include "account_sharing.h"
#include "json/parse.h"
#include "testing/account_fixture.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

// 64 pages of 8 peers make 512, the total both benchmarks check after a walk.
constexpr unsigned kPages = 64;
constexpr unsigned kPeersPerPage = 8;

// The cursor that `page` hands out as its "next". It names the page just read, so the request
// carrying page_cursor(0) is answered with page 1.
std::string page_cursor(unsigned page) { return device_uuid(page + 1) + ":" + device_uuid(1000); }

std::string page_text(unsigned page) {
  std::string out = R"({"peers":[)";
  for (unsigned i = 0; i < kPeersPerPage; ++i) {
    // Numbering starts at 2 because the benchmark's own client is device 1: page 0 holds 2 to 9
    // and page 63 holds 506 to 513, so no device number repeats across pages. The endpoint takes
    // just the low eight bits, so peers 2 and 258 share one.
    const unsigned n = page * kPeersPerPage + i + 2;
    if (i > 0) out += ",";
    out += R"({"owner_account":")" + std::string(kAccountId) + R"(","sync_token":")" + std::string(32, 'a') +
           R"(","share_id":")" + device_uuid(5000 + n) + R"(","device_id":")" + device_uuid(n) +
           R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(n)) + "\"}";
  }
  out += "]";
  // The last page carries no "next", and that absence is what ends the walk in BareFetchPages.
  if (page + 1 < kPages) out += R"(,"next":")" + page_cursor(page) + "\"";
  return out + "}";
}

// The service with its 64 pages and a runtime of one worker, for the whole
// run.
struct Bench {
  Bench() {
    for (unsigned page = 0; page < kPages; ++page) {
      // Page 0 is registered without a cursor, and a later page under the cursor its predecessor
      // hands out. The service is scripted by exact target, so this spelling and the one a client
      // sends must agree.
      const std::optional<std::string> after =
          page == 0 ? std::nullopt : std::optional<std::string>(page_cursor(page - 1));
      const std::string target = "/" + account_sharing::with_after_cursor("v1/shared-peers", after);
      targets.push_back(target);
      service.on("GET", target, ServiceReply(200, page_text(page)));
    }
    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), runtime.executor());
    client = std::move(*built);
    // BareFetchPages sends the same 43-character token in its own header, so both sides make
    // equally large requests.
    client.token.assign(43, 't');
    client.account_id = kAccountId;
    client.device_id = device_uuid(1);
  }
  AccountService service;
  Runtime runtime;
  std::vector<std::string> targets;
  account::AccountClient client;
};

// Built on the first call and shared by both benchmarks. They call it before their timed loops, so
// the setup is not measured.
Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// Counts the distinct connections among the recorded requests; 1 means a single connection served
// the whole run. Clearing the record afterwards keeps one run's requests out of the next count, as
// the framework may call a benchmark function several times.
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
    // The first test guards the second: a failed fetch has no list to measure.
    if (!peers || peers->size() != kPages * kPeersPerPage) state.SkipWithError("the fetch failed");
  }
  connections_counter(state, b);
}
// Wall time is reported because the fetch runs on the runtime's worker, whose CPU time the calling
// thread's clock would miss.
BENCHMARK(FetchSharedPeers)->UseRealTime();

// libcurl may deliver one body in several pieces, hence the append. Returning anything other than
// the full byte count would make it abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareFetchPages(benchmark::State& state) {
  Bench& b = bench();
  CURL* easy = curl_easy_init();
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_COPY};
  curl_slist* headers = curl_slist_append(nullptr, "x-quadrel-trust-version: 1");
  headers = curl_slist_append(headers, ("authorization: Bearer " + std::string(43, 't')).c_str());
  std::string body;
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  // libcurl keeps the pointer to this list instead of copying it, so the list is freed only after
  // the last request.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const std::string base = b.service.url();
  for (auto _ : state) {
    std::size_t peers = 0;
    // The base URL already ends in a slash, so the target's leading one is dropped.
    std::string url = base + b.targets[0].substr(1);
    for (unsigned page = 0; page < kPages; ++page) {
      // keep_body appends, so without this the previous page would stay in front of the new one.
      body.clear();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      long status = 0;
      // Using the same handle for all pages lets libcurl keep its connection open between them.
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("a request failed");
        break;
      }
      auto value = core::json::parse(body);
      peers += value->find("peers")->as_array().size();
      const core::json::Value* next = value->find("next");
      if (next == nullptr) break;
      // A length of 0 tells libcurl to measure the string itself. The colon inside the cursor
      // becomes %3A, and the result is libcurl's memory, to be released with curl_free.
      char* escaped = curl_easy_escape(easy, next->as_string().c_str(), 0);
      url = base + "v1/shared-peers?after=" + escaped;
      curl_free(escaped);
    }
    if (peers != kPages * kPeersPerPage) state.SkipWithError("pages went missing");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  connections_counter(state, b);
}
BENCHMARK(BareFetchPages)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
