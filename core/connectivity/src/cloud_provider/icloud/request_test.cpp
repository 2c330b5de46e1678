// The CloudKit sender against a local CloudKit stand-in, with this test
// playing the host that lends the web-auth tokens.
#include "cloud_provider/icloud/request.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "cloud_client.h"
#include "cloud_provider/icloud/lookup.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"

namespace quadrel::cloud_provider {
// Placed in the namespace of ProviderError and outside the unnamed one, because GoogleTest finds
// PrintTo by the type of its argument. A missing delay prints as -1.
void PrintTo(const ProviderError& error, std::ostream* out) {
  *out << "kind " << int(error.kind) << " delay " << (error.retry_after ? int(*error.retry_after) : -1) << " status "
       << error.status;
}
namespace icloud {
namespace {

using Kind = ProviderErrorKind;
using quadrel::testing::ServiceReply;
using Value = core::json::Value;

// The scoped clock is fixed at this time, and the lent lease ends 60000 ms after it, so a lease
// does not run out however slowly the test runs.
constexpr std::int64_t kHostNow = 1700000000000;
constexpr const char* kQueryPath = "/database/1/iCloud.app.quadrel/development/private/records/query";
constexpr const char* kLookupPath = "/database/1/iCloud.app.quadrel/development/private/records/lookup";

template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}

// One send goes from the test thread to the runtime, which asks the host thread for a token, posts
// to the local service and reports the outcome back to the host. The test thread is blocked in
// finish all that time, which is why the host needs a thread of its own.
class CloudKitSender : public ::testing::Test {
 protected:
  CloudKitSender() {
    session->account_id = "acc";
    session->device_id = "dev";
    session->endpoint_id = "end";
    {
      const std::lock_guard lock(client->main);
      client->state.session = session;
      client->state.session_active = true;
      client->state.status = *core::json::parse(R"({"phase":"online"})");
    }
    ProviderSettings settings;
    settings.cloudkit_base = service.url();
    // The local service presents a certificate from its own authority, so that authority is added
    // to the roots the session accepts.
    settings.extra_roots_pem = service.ca_pem();
    // Contains +, / and =, which have to be percent-encoded in the query.
    const std::string api = "api+/=token";
    auto opened = cloud_transfer::open_cloudkit_session("development", core::text::SecureString(api.begin(), api.end()),
                                                        runtime.executor(), settings);
    EXPECT_TRUE(opened);
    cloudkit = std::make_shared<cloud_transfer::CloudKitSession>(std::move(*opened));
    broker->client = client;
    broker->session = session;
    broker->integration_id = *core::domain::parse_uuid("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
    broker->grant_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Taken from the opened session, so that the broker and the session name the same container
    // and API token.
    broker->container = cloudkit->container;
    broker->api_token_sha256 = cloudkit->api_token_sha256;
    broker->environment = "development";
    broker->credential_version = 3;
    // The query carries the tokens: the stand-in answers by the path.
    for (const char* path : {kQueryPath, kLookupPath}) {
      service.on("POST", path, [this](const quadrel::testing::ServiceRequest&) {
        const std::lock_guard lock(replies_mutex);
        // Runs while the service handles a request. With no reply prepared it answers 404 at once,
        // so an unexpected extra request shows up as a failure and not as a hang.
        if (replies.empty()) return ServiceReply(404, "");
        ServiceReply reply = replies.front();
        replies.pop_front();
        return reply;
      });
    }
    // Started last, once the client, the session and the broker are filled in.
    host = std::thread([this] { play_host(); });
  }
  void answer_with(ServiceReply reply) {
    const std::lock_guard lock(replies_mutex);
    replies.push_back(std::move(reply));
  }
  ~CloudKitSender() override {
    // The thread has to be told to stop and joined before the members it uses are destroyed;
    // destroying a thread that is still joinable ends the program.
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
        // Ids and commands are copied out and the lock released before handle_cloud_reply is
        // called for them.
        const std::lock_guard lock(client->cloud_requests.mutex);
        for (const auto& request : client->cloud_requests.queue) taken.emplace_back(request.id, request.command);
        client->cloud_requests.queue.clear();
      }
      for (auto& [id, command] : taken) {
        const std::string action = command.find("action")->as_string();
        // Answers both a settle and a reject; a reserve replaces it below. Version 3 is the one
        // the broker holds.
        std::string reply = std::string(R"({"result":"cloudkit_settled","credential_version":3,"available":)") +
                            (host_holds_fresh ? "true}" : "false}");
        if (action == "cloudkit_reserve") {
          // Repeats the request id from the command, as the sender makes a new one for each
          // reservation.
          reply = reserve_reply.empty()
                      ? R"({"result":"cloudkit_reserved","request_id":")" + command.find("request_id")->as_string() +
                            R"(","generation":4,"credential_version":3,"web_auth_token":"tok+/=","lease_until_ms":)" +
                            std::to_string(kHostNow + 60000) + "}"
                      : reserve_reply;
        }
        {
          // Recorded before the reply goes out, so once a send has returned, host_saw includes
          // everything the sender got an answer to.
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
      // A settle is the command with an outcome, so reserve and reject show up as the bare action.
      if (const Value* outcome = command.find("outcome")) line += " " + core::json::write(*outcome).value_or("");
      out.push_back(line);
    }
    return out;
  }

