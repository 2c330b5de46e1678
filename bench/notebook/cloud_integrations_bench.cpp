// The "cloud_integrations" op on an account holding 32 integrations and 256
// links, each beside the bare work it cannot go under, in the same run:
// "list" against reading, opening and parsing the integrations file;
// "configure" against that plus sealing the file again and writing it with
// fsync, and the new text such a command must write, from the parsed file
// by the generic writer; the cloud command "links" of one of the linked devices against
// reading, opening and parsing the session, identity, revocations and
// integrations files and the device's roster row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "account_session/session_store.h"
#include "bench_notebook.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/integrations_store.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "identity/device_identity.h"
#include "identity/side_file.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "trust/revocations.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// Times account-level integration commands against the file work beneath them, all on one shared
// account. The account is built at first use: it signs a notebook in, fills and saves an
// integrations record, and finds the file that results. Command benchmarks send JSON through the
// decoder and dispatcher, or call the cloud handler as an approved peer. Their counterparts read,
// open and parse the same sealed files directly. Failures throw, so a broken step does not yield a
// timing.
constexpr const char* kGrant = "1b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b";

// Eight hex digits and a fixed tail make 36 characters, and the buffer holds one more for the
// terminator. Number 7 gives 00000007-5f4e-4d3c-8b2a-190817161514. Callers use separate number
// ranges for integrations, recipient devices and keys: 0 to 31, from 1000, and from 2000.
std::string integration_id(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-5f4e-4d3c-8b2a-190817161514", i);
  return id;
}

// Holds the notebook together with the strings needed to address and open its files. The
// constructor's order matters: identity, session, record, peer, save, and only then the search for
// the file.
struct Account {
  bench::TempNotebook notebook{"cloud-integrations"};
  std::string scope;    // the command's "scope" member
  std::string ad;       // the file's associated data
  fs::path file;
  std::string endpoint;  // this device's
  peers::PeerScope peer;  // the recipient of the first link, approved

