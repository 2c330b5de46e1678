// Cloud maintenance against the scripted HTTPS server standing in for
// Google Drive (and the account service) on loopback, with an in-process
// host that answers each request as soon as it is queued, beside bare
// libcurl programs doing the required provider work on one kept
// connection:
// - GarbageCollection: 32 stale objects of 32 KiB collected by the
//   maintenance garbage step, 16 pages of 2 under one lease and one Drive
//   access (a run takes one page); per object the engine's permit, the
//   name looked up, the metadata, the proved download, the metadata again,
//   the DELETE, the name looked up again and the engine told.
//   BareGarbage: per object the metadata GET, the content GET and its
//   SHA-256 proof, the metadata GET again and the DELETE.
//   GarbageFloor parts: GarbageLookups (the two listings and the download's
//   metadata read per object that the provider layer requires, bare
//   libcurl) and GarbageHostQuestions (the 80 host questions: 16 pages, a
//   permit and a report per object).
// - ForcedClaim: a forced sync-permit claim while a maintenance task waits
//   on a Drive listing that never answers: the task aborted, its unit
//   given back, the claim holding it. BareRemoval: the same in-flight
//   libcurl request removed from its multi handle and one waiting thread
//   woken. AbortFloor: the same abort, with the unit looked for without
//   pause rather than waited for as the claim waits.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_drive.h"
#include "leased_run.h"
#include "cloud_provider/objects.h"
#include "cloud_sync/cloud_links.h"
#include "cloud_sync/cloud_objects.h"
#include "cloud_transfer/maintenance_run.h"
#include "cloud_transfer/maintenance_step.h"
#include "cloud_transfer/provider_operations.h"
#include "cloud_transfer/transfer_lease.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/transfer_sign_in.h"
#include "text/digest.h"
#include "url/url.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;
using core::json::Value;

constexpr const char* kDriveHost = "www.googleapis.com";
constexpr std::size_t kObjects = 32;
constexpr std::size_t kPages = kObjects / 2;
constexpr std::size_t kObjectBytes = 32768;
constexpr const char* kGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
constexpr const char* kKey = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

const std::string kMetadataFields = "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version,mimeType");

struct StaleObject {
  std::string bytes;
  std::string digest;
  std::string name;
  std::string file_id;
  std::string record;  // the Drive file's metadata
  std::string gc;      // the engine's record of it
};

// The fake Drive's listings: each name listed with its file, then (after
// its delete) without it, in turn. A held listing answers only once let go.
struct Listings {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::size_t> by_digest;  // object index
  std::vector<bool> listed_once;
  bool hold = false;
  std::size_t held = 0;  // listings waiting now
};