  // Posts a fixed body and waits for the result, so two sends in a row cannot overlap.
  ProviderResult<Value> send(const std::string& operation = "records/query") {
    return finish(send_request(*cloudkit, broker, operation, *core::json::parse(R"({"query":{}})"), stop));
  }

  // Runs the work on a strand of its own, the host holding a token again
  // whatever the last settlement said.
  template <class T>
  T finish(asio::awaitable<T> work) {
    {
      const std::lock_guard lock(broker->mutex);
      // A settlement with available = false would otherwise carry over into the next send of the
      // same test.
      broker->available = true;
    }
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    asio::co_spawn(asio::make_strand(runtime.executor()), deliver_to(std::move(work), out), asio::detached);
    // Blocks the calling thread until the work is done, so it must not be called from the runtime
    // that has to run that work.
    return future.get();
  }

  // The stand-in's answers outlive it: its thread may still answer a
  // request the runtime left while the test ends.
  std::mutex replies_mutex;
  std::deque<ServiceReply> replies;
  quadrel::testing::AccountService service;
  // Declared after the service, so the runtime is destroyed first and the service outlives the
  // work running on it.
  quadrel::testing::Runtime runtime;
  core::platform::testing::ScopedClock clock{[] { return kHostNow; }};
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  std::shared_ptr<cloud_transfer::CloudKitSession> cloudkit;
  std::shared_ptr<cloudkit_credentials::CloudKitContext> broker =
      std::make_shared<cloudkit_credentials::CloudKitContext>();
  // Atomic because a test may clear it from another thread while the sender is checking it.
  std::atomic<bool> go_on{true};
  CancelSender sender;
  // Built from sender and go_on, so it has to be declared after both.
  StopCheck stop = make_stop_check(sender, [this] { return go_on.load(); });
  // The host thread reads this without a lock, so a test may change it only between sends, when no
  // ask is waiting.
  std::string reserve_reply;
  std::mutex asked_mutex;
  std::vector<Value> asked;
  // Whether the host's settlements report a usable token.
  std::atomic<bool> host_holds_fresh{false};
  std::atomic<bool> host_done{false};
  std::thread host;
};

// Success becomes an empty optional, so a table row expects success by giving no failure.
std::optional<ProviderError> failure_of(const ProviderResult<Value>& result) {
  return result ? std::nullopt : std::optional<ProviderError>(result.error());
}

TEST_F(CloudKitSender, OnePostCarriesBothTokensAndTheSuccessorGoesToTheHost) {
  answer_with(ServiceReply(200, R"({"records":[]})").with_header("x-apple-cloudkit-web-auth-token", "next+1"));
  const auto answer = send();
  ASSERT_TRUE(answer) << int(answer.error().kind) << " " << answer.error().status << " "
                      << (service.requests().empty() ? "" : service.requests()[0].target);
  EXPECT_EQ(core::json::write(*answer).value_or(""), R"({"records":[]})");
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // In both tokens + becomes %2B, / becomes %2F and = becomes %3D: "tok+/=" is sent as
  // tok%2B%2F%3D. A bare + in a query is often read as a space.
  EXPECT_EQ(seen[0].target, std::string(kQueryPath) + "?ckAPIToken=api%2B%2F%3Dtoken&ckWebAuthToken=tok%2B%2F%3D");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"query":{}})");
  // The successor is passed on as it came in the header, with its + unencoded, and after the
  // reserve, because the settle closes that lending.
  EXPECT_EQ(host_saw(), (std::vector<std::string>{"cloudkit_reserve",
                                                  R"(cloudkit_settle {"kind":"response","successor":"next+1"})"}));
}

