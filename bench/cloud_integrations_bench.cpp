// The "cloud_integrations" op on an account holding 32 integrations and 256
// links, each beside the bare work it cannot go under, in the same run:
// "list" against reading, opening and parsing the integrations file;
// "configure" against that plus sealing the file again and writing it with
// fsync.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "cloud_sync/integrations_store.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "pairing/device_identity.h"
#include "pairing/side_file.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// Builds one notebook account with a full integrations file, then times two commands on it and the
// bare file work under each. The benchmarks share that account, so setup is paid once and each
// pair reads the same file. Commands go in as JSON text through decoding and dispatch, while the
// floors call the side-file, vault and parser functions directly. A failed step throws, so a
// broken run ends instead of reporting a time.
constexpr const char* kGrant = "1b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b";

// Prints the number as eight hex digits before a fixed tail: 7 gives 00000007-5f4e-..., 1000 gives
// 000003e8-5f4e-.... That is 36 characters, and the buffer's 37th byte is the terminator. Distinct
// non-negative numbers give distinct ids.
std::string integration_id(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-5f4e-4d3c-8b2a-190817161514", i);
  return id;
}

// The constructor saves a session, fills and saves the integrations record, then finds the file
// that this produced. The notebook is a member initialised before the constructor's body, so its
// store is ready there.
struct Account {
  bench::TempNotebook notebook{"cloud-integrations"};
  std::string scope;    // the command's "scope" member
  std::string ad;       // the file's associated data
  fs::path file;

  Account() {
    NotebookStore& store = *notebook.store;
    auto identity = pairing::load_device_identity(store);
    if (!identity) throw std::runtime_error("identity");
    account_session::AccountSession session;
    session.url = "https://accounts.example/v1";
    session.certificate = "-----BEGIN CERTIFICATE-----";
    session.token = std::string(40, 't');
    session.account_id = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
    session.device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    session.endpoint_id = identity->endpoint_id();
    if (!account_session::run_command(store, account_session::actions::Save{session})) throw std::runtime_error("session");
    // The ids are pasted in unescaped, so they must hold no quotes or backslashes.
    scope = R"({"account_id":")" + session.account_id + R"(","device_id":")" + session.device_id +
            R"(","endpoint_id":")" + session.endpoint_id + R"("})";
    // Must equal the associated data the store sealed the file with, or the vault will not open
    // it; it ends in this device's endpoint id.
    ad = std::string(cloud_sync::kIntegrationsAssociatedDataPrefix) + session.endpoint_id;

    auto record = cloud_sync::load_integrations(store);
    if (!record) throw std::runtime_error("load");
    for (int i = 0; i < 32; ++i) {
      cloud_sync::Config config;
      config.integration = {integration_id(i), core::cloud_sync::CloudProvider::GoogleDrive, kGrant, true};
      config.credential.grant_id = kGrant;
      config.credential.registration_id = "registration-1";
      config.credential.credential_version = 1;
      config.credential.refresh_token = std::string(512, 'r');
      record->integrations.emplace(config.integration.id, std::move(config));
    }
    for (int i = 0; i < 256; ++i) {
      cloud_sync::Link link;
      // Spreads the links evenly, eight to an integration: links 1, 33, 65 and so on share
      // integration 1.
      const cloud_sync::Config& config = record->integrations.at(integration_id(i % 32));
      link.offer.integration = config.integration;
      link.offer.credential = config.credential;
      link.offer.sender = *record->scope;
      // Recipients count from 1000 and key ids from 2000, clear of the integrations' 0 to 31, so
      // no id is used for two things.
      link.offer.recipient = {record->scope->account_id, integration_id(1000 + i), std::string(64, 'e')};
      link.offer.key_id = *core::domain::parse_uuid(integration_id(2000 + i));
      link.offer.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
      link.offer.data_namespace = std::string(64, 'a');
      link.offer.receipt_namespace = std::string(64, 'b');
      link.outgoing = true;
      link.active = true;
      // The map key is the link's own key id in text form, distinct for each of the 256 links, so
      // none is dropped as a duplicate.
      record->links.emplace(core::domain::format_uuid(link.offer.key_id), std::move(link));
    }
    if (!cloud_sync::save_integrations(store, *record)) throw std::runtime_error("save");
    // The file is found by its prefix, which spares the benchmark from knowing the full name; this
    // has to follow the save that writes it.
    for (const auto& entry : fs::directory_iterator(store.root)) {
      if (entry.path().filename().string().starts_with(cloud_sync::kIntegrationsFilePrefix)) file = entry.path();
    }
  }

  // The members are appended right after the scope object, so they must start with a comma; the
  // closing braces end the command and then the envelope.
  std::string run(const std::string& members) {
    auto command = decode_command(R"({"op":"cloud_integrations","command":{"scope":)" + scope + members + "}}");
    if (!command) throw std::runtime_error("decode");
    auto reply = dispatch_command(*notebook.store, std::move(*command));
    if (!reply) throw std::runtime_error("op");
    return reply->is_object() ? "ok" : "";
  }

  // Reads, opens and parses the file: the floor of any action.
  core::json::Value open_file() {
    auto bytes = pairing::read_side_file(file, cloud_sync::kMaxIntegrationsFileBytes + 1);
    // Two layers are checked: the read's own result, then the optional bytes inside it.
    if (!bytes || !*bytes) throw std::runtime_error("read");
    auto plain = vault::open_payload(*notebook.store->vault, ad, **bytes);
    if (!plain) throw std::runtime_error("open");
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!value) throw std::runtime_error("parse");
    // The explicit move matters: returning the dereferenced result alone would copy the whole
    // parsed tree and add that to the floor.
    return std::move(*value);
  }
};

