// A proved 1 MiB Google Drive download (metadata, then content, its length
// and SHA-256 checked) against the scripted HTTPS server on loopback,
// beside a bare libcurl program sending the same two GETs on one kept
// connection and hashing the content once: the floor of that work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "cloud_provider/objects.h"
#include "http/http_client.h"
#include "testing/account_fixture.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

// Goes into the service's host list, the URLs and the connect_to entry, so TLS names the public
// host while the socket opens on loopback. Bare curl checks host names by default, so the served
// certificate must cover this one.
constexpr const char* kHost = "www.googleapis.com";
constexpr std::size_t kObjectBytes = 1048576;

struct Bench {
  Bench() : service(std::vector<std::string>{kHost}) {
    content.resize(kObjectBytes);
    // A fixed pattern keeps the digest the same on every run. 131 is odd, so each run of 256 bytes
    // holds every value once: i = 0, 1, 2 give 0, 131, 6 (262 & 0xFF).
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) & 0xFF);
    const std::string digest = core::text::sha256_hex(content);
    const std::string space(64, 'e');
    // The id "file1" and the name derived here must agree with the two targets and the metadata
    // answer registered below; the digest is the one the comparison benchmarks check against.
    object = cloud_provider::StoredObject{space, digest, "file1", cloud_provider::object_name(space, digest),
                                          std::nullopt, kObjectBytes, cloud_provider::CloudProvider::GoogleDrive};
    // Encoded once and kept, because the same string is registered with the service and appended
    // to the URLs of the layer and bare benchmarks, so the two cannot drift apart.
    metadata_target = "/drive/v3/files/file1?fields=" + core::url::form_encode("id,name,size,spaces,parents,version");
    // The size is sent as a JSON string, "1048576", since Drive writes 64-bit integers that way.
    service.on("GET", metadata_target,
               ServiceReply(200, "{\"id\":\"file1\",\"name\":\"" + object.name + "\",\"size\":\"" +
                                     std::to_string(kObjectBytes) + "\",\"spaces\":[\"appDataFolder\"]}"));
    service.on("GET", "/drive/v3/files/file1?alt=media", ServiceReply(200, content));
    connect_to = std::string(kHost) + ":443:127.0.0.1:" + std::to_string(service.port());
  }
  AccountService service;
  Runtime runtime;
  std::string content;
  cloud_provider::StoredObject object;
  std::string metadata_target;
  std::string connect_to;
};

// The first call builds the fixture. Each benchmark calls this before its loop, so hashing and
// registering stay out of the measured time, and repeated runs share one service.
Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// The session and stop check come as pointers and must outlive the run, while the object is a copy
// the coroutine can move from. Only presence and length are tested here.
asio::awaitable<bool> download(const cloud_provider::ProviderSession* session, const cloud_provider::StopCheck* stop,
                               cloud_provider::StoredObject object) {
  const auto bytes = co_await cloud_provider::drive_download_object(*session, *stop, std::move(object));
  co_return bytes && bytes->size() == kObjectBytes;
}