TEST_F(CloudKitSender, EachAnswerSettlesOnceAndIsJudged) {
  // The three settle lines the rows below choose from. They differ in what the answer tells about
  // the lent token: used normally, unclear, or refused.
  const std::string response_null = R"(cloudkit_settle {"kind":"response","successor":null})";
  const std::string uncertain = R"(cloudkit_settle {"kind":"uncertain"})";
  const std::string rejected = R"(cloudkit_settle {"kind":"authentication_rejected"})";
  // The settlement follows the status and headers, the failure also the body. A 401 settles as
  // rejected, yet THROTTLED in its body makes the failure RateLimited. A refusal inside a 200
  // settles as a response first and then takes a separate reject. NOT_FOUND on a record is no
  // failure here. Two successor headers, an empty session header or a redirect leave the token's
  // state uncertain. A body one byte over kAnswerLimit still settles as a response, and
  // retry-after 30 becomes the delay.
  struct Case {
    ServiceReply reply;
    std::optional<ProviderError> failure;
    std::vector<std::string> host;
  } cases[] = {
      {ServiceReply(401, "{}"), ProviderError{Kind::Unauthorized, std::nullopt, 401}, {"cloudkit_reserve", rejected}},
      {ServiceReply(401, R"({"serverErrorCode":"THROTTLED"})"),
       ProviderError{Kind::RateLimited, std::nullopt, 0},
       {"cloudkit_reserve", rejected}},
      {ServiceReply(200, R"({"serverErrorCode":"AUTHENTICATION_FAILED"})"),
       provider_error(Kind::Unauthorized),
       {"cloudkit_reserve", response_null, "cloudkit_reject"}},
      {ServiceReply(200, R"({"records":[{"serverErrorCode":"ACCESS_DENIED"}]})"),
       provider_error(Kind::Unauthorized),
       {"cloudkit_reserve", response_null, "cloudkit_reject"}},
      {ServiceReply(200, R"({"records":[{"serverErrorCode":"NOT_FOUND"}]})"),
       std::nullopt,
       {"cloudkit_reserve", response_null}},
      {ServiceReply(200, "{}")
           .with_header("x-apple-cloudkit-web-auth-token", "a")
           .with_header("x-apple-cloudkit-web-auth-token", "b"),
       provider_error(Kind::Unauthorized),
       {"cloudkit_reserve", uncertain}},
      {ServiceReply(200, "{}").with_header("x-apple-cloudkit-session", ""),
       provider_error(Kind::Unauthorized),
       {"cloudkit_reserve", uncertain}},
      {ServiceReply(302, "").with_header("location", "https://elsewhere.example/"),
       ProviderError{Kind::Redirect, std::nullopt, 302},
       {"cloudkit_reserve", uncertain}},
      {ServiceReply(200, std::string(kAnswerLimit + 1, ' ')),
       provider_error(Kind::LimitExceeded),
       {"cloudkit_reserve", response_null}},
      {ServiceReply(503, "down").with_header("retry-after", "30"),
       ProviderError{Kind::ServerError, 30, 503},
       {"cloudkit_reserve", response_null}},
  };
  for (const Case& c : cases) {
    {
      const std::lock_guard lock(asked_mutex);
      // The sends share one host log, so it is emptied to compare the asks of this row alone.
      asked.clear();
    }
    answer_with(c.reply);
    EXPECT_EQ(failure_of(send()), c.failure) << c.reply.status << " " << c.reply.body.substr(0, 60);
    EXPECT_EQ(host_saw(), c.host) << c.reply.status << " " << c.reply.body.substr(0, 60);
  }
}

TEST_F(CloudKitSender, AHostHoldingAFreshTokenTurnsARefusalIntoAShortWait) {
  // The settlements now say available = true. The first reply gave RateLimited in the table above;
  // here the same 401 becomes a ServerError with a delay of 1 second.
  host_holds_fresh = true;
  answer_with(ServiceReply(401, R"({"serverErrorCode":"THROTTLED"})"));
  answer_with(ServiceReply(200, R"({"serverErrorCode":"ACCESS_DENIED"})"));
  // The settle's answer wins and the body is not read.
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 1, 0}));
  // The reject's answer wins over Unauthorized.
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 1, 0}));
  // A token refused in the body takes a reject after the settle, so the reject is the last thing
  // the host heard.
  EXPECT_EQ(host_saw().back(), "cloudkit_reject");
}

