// What the CloudKit tests share: a local CloudKit stand-in that also
// serves the asset addresses (reached under their real domains through a
// connect-to map), the host's answers to the CloudKit token asks, and a
// fixture with a CloudKit session and broker on the stand-in and this test
// playing the host that lends the web-auth tokens.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client.h"
#include "cloud_provider/icloud/request.h"
#include "cloud_provider/provider.h"
#include "cloud_transfer/cloudkit_session.h"
#include "cloudkit_credentials.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {
inline void PrintTo(const ProviderError& error, std::ostream* out) {
  *out << "kind " << int(error.kind) << " delay " << (error.retry_after ? int(*error.retry_after) : -1) << " status "
       << error.status;
}
}  // namespace quadrel::cloud_provider

namespace quadrel::cloud_provider::icloud::testing {

using quadrel::testing::ServiceReply;
using Value = core::json::Value;

inline constexpr std::int64_t kHostNow = 1700000000000;
inline constexpr const char* kQueryPath = "/database/1/iCloud.app.quadrel/development/private/records/query";
inline constexpr const char* kLookupPath = "/database/1/iCloud.app.quadrel/development/private/records/lookup";
inline constexpr const char* kModifyPath = "/database/1/iCloud.app.quadrel/development/private/records/modify";
inline constexpr const char* kAssetsPath = "/database/1/iCloud.app.quadrel/development/private/assets/upload";
// Asset addresses lie below the download domains; the stand-in answers
// for this name as well.
inline constexpr const char* kAssetHost = "cvws.icloud-content.com";

template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}

// The local CloudKit: the database operations answered in turn from one
// list of answers (their queries carry the tokens: they are told apart by
// their paths only), and every other route as the service is told.
class CloudKitStandIn {
 public:
  CloudKitStandIn() : service({kAssetHost}) {
    for (const char* path : {kQueryPath, kLookupPath, kModifyPath, kAssetsPath}) {
      service.on("POST", path, [this](const quadrel::testing::ServiceRequest&) {
        const std::lock_guard lock(replies_mutex);
        if (replies.empty()) return ServiceReply(404, "");
        ServiceReply reply = replies.front();
        replies.pop_front();
        return reply;
      });
    }
  }
  // The next database operation's answer.
  void answer_with(ServiceReply reply) {
    const std::lock_guard lock(replies_mutex);
    replies.push_back(std::move(reply));
  }
  // The providers' settings that reach the stand-in as CloudKit and as
  // the asset domain.
  ProviderSettings settings() const {
    ProviderSettings settings;
    settings.cloudkit_base = service.url();
    settings.extra_roots_pem = service.ca_pem();
    settings.connect_to = {std::string(kAssetHost) + ":443:127.0.0.1:" + std::to_string(service.port())};
    return settings;
  }

  // The stand-in's answers outlive it: its thread may still answer a
  // request the runtime left while the test ends.
  std::mutex replies_mutex;
  std::deque<ServiceReply> replies;
  quadrel::testing::AccountService service;
};

// The host's answer to a CloudKit ask: a lending of "tok+/=" for a
// reservation, under credential version 3 for a minute from the ask's
// "now_ms"; a settlement for a settle or a reject, saying whether the host
// holds a token to lend.
inline std::string cloudkit_host_reply(const Value& command, bool holds_token) {
  if (command.find("action")->as_string() == "cloudkit_reserve") {
    return R"({"result":"cloudkit_reserved","request_id":")" + command.find("request_id")->as_string() +
           R"(","generation":4,"credential_version":3,"web_auth_token":"tok+/=","lease_until_ms":)" +
           std::to_string(*command.find("now_ms")->to_u64() + 60000) + "}";
  }
  return std::string(R"({"result":"cloudkit_settled","credential_version":3,"available":)") +
         (holds_token ? "true}" : "false}");
}

