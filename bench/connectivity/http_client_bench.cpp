// The library's HTTP client against the scripted account service on
// loopback, beside bare libcurl sending the same GET: on a kept
// connection, and from a client built for the round (what each sign-in and
// renewal does) beside a new libcurl handle, its one new TLS connection the
// floor of that work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/use_awaitable.hpp>
#include <string>

#include "http/http_client.h"
#include "testing/account_fixture.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

// Both benchmarks compare the received body with this text, so a cut or altered answer stops the
// run.
const std::string kAnswer = R"({"account_id":")" + std::string(kAccountId) + "\"}";

struct Bench {
  Bench() { service.on("GET", "/v1/session", ServiceReply(200, kAnswer)); }
  AccountService service;
  Runtime runtime;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// Called anew for each round because the send consumes the request. The body limit is 65536 bytes
// whatever the status.
http::Request session_request(const Bench& b) {
  http::Request request;
  request.url = *core::url::parse(b.service.url() + "v1/session");
  request.headers.push_back({"authorization", core::text::SecureString("Bearer " + std::string(43, 't'))});
  request.body_limit = [](long) { return std::size_t{65536}; };
  return request;
}

// The client is taken by shared pointer, so the coroutine itself keeps it alive until the answer
// is in. A 200 is not enough: the body must also have ended completely and match.
asio::awaitable<bool> get_session(std::shared_ptr<http::Client> client, http::Request request) {
  const http::Result result = co_await client->async_send(std::move(request), asio::use_awaitable);
  co_return result && result->status == 200 && result->end == http::BodyEnd::Complete && result->body == kAnswer;
}

void ClientGet(benchmark::State& state) {
  Bench& b = bench();
  const bool fresh = state.range(0) != 0;
  std::shared_ptr<http::Client> client;
  for (auto _ : state) {
    // With fresh 0 only the first round creates a client and later ones reuse its connection. With
    // fresh 1 each round replaces it, and letting go of the previous one falls inside the timing
    // too.
    if (fresh || !client) client = http::Client::create(b.runtime.executor(), http::Options{b.service.ca_pem()});
    if (!client || !b.runtime.run(get_session(client, session_request(b)))) {
      state.SkipWithError("the request failed");
      break;
    }
  }
}
BENCHMARK(ClientGet)->Arg(0)->Arg(1)->ArgName("fresh")->UseRealTime();

std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareGet(benchmark::State& state) {
  Bench& b = bench();
  const bool fresh = state.range(0) != 0;
  const std::string url = b.service.url() + "v1/session";
  // Not copied by libcurl, so the certificate text must outlast every handle made in the loop.
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + std::string(43, 't')).c_str());
  std::string answer;
  CURL* easy = nullptr;
  for (auto _ : state) {
    // Mirrors ClientGet: the old handle, and its connection with it, is closed within the timed
    // round. The header list, certificate and answer buffer are shared by successive handles.
    if (fresh || easy == nullptr) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_answer);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    }
    // keep_answer only appends, so without this the second round on a kept handle would hold the
    // answer twice and fail the comparison.
    answer.clear();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200 || answer != kAnswer) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  // The handle is still null if the loop ran no round.
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}
BENCHMARK(BareGet)->Arg(0)->Arg(1)->ArgName("fresh")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