struct Bench {
  Bench() : service(std::vector<std::string>{kDriveHost}) {
    for (std::size_t i = 0; i < kObjects; ++i) {
      StaleObject object;
      object.bytes.resize(kObjectBytes);
      for (std::size_t b = 0; b < kObjectBytes; ++b) object.bytes[b] = static_cast<char>((b * 131 + i * 7) & 0xFF);
      object.digest = core::text::sha256_hex(object.bytes);
      object.name = cloud_provider::object_name(name_space, object.digest);
      object.file_id = "f" + std::to_string(i);
      object.record = R"({"id":")" + object.file_id + R"(","name":")" + object.name + R"(","size":")" +
                      std::to_string(kObjectBytes) +
                      R"(","spaces":["appDataFolder"],"version":"3","mimeType":"application/octet-stream"})";
      object.gc = R"({"integration_id":")" + std::string(kIntegration) + R"(","key_id":")" + kKey +
                  R"(","namespace":")" + name_space + R"(","channel":"delta","object_id":")" + object.digest +
                  R"(","bytes":)" + std::to_string(kObjectBytes) + "}";
      listings->by_digest[object.digest] = i;
      permits[object.digest] = R"({"result":"garbage_permit","object":)" + object.gc + "}";
      objects.push_back(std::move(object));
    }
    listings->listed_once.assign(kObjects, false);
    service.on("POST", "/v1/cloud/lease", ServiceReply(200, cloud_lease_answer(device_uuid(2), kGrant)));
    service.on("GET", "/drive/v3/files", [this](const ServiceRequest& request) { return listing(request); });
    for (const StaleObject& object : objects) {
      const std::string path = "/drive/v3/files/" + object.file_id;
      service.on("GET", path, [&object](const ServiceRequest& request) {
        if (request.target.find("alt=media") != std::string::npos) return ServiceReply(200, object.bytes);
        return ServiceReply(200, object.record);
      });
      service.on("DELETE", path, ServiceReply(204, ""));
    }
    connect_to = std::string(kDriveHost) + ":443:127.0.0.1:" + std::to_string(service.port());
    if (!sign_in_for_transfers(*client, session, service, runtime.executor(), peer)) throw std::runtime_error("no client");
    // The roster a maintenance start reads.
    const std::lock_guard lock(client->main);
    client->state.status = Value::object();
    client->state.status.append("devices", listed_devices({{peer.device_id, peer.endpoint_id}}));
  }

  ServiceReply listing(const ServiceRequest& request) {
    std::unique_lock lock(listings->mutex);
    if (listings->hold) {
      ++listings->held;
      listings->released.notify_all();
      listings->released.wait_for(lock, std::chrono::seconds(20), [&] { return !listings->hold; });
      --listings->held;
      return ServiceReply(200, R"({"files":[]})");
    }
    const std::size_t at = request.target.find("qd1-");
    const std::size_t digest_at = at + 4 + 64 + 1;
    const auto found = at == std::string::npos ? listings->by_digest.end()
                                                : listings->by_digest.find(request.target.substr(digest_at, 64));
    if (found == listings->by_digest.end()) return ServiceReply(200, R"({"files":[]})");
    const bool first = !listings->listed_once[found->second];
    listings->listed_once[found->second] = first;
    if (!first) return ServiceReply(200, R"({"files":[]})");
    return ServiceReply(200, R"({"files":[)" + objects[found->second].record + "]}");
  }

  cloud_provider::ProviderSettings drive_settings() const {
    cloud_provider::ProviderSettings settings;
    settings.extra_roots_pem = service.ca_pem();
    settings.connect_to = {connect_to};
    return settings;
  }

  cloud_transfer::ProviderAccess drive_access() {
    auto drive = cloud_provider::provider_client(cloud_provider::CloudProvider::GoogleDrive, runtime.executor(),
                                                 drive_settings());
    cloud_transfer::ProviderAccess access;
    access.session = cloud_provider::ProviderSession{std::move(*drive),
                                                     core::text::SecureString(token.begin(), token.end())};
    access.expires = core::platform::monotonic_ns() + 3600 * cloud_transfer::kNanosPerSecond;
    return access;
  }

  // The host's answers: garbage pages of two by their position, each
  // object's permit, and what the run's other questions expect.
  std::string host_reply(const std::string& action, const Value& command) const {
    if (action == "garbage_list") {
      const Value* after = command.find("after");
      const std::size_t page = after == nullptr || after->is_null() ? 0 : *after->to_u64();
      const std::string next = page + 1 < kPages ? std::to_string(page + 1) : "null";
      return R"({"result":"garbage","objects":[)" + objects[2 * page].gc + "," + objects[2 * page + 1].gc +
             R"(],"next":)" + next + "}";
    }
    if (action == "garbage_authorize") return permits.at(command.find("object_id")->as_string());
    if (action == "garbage_deleted") return R"({"result":"ack"})";
    if (action == "links") return links_reply;
    if (action == "maintenance_receipts") return R"({"result":"objects_page","objects":[],"next":null})";
    if (action == "read") return R"({"result":"part","data":"","eof":true})";
    return R"({"result":"step","more":false})";
  }

  AccountService service;
  Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  cloud_transfer::PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  cloud_transfer::CloudIntegration integration{kIntegration, core::cloud_sync::CloudProvider::GoogleDrive, kGrant,
                                               true};
  std::string name_space = std::string(64, 'e');
  std::string token = std::string(43, 'a');
  std::vector<StaleObject> objects;
  std::map<std::string, std::string> permits;
  std::shared_ptr<Listings> listings = std::make_shared<Listings>();
  std::string connect_to;
  std::string links_reply;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

