// A processing open from a laptop to a desktop of its account, through the
// exports of two transports on loopback against the scripted account
// service, timed from the "processing_open" command to the channel listed
// on both sides; beside a bare program doing the same account exchanges
// with libcurl on kept connections: the introduction asked for, the
// responder's fetch of it and both claims. On loopback the dial reaches the
// desktop at once and the introduction id it carries is what the desktop
// answers, before its next inbox poll: the requests the open made are
// these four, with the dial between the first two. The bare dial is a
// fresh pair of ngtcp2 connections under the same TLS configuration, the
// keying material exported at both ends and the introduction id on a
// stream of its own.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "bench_bare_quic.h"
#include "testing/introduced_desktop.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;


// A fresh introduction id for each open (the table keeps an id until its
// deadline).
std::string open_id(std::uint64_t n) { return device_uuid(static_cast<unsigned>(100 + n)).replace(0, 8, "6fa459ea"); }

// Both devices signed in, for the whole run.
struct Devices {
  Devices() : script(service), laptop(create(IntroducedDesktop::kLaptopSeed)), desktop(create(IntroducedDesktop::kDesktopSeed)) {
    ready = script.sign_in(desktop, true) && script.sign_in(laptop, false);
  }
  ~Devices() {
    quadrel_transport_close(desktop);
    quadrel_transport_close(laptop);
  }
  AccountService service;
  IntroducedDesktop script;
  std::uint64_t laptop;
  std::uint64_t desktop;
  bool ready = false;
};

void ProcessingOpenThroughIntroduction(benchmark::State& state) {
  Devices devices;
  if (!devices.ready) {
    state.SkipWithError("sign-in failed");
    return;
  }
  std::uint64_t opens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++opens;
    devices.script.next_introduction(open_id(opens), devices.laptop, devices.desktop);
    state.ResumeTiming();
    const bool sent = command(devices.laptop, R"({"action":"processing_open","id":)" + std::to_string(opens) +
                                                 R"(,"peer":)" + IntroducedDesktop::scope(true) + "}") == kOk;
    const bool open = sent && IntroducedDesktop::wait([&] {
      return IntroducedDesktop::channels_of(devices.laptop) == std::vector<bool>{false} &&
             IntroducedDesktop::channels_of(devices.desktop) == std::vector<bool>{true};
    });
    state.PauseTiming();
    // Ended by a renewal out of bounds, outside the measure.
    devices.script.change_laptop_renewals([](std::string&, std::string& valid_for) { valid_for = "5001"; });
    const bool closed = IntroducedDesktop::wait([&] {
      return IntroducedDesktop::channels_of(devices.laptop).empty() &&
             IntroducedDesktop::channels_of(devices.desktop).empty();
    });
    state.ResumeTiming();
    if (!open || !closed) {
      state.SkipWithError("the open did not complete");
      break;
    }
  }
}
BENCHMARK(ProcessingOpenThroughIntroduction)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One side's kept connection to the service with its token.
class BareSide {
 public:
  BareSide(const AccountService& service, bool desktop) : base_(service.url()), easy_(curl_easy_init()) {
    ca_ = {const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_COPY};
    headers_ = curl_slist_append(nullptr, "content-type: application/json");
    headers_ = curl_slist_append(headers_, ("authorization: Bearer " + IntroducedDesktop::token(desktop)).c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &keep_answer);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
  }
  ~BareSide() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  BareSide(const BareSide&) = delete;
  BareSide& operator=(const BareSide&) = delete;

  // The answer's JSON, none on a failed request or status.
  std::optional<core::json::Value> ask(const std::string& path, const std::string* body) {
    answer_.clear();
    const std::string url = base_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (body != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->c_str());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK || curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
      return std::nullopt;
    }
    auto value = core::json::parse(answer_);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

 private:
  std::string base_;
  CURL* easy_;
  curl_blob ca_{};
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// The dial: connections made, both ends' keying material exported, the 36
// bytes of the id received whole.
bool bare_dial(const std::string& id) {
  bare_quic::BarePair pair;
  if (!pair.open()) return false;
  constexpr std::string_view kLabel = "EXPORTER-bench-introduction";
  for (const bare_quic::BarePeer* end : {&pair.client, &pair.server}) {
    std::array<char, 32> binding{};
    if (gnutls_prf_rfc5705(end->tls, kLabel.size(), kLabel.data(), id.size(), id.data(), binding.size(),
                           binding.data()) != 0) {
      return false;
    }
    benchmark::DoNotOptimize(binding);
  }
  return pair.send(pair.client, pair.server, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), true) &&
         pair.server.in.size() == id.size();
}

void BareIntroductionExchanges(benchmark::State& state) {
  AccountService service;
  IntroducedDesktop script(service);
  BareSide laptop(service, false);
  BareSide desktop(service, true);
  const std::string introduce = R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})";
  const std::string empty = "{}";
  std::uint64_t opens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++opens;
    const std::string id = open_id(opens);
    script.next_introduction(id, 0, 0);
    state.ResumeTiming();
    const bool introduced = bool(laptop.ask("v1/introductions", &introduce));
    const bool dialled = bare_dial(id);
    const bool fetched = bool(desktop.ask("v1/introductions/" + id, nullptr));
    const bool claimed = laptop.ask("v1/introductions/" + id + "/claim", &empty) &&
                         desktop.ask("v1/introductions/" + id + "/claim", &empty);
    if (!introduced || !dialled || !fetched || !claimed) {
      state.SkipWithError("an exchange failed");
      break;
    }
  }
}
BENCHMARK(BareIntroductionExchanges)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