class CloudKitFixture : public ::testing::Test, protected CloudKitStandIn {
 protected:
  CloudKitFixture() {
    session->account_id = "acc";
    session->device_id = "dev";
    session->endpoint_id = "end";
    {
      const std::lock_guard lock(client->main);
      client->state.session = session;
      client->state.session_active = true;
      client->state.status = *core::json::parse(R"({"phase":"online"})");
    }
    const std::string api = "api+/=token";
    auto opened = cloud_transfer::open_cloudkit_session("development", core::text::SecureString(api.begin(), api.end()),
                                                        runtime.executor(), settings());
    EXPECT_TRUE(opened);
    cloudkit = std::make_shared<cloud_transfer::CloudKitSession>(std::move(*opened));
    broker->client = client;
    broker->session = session;
    broker->integration_id = *core::domain::parse_uuid("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
    broker->grant_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    broker->container = cloudkit->container;
    broker->api_token_sha256 = cloudkit->api_token_sha256;
    broker->environment = "development";
    broker->credential_version = 3;
    host = std::thread([this] { play_host(); });
  }
  ~CloudKitFixture() override {
    host_done = true;
    host.join();
    cloudkit.reset();
  }

  // Answers every host ask: a lending of "tok+/=" (or `reserve_reply`),
  // and a settlement for every settle and reject, all kept in `asked`.
  void play_host() {
    while (!host_done) {
      std::vector<std::pair<std::uint64_t, Value>> taken;
      {
        const std::lock_guard lock(client->cloud_requests.mutex);
        for (const auto& request : client->cloud_requests.queue) taken.emplace_back(request.id, request.command);
        client->cloud_requests.queue.clear();
      }
      for (auto& [id, command] : taken) {
        const bool reserving = command.find("action")->as_string() == "cloudkit_reserve";
        const std::string reply =
            reserving && !reserve_reply.empty() ? reserve_reply : cloudkit_host_reply(command, host_holds_fresh);
        {
          const std::lock_guard lock(asked_mutex);
          asked.push_back(command);
        }
        client::handle_cloud_reply(*client, id,
                                   client::HostAnswer(client::HostAnswer::Kind::Answered, *core::json::parse(reply)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The actions the host was asked, with the settle's outcome.
  std::vector<std::string> host_saw() {
    const std::lock_guard lock(asked_mutex);
    std::vector<std::string> out;
    for (const Value& command : asked) {
      std::string line = command.find("action")->as_string();
      if (const Value* outcome = command.find("outcome")) line += " " + core::json::write(*outcome).value_or("");
      out.push_back(line);
    }
    return out;
  }

  ProviderResult<Value> send(const std::string& operation = "records/query") {
    return finish(send_request(*cloudkit, broker, operation, *core::json::parse(R"({"query":{}})"), stop));
  }

  // Runs the work on a strand of its own, the host holding a token again
  // whatever the last settlement said.
  template <class T>
  T finish(asio::awaitable<T> work) {
    {
      const std::lock_guard lock(broker->mutex);
      broker->available = true;
    }
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    asio::co_spawn(asio::make_strand(runtime.executor()), deliver_to(std::move(work), out), asio::detached);
    return future.get();
  }

  quadrel::testing::Runtime runtime;
  core::platform::testing::ScopedClock clock{[] { return kHostNow; }};
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  std::shared_ptr<cloud_transfer::CloudKitSession> cloudkit;
  std::shared_ptr<cloudkit_credentials::CloudKitContext> broker =
      std::make_shared<cloudkit_credentials::CloudKitContext>();
  std::atomic<bool> go_on{true};
  CancelSender sender;
  StopCheck stop = make_stop_check(sender, [this] { return go_on.load(); });
  std::string reserve_reply;
  std::mutex asked_mutex;
  std::vector<Value> asked;
  // Whether the host's settlements report a usable token.
  std::atomic<bool> host_holds_fresh{false};
  std::atomic<bool> host_done{false};
  std::thread host;
};


// One stored object of `content` in the namespace: its record as a
// lookup or save answers it, and the object the record reads as.
struct StoredAsset {
  explicit StoredAsset(std::string bytes) : content(std::move(bytes)) {}

  std::string content;
  std::string name_space = std::string(64, 'a');
  std::string tag = "tag-1";
  std::string path = "/asset/1";
  // The size the record claims, when not the content's.
  std::optional<std::size_t> claimed_size;

  std::size_t size() const { return claimed_size.value_or(content.size()); }
  std::string digest() const { return core::text::sha256_hex(content); }
  std::string name() const { return object_name(name_space, digest()); }
  std::string url() const { return std::string("https://") + kAssetHost + path; }
  std::string record() const {
    const std::string size = std::to_string(this->size());
    return R"({"recordName":")" + name() + R"(","recordType":"QuadrelCiphertext","recordChangeTag":")" + tag +
           R"(","fields":{"namespace":{"value":")" + name_space + R"("},"digest":{"value":")" + digest() +
           R"("},"bytes":{"value":)" + size + R"(},"ciphertext":{"value":{"size":)" + size +
           R"(,"downloadURL":")" + url() + R"("}}}})";
  }
  std::string answer() const { return R"({"records":[)" + record() + "]}"; }
  StoredObject object() const {
    return StoredObject{name_space, digest(), name(), name(), tag, size(), CloudProvider::ICloud};
  }
};

// The paths the stand-in was asked, in order, without their queries.
inline std::vector<std::string> paths_asked(const quadrel::testing::AccountService& service) {
  std::vector<std::string> paths;
  for (const auto& request : service.requests()) paths.push_back(request.target.substr(0, request.target.find('?')));
  return paths;
}

template <class T>
std::optional<ProviderError> failure_of(const ProviderResult<T>& result) {
  return result ? std::nullopt : std::optional<ProviderError>(result.error());
}

}  // namespace quadrel::cloud_provider::icloud::testing
