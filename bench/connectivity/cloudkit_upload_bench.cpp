// A 1 MiB iCloud upload against the scripted CloudKit service on loopback,
// with a host that lends a web-auth token as soon as one is asked for:
// the library's whole upload (checks, lookup, upload address, post, save,
// each database request with its token reserved and settled) beside a
// bare program sending the same four requests with libcurl on kept
// connections plus one SHA-256.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "bench_service_connections.h"
#include "cloud_client.h"
#include "cloud_provider/icloud/upload.h"
#include "cloudkit_credentials.h"
#include "json/parse.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using quadrel::testing::ServiceReply;

constexpr const char* kAssetHost = "cvws.icloud-content.com";
// Starts with a slash to serve as a registered path. Where it is joined to service.url(),
// substr(1) drops that slash.
constexpr const char* kDatabase = "/database/1/iCloud.app.quadrel/development/private/";
const std::string kSpace(64, 'a');

// Fills 1 MiB from a linear congruential generator with a fixed seed, so the bytes look random yet
// give the same digest on every run. Unsigned 32-bit wrap-around is the modulus. The top eight
// bits are taken because the low bits of such a generator repeat after short periods.
std::string sealed_object() {
  std::string bytes(1048576, '\0');
  std::uint32_t state = 0x9e3779b9;
  for (char& c : bytes) {
    state = state * 1664525 + 1013904223;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct Bench {
  // Members are initialised in declaration order, so bytes must stay declared before digest, which
  // hashes them. The body then scripts the service, opens the session, fills the broker from it
  // and starts the host thread last, when everything that thread reads is in place.
  Bench() : service({kAssetHost}), bytes(sealed_object()), digest(core::text::sha256_hex(bytes)) {
    const std::string name = cloud_provider::object_name(kSpace, digest);
    const std::string size = std::to_string(bytes.size());
    const std::string database = kDatabase;
    asset_url = std::string("https://") + kAssetHost + "/upload/1";
    // The record is reported missing in every round, so the upload cannot stop at an object
    // already stored and goes on through the remaining requests.
    lookup_answer = R"({"records":[{"recordName":")" + name + R"(","serverErrorCode":"NOT_FOUND"}]})";
    // The reserved address is what sends the following post to the asset host, so its path must
    // match the "/upload/1" registered below.
    reserve_answer = R"({"tokens":[{"recordName":")" + name + R"(","fieldName":"ciphertext","url":")" + asset_url +
                     R"("}]})";
    receipt_answer = R"({"singleFile":{"size":)" + size +
                     R"(,"fileChecksum":"fc","referenceChecksum":"rc","wrappingKey":"wk","receipt":"r"}})";
    // Echoes the record with its own name, space, digest and size. The closing "}}}}]}" ends, in
    // turn, the ciphertext's value, the ciphertext, the fields, the record, the array and the
    // whole answer.
    save_answer = R"({"records":[{"recordName":")" + name +
                  R"(","recordType":"QuadrelCiphertext","recordChangeTag":"t1","fields":{"namespace":{"value":")" +
                  kSpace + R"("},"digest":{"value":")" + digest + R"("},"bytes":{"value":)" + size +
                  R"(},"ciphertext":{"value":{"size":)" + size + "}}}}]}";
    service.on("POST", database + "records/lookup", ServiceReply(200, lookup_answer));
    service.on("POST", database + "assets/upload", ServiceReply(200, reserve_answer));
    service.on("POST", "/upload/1", ServiceReply(200, receipt_answer));
    service.on("POST", database + "records/modify", ServiceReply(200, save_answer));

    session->account_id = "acc";
    session->device_id = "dev";
    session->endpoint_id = "end";
    {
      // The client's state is filled in under its main mutex. The session placed here is the same
      // shared object the broker receives below.
      const std::lock_guard lock(client->main);
      client->state.session = session;
      client->state.session_active = true;
      client->state.status = *core::json::parse(R"({"phase":"online"})");
    }
    cloud_provider::ProviderSettings settings;
    settings.cloudkit_base = service.url();
    settings.extra_roots_pem = service.ca_pem();
    // Only the asset host needs redirecting: database requests already go to the service through
    // cloudkit_base, while the upload address carries a public name.
    settings.connect_to = {std::string(kAssetHost) + ":443:127.0.0.1:" + std::to_string(service.port())};
    const std::string api = "api-token";
    cloudkit = std::move(*cloud_transfer::open_cloudkit_session(
        "development", core::text::SecureString(api.begin(), api.end()), runtime.executor(), settings));
    broker->client = client;
    broker->session = session;
    broker->integration_id = *core::domain::parse_uuid("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
    broker->grant_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Container and API token hash are copied from the opened session, so this must follow
    // open_cloudkit_session; lend_three builds its scopes from the same values.
    broker->container = cloudkit.container;
    broker->api_token_sha256 = cloudkit.api_token_sha256;
    broker->environment = "development";
    // Equal to the credential_version that play_host puts in both kinds of reply; change them
    // together.
    broker->credential_version = 3;
    broker->available = true;
    host = std::thread([this] { play_host(); });
  }

  // Answers each ask within microseconds of its queueing, without holding
  // a core while none waits: a lending, or a settlement that keeps a token
  // available.
  void play_host() {
    // Each pass takes everything queued at once. The lock covers only the copy and the clear, so
    // other threads can queue new requests while the replies are being built and delivered.
    while (!done) {
      std::vector<std::pair<std::uint64_t, core::json::Value>> taken;
      {
        const std::lock_guard lock(client->cloud_requests.mutex);
        for (const auto& request : client->cloud_requests.queue) taken.emplace_back(request.id, request.command);
        client->cloud_requests.queue.clear();
      }
      if (taken.empty()) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      for (auto& [id, command] : taken) {
        // The settlement is the default reply, and only a "cloudkit_reserve" action replaces it.
        // Any other command is therefore answered as settled.
        std::string reply = R"({"result":"cloudkit_settled","credential_version":3,"available":true})";
        if (command.find("action")->as_string() == "cloudkit_reserve") {
          // The request_id is echoed from the command so that the lending names the ask it belongs
          // to. The lease ends 600000 ms, ten minutes, after the moment of the reply, so each
          // lending gets a fresh term.
          reply = R"({"result":"cloudkit_reserved","request_id":")" + command.find("request_id")->as_string() +
                  R"(","generation":4,"credential_version":3,"web_auth_token":"web-token","lease_until_ms":)" +
                  std::to_string(core::platform::now_unix_ms() + 600000) + "}";
        }
        // Delivered under the queue entry's id, which is separate from the request_id inside the
        // reply.
        client::handle_cloud_reply(*client, id,
                                   client::HostAnswer(client::HostAnswer::Kind::Answered, *core::json::parse(reply)));
      }
    }
  }

  quadrel::testing::AccountService service;
  quadrel::testing::Runtime runtime;
  std::string bytes;
  std::string digest;
  std::string asset_url, lookup_answer, reserve_answer, receipt_answer, save_answer;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  cloud_transfer::CloudKitSession cloudkit;
  std::shared_ptr<cloudkit_credentials::CloudKitContext> broker =
      std::make_shared<cloudkit_credentials::CloudKitContext>();
  cloud_provider::CancelSender sender;
  // Its initialiser uses sender, so sender has to stay declared above it.
  cloud_provider::StopCheck stop = cloud_provider::make_stop_check(sender, [] { return true; });
  std::atomic<bool> done{false};
  std::thread host;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// Uploads the same prepared object each round; its bytes and digest were made in the fixture,
