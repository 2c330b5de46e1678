// A transfer run's object work on a 1 MiB object against the scripted
// HTTPS server standing in for Google Drive on loopback, with an
// in-process host that answers each request as soon as it is queued,
// beside bare libcurl programs doing the requests the work requires on
// one kept connection:
// - OutgoingUpload: the object read from the host in 32 parts, its name
//   looked up, the multipart upload, the stored record checked, the host
//   told; BareUpload: the lookup GET and the multipart POST, the 32 parts'
//   base64 decoded and the object hashed once.
// - IncomingReceive: the object's metadata and content downloaded and
//   proved, handed to the host in 32 parts and finished; BareReceive: the
//   two GETs, the content hashed once and the 32 parts' base64 encoded.
// - HostQuestions: the 34 host questions either object exchange asks under
//   the lease, alone: the part of the work the bare programs leave out.
// The run's lease is taken once, outside the timed part.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_drive.h"
#include "leased_run.h"
#include "account.h"
#include "cloud_provider/upload.h"
#include "cloud_transfer/link_receive.h"
#include "cloud_transfer/object_upload.h"
#include "cloud_transfer/provider_operations.h"
#include "json/parse.h"
#include "testing/account_fixture.h"
#include "testing/transfer_sign_in.h"
#include "text/base64.h"
#include "text/digest.h"

namespace {

using namespace quadrel;
using namespace quadrel::testing;
using core::json::Value;

constexpr const char* kDriveHost = "www.googleapis.com";
constexpr std::size_t kObjectBytes = 1048576;
constexpr std::size_t kPart = 32768;
constexpr const char* kGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";

std::string base64_of(std::string_view bytes) {
  return core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Value cloud_answer(const std::string& reply) {
  return *core::json::parse(R"({"result":"cloud","reply":)" + reply + "}");
}

// Answers the client's record requests from a thread of its own, each as
// soon as it is queued: "read" with the object's part at the asked
// offset, "receive_begin" with offset 0, "receive_part" with the part's
// end, "receive_finish" as new, anything else with "ack".
class ImmediateHost {
 public:
  ImmediateHost(std::shared_ptr<client::ClientState> client, const std::string& object) : client_(std::move(client)) {
    for (std::size_t offset = 0; offset < object.size(); offset += kPart) {
      const bool last = offset + kPart >= object.size();
      parts_.push_back(cloud_answer(R"({"result":"part","data":")" + base64_of(object.substr(offset, kPart)) +
                                    R"(","eof":)" + (last ? "true" : "false") + "}"));
      offsets_.push_back(cloud_answer(R"({"result":"offset","bytes":)" +
                                      std::to_string(std::min(offset + kPart, object.size())) + "}"));
    }
    begun_ = cloud_answer(R"({"result":"offset","bytes":0})");
    received_ = cloud_answer(R"({"result":"received","duplicate":false,"more":false})");
    ack_ = cloud_answer(R"({"result":"ack"})");
    thread_ = std::thread([this] { serve(); });
  }
  ~ImmediateHost() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      std::optional<client::RecordHostRequest> asked;
      {
        const std::lock_guard lock(client_->records.mutex);
        if (!client_->records.queue.empty()) {
          asked = std::move(client_->records.queue.front());
          client_->records.queue.pop_front();
        }
      }
      if (!asked) {
        std::this_thread::yield();
        continue;
      }
      client::handle_reply(*client_, asked->id,
                           client::HostAnswer(client::HostAnswer::Kind::Answered, answer(*asked->command.find("command"))));
    }
  }
  Value answer(const Value& command) const {
    const std::string& action = command.find("action")->as_string();
    if (action == "read") return parts_.at(*command.find("offset")->to_u64() / kPart);
    if (action == "receive_begin") return begun_;
    if (action == "receive_part") return offsets_.at(*command.find("offset")->to_u64() / kPart);
    if (action == "receive_finish") return received_;
    return ack_;
  }

  std::shared_ptr<client::ClientState> client_;
  std::vector<Value> parts_;
  std::vector<Value> offsets_;
  Value begun_;
  Value received_;
  Value ack_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Bench {
  Bench() : service(std::vector<std::string>{kDriveHost}) {
    object.resize(kObjectBytes);
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>((i * 131) & 0xFF);
    digest = core::text::sha256_hex(object);
    name = cloud_provider::object_name(name_space, digest);
    record = R"({"id":"file1","name":")" + name + R"(","size":")" + std::to_string(kObjectBytes) +
             R"(","spaces":["appDataFolder"],"version":"3"})";
    find_target = "/drive/v3/files?spaces=appDataFolder&q=" +
                  core::url::form_encode("trashed = false and name = '" + name + "'") + "&pageSize=100&fields=" +
                  core::url::form_encode("nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)");
    upload_target = "/upload/drive/v3/files?uploadType=multipart&fields=" +
                    core::url::form_encode("id,name,size,spaces,parents,version");
    metadata_target = "/drive/v3/files/file1?fields=" + core::url::form_encode("id,name,size,spaces,parents,version");
    service.on("POST", "/v1/cloud/lease", ServiceReply(200, cloud_lease_answer(device_uuid(2), kGrant)));
    service.on("GET", find_target, ServiceReply(200, R"({"files":[]})"));
    service.on("POST", upload_target, ServiceReply(200, record));
    service.on("GET", metadata_target, ServiceReply(200, record));
    service.on("GET", "/drive/v3/files/file1?alt=media", ServiceReply(200, object));
    connect_to = std::string(kDriveHost) + ":443:127.0.0.1:" + std::to_string(service.port());
    if (!sign_in_for_transfers(*client, session, service, runtime.executor(), peer)) throw std::runtime_error("no client");
  }

  cloud_transfer::ProviderAccess drive_access() {
    cloud_provider::ProviderSettings settings;
    settings.extra_roots_pem = service.ca_pem();
    settings.connect_to = {connect_to};
    auto drive = cloud_provider::provider_client(cloud_provider::CloudProvider::GoogleDrive, runtime.executor(),
                                                 settings);
    const std::string token(43, 'a');
    cloud_transfer::ProviderAccess access;
    access.session = cloud_provider::ProviderSession{std::move(*drive),
                                                     core::text::SecureString(token.begin(), token.end())};
    access.expires = core::platform::monotonic_ns() + 3600 * cloud_transfer::kNanosPerSecond;
    return access;
  }

  AccountService service;
  Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  cloud_transfer::PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  cloud_transfer::CloudIntegration integration{kIntegration, core::cloud_sync::CloudProvider::GoogleDrive, kGrant,
                                               true};
  std::string name_space = std::string(64, 'e');
  std::string object;
  std::string digest;
  std::string name;
  std::string record;
  std::string find_target;
  std::string upload_target;
  std::string metadata_target;
  std::string connect_to;
};

Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return *b;
}

