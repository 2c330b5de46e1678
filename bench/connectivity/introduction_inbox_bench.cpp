// An own introduction-inbox page of 8 items from the account service, read
// and checked against the session's roster (recipient, items, bindings,
// deadlines, the next cursor), beside a bare program that only reads the
// same bytes with the core JSON layer, and the floor of the strict reading
// of its records without the check.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <string>

#include "account.h"
#include "account_rendezvous.h"
#include "json/parse.h"
#include "testing/account_fixture.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;

constexpr unsigned kItems = 8;

// The page as the service writes it: every item from device 2 (generation
// 5) for device 1 (generation 3), ids after the cursor, the next cursor last.
std::string page_text() {
  std::string items;
  for (unsigned i = 0; i < kItems; ++i) {
    if (i > 0) items += ",";
    items += R"({"id":")" + device_uuid(21 + i) + R"(","purpose":")" + (i % 2 ? "desktop_ai" : "sync") +
             R"(","initiator":{"device_id":")" + device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) +
             R"(","revocation_generation":5},"connect_within_ms":5000})";
  }
  return R"({"version":1,"account_id":")" + std::string(kAccountId) + R"(","recipient":{"device_id":")" +
         device_uuid(1) + R"(","endpoint_id":")" + endpoint_of(1) + R"(","revocation_generation":3},"items":[)" +
         items + R"(],"next":")" + device_uuid(21 + kItems - 1) + "\"}";
}

// A session of device 1 whose roster lists device 2.
struct InboxSession {
  InboxSession() {
    auto built = account::build_client("https://127.0.0.1:1/", "", endpoint_of(1), io.get_executor());
    if (!built) return;
    client = std::move(*built);
    client.account_id = kAccountId;
    client.device_id = device_uuid(1);
    const auto roster = account::read_roster(*core::json::parse(
        roster_text({{device_uuid(1), endpoint_of(1), false, "3"}, {device_uuid(2), endpoint_of(2), false, "5"}})));
    if (!roster) return;
    auto built_roster = account::build_device_roster(client, *roster);
    if (!built_roster) return;
    account::set_roster(client, *built_roster);
    auto trusted = account::trusted_snapshot(client);
    if (!trusted) return;
    snapshot = std::move(*trusted);
    ready = true;
  }
  asio::io_context io;
  account::AccountClient client;
  account_rendezvous::AccountTrustSnapshot snapshot;
  bool ready = false;
};

void InboxPageChecked(benchmark::State& state) {
  InboxSession session;
  if (!session.ready) {
    state.SkipWithError("no session");
    return;
  }
  const std::string text = page_text();
  const std::optional<std::string> cursor = device_uuid(20);
  for (auto _ : state) {
    const auto value = core::json::parse(text);
    if (!value) {
      state.SkipWithError("unreadable page");
      return;
    }
    const auto page = account_rendezvous::read_wire_page(*value);
    if (!page) {
      state.SkipWithError("no page");
      return;
    }
    auto batch = account_rendezvous::check_inbox_page(session.client, session.snapshot, *page, cursor, 1000, 1000);
    if (!batch || batch->items.size() != kItems) {
      state.SkipWithError("page refused");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(InboxPageChecked);

// The floor of the strict reading alone: the same parse and the page's
// records (every member typed, unknown ones refused), no check.
void InboxPageDecodeFloor(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) {
    const auto value = core::json::parse(text);
    if (!value) {
      state.SkipWithError("unreadable page");
      return;
    }
    auto page = account_rendezvous::read_wire_page(*value);
    if (!page) {
      state.SkipWithError("no page");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(InboxPageDecodeFloor);

void BareInboxPageRead(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) {
    auto value = core::json::parse(text);
    if (!value) {
      state.SkipWithError("unreadable page");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BareInboxPageRead);

}  // namespace

BENCHMARK_MAIN();
