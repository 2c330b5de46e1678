// A tool call with a 1 MiB reply through the bridge program, next to a bare
// libcurl POST of the same body to the same endpoint.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/bridge_process.h"
#include "testing/stub_endpoint.h"

namespace {

namespace fs = std::filesystem;
using quadrel::testing::BridgeProcess;
using quadrel::testing::StubEndpoint;
using quadrel::testing::StubReply;

const std::string kToken(43, 'b');
const std::string kBody =
    R"({"arguments":{},"method":"tools/call","name":"bench","request_id":"0b7e3a52-1c1f-4a7e-9d4c-2f6f3f1a9c10"})";

StubEndpoint& endpoint() {
  // Built on first use, shared by both benchmarks and never deleted, so its threads are not joined
  // at exit. The reply is 1,048,576 letters inside 21 characters of JSON, 1,048,597 bytes in all.
  static StubEndpoint* stub = [] {
    auto* s = new StubEndpoint();
    s->set_fallback(StubReply(200, R"({"ok":true,"data":")" + std::string(1 << 20, 'x') + "\"}"));
    return s;
  }();
  return *stub;
}

std::string endpoint_url() { return "http://127.0.0.1:" + std::to_string(endpoint().port()) + "/assistant"; }

void BM_ToolCallThroughBridge(benchmark::State& state) {
  const fs::path profile = fs::temp_directory_path() / ("bridge_bench_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the whole profile is on disk
  // before the bridge starts.
  std::ofstream(profile) << R"({"endpoint":")" + endpoint_url() + R"(","token":")" + kToken + "\"}";
  BridgeProcess bridge(QUADREL_MCP_PROGRAM, {"--profile", profile.string()});
  bridge.forget_history();
  bridge.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n");
  // An error set before the loop makes it run zero times, while the cleanup below still happens.
  if (!bridge.read_line()) state.SkipWithError("the bridge did not start");
  for (auto _ : state) {
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench"}})" "\n");
    const auto line = bridge.read_line();
    // A tool failure also arrives as an ordinary line, so the text is checked as well as the
    // arrival.
    if (!line || line->find(R"("isError":false)") == std::string::npos) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(line->size());
  }
  bridge.finish();
  fs::remove(profile);
}
// The work is done in the child and in the endpoint's threads, which this thread's CPU time would
// miss; hence real time.
BENCHMARK(BM_ToolCallThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl takes any other count as a write error and ends the transfer.
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = endpoint_url();
  for (auto _ : state) {
    // A new handle for each run has no open connection to reuse, so the TCP connect is part of the
    // measured time.
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so the body must outlive the transfer.
    // The header strings are copied by curl_slist_append, but the list itself must also last until
    // the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("the POST failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(reply.size());
  }
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