// outside the timed loop. The broker is shared too, so every lending passes through the one host
// thread.
void ICloudUpload(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto stored = b.runtime.run(
        cloud_provider::icloud::upload_asset(b.cloudkit, b.broker, kSpace, b.digest, b.bytes, b.stop));
    if (!stored) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.bytes.size()));
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
// Wall time is used because the runtime, the host thread and the service work outside the calling
// thread, and waiting for them is part of the cost.
BENCHMARK(ICloudUpload)->UseRealTime();

// The floor the upload cannot go below beside the bare program: the
// three lendings of its database requests, each reserved and settled with
// the host, which the bare program does not make.
asio::awaitable<bool> lend_three(Bench& b) {
  // Three, since lookup, upload address and save go to the database; the post to the asset host
  // takes no lending. They run in sequence, each settled before the next is reserved.
  for (int i = 0; i < 3; ++i) {
    // Built anew in each pass because reserve takes it by move.
    cloudkit_credentials::CredentialScope scope;
    scope.container = b.cloudkit.container;
    scope.api_token_sha256 = b.cloudkit.api_token_sha256;
    scope.environment = b.cloudkit.environment;
    auto lease = co_await cloudkit_credentials::reserve(b.broker, std::move(scope));
    if (!lease) co_return false;
    cloudkit_credentials::Reservation reservation;
    // The id from the lease ties the settlement to this lending, so it can be filled in only after
    // reserve has succeeded.
    reservation.request_id = lease->request_id;
    reservation.container = b.cloudkit.container;
    reservation.api_token_sha256 = b.cloudkit.api_token_sha256;
    reservation.environment = b.cloudkit.environment;
    core::cloud_sync::CloudKitOutcome outcome;
    // Settles the lending as a request that got a response, though no database request is sent
    // here.
    outcome.kind = core::cloud_sync::OutcomeKind::Response;
    auto settled = co_await cloudkit_credentials::settle(b.broker, std::move(reservation), std::move(outcome));
    if (!settled) co_return false;
  }
  co_return true;
}

