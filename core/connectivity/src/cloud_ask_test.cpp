// Asking the host for the engine's cloud integrations, and closing a
// CloudKit reservation, on a client state this test plays the host of.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "cloud_client.h"
#include "cloudkit_credentials.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/account_fixture.h"

namespace quadrel::cloud_client {
namespace {

using client::HostAnswer;
using core::cloud_sync::CloudKitOutcome;
using core::cloud_sync::OutcomeKind;
namespace actions = core::cloud_sync::integration_actions;

Value parsed(const std::string& text) { return *core::json::parse(text); }

// The coroutine takes both arguments by value, so its frame keeps the work and the promise alive
// after spawn has returned.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}
// Starts the work on the runtime; its result arrives in the future.
template <class T>
std::future<T> spawn(asio::any_io_executor executor, asio::awaitable<T> work) {
  auto out = std::make_shared<std::promise<T>>();
  // Taken before the promise is moved away. The coroutine then holds the last reference, so if the
  // work ends without a result, get() throws and does not wait for good.
  auto future = out->get_future();
  asio::co_spawn(executor, deliver(std::move(work), std::move(out)), asio::detached);
  return future;
}

// An ask passes through two containers under cloud_requests.mutex: the queue, until the host takes
// it, and pending, until it is answered or given up. The asks run on the runtime while the test
// thread acts as the host, taking ids from the queue and answering through handle_cloud_reply.
class HostAsks : public ::testing::Test {
 protected:
  HostAsks() {
    session->account_id = "acc";
    session->device_id = "dev";
    session->endpoint_id = "end";
    const std::lock_guard lock(client->main);
    client->state.session = session;
    client->state.session_active = true;
    client->state.status = parsed(R"({"phase":"online"})");
  }

  // Returns before the ask has reached the queue. A test that depends on the ask being there has
  // to wait for it, with until_waiting or answer_next.
  std::future<Result<Value>> ask(CloudIntegrationCommand command) {
    return spawn(runtime.executor(), ask_host(client, session, std::move(command), false, Asker::Worker));
  }
  // The scope repeats the ids of the fixture's session.
  static CloudIntegrationCommand list() { return actions::List{{"acc", "dev", "end"}}; }