// Built by the first benchmark that asks, before its timed loop, and kept until the process ends.
Account& account() {
  static Account built;
  return built;
}

void BM_List(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) benchmark::DoNotOptimize(a.run(R"(,"action":"list")"));
}

void BM_ReadOpenParse(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) benchmark::DoNotOptimize(a.open_file());
}

void BM_Configure(benchmark::State& state) {
  Account& a = account();
  // Built once outside the loop. It repeats the id, grant, registration, version and token already
  // stored for integration 7, so rounds do not pile up new entries.
  const std::string members =
      R"(,"action":"configure","integration":{"id":")" + integration_id(7) +
      R"(","provider":"google_drive","grant_id":")" + kGrant + R"(","enabled":true},"credential":{"grant_id":")" +
      kGrant + R"(","provider":"google_drive","registration_id":"registration-1","credential_version":1,)" +
      R"("refresh_token":")" + std::string(512, 'r') + R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(a.run(members));
}

// Seals the very bytes it opened, so turning the record back into JSON is not part of this floor.
// The file keeps its content and associated data, and the next round can open it again.
void BM_ReadOpenParseSealWrite(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    auto bytes = pairing::read_side_file(a.file, cloud_sync::kMaxIntegrationsFileBytes + 1);
    if (!bytes || !*bytes) throw std::runtime_error("read");
    auto plain = vault::open_payload(*a.notebook.store->vault, a.ad, **bytes);
    if (!plain) throw std::runtime_error("open");
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!value) throw std::runtime_error("parse");
    auto sealed = vault::seal_payload(*a.notebook.store->vault, a.ad, std::span(plain->data(), plain->size()));
    if (!sealed) throw std::runtime_error("seal");
    fs::path pending = a.file;
    // This appends to the file name itself, where the slash operator would name a child; the
    // pending file thus sits in the same folder as its target.
    pending += ".pending";
    if (!pairing::replace_side_file(a.file, pending, *sealed)) throw std::runtime_error("write");
  }
}

// Benchmarks run in the order registered by default, so the list pair is measured before the two
// that rewrite the file.
BENCHMARK(BM_List)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOpenParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Configure)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOpenParseSealWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
