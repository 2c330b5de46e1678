// The "processing" member of a poll for an account of 64 desktops, all 64
// approved, rebuilt from the client's state as every poll does (the device
// list read back from the status, the decision context, the desktops with
// their availability, the text written), beside a bare program writing the
// same value with the same JSON layer. Beside them, the floor: the same
// rules over a device list already decoded, and the value written.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "json/write.h"
#include "processing_devices/targets.h"
#include "text/secure.h"

namespace {

namespace pd = core::processing_devices;
using core::json::Value;

constexpr std::size_t kDevices = 64;
const std::string kAccount = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Hexadecimal digits that differ from device to device from the first on,
// as random ids and keys do.
std::string digits(std::size_t n, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (n + 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    out.push_back(kHex[(x >> 60) & 15]);
  }
  return out;
}
std::string device_id(std::size_t n) {
  std::string out = digits(n, 32);
  for (const std::size_t at : {8, 13, 18, 23}) out.insert(at, "-");
  return out;
}
std::string endpoint(std::size_t n) { return digits(n + 1000, 64); }

// A signed-in, online client whose roster lists this device and 64
// desktops, every one approved, one of them the current target.
struct Account {
  quadrel::client::ClientState client;
  std::vector<pd::AccountDevice> roster;

  Account() {
    Value devices = Value::array();
    for (std::size_t n = 0; n <= kDevices; ++n) {
      pd::AccountDevice d;
      d.id = device_id(n);
      d.endpoint_id = endpoint(n);
      d.name = "Desktop " + std::to_string(n);
      d.platform = n % 3 == 0 ? "linux" : n % 3 == 1 ? "macos" : "windows";
      d.revocation_generation = n;
      d.online = n % 2 == 0;
      d.sync_enabled = true;
      d.desktop_ai = n % 4 != 1;
      devices.push(core::account_trust::account_device_value(d));
      roster.push_back(d);
      if (n > 0) client.state.approved_peers.push_back({kAccount, d.id, d.endpoint_id});
    }
    Value& status = client.state.status;
    status = Value::object();
    status.append("account_id", Value(kAccount));
    status.append("device_id", Value(device_id(0)));
    status.append("devices", std::move(devices));
    status.append("phase", Value("online"));
    client.state.session_active = true;
    client.state.preferences.processing_target = pd::PeerScope{kAccount, device_id(7), endpoint(7)};
  }
};

Account& account() {
  static Account instance;
  return instance;
}

void ProcessingMember(benchmark::State& state) {
  auto& client = account().client;
  for (auto _ : state) {
    const std::lock_guard lock(client.main);
    const auto& s = client.state;
    const auto roster = core::account_trust::read_account_devices(s.status.find("devices"));
    const Value processing =
        pd::processing_status(quadrel::client::current_identity(s, roster), s.preferences.processing_target);
    auto text = core::json::write(processing, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(text->data());
    core::text::wipe(*text);
  }
}
BENCHMARK(ProcessingMember);

void BareProcessingWrite(benchmark::State& state) {
  auto& a = account();
  const auto& s = a.client.state;
  const Value processing =
      pd::processing_status(quadrel::client::current_identity(s, a.roster), s.preferences.processing_target);
  for (auto _ : state) {
    auto text = core::json::write(processing, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(text->data());
    core::text::wipe(*text);
  }
}
BENCHMARK(BareProcessingWrite);

// The rules over a decoded device list and the value written: what the
// member costs when the device list need not be read back.
void ProcessingRulesFloor(benchmark::State& state) {
  auto& a = account();
  const auto& s = a.client.state;
  for (auto _ : state) {
    const Value processing =
        pd::processing_status(quadrel::client::current_identity(s, a.roster), s.preferences.processing_target);
    auto text = core::json::write(processing, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(text->data());
    core::text::wipe(*text);
  }
}
BENCHMARK(ProcessingRulesFloor);

}  // namespace

BENCHMARK_MAIN();
