// One connectivity check's work on loopback, beside a bare program doing
// the same: the configuration GET on a kept connection against the
// scripted account service, then one STUN Binding exchange with a local
// responder. The library goes through its HTTP layer, the configuration
// checks, the host resolution (the system resolver's worker pool) and the
// endpoint's probe; the bare program uses libcurl and a plain UDP socket
// sending the same 20 bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "account.h"
#include "client_connectivity.h"
#include "lib/peer_transport.h"
#include "testing/account_fixture.h"
#include "testing/stun_responder.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

// The service sends this text as the body and BareCheck compares what it received with it byte for
// byte. It lists a single STUN server, which is why one_check expects exactly one observation.
const std::string kConfig =
    R"({"protocol_version":1,"stun":[{"url":"stun:stun.example.test","transport":"udp"}],)"
    R"("presence_ms":20000,"intro_ms":15000,"lease_ms":5000,"heartbeat":{"interval_ms":10000,"jitter_ms":1000},)"
    R"("backoff":{"initial_ms":1000,"max_ms":30000},"min_supported_app_version":"0.1.0"})";

std::optional<std::vector<std::uint8_t>> answer(const std::vector<std::uint8_t>& request) {
  return stun_response(request, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 40000)}});
}

// The constructor uses members in their declared order: the service must be up before its URL and
// certificate are read, and the runtime must exist before the account client takes its executor
// and the endpoint is bound on it.
struct Bench {
  Bench() : responder(&answer) {
    service.on("GET", "/v1/connectivity/config", ServiceReply(200, kConfig).with_header("ETag", "\"c1\""));
    auto built = account::build_client(service.url(), service.ca_pem(), std::string(64, 'a'), runtime.executor());
    account = std::move(*built);
    // The same 43 characters as in BareCheck's Authorization header, so both sides send an equal
    // token.
    account.token = core::text::SecureString(std::string(43, 't'));
    lib::quic::SecretKey key{};
    key.fill(3);
    transport = *runtime.run(lib::bind_endpoint(key, {asio::ip::make_address("127.0.0.1"), 0}));
    lib::set_network_flags(*transport, 1U << 8);
  }
  AccountService service;
  StunResponder responder;
  Runtime runtime;
  account::AccountClient account;
  std::shared_ptr<lib::PeerTransport> transport;
};

// Built on the first call and then shared by both benchmarks and all their arguments, so the
// set-up stays out of the timed loops as long as bench() is called before them.
Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

// Stands in for the system lookup and ignores the host and port it is given, so the made-up name
// stun.example.test leads to the local responder.
std::vector<asio::ip::udp::endpoint> resolve_responder(const std::string&, std::uint16_t) {
  return {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), bench().responder.port())};
}

bool truthy() { return true; }

// The parts of a check: 1 fetches, 2 probes, 3 does both; 4 is the floor
// of a probe, one bare exchange through the endpoint's socket (no host
// resolution, no check of the answer).
constexpr int kFetch = 1;
constexpr int kProbe = 2;
// Compared as a whole value in one_check before the bit tests. 4 & kFetch and 4 & kProbe are both
// 0, so without that first comparison the check would return true having done nothing.
constexpr int kEndpointExchange = 4;

asio::awaitable<bool> endpoint_exchange(Bench* b) {
  auto request = stun::binding_request();
  if (!request) co_return false;
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), b->responder.port());
  const std::chrono::nanoseconds limit = client_connectivity::kProbeTimeLimit;
  auto reply = co_await b->transport->endpoint->stun_probe(server, std::move(request->bytes), limit);
  co_return reply.has_value();
}

// True only if every chosen part succeeded; a false ends the benchmark run with an error instead
// of timing a failed check.
asio::awaitable<bool> one_check(Bench* b, int parts) {
  if (parts == kEndpointExchange) co_return co_await endpoint_exchange(b);
  // Used as it stands when only the probe runs (parts 2). It names the same server as kConfig, so
  // parts 2 and 3 probe alike; a fetch replaces it with the list just received.
  std::vector<account_connectivity::StunServer> servers = {{"stun:stun.example.test", "udp"}};
  if ((parts & kFetch) != 0) {
    auto fetched = co_await client_connectivity::fetch_config(b->account, std::nullopt, std::nullopt);
    if (!fetched) co_return false;
    servers = fetched->config.stun;
  }
  if ((parts & kProbe) == 0) co_return true;
  client_connectivity::ProbeContext context;
  context.transport = b->transport;
  context.resolution.system = &resolve_responder;
  context.wanted = &truthy;
  auto observed = co_await client_connectivity::probe_servers(std::move(context), servers, 0);
  co_return observed && observed->size() == 1;
}

void LibraryCheck(benchmark::State& state) {
  Bench& b = bench();
  const int parts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!b.runtime.run(one_check(&b, parts))) {
      state.SkipWithError("the check failed");
      break;
    }
  }
}
// Wall time is measured because the benchmark thread spends much of a round waiting for replies,
// which its own CPU time would not show.
BENCHMARK(LibraryCheck)
    ->Arg(kFetch | kProbe)
    ->Arg(kFetch)
    ->Arg(kProbe)
    ->Arg(kEndpointExchange)
    ->ArgName("parts")
    ->UseRealTime();

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the one received would make it abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareCheck(benchmark::State& state) {
  Bench& b = bench();
  const std::string url = b.service.url() + "v1/connectivity/config";
  // With NOCOPY libcurl reads the certificate text where it lies, so that text must stay in place
  // while the handle is in use.
  curl_blob ca{const_cast<char*>(b.service.ca_pem().data()), b.service.ca_pem().size(), CURL_BLOB_NOCOPY};
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(43, 't')).c_str());
  std::string body;
  // One handle serves all rounds and keeps its connection, so the TLS handshake falls in the first
  // fetch only.
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(b.responder.port());
  // A STUN header without attributes: type 0x0001 (Binding request), length 0, the magic cookie
  // 0x2112a442, then 12 zero bytes of transaction id.
  std::array<std::uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  std::array<std::uint8_t, 2048> reply{};
  const int parts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if ((parts & kFetch) != 0 &&
        (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
         status != 200 || body != kConfig)) {
      state.SkipWithError("the request failed");
      break;
    }
    if ((parts & kProbe) == 0) continue;
    // Only the first id byte changes and it wraps from 255 to 0, so an id comes back after 256
    // rounds.
    request[8]++;  // a new transaction id
    ::sendto(udp, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    pollfd waiting{udp, POLLIN, 0};
    // The order matters: recv runs only once a datagram is waiting, and the ids at offset 8 are
    // compared only when a full 20-byte header arrived. A recv error, -1, also counts as too
    // short.
    if (::poll(&waiting, 1, 1800) != 1 || ::recv(udp, reply.data(), reply.size(), 0) < 20 ||
        std::memcmp(reply.data() + 8, request.data() + 8, 12) != 0) {
      state.SkipWithError("no STUN answer");
      break;
    }
  }
  ::close(udp);
  curl_easy_cleanup(easy);
  // Freed after the handle, since libcurl uses the caller's list without copying it.
  curl_slist_free_all(headers);
}
BENCHMARK(BareCheck)->Arg(kFetch | kProbe)->Arg(kFetch)->Arg(kProbe)->ArgName("parts")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
