// Sharing operations through the exports against the scripted account
// service, and when the session's shared sync starts.
#include "client_sharing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "account_sharing.h"
#include "ffi/transports.h"
#include "platform/clock.h"
#include "testing/session_fixture.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

// Serves as the cursor between two pages; a cursor that is no id makes a list fail, as a case
// below shows.
const std::string kShare = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class Sharing : public SignIn {
 protected:
  // The answer tells only whether the command was accepted. What came of the operation is read
  // from the status entry, through finished() or entry_now().
  std::string share(std::uint64_t id, const std::string& request, const std::string& account = kAccountId) {
    return command(handle_, R"({"action":"sharing","id":)" + std::to_string(id) + R"(,"account_id":")" + account +
                                R"(","request":)" + request + "}");
  }
  std::string done(std::uint64_t id) {
    return command(handle_, R"({"action":"sharing_done","id":)" + std::to_string(id) + "}");
  }
  // The entry once it shows that id in a phase other than pending.
  Value finished(std::uint64_t id) {
    Value entry;
    // The entry is copied out of the snapshot passed in. If until() gives up, the expectation
    // fails and an empty value is returned.
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* found = s.find("status")->find("sharing_operation");
      if (found == nullptr || found->find("id")->to_u64() != id || found->find("phase")->as_string() == "pending") {
        return false;
      }
      entry = *found;
      return true;
    }));
    return entry;
  }
  const Value* entry_now() {
    // The pointer returned leads into `snapshot_`, so it is good only until the next call, which
    // replaces that snapshot.
    snapshot_ = snapshot();
    return snapshot_.find("status")->find("sharing_operation");
  }
  void set_preferences(const std::string& preferences) {
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":)" + preferences + "}"), kOk);
  }
  Value snapshot_;
};

TEST_F(Sharing, AListOfTwoPagesEndsDoneWithEveryEntryAndIsAcknowledged) {
  sign_in();
  // The first page's "next" is sent back as "after", and the second page has none, which ends the
  // list. The bare 3 is kept, so entries are passed on without regard to their type.
  service_.on("GET", "/v1/shares", ServiceReply(200, R"({"shares":[{"id":"a"}],"next":")" + kShare + "\"}"));
  service_.on("GET", "/v1/shares?after=" + kShare, ServiceReply(200, R"({"shares":[{"id":"b"},3]})"));
  ASSERT_EQ(share(4, R"({"action":"list"})"), kOk);
  const Value entry = finished(4);
  EXPECT_EQ(text_of(entry), R"({"id":4,"phase":"done","value":{"shares":[{"id":"a"},{"id":"b"},3]}})");
  // Another id leaves it; its own id removes it.
  EXPECT_EQ(done(5), kOk);
  ASSERT_NE(entry_now(), nullptr);
  EXPECT_EQ(done(4), kOk);
  EXPECT_EQ(entry_now(), nullptr);
}

TEST_F(Sharing, FailuresShowTheirCodes) {
  sign_in();
  // A 403 shows the service's own "detail" as its code, while a body that cannot be parsed or a
  // bad cursor counts as "connection_unavailable". The last two requests carry a malformed id and
  // a token that is too short; they fail without reaching the service, so their replies do not
  // matter.
  const struct {
    std::string request;
    ServiceReply reply;
    std::string code;
  } cases[] = {
      {R"({"action":"rules"})", ServiceReply(503, ""), "service_unavailable"},
      {R"({"action":"rules"})", ServiceReply(403, R"({"detail":"account_inactive"})"), "account_inactive"},
      {R"({"action":"rules"})", ServiceReply(200, "not json"), "connection_unavailable"},
      {R"({"action":"list"})", ServiceReply(200, R"({"shares":[],"next":"not-an-id"})"), "connection_unavailable"},
      {R"({"action":"revoke","id":"x"})", ServiceReply(), "connection_unavailable"},
      {R"({"action":"preview","token":"short"})", ServiceReply(), "invalid_config"},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    // Both routes get the reply, as a case may ask for either the rules or the list.
    service_.on("GET", "/v1/sharing-rules", c.reply);
    service_.on("GET", "/v1/shares", c.reply);
    service_.clear_requests();
    ASSERT_EQ(share(id, c.request), kOk) << c.request;
    const Value entry = finished(id);
    EXPECT_EQ(text_of(entry), R"({"error":")" + c.code + R"(","id":)" + std::to_string(id) + R"(,"phase":"failed"})")
        << c.request;
    if (c.code == "invalid_config" || c.request.find("revoke") != std::string::npos) {
      EXPECT_TRUE(service_.requests_to("/v1/shares/x").empty());
      EXPECT_TRUE(service_.requests_to("/v1/share-invitations/short").empty());
    }
    // Without this the next case would be refused, because a finished operation holds the slot
    // until it is acknowledged.
    EXPECT_EQ(done(id), kOk);
    ++id;
  }
}