CloudHostOptions answering_at_once(const Bench& b) {
  CloudHostOptions options;
  options.record_default = [&b](const std::string& action, const Value& command) {
    return b.host_reply(action, command);
  };
  options.at_once = true;
  return options;
}

// The claims' host looks every millisecond: nothing asks it while a claim
// is timed, and a spinning host would take a core from the runtime.
CloudHostOptions answering_soon(const Bench& b) {
  CloudHostOptions options = answering_at_once(b);
  options.at_once = false;
  return options;
}

using LeasedRun = bench_cloud::LeasedRun<ScriptedCloudHost>;

// Times `round` (a coroutine on the run's scope answering whether it went
// as it should) under one leased run; the service's requests are counted
// from the first round on.
template <class Round>
bool leased_rounds(benchmark::State& state, Bench& b, const char* failed, Round round) {
  const LeasedRun run(b, answering_at_once(b));
  if (!run.lease) {
    state.SkipWithError("no lease");
    return false;
  }
  const cloud_transfer::RunScope scope = run.scope(b);
  b.service.clear_requests();
  for (auto _ : state) {
    if (!b.runtime.run(round(scope))) {
      state.SkipWithError(failed);
      return false;
    }
  }
  return true;
}

asio::awaitable<bool> collect_all_pages(const cloud_transfer::RunScope* scope, cloud_transfer::DeleteGarbage remove) {
  for (std::size_t page = 0; page < kPages; ++page) {
    const cloud_transfer::TransferOutcome outcome = co_await cloud_maintenance::maintenance_garbage(*scope, remove);
    const auto* done = std::get_if<cloud_transfer::Done>(&outcome);
    if (done == nullptr || done->more != (page + 1 < kPages)) co_return false;
  }
  co_return true;
}

void GarbageCollection(benchmark::State& state) {
  Bench& b = bench();
  const cloud_transfer::DeleteGarbage remove = cloud_transfer::provider_operations().remove;
  const auto round = [&](const cloud_transfer::RunScope& scope) { return collect_all_pages(&scope, remove); };
  if (!leased_rounds(state, b, "the collection failed", round)) return;
  std::set<std::uint64_t> connections;
  const std::vector<ServiceRequest> requests = b.service.requests();
  for (const ServiceRequest& request : requests) connections.insert(request.connection);
  state.counters["requests"] = static_cast<double>(requests.size()) / static_cast<double>(state.iterations());
  state.counters["connections"] = static_cast<double>(connections.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObjects));
}
BENCHMARK(GarbageCollection)->UseRealTime()->Unit(benchmark::kMillisecond);

// The provider's part alone: the 32 deletions without the host.
asio::awaitable<bool> delete_all(const cloud_transfer::RunScope* scope, const std::vector<StaleObject>* objects,
                                 cloud_transfer::DeleteGarbage remove) {
  for (const StaleObject& object : *objects) {
    auto read = core::cloud_sync::read_gc_object(*core::json::parse(object.gc));
    if (!read) co_return false;
    auto deleted = co_await remove(*scope, *read, std::nullopt);
    const auto* done = std::get_if<cloud_transfer::GarbageDeletion>(&deleted);
    if (done == nullptr || !done->deleted) co_return false;
  }
  co_return true;
}