TEST_F(CloudKitSender, ALookupAsksForOneNameAndJudgesItsRecord) {
  const std::string space(64, 'a');
  const std::string digest(64, 'b');
  // The record name is built from the namespace and the digest, 64 characters each, between "qd1-"
  // and ".bin".
  const std::string name = "qd1-" + space + "-" + digest + ".bin";
  const std::string found = R"({"records":[{"recordName":")" + name +
                            R"(","recordType":"QuadrelCiphertext","recordChangeTag":"t1","fields":{)"
                            R"("namespace":{"value":")" +
                            space + R"("},"digest":{"value":")" + digest +
                            R"("},"bytes":{"value":3},"ciphertext":{"value":{"size":3}}}}]})";
  answer_with(ServiceReply(200, found));
  const auto object = finish(find_object(*cloudkit, broker, space, digest, stop));
  ASSERT_TRUE(object);
  // Two levels: the result tells whether the lookup worked, the optional inside it whether the
  // object exists.
  ASSERT_TRUE(*object);
  // The record name fills two fields of the object, and the size 3 agrees with both "bytes" and
  // the ciphertext's size in the answer.
  EXPECT_EQ(**object, (StoredObject{space, digest, name, name, "t1", 3, CloudProvider::ICloud}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, R"({"records":[{"recordName":")" + name +
                                            R"("}],"desiredKeys":["namespace","digest","bytes","ciphertext"]})");

  // A successful lookup can still find nothing, which is what none = true expects for NOT_FOUND.
  // The throttled record passes its retryAfter of 5 on as the delay. An empty list is InvalidData,
  // since one name was asked for and even a missing one gets an entry. A record of another type
  // under the right name is a Conflict.
  struct Case {
    std::string answer;
    std::optional<ProviderError> failure;
    bool none;
  } cases[] = {
      {R"({"records":[{"recordName":")" + name + R"(","serverErrorCode":"NOT_FOUND"}]})", std::nullopt, true},
      {R"({"records":[{"recordName":")" + name + R"(","serverErrorCode":"THROTTLED","retryAfter":5}]})",
       ProviderError{Kind::RateLimited, 5, 0}, false},
      {R"({"records":[]})", provider_error(Kind::InvalidData), false},
      {R"({"records":[{"recordName":")" + name + R"(","recordType":"Other"}]})", provider_error(Kind::Conflict), false},
  };
  for (const Case& c : cases) {
    answer_with(ServiceReply(200, c.answer));
    const auto record = finish(lookup_record(*cloudkit, broker, space, digest, stop));
    // failure_of takes a ProviderResult<Value>, so any success is turned into an empty value and
    // only the error is carried over. The line below checks whether a record was found.
    EXPECT_EQ(failure_of(record ? ProviderResult<Value>(Value()) : core::fail(record.error())), c.failure) << c.answer;
    if (record) EXPECT_EQ(!*record, c.none) << c.answer;
  }

  // A name that is not an object's sends nothing and asks the host nothing.
  service.clear_requests();
  // Counted beforehand because the host's log still holds the asks of the lookups above.
  const std::size_t asks = host_saw().size();
  // Has the right length of 64 but uses capital letters, so its characters alone cause the
  // refusal.
  const auto refused = finish(lookup_record(*cloudkit, broker, std::string(64, 'A'), digest, stop));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidData);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(host_saw().size(), asks);
}

TEST_F(CloudKitSender, StopsAndRefusedLendingsSettleWhatWasLent) {
  // Stopped before anything: neither the host nor the service is asked.
  go_on = false;
  EXPECT_EQ(failure_of(send()), provider_error(Kind::Stopped));
  EXPECT_TRUE(host_saw().empty());

  // A lending already over: refused, nothing sent.
  go_on = true;
  reserve_reply = R"({"result":"cloudkit_busy","retry_after_ms":1001})";
  // 1001 ms is rounded up to 2 seconds; rounding down would retry before the host is ready.
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 2, 0}));
  reserve_reply.clear();
  // Covers both parts so far: neither the stopped send nor the refused lending reached the
  // service.
  EXPECT_EQ(service.requests().size(), 0u);

  // A stop while the request is pending settles "uncertain".
  answer_with(ServiceReply(200, "{}").delayed(std::chrono::milliseconds(3000)));
  // A thread of its own, because send blocks this one. It waits until the service has the request,
  // so the stop comes after the token was lent and sent, and well within the 3 seconds the reply
  // is held back.
  std::thread stopper([this] {
    service.wait_for_requests(1);
    go_on = false;
  });
  EXPECT_EQ(failure_of(send()), provider_error(Kind::Stopped));
  stopper.join();
  // The request had gone out without an answer, so it cannot be known whether the token was used,
  // and the host is told just that.
  EXPECT_EQ(host_saw().back(), R"(cloudkit_settle {"kind":"uncertain"})");
}

}  // namespace
}  // namespace icloud
}  // namespace quadrel::cloud_provider