TEST_F(Sharing, OneOperationAtATimeAndAPendingOneCannotBeAcknowledged) {
  sign_in();
  std::promise<void> release;
  // Shared because the route's handler has to be copyable, which a plain future would prevent.
  std::shared_future<void> released = release.get_future().share();
  service_.on("GET", "/v1/sharing-rules", [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, R"({"version":"1"})");
  });
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  // Once the service has the request, the handler holds back its answer, so the operation is sure
  // to be pending for the checks that follow.
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kRefused);
  // Acknowledging a pending operation is accepted but has no effect: the entry is still there.
  EXPECT_EQ(done(1), kOk);
  ASSERT_NE(entry_now(), nullptr);
  EXPECT_EQ(text_of(*entry_now()), R"({"id":1,"phase":"pending"})");
  release.set_value();
  EXPECT_EQ(text_of(finished(1)), R"({"id":1,"phase":"done","value":{"version":"1"}})");
  // A finished operation not yet acknowledged still holds the slot.
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kRefused);
  EXPECT_EQ(done(1), kOk);
  EXPECT_EQ(share(2, R"({"action":"rules"})"), kOk);
  EXPECT_EQ(text_of(finished(2)), R"({"id":2,"phase":"done","value":{"version":"1"}})");
}

TEST_F(Sharing, RefusedWhereTheAppMayNotShareAndLeavesNoEntry) {
  std::string lower = kAccountId;
  // Changes the id to upper case, for the case that shows account ids are matched letter for
  // letter.
  for (char& c : lower) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(share(1, R"({"action":"rules"})"), kRefused) << "signed out";
  sign_in();
  const struct {
    const char* label;
    std::string preferences;
    std::string account;
  } cases[] = {
      {"in the background", R"({"foreground":false})", kAccountId},
      {"capturing", R"({"capturing":true})", kAccountId},
      {"kept on the device", R"({"keep_on_device":true})", kAccountId},
      {"another letter case", "{}", lower},
  };
  for (const auto& c : cases) {
    set_preferences(c.preferences);
    EXPECT_EQ(share(1, R"({"action":"rules"})", c.account), kRefused) << c.label;
    EXPECT_EQ(entry_now(), nullptr) << c.label;
    // Puts back the preferences that allow sharing, so each case is refused for its own reason
    // alone. The last case sets none and differs only in its account.
    set_preferences(R"({"foreground":true,"capturing":false,"keep_on_device":false})");
  }
  // The refusals happen on the device, before anything is sent.
  EXPECT_TRUE(service_.requests_to("/v1/sharing-rules").empty());
}

TEST_F(Sharing, LogoutDropsAPendingEntryAndItsLateOutcome) {
  sign_in();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service_.on("GET", "/v1/sharing-rules", [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, "{}");
  });
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  ASSERT_TRUE(service_.wait_for_requests(1));
  // Logs out while the service still holds the first answer, so that its outcome arrives after the
  // session is gone.
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  EXPECT_EQ(entry_now(), nullptr);
  release.set_value();
  service_.on("GET", "/v1/sharing-rules", ServiceReply(200, R"({"second":true})"));
  sign_in();
  ASSERT_EQ(share(2, R"({"action":"rules"})"), kOk);
  // The first answer was an empty object, so this value can only come from the second request;
  // neither the old entry nor its late outcome took the slot.
  EXPECT_EQ(text_of(finished(2)), R"({"id":2,"phase":"done","value":{"second":true}})");
}

// A session in front and reachable, the monotonic clock pinned.
class SharedSyncStart : public ::testing::Test {
 protected:
  void SetUp() override {
    context->account_id = "acc";
    // shared_sync_allowed() compares the two generations, so they must be equal before a start can
    // succeed.
    context->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    client->state.session = context;
    client->state.session_active = true;
  }
  // A run that ends when released and answers a 60 s delay.
  client_sharing::SharedSyncRun held_run() {
    return [this]() -> asio::awaitable<std::int64_t> {
      ++runs;
      asio::error_code ended;
      // Cancelling the timer ends the wait with an error; redirecting it into `ended` keeps it
      // from being thrown, and the run goes on to answer its delay.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      co_return 60000;
    };
  }
  bool start() { return client_sharing::start_shared_sync_if_due(*client, context, runtime.executor(), held_run()); }
  void finish_run() {
    // Posted to the timer's own executor, as a timer object must not be used from two threads at
    // once.
    asio::post(gate.get_executor(), [this] { gate.cancel(); });
    // The run clears the flag as its last step, so the next due time is already set when this
    // returns.
    ASSERT_TRUE(wait_until([this] { return !context->shared_sync_running.load(); }));
  }
  static bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declaration order matters from here on: `pinned` reads `now`, and `gate` takes its executor
  // from `runtime`. Members are destroyed in reverse, so the users go before what they use.
  std::atomic<std::int64_t> now{1000000};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now.load(); }};
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> context = std::make_shared<client::SessionContext>();
  Runtime runtime;
  // Has no expiry that could be reached, so that only finish_run() ends a run.
  asio::steady_timer gate{runtime.executor(), asio::steady_timer::time_point::max()};
  std::atomic<int> runs{0};
};