void GarbageProviderWork(benchmark::State& state) {
  Bench& b = bench();
  const cloud_transfer::DeleteGarbage remove = cloud_transfer::provider_operations().remove;
  leased_rounds(state, b, "a deletion failed",
                [&](const cloud_transfer::RunScope& scope) { return delete_all(&scope, &b.objects, remove); });
}
BENCHMARK(GarbageProviderWork)->UseRealTime()->Unit(benchmark::kMillisecond);

// The 80 host questions of the 32 objects, alone.
asio::awaitable<bool> ask_garbage_questions(const cloud_transfer::TransferContext* context,
                                            const std::vector<StaleObject>* objects) {
  const core::domain::Uuid integration = *core::domain::parse_uuid(kIntegration);
  for (std::size_t page = 0; page < kPages; ++page) {
    std::optional<std::uint64_t> after;
    if (page > 0) after = page;
    core::cloud_sync::CloudCommand list = core::cloud_sync::cloud_actions::GarbageList{integration, after, 2};
    auto listed = co_await cloud_transfer::ask_host_under_lease(*context, std::move(list));
    if (listed.index() != 0) co_return false;
    for (std::size_t i = 2 * page; i < 2 * page + 2; ++i) {
      core::cloud_sync::CloudCommand authorize =
          core::cloud_sync::cloud_actions::GarbageAuthorize{integration, (*objects)[i].digest};
      auto permit = co_await cloud_transfer::ask_host_under_lease(*context, std::move(authorize));
      core::cloud_sync::CloudCommand deleted =
          core::cloud_sync::cloud_actions::GarbageDeleted{integration, (*objects)[i].digest};
      auto told = co_await cloud_transfer::ask_host_under_lease(*context, std::move(deleted));
      if (permit.index() != 0 || told.index() != 0) co_return false;
    }
  }
  co_return true;
}

void GarbageHostQuestions(benchmark::State& state) {
  Bench& b = bench();
  leased_rounds(state, b, "a question failed", [&](const cloud_transfer::RunScope& scope) {
    return ask_garbage_questions(&scope.lease.context(), &b.objects);
  });
}
BENCHMARK(GarbageHostQuestions)->UseRealTime()->Unit(benchmark::kMillisecond);

// One kept connection to the loopback Drive, the benchmark's token on it.
struct BareDrive : bench_drive::BareDrive {
  explicit BareDrive(Bench& b) : bench_drive::BareDrive(b.service.ca_pem(), b.token, b.connect_to) {}
};

