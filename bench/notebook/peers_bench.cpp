// The trust check of a record or job from a peer: is_trusted_peer on an
// approved peer of a signed-in device with a stored account trust
// snapshot. Beside it, the bare cost of reading and opening the same four
// sealed items (the peer row, the device identity, the session and the
// trust file) and deriving the device's public key; and the same with the
// endpoint key checks of the peer and of the snapshot's eight devices.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "identity/device_identity.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "trust/account_trust.h"
#include "trust/peer_roster.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct TrustedPeer : bench::TempNotebook {
  account_session::AccountSession session;
  peers::PeerScope peer;

  TrustedPeer() : TempNotebook("peers") {
    const std::string own = pairing::load_device_identity(*store)->endpoint_id();
    session.url = "https://accounts.example/v1";
    session.certificate = "-----BEGIN CERTIFICATE-----";
    session.token = std::string(40, 't');
    session.account_id = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
    session.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    session.endpoint_id = own;
    if (!account_session::run_command(*store, account_session::actions::Save{session})) std::abort();

    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    peer = {session.account_id, "0b5d1c1e-8f4a-4a7e-9a57-2c1d3e4f5a6b",
            pairing::DeviceIdentity::from_secret(seed).endpoint_id()};
    account_trust::AccountTrustSnapshot snapshot;
    snapshot.service = session.url;
    snapshot.account_id = session.account_id;
    snapshot.own = {session.account_id, session.device_id, own};
    // An account of eight devices: this one, the peer and six others.
    snapshot.devices.push_back({{session.device_id, own, 1}, false});
    snapshot.devices.push_back({{peer.device_id, peer.endpoint_id, 3}, false});
    for (std::uint8_t i = 0; i < 6; ++i) {
      seed.fill(static_cast<std::uint8_t>(20 + i));
      snapshot.devices.push_back({{"0b5d1c1e-8f4a-4a7e-9a57-2c1d3e4f5a7" + std::to_string(i),
                                   pairing::DeviceIdentity::from_secret(seed).endpoint_id(), 1},
                                  false});
    }
    if (!account_trust::store_snapshot(*store, session, snapshot)) std::abort();
    if (!peers::save_peer_decision(*store, {peer.account_id, peer.device_id, peer.endpoint_id, "Desk", true})) {
      std::abort();
    }
    if (!*peers::is_trusted_peer(*store, peer)) std::abort();
  }
};

void BM_IsTrustedPeer(benchmark::State& state) {
  TrustedPeer fixture;
  for (auto _ : state) {
    auto trusted = peers::is_trusted_peer(*fixture.store, fixture.peer);
    benchmark::DoNotOptimize(trusted);
  }
}

// The bare reads, plus (with argument 1) the endpoint key checks that every
// trust load makes: the peer's and each listed device's.
void BM_BareReadAndOpen(benchmark::State& state) {
  TrustedPeer fixture;
  const bool key_checks = state.range(0) != 0;
  const auto snapshot = **account_trust::load_trust(*fixture.store);
  NotebookStore& store = *fixture.store;
  const std::string peer_key = "device-peer:" + fixture.peer.endpoint_id;
  const std::string session_key =
      std::string(account_session::kSessionAssociatedDataPrefix) + fixture.session.endpoint_id;
  const std::string trust_key = account_trust::trust_associated_data(fixture.session);
  const fs::path trust_file = account_trust::trust_file_path(store, fixture.session);
  for (auto _ : state) {
    auto row = sql::query_row<sql::Bytes>(store.db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                                          {fixture.peer.endpoint_id});
    auto peer = vault::open_payload(*store.vault, peer_key, std::get<0>(*row));
    auto identity = vault::open_payload(*store.vault, pairing::kIdentityAssociatedData,
                                        read_file(store.root / pairing::kIdentityFileName));
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded;
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), identity->data());
    auto session = vault::open_payload(*store.vault, session_key,
                                       read_file(store.root / account_session::kSessionFileName));
    auto trust = vault::open_payload(*store.vault, trust_key, read_file(trust_file));
    if (key_checks) {
      benchmark::DoNotOptimize(peers::parse_endpoint_key(fixture.peer.endpoint_id));
      for (const auto& device : snapshot.snapshot.devices) {
        benchmark::DoNotOptimize(peers::parse_endpoint_key(device.binding.endpoint_id));
      }
    }
    benchmark::DoNotOptimize(peer);
    benchmark::DoNotOptimize(public_key);
    benchmark::DoNotOptimize(session);
    benchmark::DoNotOptimize(trust);
  }
}

BENCHMARK(BM_IsTrustedPeer);
BENCHMARK(BM_BareReadAndOpen)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