void HostLendings(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    if (!b.runtime.run(lend_three(b))) {
      state.SkipWithError("a lending failed");
      break;
    }
  }
}
BENCHMARK(HostLendings)->UseRealTime();

// The same four requests through the library's one HTTP layer alone, with
// the same SHA-256: what its transfers cost beside bare libcurl.
http::Request layer_post(const std::string& url, std::string body, const char* type) {
  // The body is taken by value and moved in, so a caller passing the 1 MiB object pays for one
  // copy. The URL must be well formed, as the parse result is dereferenced directly.
  http::Request request;
  request.method = http::Method::Post;
  request.url = *core::url::parse(url);
  request.headers.push_back({"content-type", core::text::SecureString(type)});
  request.body = std::move(body);
  request.body_limit = [](long) { return std::size_t{262144}; };
  return request;
}

asio::awaitable<bool> layer_round(Bench& b, std::vector<http::Request> requests) {
  // Hashes once per round, as the bare program does, so the two differ only in how they transfer.
  if (core::text::sha256_hex(b.bytes) != b.digest) co_return false;
  // The vector belongs to the coroutine, so its requests can be moved out one by one. Each answer
  // must have status 200 and pass the strict reader before the next request is sent.
  for (http::Request& request : requests) {
    http::Result result = co_await b.cloudkit.http->async_send(std::move(request), asio::use_awaitable);
    if (!result || result->status != 200 || !core::json::parse_record_text(result->body)) co_return false;
  }
  co_return true;
}