  // The ids queued for the host, oldest first, taken as a poll takes them.
  std::vector<std::uint64_t> take_queued() {
    std::vector<std::uint64_t> ids;
    const std::lock_guard lock(client->cloud_requests.mutex);
    for (const auto& request : client->cloud_requests.queue) ids.push_back(request.id);
    // Empties the queue and leaves pending alone: an ask that was taken still waits for its
    // answer.
    client->cloud_requests.queue.clear();
    return ids;
  }
  // Counts asks without an answer, whether or not the host has taken them from the queue.
  std::size_t waiting() {
    const std::lock_guard lock(client->cloud_requests.mutex);
    return client->cloud_requests.pending.size();
  }
  // Looks up to 500 times, 5 ms apart, so it gives up after about two and a half seconds.
  bool until_waiting(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (waiting() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Answers the first request that comes.
  std::uint64_t answer_next(HostAnswer::Kind kind, const std::string& reply = "{}") {
    for (int i = 0; i < 500; ++i) {
      // This takes the whole queue but answers only its first id, so it suits a test with one ask
      // queued at a time.
      const auto ids = take_queued();
      if (!ids.empty()) {
        client::handle_cloud_reply(*client, ids.front(), HostAnswer(kind, parsed(reply)));
        return ids.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Does not end the test by itself. The 0 returned next cannot be mistaken for an id, as
    // numbers start at one.
    ADD_FAILURE() << "nothing was asked";
    return 0;
  }

  // The client and the session are declared before the runtime, so the runtime is destroyed first,
  // while both still exist.
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  testing::Runtime runtime;
};

// 0xffff marks success, so an ask that unexpectedly succeeds fails a comparison with the expected
// failure kind.
std::uint16_t kind_of(const Result<Value>& result) { return result ? 0xffff : result.error().kind; }

TEST_F(HostAsks, NumbersStartAtOneAndAFifthWaitingAskQueuesNothing) {
  std::vector<std::future<Result<Value>>> asks;
  for (int i = 0; i < 4; ++i) asks.push_back(ask(list()));
  // All four must be registered before the queue is read, or some ids could be missing from it.
  ASSERT_TRUE(until_waiting(4));
  EXPECT_EQ(take_queued(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  auto fifth = ask(list());
  // Nobody answers here, so get() returns only because the fifth ask is refused outright.
  EXPECT_EQ(kind_of(fifth.get()), cloud::kind::kNotWanted);
  EXPECT_TRUE(take_queued().empty());

  // Answers arrive by id and not by order: 2 belongs to the second ask started, while 1, 3 and 4
  // keep waiting.
  client::handle_cloud_reply(*client, 2, HostAnswer(HostAnswer::Kind::Answered, parsed(R"({"result":"ack"})")));
  const auto answered = asks[1].get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(core::json::write(*answered).value_or(""), R"({"result":"ack"})");
  auto next = ask(list());
  ASSERT_TRUE(until_waiting(4));
  // The answer to 2 made room for one more ask. Its number is 5, so the refused ask did not use up
  // a number.
  EXPECT_EQ(take_queued(), (std::vector<std::uint64_t>{5}));

  // A reset closes every waiting ask at once.
  (void)client::reset_session(*client, false, false, 0);
  // Futures cannot be copied, hence the pointers. asks[1] is left out because its result was
  // already taken above.
  for (auto* waiting_ask : {&asks[0], &asks[2], &asks[3], &next}) {
    // A bounded wait makes an ask the reset missed fail the test where a plain get() would hang
    // it.
    ASSERT_EQ(waiting_ask->wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(kind_of(waiting_ask->get()), cloud::kind::kNotWanted);
  }
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(HostAsks, RefusedAndDeferredAnswersAndTheCloudKitConversions) {
  // The same answer from the host turns into a different failure depending on the asker. A
  // deferral is a host_failure for a worker but kCancelled for CloudKit, and a rejection becomes
  // kDriveBusy with a retry after 1 second for CloudKit.
  struct Case {
    HostAnswer::Kind answer;
    Asker asker;
    TransferFailure expected;
  } cases[] = {
      {HostAnswer::Kind::Rejected, Asker::Worker, cloud::host_failure(true)},
      {HostAnswer::Kind::Deferred, Asker::Worker, cloud::host_failure(false)},
      {HostAnswer::Kind::Deferred, Asker::CloudKit, cloud::failure(cloud::kind::kCancelled)},
      {HostAnswer::Kind::Rejected, Asker::CloudKit,
       TransferFailure{cloud::kind::kDriveBusy, false, std::uint32_t{1}, {}}},
  };
  for (const Case& c : cases) {
    auto asked = spawn(runtime.executor(), ask_host(client, session, list(), false, c.asker));
    answer_next(c.answer);
    const auto result = asked.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << int(c.answer);
  }
}

TEST_F(HostAsks, InTheBackgroundOnlyTheClosingOfAReservationWaitsOn) {
  auto listed = ask(list());
  CloudIntegrationCommand settle = core::cloud_sync::CloudKitSettle{{"acc", "dev", "end"}, 1, {}, {}, "g", 1, {}};
  auto settling = ask(std::move(settle));
  // Both asks must be waiting before the client goes into the background, so that the change meets
  // them under way.
  ASSERT_TRUE(until_waiting(2));
  client->cloud_generation.fetch_add(1);
  {
    const std::lock_guard lock(client->main);
    client->state.preferences.foreground = false;
  }
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(kind_of(listed.get()), cloud::kind::kNotWanted);
  // That something does not end cannot be waited for, so the settle gets 150 ms in which it could
  // wrongly give up. The count of 1 then shows that it is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(waiting(), 1u);
  // Signed out: it ends too.
  {
    const std::lock_guard lock(client->main);
    client->state.status = parsed(R"({"phase":"signed_out"})");
  }
  ASSERT_EQ(settling.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(kind_of(settling.get()), cloud::kind::kNotWanted);
}

// ---- Closing a CloudKit reservation -------------------------------------------------

using cloudkit_credentials::Closed;
using cloudkit_credentials::CloudKitContext;
using cloudkit_credentials::Reservation;

// Adds a context with one open reservation to the fixture. Closing it asks the host through the
// same queue, so the helpers above answer these asks too.
class CloudKitClosing : public HostAsks {
 protected:
  CloudKitClosing() {
    context->client = client;
    context->session = session;
    context->integration_id = *core::domain::parse_uuid("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
    context->grant_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    context->container = "iCloud.app.quadrel";
    context->api_token_sha256 = std::string(64, 'a');
    context->credential_version = 3;
    // Request id, generation 9 and credential version 3. The constructor can use request_id,
    // declared further down, because member initialisers run before its body.
    context->open.push_back({request_id, 9, 3});
  }
  // Has no generation of its own. The 9 in the command sent to the host comes from the context's
  // open entry with this request id.
  Reservation reservation() const { return {request_id, "iCloud.app.quadrel", std::string(64, 'a'), 3}; }
  std::future<Closed> settle(OutcomeKind kind, Reservation which) {
    CloudKitOutcome outcome;
    outcome.kind = kind;
    return spawn(runtime.executor(), cloudkit_credentials::settle(context, std::move(which), outcome));
  }
  std::future<Closed> reject() {
    return spawn(runtime.executor(), cloudkit_credentials::reject(context, reservation()));
  }
  // The host's reply to a settle or a reject: the credential version it now holds and whether a
  // token is available.
  static std::string settled(int version, bool available) {
    return R"({"result":"cloudkit_settled","credential_version":)" + std::to_string(version) +
           R"(,"available":)" + (available ? "true" : "false") + "}";
  }

  core::domain::Uuid request_id = *core::domain::parse_uuid("5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
  std::shared_ptr<CloudKitContext> context = std::make_shared<CloudKitContext>();
};

TEST_F(CloudKitClosing, AReservationNotOpenIsNotSent) {
  // One copy differs in its request id, the other in its credential version, 2 where the open
  // entry has 3. Either difference is enough for a refusal.
  Reservation unknown = reservation();
  unknown.request_id = *core::domain::parse_uuid("4a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
  Reservation other_credential = reservation();
  other_credential.credential_version = 2;
  for (const Reservation& which : {unknown, other_credential}) {
    // No host answers in this test, so get() returns only because the refusal is made before
    // anything is queued.
    const Closed closed = settle(OutcomeKind::NotSent, which).get();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, cloud::kind::kStop);
  }
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(CloudKitClosing, TheSettleCarriesTheReservationAndTheRepliesAreRecorded) {
  auto first = settle(OutcomeKind::Response, reservation());
  std::vector<std::uint64_t> ids;
  // Reads the queue here and not through answer_next, because the command has to be checked before
  // it is answered.
  for (int i = 0; i < 500 && ids.empty(); ++i) {
    // The lambda limits the lock to the reading, so it is not held during the sleep below.
    ids = [&] {
      const std::lock_guard lock(client->cloud_requests.mutex);
      std::vector<std::uint64_t> out;
      for (const auto& request : client->cloud_requests.queue) {
        EXPECT_EQ(core::json::write(request.command, core::json::MemberOrder::Sorted).value_or(""),
                  R"({"action":"cloudkit_settle","credential_version":3,"generation":9,)"
                  R"("grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                  R"("integration_id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff",)"
                  R"("outcome":{"kind":"response","successor":null},)"
                  R"("request_id":"5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff",)"
                  R"("scope":{"account_id":"acc","device_id":"dev","endpoint_id":"end"}})");
        out.push_back(request.id);
      }
      client->cloud_requests.queue.clear();
      return out;
    }();
    if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ids.size(), 1u);
  client::handle_cloud_reply(*client, ids[0], HostAnswer(HostAnswer::Kind::Answered, parsed(settled(7, false))));
  EXPECT_TRUE(first.get());
  auto second = settle(OutcomeKind::NotSent, reservation());
  // Version 5 is older than the 7 already recorded. The settle still succeeds, but the context
  // keeps version 7 and its available = false.
  answer_next(HostAnswer::Kind::Answered, settled(5, true));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(context->settled_version, 7u);
  EXPECT_FALSE(context->available);

  // A missing failure means the reservation closed normally. After a refused token, by outcome or
  // by reject, available = true gives kDriveBusy, and available = false closes normally. With
  // NotSent, available = true is no failure. Version 0 and a result other than cloudkit_settled
  // are malformed.
  struct Case {
    bool reject;
    OutcomeKind outcome;
    std::string reply;
    std::optional<std::uint16_t> failure;
  } cases[] = {
      {false, OutcomeKind::NotSent, settled(8, true), std::nullopt},
      {false, OutcomeKind::AuthenticationRejected, settled(8, true), cloud::kind::kDriveBusy},
      {false, OutcomeKind::AuthenticationRejected, settled(9, false), std::nullopt},
      {false, OutcomeKind::Uncertain, settled(0, true), cloud::kind::kMalformed},
      {false, OutcomeKind::Uncertain, R"({"result":"ack"})", cloud::kind::kMalformed},
      {true, OutcomeKind::NotSent, settled(10, true), cloud::kind::kDriveBusy},
      {true, OutcomeKind::NotSent, settled(10, false), std::nullopt},
  };
  // The rows share one context, and its reservation can be closed again in each of them. The
  // versions in valid replies do not fall, so none is older than what is recorded.
  for (const Case& c : cases) {
    // A reject carries no outcome, so that column has no effect in the reject rows.
    auto closing = c.reject ? reject() : settle(c.outcome, reservation());
    answer_next(HostAnswer::Kind::Answered, c.reply);
    const Closed closed = closing.get();
    EXPECT_EQ(closed ? std::optional<std::uint16_t>() : std::optional(closed.error().kind), c.failure) << c.reply;
    if (!closed && closed.error().kind == cloud::kind::kDriveBusy) {
      EXPECT_EQ(closed.error().retry_after_s, 1u);
    }
  }
}

}  // namespace
}  // namespace quadrel::cloud_client