void ProvedDriveDownload(benchmark::State& state) {
  Bench& b = bench();
  cloud_provider::ProviderSettings settings;
  settings.extra_roots_pem = b.service.ca_pem();
  settings.connect_to = {b.connect_to};
  // Created once before the loop, so the setup is not timed and all iterations go through the same
  // client.
  auto client = cloud_provider::provider_client(cloud_provider::CloudProvider::GoogleDrive, b.runtime.executor(),
                                                settings);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const std::string token(43, 't');
  const cloud_provider::ProviderSession session{std::move(client).value(),
                                                core::text::SecureString(token.begin(), token.end())};
  cloud_provider::CancelSender sender;
  // Made from the sender, which is therefore declared first and stays alive through the loop.
  const cloud_provider::StopCheck stop = cloud_provider::make_stop_check(sender, [] { return true; });
  for (auto _ : state) {
    if (!b.runtime.run(download(&session, &stop, b.object))) {
      state.SkipWithError("the download failed");
      // SkipWithError only marks the run as failed; a range-for loop has to be left explicitly.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}
// Transfers run partly on other threads, so the calling thread's CPU time would understate them;
// wall time also sets the iteration count.
BENCHMARK(ProvedDriveDownload)->UseRealTime();

// The same two GETs and digest through the library's one HTTP layer, with
// the provider client's settings: the floor of what the adapter may cost.
asio::awaitable<bool> layer_two_gets(std::shared_ptr<http::Client> client, std::string metadata_url,
                                     std::string content_url, std::string digest) {
  http::Request metadata;
  metadata.url = *core::url::parse(metadata_url);
  metadata.headers.push_back({"authorization", core::text::SecureString("Bearer " + std::string(43, 't'))});
  // The callback ignores its argument and gives a fixed cap: 256 KiB for the metadata, and below
  // exactly the object's length.
  metadata.body_limit = [](long) { return std::size_t{262144}; };
  const http::Result first = co_await client->async_send(std::move(metadata), asio::use_awaitable);
  // The content request is not built until the metadata has arrived with status 200, so the two
  // GETs run strictly one after the other.
  if (!first || first->status != 200) co_return false;
  http::Request content;
  content.url = *core::url::parse(content_url);
  content.headers.push_back({"authorization", core::text::SecureString("Bearer " + std::string(43, 't'))});
  content.body_limit = [](long) { return kObjectBytes; };
  const http::Result second = co_await client->async_send(std::move(content), asio::use_awaitable);
  // Cheap tests come first: a wrong status or length ends the round without hashing.
  co_return second && second->status == 200 && second->body.size() == kObjectBytes &&
      core::text::sha256_hex(second->body) == digest;
}

void LayerTwoGetsAndDigest(benchmark::State& state) {
  Bench& b = bench();
  http::Options options;
  options.extra_roots_pem = b.service.ca_pem();
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.silence_timeout = std::chrono::seconds(10);
  options.connect_to = {b.connect_to};
  const auto client = http::Client::create(b.runtime.executor(), options);
  const std::string base = std::string("https://") + kHost;
  for (auto _ : state) {
    // The target starts with a slash and base ends without one, so they join directly. These
    // strings are built inside the timed loop.
    if (!b.runtime.run(layer_two_gets(client, base + b.metadata_target, base + "/drive/v3/files/file1?alt=media",
                                      b.object.digest))) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}
BENCHMARK(LayerTwoGetsAndDigest)->UseRealTime();

// curl may deliver one body in many pieces, hence the append. Returning any count other than the
// one received would make curl abort the transfer.
std::size_t keep_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Clearing first leaves only the latest body in out. An HTTP error still counts as CURLE_OK here,
// so the status needs its own test.
bool bare_get(CURL* easy, const std::string& url, std::string& out) {
  out.clear();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  long status = 0;
  return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
}

void BareTwoGetsAndDigest(benchmark::State& state) {
  Bench& b = bench();
  const std::string base = std::string("https://") + kHost;
  const std::string metadata_url = base + b.metadata_target;
  const std::string content_url = base + "/drive/v3/files/file1?alt=media";
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + std::string(43, 't')).c_str());
  curl_slist* connect_to = curl_slist_append(nullptr, b.connect_to.c_str());
  // One handle serves every round, because its connection cache is what lets later GETs reuse the
  // connection.
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const std::string& digest = b.object.digest;
  for (auto _ : state) {
    if (!bare_get(easy, metadata_url, answer) || !bare_get(easy, content_url, answer) ||
        answer.size() != kObjectBytes || core::text::sha256_hex(answer) != digest) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
  // The handle goes first: curl keeps pointers to both lists instead of copying them.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
}
BENCHMARK(BareTwoGetsAndDigest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