  Account() {
    NotebookStore& store = *notebook.store;
    // Loaded first, because the session, the command scope and the associated data all carry this
    // endpoint id.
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
    scope = R"({"account_id":")" + session.account_id + R"(","device_id":")" + session.device_id +
            R"(","endpoint_id":")" + session.endpoint_id + R"("})";
    // Must equal the binding under which the integrations file is sealed, or the direct readers
    // below cannot open it.
    ad = std::string(cloud_sync::kIntegrationsAssociatedDataPrefix) + session.endpoint_id;
    endpoint = session.endpoint_id;

    // The record is loaded, filled in memory and saved once, instead of being configured through
    // 288 commands.
    auto record = cloud_sync::load_integrations(store);
    if (!record) throw std::runtime_error("load");
    for (int i = 0; i < 32; ++i) {
      cloud_sync::Config config;
      config.integration = {integration_id(i), core::cloud_sync::CloudProvider::GoogleDrive, kGrant, true};
      config.credential.grant_id = kGrant;
      config.credential.registration_id = "registration-1";
      config.credential.credential_version = 1;
      config.credential.refresh_token = std::string(512, 'r');
      // The map entry builds its key before its value, so the id is copied before config is moved
      // from.
      record->integrations.emplace(config.integration.id, std::move(config));
    }
    pairing::DeviceIdentity::Secret seed;
    // A fixed secret gives the other device the same endpoint in each run.
    seed.fill(7);
    const std::string other_endpoint = pairing::DeviceIdentity::from_secret(seed).endpoint_id();
    for (int i = 0; i < 256; ++i) {
      cloud_sync::Link link;
      // Links go round the integrations, eight to each: links 1 and 33 both use integration 1.
      const cloud_sync::Config& config = record->integrations.at(integration_id(i % 32));
      link.offer.integration = config.integration;
      link.offer.credential = config.credential;
      link.offer.sender = *record->scope;
      // Recipients differ in device id but share one endpoint, so a single roster row serves the
      // endpoint lookup.
      link.offer.recipient = {record->scope->account_id, integration_id(1000 + i), other_endpoint};
      link.offer.key_id = *core::domain::parse_uuid(integration_id(2000 + i));
      link.offer.key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
      link.offer.data_namespace = std::string(64, 'a');
      link.offer.receipt_namespace = std::string(64, 'b');
      link.outgoing = true;
      link.active = true;
      record->links.emplace(core::domain::format_uuid(link.offer.key_id), std::move(link));
    }
    // Taken from the record itself, so the peer is certain to be the recipient of a stored link.
    peer = record->links.begin()->second.offer.recipient;
    // Approval puts the peer in the roster, where the file floor later looks up its row by
    // endpoint.
    test_support::approve_peer(store, peer);
    // Another device revoked once: the revocations file is read at every load.
    if (!cloud_sync::record_revocation(store, std::string(64, 'c'))) throw std::runtime_error("revocation");
    if (!cloud_sync::save_integrations(store, *record)) throw std::runtime_error("save");
    // The file is recognized by its name prefix, so this search has to come after the save that
    // creates it.
    for (const auto& entry : fs::directory_iterator(store.root)) {
      if (entry.path().filename().string().starts_with(cloud_sync::kIntegrationsFilePrefix)) file = entry.path();
    }
  }

  std::string run(const std::string& members) {
    // The members text must begin with a comma, because it is joined directly after the scope
    // object inside the command.
    auto command = decode_command(R"({"op":"cloud_integrations","command":{"scope":)" + scope + members + "}}");
    if (!command) throw std::runtime_error("decode");
    auto reply = dispatch_command(*notebook.store, std::move(*command));
    if (!reply) throw std::runtime_error("op");
    // Errors have thrown by now; the short string only gives the caller a result to keep alive.
    return reply->is_object() ? "ok" : "";
  }

  // Calls the cloud handler directly with the approved peer, so this path skips the outer command
  // decoding and dispatch that run() includes.
  std::string links() {
    auto command = cloud_sync::read_cloud_command(*core::json::parse(R"({"action":"links"})"));
    if (!command) throw std::runtime_error("decode links");
    auto reply = cloud_sync::run_cloud_command(*notebook.store, peer, *command);
    if (!reply) throw std::runtime_error("links: " + reply.error().detail);
    return reply->is_object() ? "ok" : "";
  }

  // Reads, opens and parses a sealed JSON file.
  core::json::Value open_json_file(const fs::path& path, std::string_view binding) {
    auto bytes = pairing::read_side_file(path, cloud_sync::kMaxIntegrationsFileBytes + 1);
    // Two checks: the outer one for a failed read, the inner one for a read that brought no
    // contents.
    if (!bytes || !*bytes) throw std::runtime_error("read " + path.string());
    // The binding has to be the one used for sealing, so each caller passes the prefix of its own
    // file plus the endpoint.
    auto plain = vault::open_payload(*notebook.store->vault, binding, **bytes);
    if (!plain) throw std::runtime_error("open " + path.string());
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!value) throw std::runtime_error("parse " + path.string());
    return std::move(*value);
  }

  // What "links" cannot do without: the session, identity, revocations and
  // integrations files and the peer's roster row, each read, opened and
  // parsed.
  void open_link_files() {
    NotebookStore& store = *notebook.store;
    auto identity_bytes = pairing::read_side_file(store.root / pairing::kIdentityFileName, 4096);
    if (!identity_bytes || !*identity_bytes) throw std::runtime_error("identity");
    // The identity file goes through its own opener, not through the JSON helper used for the
    // other files.
    benchmark::DoNotOptimize(pairing::open_device_identity(*store.vault, **identity_bytes));
    benchmark::DoNotOptimize(open_json_file(store.root / account_session::kSessionFileName,
                                            std::string(account_session::kSessionAssociatedDataPrefix) + endpoint));
    benchmark::DoNotOptimize(open_json_file(store.root / cloud_sync::kRevocationsFileName,
                                            std::string(cloud_sync::kRevocationsAssociatedDataPrefix) + endpoint));
    benchmark::DoNotOptimize(open_file());
    // Selects by endpoint id, and the payload is then opened under a binding made from the same
    // id.
    auto row = sql::query_row<sql::Bytes>(store.db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                                          {peer.endpoint_id});
    if (!row) throw std::runtime_error("roster row");
    auto plain = vault::open_payload(*store.vault, "device-peer:" + peer.endpoint_id, std::get<0>(*row));
    if (!plain) throw std::runtime_error("open roster row");
    benchmark::DoNotOptimize(
        core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())));
  }

  // Reads, opens and parses the file: the floor of any action.
  core::json::Value open_file() {
    auto bytes = pairing::read_side_file(file, cloud_sync::kMaxIntegrationsFileBytes + 1);
    if (!bytes || !*bytes) throw std::runtime_error("read");
    // Uses the associated data prepared by the constructor, so building that string is not part of
    // the timing.
    auto plain = vault::open_payload(*notebook.store->vault, ad, **bytes);
    if (!plain) throw std::runtime_error("open");
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!value) throw std::runtime_error("parse");
    return std::move(*value);
  }
};