void LayerUpload(benchmark::State& state) {
  Bench& b = bench();
  const std::string database = b.service.url() + std::string(kDatabase).substr(1);
  // The same API and web-auth tokens as in the fixture, written straight into the query, so no
  // lending by the host is measured.
  const std::string tokens = "?ckAPIToken=api-token&ckWebAuthToken=web-token";
  for (auto _ : state) {
    // Sending consumes the requests, so each round builds them again, and the copy of the 1 MiB
    // body falls within the measured time.
    std::vector<http::Request> requests;
    requests.push_back(layer_post(database + "records/lookup" + tokens, "{}", "application/json"));
    requests.push_back(layer_post(database + "assets/upload" + tokens, "{}", "application/json"));
    requests.push_back(layer_post(b.asset_url, b.bytes, "application/octet-stream"));
    requests.push_back(layer_post(database + "records/modify" + tokens, "{}", "application/json"));
    if (!b.runtime.run(layer_round(b, std::move(requests)))) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
BENCHMARK(LayerUpload)->UseRealTime();

// Collects a body that curl may hand over in several pieces. The full count must be returned, or
// curl treats it as a write error and fails the transfer.
std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One POST on the kept handle; the answer read with the strict reader.
bool bare_post(CURL* easy, const std::string& url, const std::string& body, curl_slist* headers) {
  // Local to the call, so the handle's write target is set anew each time and no answer carries
  // over into the next.
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Setting this also turns the request into a POST. curl does not copy the bytes, so body must
  // live until the transfer ends. The explicit size matters for the object, which may contain zero
  // bytes that would otherwise end it early.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200 && core::json::parse_record_text(answer).has_value();
}

void BareUpload(benchmark::State& state) {
  Bench& b = bench();
  // Flags of 0 mean CURL_BLOB_NOCOPY: curl reads the certificate bytes in place, so they must
  // remain valid through the last transfer.
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), 0};
  curl_slist* connect_to =
      curl_slist_append(nullptr, (std::string(kAssetHost) + ":443:127.0.0.1:" + std::to_string(b.service.port())).c_str());
  curl_slist* json = curl_slist_append(nullptr, "content-type: application/json");
  curl_slist* octets = curl_slist_append(nullptr, "content-type: application/octet-stream");
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_answer);
  const std::string database =
      b.service.url() + std::string(kDatabase).substr(1) + "%s?ckAPIToken=api-token&ckWebAuthToken=web-token";
  // Puts the operation in place of the "%s" by plain text replacement, not by formatting:
  // ".../private/%s?ckAPIToken=..." with "records/lookup" becomes
  // ".../private/records/lookup?ckAPIToken=...".
  const auto at = [&database](const char* operation) {
    std::string url = database;
    url.replace(url.find("%s"), 2, operation);
    return url;
  };
  const std::string lookup = at("records/lookup"), reserve = at("assets/upload"), save = at("records/modify");
  const std::string name = cloud_provider::object_name(kSpace, b.digest);
  // Bodies and URLs are prepared before the loop, so the timed part holds just the hash, the four
  // transfers and the reading of the answers.
  const std::string lookup_body = R"({"records":[{"recordName":")" + name +
                                  R"("}],"desiredKeys":["namespace","digest","bytes","ciphertext"]})";
  const std::string reserve_body = R"({"tokens":[{"recordName":")" + name +
                                   R"(","recordType":"QuadrelCiphertext","fieldName":"ciphertext"}]})";
  const std::string save_body = R"({"operations":[{"operationType":"create","record":{"recordName":")" + name +
                                R"(","recordType":"QuadrelCiphertext","fields":{}}}]})";
  for (auto _ : state) {
    // The && chain fixes the order (hash, lookup, upload address, object, save) and ends the round
    // at the first step that fails.
    const bool ok = core::text::sha256_hex(b.bytes) == b.digest && bare_post(easy, lookup, lookup_body, json) &&
                    bare_post(easy, reserve, reserve_body, json) && bare_post(easy, b.asset_url, b.bytes, octets) &&
                    bare_post(easy, save, save_body, json);
    if (!ok) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  // The handle still points to the lists, so it is cleaned up before they are freed.
  curl_easy_cleanup(easy);
  curl_slist_free_all(octets);
  curl_slist_free_all(json);
  curl_slist_free_all(connect_to);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.bytes.size()));
  state.counters["connections_per_round"] = connections_per(b.service, state.iterations());
}
BENCHMARK(BareUpload)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
