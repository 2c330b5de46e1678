// "pending" with 256 stored grants, beside a bare loop doing the same work
// per grant directly: open the payload, verify the signature, load the
// identity, the session and the trust file, read the two peer rows.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "fleet_pairing/fleet_command.h"
#include "fleet_pairing/pair_grant.h"
#include "identity/device_identity.h"
#include "json/write.h"
#include "sql/run.h"
#include "trust/account_trust.h"
#include "trust/peer_roster.h"
#include "vault/sealed_json.h"

namespace zelvan::bench {
namespace {

using peers::PeerScope;

// Creation time given to all 256 grants. Both benchmarks ask at kNow + 1, so they judge the same
// grants at the same moment, one tick after they were made.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";

// The text is 36 characters plus the terminator, hence 37 bytes. The number is zero-padded to
// twelve digits, so 999 ends in 000000000999. The ids stay distinct because the callers use
// separate numbers: 0 to 61 for the peers, 999 for this notebook and 1000 for the newcomer.
std::string uuid_of(int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}
// The endpoint id is derived from a secret of 32 equal bytes, so each device needs its own fill
// value. The peers use 10 to 71 and the newcomer 200, which keeps them apart and within one byte.
std::string endpoint_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return pairing::DeviceIdentity::from_secret(seed).endpoint_id();
}

// A signed-in notebook that trusts a new device and 62 others, with 256
// unsent grants made for them.
class FleetNotebook {
 public:
  FleetNotebook() : notebook_("fleet") {
    NotebookStore& store = *notebook_.store;
    account_session::AccountSession session;
    session.url = "https://accounts.example/v1";
    session.certificate = "-----BEGIN CERTIFICATE-----";
    session.token = std::string(40, 't');
    session.account_id = std::string(kAccount);
    session.device_id = uuid_of(999);
    // The session must carry the endpoint id of the identity held in this same store, because the
    // grant checks load the two separately and use them together.
    session.endpoint_id = pairing::load_device_identity(store)->endpoint_id();
    if (!account_session::run_command(store, account_session::actions::Save{session})) std::abort();

    const PeerScope newcomer{std::string(kAccount), uuid_of(1000), endpoint_of(200)};
    approve(store, newcomer);
    std::vector<PeerScope> peers;
    for (int i = 0; i < 62; ++i) {
      peers.push_back(PeerScope{std::string(kAccount), uuid_of(i), endpoint_of(static_cast<std::uint8_t>(10 + i))});
      approve(store, peers.back());
    }
    // One Create takes at most the 62 peers there are, so 256 grants need five commands: four of
    // 62 make 248, and the last takes 8. Every batch starts again at the first peer, so the same
    // pair holds several grants, each counted separately.
    for (std::size_t made = 0; made < 256;) {
      const std::size_t take = std::min<std::size_t>(62, 256 - made);
      fleet_pairing::fleet_action::Create create{newcomer, {peers.begin(), peers.begin() + take}, kNow, std::nullopt};
      if (!fleet_pairing::run_command(store, {create})) std::abort();
      made += take;
    }
  }
  NotebookStore& store() { return *notebook_.store; }

 private:
  // The newcomer and every peer pass through here, because the bare loop counts a grant only if
  // both of its sides are trusted.
  static void approve(NotebookStore& store, const PeerScope& peer) {
    if (!peers::save_peer_decision(store, {peer.account_id, peer.device_id, peer.endpoint_id, "Desk", true})) {
      std::abort();
    }
  }
  TempNotebook notebook_;
};

// Built on the first call and shared by both benchmarks, which therefore read the same grants.
// Both call it ahead of their timed loop, so the setup is not measured.
FleetNotebook& notebook() {
  static FleetNotebook shared;
  return shared;
}

void BM_Pending(benchmark::State& state) {
  NotebookStore& store = notebook().store();
  const fleet_pairing::FleetPairingCommand pending{fleet_pairing::fleet_action::Pending{kNow + 1}};
  for (auto _ : state) {
    auto answer = fleet_pairing::run_command(store, pending);
    // A wrong count stops the program, so an answer that left grants out cannot pass for a fast
    // one.
    if (!answer || answer->find("approvals")->as_array().size() != 256) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Pending)->Unit(benchmark::kMillisecond);

void BM_BareGrantChecks(benchmark::State& state) {
  NotebookStore& store = notebook().store();
  for (auto _ : state) {
    auto rows = sql::query_texts(store.db, sql::Sql("SELECT id FROM device_pair_grants ORDER BY rowid"));
    std::size_t listed = 0;
    for (const std::string& id : *rows) {
      const auto payload = sql::query_row<sql::Bytes>(
          store.db, sql::Sql("SELECT payload FROM device_pair_grants WHERE id=?1"), {id});
      // The record name contains the row id, so each payload is opened under a name of its own.
      auto value = vault::open_json(*store.vault, "pair-grant:" + id, std::get<0>(*payload));
      const auto grant = fleet_pairing::read_signed_grant(*value);
      // The identity and session are the same for every grant but are loaded again for each, 256
      // times per iteration. Moving them out of the loop would change the work being compared.
      const auto identity = pairing::load_device_identity(store);
      const auto session = account_session::load_session(store);
      if (!fleet_pairing::verify_grant(*grant, **session, kNow + 1)) std::abort();
      const std::vector<PeerScope> parties{grant->grant.issuer, grant->grant.left, grant->grant.right};
      if (!account_trust::bindings_are_current(store, parties, grant->grant.generations)) std::abort();
      // Adds 1 only when both sides are trusted. The second look-up runs only if the first
      // succeeds; with everyone approved, that is 512 look-ups per iteration.
      listed += *peers::is_trusted_peer(store, grant->grant.left) && *peers::is_trusted_peer(store, grant->grant.right);
      benchmark::DoNotOptimize(identity);
    }
    if (listed != 256) std::abort();
  }
}
BENCHMARK(BM_BareGrantChecks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvan::bench

BENCHMARK_MAIN();