void BareGarbage(benchmark::State& state) {
  Bench& b = bench();
  const std::string base = std::string("https://") + kDriveHost + "/drive/v3/files/";
  BareDrive drive(b);
  for (auto _ : state) {
    for (const StaleObject& object : b.objects) {
      const std::string file = base + object.file_id;
      if (!drive.get(file + kMetadataFields) || !drive.get(file + "?alt=media") ||
          core::text::sha256_hex(drive.answer) != object.digest || !drive.get(file + kMetadataFields) ||
          !drive.remove(file)) {
        state.SkipWithError("the collection failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObjects));
}
BENCHMARK(BareGarbage)->UseRealTime()->Unit(benchmark::kMillisecond);

// The provider requests the bare program leaves out: per object the
// listing of its name before and after, and the download's metadata read.
void GarbageLookups(benchmark::State& state) {
  Bench& b = bench();
  const std::string base = std::string("https://") + kDriveHost + "/drive/v3/files";
  const std::string fields = "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version");
  BareDrive drive(b);
  for (auto _ : state) {
    for (const StaleObject& object : b.objects) {
      const std::string listing =
          base + "?spaces=appDataFolder&q=" + core::url::form_encode("trashed = false and name = '" + object.name + "'");
      if (!drive.get(listing) || !drive.get(base + "/" + object.file_id + fields) || !drive.get(listing)) {
        state.SkipWithError("a lookup failed");
        return;
      }
    }
  }
}
BENCHMARK(GarbageLookups)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The forced claim -------------------------------------------------------------

asio::awaitable<cloud_transfer::TransferOutcome> bench_run(cloud_transfer::TransferRun run) {
  cloud_transfer::RunSteps steps = cloud_maintenance::maintenance_steps(cloud_transfer::provider_operations());
  cloud_provider::ProviderSettings settings = bench().drive_settings();
  const cloud_transfer::TransferOutcome outcome =
      co_await cloud_maintenance::maintenance_run(std::move(run), std::move(steps), std::move(settings));
  co_return outcome;
}
asio::awaitable<cloud_transfer::TransferOutcome> bench_step(cloud_maintenance::StepStart start) {
  cloud_transfer::RunTransfer run = bench_run;
  const cloud_transfer::TransferOutcome outcome = co_await cloud_maintenance::run_step(std::move(start), std::move(run));
  co_return outcome;
}
asio::awaitable<void> bench_task(cloud_maintenance::MaintenanceStart start) {
  cloud_maintenance::RunStep step = bench_step;
  co_await cloud_maintenance::run_task(std::move(start), std::move(step));
}

std::string links_reply_for(const Bench& b) {
  cloud_transfer::CloudLinkView link;
  link.integration = b.integration;
  link.key_id = *core::domain::parse_uuid(kKey);
  link.outgoing = true;
  link.active = true;
  link.data_namespace = std::string(64, '1');
  link.receipt_namespace = std::string(64, '2');
  Value listed = Value::array();
  listed.push(core::cloud_sync::link_view_to_value(link));
  Value reply = Value::object();
  reply.append("result", Value("links"));
  reply.append("links", std::move(listed));
  return core::json::write(reply).value();
}

// A maintenance task started after a direct sync and waiting on its first
// Drive listing, which the fake Drive holds.
bool start_waiting_task(Bench& b) {
  {
    const std::lock_guard lock(b.listings->mutex);
    b.listings->hold = true;
  }
  {
    const std::lock_guard lock(b.client->cloud_state.lock);
    auto& state = b.client->cloud_state.state;
    state.next_maintenance.erase(b.peer.device_id);
    state.sync_peers[b.peer.device_id].last_direct_sync = core::platform::monotonic_ns();
    state.maintenance_backoff.clear();
    state.retry_not_before.clear();
    cloud_transfer::AccessToken cached;
    cached.provider = core::cloud_sync::CloudProvider::GoogleDrive;
    cached.grant_id = kGrant;
    cached.registration_id = "reg-1";
    cached.credential_version = 3;
    cached.token = core::text::SecureString(b.token.begin(), b.token.end());
    cached.expires = core::platform::monotonic_ns() + 3600 * cloud_transfer::kNanosPerSecond;
    put_access_token(state, kIntegration, std::move(cached), core::platform::monotonic_ns());
  }
  const cloud_maintenance::MaintenanceTask task = bench_task;
  if (!cloud_maintenance::start_after_direct_sync(*b.client, b.session, b.peer.device_id, b.runtime.executor(), task)) {
    return false;
  }
  std::unique_lock lock(b.listings->mutex);
  return b.listings->released.wait_for(lock, std::chrono::seconds(10), [&] { return b.listings->held > 0; });
}

void let_listings_go(Bench& b) {
  {
    const std::lock_guard lock(b.listings->mutex);
    b.listings->hold = false;
  }
  b.listings->released.notify_all();
}

// Until the task has left the slot and no listing is held.
void settle(Bench& b) {
  let_listings_go(b);
  for (int i = 0; i < 2000; ++i) {
    bool idle = false;
    {
      const std::lock_guard lock(b.client->cloud_tasks->lock);
      idle = !b.client->cloud_tasks->task && b.client->cloud_tasks->foreground == 0;
    }
    if (idle && !b.session->sync_permit.taken()) {
      const std::lock_guard lock(b.listings->mutex);
      if (b.listings->held == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The claim benchmarks' host: the links and the credential of the run's
// integration.
CloudHostOptions claim_host(Bench& b) {
  b.links_reply = links_reply_for(b);
  CloudHostOptions options = answering_soon(b);
  options.credential = R"({"result":"credential","integration":{"id":")" + std::string(kIntegration) +
                       R"(","provider":"google_drive","grant_id":")" + kGrant +
                       R"(","enabled":true},"credential":{"grant_id":")" + kGrant +
                       R"(","provider":"google_drive","registration_id":"reg-1","credential_version":3,)"
                       R"("refresh_token":"ref-1"}})";
  return options;
}

void ForcedClaim(benchmark::State& state) {
  Bench& b = bench();
  const ScriptedCloudHost host(b.client, claim_host(b));
  double worst = 0;
  for (auto _ : state) {
    if (!start_waiting_task(b)) {
      state.SkipWithError("the task did not reach Drive");
      break;
    }
    const auto began = std::chrono::steady_clock::now();
    cloud_maintenance::SyncClaim claim =
        b.runtime.run(cloud_maintenance::claim_sync_permit(b.client->cloud_tasks, b.session->sync_permit, true));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(took);
    worst = std::max(worst, took);
    const bool held = claim.permit.has_value();
    claim = cloud_maintenance::SyncClaim();
    settle(b);
    if (!held) {
      state.SkipWithError("the claim got no unit");
      break;
    }
  }
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(ForcedClaim)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

// The abort alone: the slot entered as a forced claim does, then the unit
// looked for without pause.
void AbortFloor(benchmark::State& state) {
  Bench& b = bench();
  const ScriptedCloudHost host(b.client, claim_host(b));
  for (auto _ : state) {
    if (!start_waiting_task(b)) {
      state.SkipWithError("the task did not reach Drive");
      break;
    }
    const auto began = std::chrono::steady_clock::now();
    cloud_transfer::ForegroundEntry entry = cloud_transfer::enter_foreground(b.client->cloud_tasks, true);
    std::optional<client::PermitHold> unit;
    while (!(unit = b.session->sync_permit.try_take())) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    unit.reset();
    entry = cloud_transfer::ForegroundEntry();
    settle(b);
  }
}
BENCHMARK(AbortFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

// A libcurl multi handle driven by a thread of its own with one listing
// in flight (held by the fake Drive); the benchmark's thread removes it
// and wakes the one thread that waits for the removal.
void BareRemoval(benchmark::State& state) {
  Bench& b = bench();
  const std::string url = std::string("https://") + kDriveHost + "/drive/v3/files?spaces=appDataFolder";
  BareDrive drive(b);
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    {
      const std::lock_guard lock(b.listings->mutex);
      b.listings->hold = true;
    }
    curl_easy_setopt(drive.easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(drive.easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(drive.easy, CURLOPT_URL, url.c_str());
    curl_multi_add_handle(multi, drive.easy);
    std::mutex mutex;
    std::condition_variable woken;
    bool removed = false;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point awake;
    std::thread driver([&] {
      while (!stop) {
        int running = 0;
        {
          const std::lock_guard lock(mutex);
          curl_multi_perform(multi, &running);
        }
        curl_multi_poll(multi, nullptr, 0, 5, nullptr);
      }
    });
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      woken.wait(lock, [&] { return removed; });
      awake = std::chrono::steady_clock::now();
    });
    {
      std::unique_lock lock(b.listings->mutex);
      b.listings->released.wait_for(lock, std::chrono::seconds(10), [&] { return b.listings->held > 0; });
    }
    const auto began = std::chrono::steady_clock::now();
    {
      const std::lock_guard lock(mutex);
      curl_multi_remove_handle(multi, drive.easy);
      removed = true;
    }
    woken.notify_one();
    waiter.join();
    state.SetIterationTime(std::chrono::duration<double>(awake - began).count());
    stop = true;
    curl_multi_wakeup(multi);
    driver.join();
    settle(b);
  }
  curl_multi_cleanup(multi);
}
BENCHMARK(BareRemoval)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
