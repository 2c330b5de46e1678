// The transport's poll and its cheapest command, each beside a bare program
// doing the same required work with the same JSON layer: for an idle poll,
// writing the same snapshot (keys sorted) into a new buffer and wiping it;
// for "preferences", parsing its text and one wipe. Beside them, the floor
// of what the library must do besides: the snapshot built from a client's
// state (the status cloned with its derived members) and written, and the
// command's text parsed and decoded by its strict rules.
#include <benchmark/benchmark.h>

#include <string>

#include "client.h"
#include "ffi/command.h"
#include "json/parse.h"
#include "json/write.h"
#include "quadrel_connectivity.h"
#include "text/secure.h"

namespace {

const char* const kPreferences =
    R"({"action":"preferences","preferences":{"sync_enabled":true,"keep_on_device":false,"foreground":true,)"
    R"("capturing":false,"processing_target":{"kind":"local"},"desktop_available":false}})";

std::uint64_t transport() {
  static const std::uint64_t handle = [] {
    const std::uint8_t key[32] = {9};
    return quadrel_transport_create(key, sizeof key);
  }();
  return handle;
}

void IdlePoll(benchmark::State& state) {
  const std::uint64_t handle = transport();
  for (auto _ : state) {
    char* text = quadrel_transport_poll(handle);
    benchmark::DoNotOptimize(text);
    quadrel_transport_free(text);
  }
}
BENCHMARK(IdlePoll);

void BareSnapshotWrite(benchmark::State& state) {
  char* sample = quadrel_transport_poll(transport());
  const core::json::Value snapshot = *core::json::parse(sample);
  quadrel_transport_free(sample);
  for (auto _ : state) {
    auto text = core::json::write(snapshot, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(text->data());
    core::text::wipe(*text);
  }
}
BENCHMARK(BareSnapshotWrite);

void PreferencesCommand(benchmark::State& state) {
  const std::uint64_t handle = transport();
  for (auto _ : state) {
    char* answer = quadrel_transport_command(handle, kPreferences);
    benchmark::DoNotOptimize(answer);
    quadrel_transport_free(answer);
  }
}
BENCHMARK(PreferencesCommand);

void BarePreferencesParse(benchmark::State& state) {
  const std::string text = kPreferences;
  for (auto _ : state) {
    std::string copy = text;
    auto parsed = core::json::parse(copy, core::json::kRecordDepth);
    benchmark::DoNotOptimize(parsed);
    core::text::wipe(copy);
  }
}
BENCHMARK(BarePreferencesParse);

void SnapshotFloor(benchmark::State& state) {
  quadrel::client::ClientState client;
  for (auto _ : state) {
    const core::json::Value snapshot = quadrel::client::build_status_snapshot(client);
    auto text = core::json::write(snapshot, core::json::MemberOrder::Sorted);
    benchmark::DoNotOptimize(text->data());
    core::text::wipe(*text);
  }
}
BENCHMARK(SnapshotFloor);

void PreferencesDecodeFloor(benchmark::State& state) {
  const std::string text = kPreferences;
  for (auto _ : state) {
    std::string copy = text;
    auto command = quadrel::ffi::read_command(copy);
    benchmark::DoNotOptimize(command);
    core::text::wipe(copy);
  }
}
BENCHMARK(PreferencesDecodeFloor);

}  // namespace

BENCHMARK_MAIN();