Account& account() {
  // Built on the first call and kept until the program exits, when the notebook's destructor
  // removes its folder. Benchmarks call this before their loop, so the setup is not timed, and
  // they share whatever state earlier ones leave.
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
  // Integration 7 already exists, and these values repeat what the constructor gave it, including
  // the 512-character token. The command thus addresses an existing entry instead of adding a new
  // one. The text is assembled once, outside the loop.
  const std::string members =
      R"(,"action":"configure","integration":{"id":")" + integration_id(7) +
      R"(","provider":"google_drive","grant_id":")" + kGrant + R"(","enabled":true},"credential":{"grant_id":")" +
      kGrant + R"(","provider":"google_drive","registration_id":"registration-1","credential_version":1,)" +
      R"("refresh_token":")" + std::string(512, 'r') + R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(a.run(members));
}

void BM_ReadOpenParseSealWrite(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    auto bytes = pairing::read_side_file(a.file, cloud_sync::kMaxIntegrationsFileBytes + 1);
    if (!bytes || !*bytes) throw std::runtime_error("read");
    auto plain = vault::open_payload(*a.notebook.store->vault, a.ad, **bytes);
    if (!plain) throw std::runtime_error("open");
    auto value = core::json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!value) throw std::runtime_error("parse");
    // Seals the plain bytes just read, not text rewritten from the parsed value, so the content
    // stays the same from one iteration to the next.
    auto sealed = vault::seal_payload(*a.notebook.store->vault, a.ad, std::span(plain->data(), plain->size()));
    if (!sealed) throw std::runtime_error("seal");
    fs::path pending = a.file;
    // The pending file sits beside the real one, in the same directory.
    pending += ".pending";
    if (!pairing::replace_side_file(a.file, pending, *sealed, cloud_sync::kMaxIntegrationsFileBytes)) {
      throw std::runtime_error("write");
    }
  }
}

// The text any "configure" must write again, written from the parsed file
// by the generic writer: what the bare side above leaves out.
void BM_WriteParsedText(benchmark::State& state) {
  Account& a = account();
  // Parsed once before the loop, so only the writing is timed.
  const core::json::Value parsed = a.open_file();
  for (auto _ : state) benchmark::DoNotOptimize(core::json::write(parsed));
}

void BM_Links(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) benchmark::DoNotOptimize(a.links());
}

void BM_ReadOpenParseLinkFiles(benchmark::State& state) {
  Account& a = account();
  // Results are consumed inside the call, which returns nothing to keep alive here.
  for (auto _ : state) a.open_link_files();
}

// Benchmarks run in the order registered unless told otherwise, so the link benchmarks read the
// integrations file after the two writing ones have replaced it.
BENCHMARK(BM_List)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOpenParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Configure)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOpenParseSealWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteParsedText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Links)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOpenParseLinkFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