using LeasedRun = bench_cloud::LeasedRun<ImmediateHost>;

bool done_with(const cloud_transfer::TransferOutcome& outcome, bool changed) {
  const auto* done = std::get_if<cloud_transfer::Done>(&outcome);
  return done != nullptr && done->changed == changed;
}

void OutgoingUpload(benchmark::State& state) {
  Bench& b = bench();
  const LeasedRun run(b, b.object);
  if (!run.lease) {
    state.SkipWithError("no lease");
    return;
  }
  const cloud_transfer::RunScope scope = run.scope(b);
  core::cloud_sync::CloudObject outgoing;
  outgoing.integration_id = *core::domain::parse_uuid(kIntegration);
  outgoing.name_space = b.name_space;
  outgoing.object_id = b.digest;
  outgoing.bytes = kObjectBytes;
  const cloud_transfer::StoreObject store = cloud_transfer::provider_operations().store;
  for (auto _ : state) {
    const cloud_transfer::TransferOutcome outcome =
        b.runtime.run(cloud_transfer::upload_outgoing_objects(scope, {outgoing}, 1, store));
    if (!done_with(outcome, true)) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}
BENCHMARK(OutgoingUpload)->UseRealTime();

asio::awaitable<std::variant<cloud_transfer::ListedPage, cloud::TransferFailure>> one_object_page(
    cloud_provider::StoredObject object) {
  cloud_transfer::ListedPage page;
  page.objects.push_back(std::move(object));
  co_return page;
}

void IncomingReceive(benchmark::State& state) {
  Bench& b = bench();
  const LeasedRun run(b, b.object);
  if (!run.lease) {
    state.SkipWithError("no lease");
    return;
  }
  const cloud_transfer::RunScope scope = run.scope(b);
  const cloud_provider::StoredObject listed{b.name_space, b.digest,      "file1", b.name, std::nullopt, kObjectBytes,
                                           cloud_provider::CloudProvider::GoogleDrive};
  cloud_transfer::ReceiveProvider provider;
  // The listing is the benchmark's own: only the object's work is timed.
  provider.list_page = [listed](const cloud_transfer::RunScope&, std::string, std::optional<std::string>) {
    return one_object_page(listed);
  };
  provider.download = cloud_transfer::provider_operations().receive.download;
  cloud_transfer::CloudLinkView link;
  link.integration = b.integration;
  link.active = true;
  link.data_namespace = b.name_space;
  link.receipt_namespace = std::string(64, 'f');
  for (auto _ : state) {
    const cloud_transfer::TransferOutcome outcome =
        b.runtime.run(cloud_transfer::receive_link(scope, link, b.name_space, provider));
    if (!done_with(outcome, true)) {
      state.SkipWithError("the receive failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}
BENCHMARK(IncomingReceive)->UseRealTime();

// The host traffic both object benchmarks carry beside the provider's: 34
// questions under the lease (32 parts, and the two that open and close an
// object's exchange), each answered by the in-process host.
asio::awaitable<bool> ask_parts(const cloud_transfer::TransferContext* context, core::domain::Uuid integration,
                                std::string object_id) {
  for (std::size_t i = 0; i < kObjectBytes / kPart + 2; ++i) {
    const std::size_t offset = (i % (kObjectBytes / kPart)) * kPart;
    core::cloud_sync::CloudCommand read = core::cloud_sync::cloud_actions::Read{integration, object_id, offset};
    auto answer = co_await cloud_transfer::ask_host_under_lease(*context, std::move(read));
    if (answer.index() != 0) co_return false;
  }
  co_return true;
}

void HostQuestions(benchmark::State& state) {
  Bench& b = bench();
  const LeasedRun run(b, b.object);
  if (!run.lease) {
    state.SkipWithError("no lease");
    return;
  }
  const core::domain::Uuid integration = *core::domain::parse_uuid(kIntegration);
  for (auto _ : state) {
    if (!b.runtime.run(ask_parts(&run.lease->context(), integration, b.digest))) {
      state.SkipWithError("a question failed");
      break;
    }
  }
}
BENCHMARK(HostQuestions)->UseRealTime();

// One kept connection to the loopback Drive, the benchmark's token on it.
struct BareDrive : bench_drive::BareDrive {
  explicit BareDrive(Bench& b) : bench_drive::BareDrive(b.service.ca_pem(), std::string(43, 'a'), b.connect_to) {}
};

void BareUpload(benchmark::State& state) {
  Bench& b = bench();
  const std::string base = std::string("https://") + kDriveHost;
  std::vector<std::string> parts;
  for (std::size_t offset = 0; offset < kObjectBytes; offset += kPart) {
    parts.push_back(base64_of(std::string_view(b.object).substr(offset, kPart)));
  }
  BareDrive drive(b);
  const std::string boundary = cloud_provider::drive_upload_boundary(b.digest, b.object);
  curl_slist* multipart = curl_slist_append(nullptr, ("authorization: Bearer " + std::string(43, 'a')).c_str());
  multipart = curl_slist_append(multipart, ("content-type: multipart/related; boundary=" + boundary).c_str());
  multipart = curl_slist_append(multipart, "Expect:");  // no wait for a 100 before the body
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    for (const std::string& part : parts) {
      const auto decoded = core::text::decode_base64(part);
      bytes.append(decoded->begin(), decoded->end());
    }
    const std::string body = cloud_provider::drive_upload_body(boundary, b.name, bytes);
    if (core::text::sha256_hex(bytes) != b.digest || !drive.get(base + b.find_target) ||
        !drive.post(base + b.upload_target, body, multipart)) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
  curl_slist_free_all(multipart);
}
BENCHMARK(BareUpload)->UseRealTime();

void BareReceive(benchmark::State& state) {
  Bench& b = bench();
  const std::string base = std::string("https://") + kDriveHost;
  BareDrive drive(b);
  std::size_t encoded = 0;
  for (auto _ : state) {
    if (!drive.get(base + b.metadata_target) || !drive.get(base + "/drive/v3/files/file1?alt=media") ||
        drive.answer.size() != kObjectBytes || core::text::sha256_hex(drive.answer) != b.digest) {
      state.SkipWithError("the receive failed");
      break;
    }
    for (std::size_t offset = 0; offset < kObjectBytes; offset += kPart) {
      encoded += base64_of(std::string_view(drive.answer).substr(offset, kPart)).size();
    }
  }
  benchmark::DoNotOptimize(encoded);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}
BENCHMARK(BareReceive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