TEST_F(SharedSyncStart, DueAtOnceThenNotAgainUntilTheRunEndsAndItsDelayPasses) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(start()) << "a run is going";
  finish_run();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(start()) << "the delay has not passed";
  // The run ended at 1000000, which makes the next one due at 1060000. The clock now reads
  // 1059999, one short; the step after it reaches the due time exactly, and that is enough.
  now += 59999;
  EXPECT_FALSE(start());
  now += 1;
  // Setting the expiry cancels waits in progress, so it has to come before the new run starts.
  gate.expires_at(asio::steady_timer::time_point::max());
  EXPECT_TRUE(start());
  finish_run();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SharedSyncStart, NeverWhileTheAppMayNotSyncEvenWhenDue) {
  using Prefs = core::processing_devices::Preferences;
  // Each change takes away a single condition. For "session replaced" the client's generation
  // moves on while the context keeps the old one.
  const struct {
    const char* label;
    void (*change)(client::ClientState&);
  } cases[] = {
      {"background", [](client::ClientState& c) { c.state.preferences.foreground = false; }},
      {"capturing", [](client::ClientState& c) { c.state.preferences.capturing = true; }},
      {"kept on device", [](client::ClientState& c) { c.state.preferences.keep_on_device = true; }},
      {"sync off", [](client::ClientState& c) { c.state.preferences.sync_enabled = false; }},
      {"service not reached", [](client::ClientState& c) { c.state.session_active = false; }},
      {"session replaced", [](client::ClientState& c) { c.generation.store(c.generation.load() + 1); }},
  };
  for (const auto& c : cases) {
    {
      const std::lock_guard lock(client->main);
      c.change(*client);
    }
    EXPECT_FALSE(client_sharing::shared_sync_allowed(*client, *context)) << c.label;
    EXPECT_FALSE(start()) << c.label;
    // Everything a case may have changed is put back, so the next one starts from a state in which
    // sync is allowed.
    const std::lock_guard lock(client->main);
    client->state.preferences = Prefs{};
    client->state.session_active = true;
    client->generation.store(context->generation);
  }
  EXPECT_EQ(runs.load(), 0);
  // Shows that the restored state does allow sync, so each refusal above came from its one change.
  EXPECT_TRUE(client_sharing::shared_sync_allowed(*client, *context));
}

TEST_F(Sharing, ASuccessfulOperationMakesSharedSyncDueAtOnce) {
  sign_in();
  std::shared_ptr<client::SessionContext> context;
  {
    const auto state = ffi::find_transport(handle_);
    ASSERT_TRUE(state);
    const std::lock_guard lock(state->main);
    context = state->state.session;
  }
  ASSERT_TRUE(context);
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    // The largest value can be told from any clock reading, so it shows whether an operation
    // touched the due time.
    context->shared_sync_due_ms = std::numeric_limits<std::int64_t>::max();
  }
  service_.on("GET", "/v1/sharing-rules", ServiceReply(503, ""));
  ASSERT_EQ(share(1, R"({"action":"rules"})"), kOk);
  finished(1);
  ASSERT_EQ(done(1), kOk);
  {
    const std::lock_guard lock(context->shared_sync_mutex);
    EXPECT_EQ(context->shared_sync_due_ms, std::numeric_limits<std::int64_t>::max()) << "a failure changes nothing";
  }
  service_.on("GET", "/v1/sharing-rules", ServiceReply(200, "{}"));
  ASSERT_EQ(share(2, R"({"action":"rules"})"), kOk);
  finished(2);
  const std::lock_guard lock(context->shared_sync_mutex);
  // The due time was read from the clock before the operation was shown as finished, so it cannot
  // be later than now.
  EXPECT_LE(context->shared_sync_due_ms, core::platform::monotonic_ms());
}

}  // namespace
}  // namespace quadrel
