#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "account.h"
#include "client_rendezvous.h"
#include "json/parse.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/wait.h"

namespace quadrel::client_rendezvous {
namespace {

using account_rendezvous::Purpose;
using core::account_trust::PeerScope;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::roster_text;
using quadrel::testing::ServiceReply;
using quadrel::testing::wait_until;

constexpr std::int64_t kLoopStartMs = 1'000'000;

InboxItem inbox_entry(std::string id, Purpose purpose, std::int64_t deadline_ms, std::string device = "desk",
                      std::string endpoint = "e1") {
  InboxItem item;
  item.id = std::move(id);
  item.purpose = purpose;
  item.deadline_ms = deadline_ms;
  item.peer.device_id = std::move(device);
  item.peer.endpoint_id = std::move(endpoint);
  item.account_id = "acc";
  return item;
}

TEST(RendezvousBackoff, DoublesFromFourSecondsAndStopsAtAMinute) {
  const struct {
    std::uint32_t failures;
    std::int64_t wait_ms;
  } cases[] = {{1, 4000}, {2, 8000}, {3, 16000}, {4, 32000}, {5, 60000}, {6, 60000},
               {std::numeric_limits<std::uint32_t>::max(), 60000}};
  for (const auto& c : cases) EXPECT_EQ(backoff_ms(c.failures), c.wait_ms) << c.failures;
}

// A client online in an active session with a trusted roster, in front,
// syncing, one desktop approved; the monotonic clock pinned.
class AnswerGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    context->account_id = "acc";
    context->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = context;
    state.status = core::json::parse(R"({"phase":"online","active":true})").value();
    state.trusted_snapshot = core::account_trust::AccountTrustSnapshot{};
    state.session_active = true;
    state.approved_peers = {PeerScope{"acc", "desk", "e1"}};
  }

  std::atomic<std::int64_t> now{kLoopStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now.load(); }};
  std::shared_ptr<ClientState> client = std::make_shared<ClientState>();
  std::shared_ptr<SessionContext> context = std::make_shared<SessionContext>();
};

TEST_F(AnswerGuards, AnItemIsAnsweredOnlyForItsPurposeBeforeItsDeadlineAndFromAnApprovedPeer) {
  using State = ClientState::State;
  const auto shared_scope = [](InboxItem item) {
    item.shared_scope = core::sharing::SharedScope{};
    return item;
  };
  const std::int64_t later = kLoopStartMs + 5000;
  const struct {
    const char* name;
    std::function<void(ClientState&)> change;
    InboxItem item;
    bool answered;
    bool session_wanted;
  } cases[] = {
      {"approved sync peer", nullptr, inbox_entry("a", Purpose::Sync, later), true, true},
      {"enrollment is never answered", nullptr, inbox_entry("a", Purpose::Enrollment, later), false, true},
      {"sync peer not approved", nullptr, inbox_entry("a", Purpose::Sync, later, "phone", "e3"), false, true},
      {"approved device under another endpoint", nullptr, inbox_entry("a", Purpose::Sync, later, "desk", "e3"), false,
       true},
      {"shared one with its scope", nullptr, shared_scope(inbox_entry("a", Purpose::SharedSync, later, "x", "e9")),
       true, true},
      {"shared one without a scope", nullptr, inbox_entry("a", Purpose::SharedSync, later, "x", "e9"), false, true},
      {"deadline reached", nullptr, inbox_entry("a", Purpose::Sync, kLoopStartMs), false, true},
      {"processing not offered", nullptr, inbox_entry("a", Purpose::DesktopAi, later), false, true},
      {"processing offered", [](ClientState& c) { c.state.preferences.desktop_available = true; },
       inbox_entry("a", Purpose::DesktopAi, later), true, true},
      {"processing offered but sync off",
       [](ClientState& c) {
         c.state.preferences.desktop_available = true;
         c.state.preferences.sync_enabled = false;
       },
       inbox_entry("a", Purpose::Sync, later), false, true},
      {"kept on the device", [](ClientState& c) { c.state.preferences.keep_on_device = true; },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"capturing", [](ClientState& c) { c.state.preferences.capturing = true; },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"in the background", [](ClientState& c) { c.state.preferences.foreground = false; },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"in the background inside a sync window",
       [](ClientState& c) {
         c.state.preferences.foreground = false;
         c.state.background_until_ms = kLoopStartMs + 1;
       },
       inbox_entry("a", Purpose::Sync, later), true, true},
      {"processing in the background inside a sync window",
       [](ClientState& c) {
         c.state.preferences.foreground = false;
         c.state.preferences.desktop_available = true;
         c.state.background_until_ms = kLoopStartMs + 1;
       },
       inbox_entry("a", Purpose::DesktopAi, later), false, true},
      {"sync window closed",
       [](ClientState& c) {
         c.state.preferences.foreground = false;
         c.state.background_until_ms = kLoopStartMs;
       },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"inactive", [](ClientState& c) { c.state.session_active = false; }, inbox_entry("a", Purpose::Sync, later),
       false, false},
      {"no trusted roster", [](ClientState& c) { c.state.trusted_snapshot.reset(); },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"waiting for the service",
       [](ClientState& c) { c.state.status = core::json::parse(R"({"phase":"waiting"})").value(); },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"another session installed", [](ClientState& c) { c.state.session = std::make_shared<SessionContext>(); },
       inbox_entry("a", Purpose::Sync, later), false, false},
      {"generation moved on", [](ClientState& c) { c.generation.fetch_add(1); },
       inbox_entry("a", Purpose::Sync, later), false, false},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<ClientState>();
    State saved;
    {
      const std::lock_guard lock(client->main);
      saved = client->state;
    }
    {
      const std::lock_guard lock(fresh->main);
      fresh->state = saved;
    }
    if (c.change) {
      const std::lock_guard lock(fresh->main);
      c.change(*fresh);
    }
    EXPECT_EQ(may_answer(*fresh, *context, c.item), c.answered) << c.name;
    EXPECT_EQ(session_current(*fresh, *context), c.session_wanted) << c.name;
  }
}

TEST(RendezvousItems, TasksAndRememberedIntroductionsAreBoundedAndAStopLeavesTheCursors) {
  const std::vector<std::string> none;
  const struct {
    const char* name;
    std::size_t remembered;  // far-off entries already in the map
    std::size_t running;
    std::vector<std::string> ids;  // "-" prefix: not to be answered
    std::vector<std::string> started;
    bool all_taken;
  } cases[] = {
      {"five for four places", 0, 0, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}, false},
      {"two places left", 0, 2, {"a", "b", "c"}, {"a", "b"}, false},
      {"refused ones take no place", 0, 2, {"-x", "a", "-y", "b", "-z"}, {"a", "b"}, true},
      {"no place", 0, 4, {"a"}, none, false},
      {"no place for refused ones is no stop", 0, 4, {"-x"}, none, true},
      {"map full", kMaxSeen, 0, {"a"}, none, false},
      {"one place in the map", kMaxSeen - 1, 0, {"a", "b"}, {"a"}, false},
  };
  for (const auto& c : cases) {
    SeenMap seen;
    for (std::size_t i = 0; i < c.remembered; ++i) seen.emplace("old" + std::to_string(i), kLoopStartMs);
    std::vector<InboxItem> items;
    for (const auto& id : c.ids) items.push_back(inbox_entry(id, Purpose::Sync, kLoopStartMs + 10));
    std::vector<std::string> started;
    const bool taken = take_items(
        seen, c.running, items, [](const InboxItem& item) { return item.id[0] != '-'; },
        [&started](const InboxItem& item) { started.push_back(item.id); });
    EXPECT_EQ(taken, c.all_taken) << c.name;
    EXPECT_EQ(started, c.started) << c.name;
    for (const auto& id : c.started) EXPECT_EQ(seen.count(id), 1U) << c.name << " " << id;
    EXPECT_EQ(seen.size(), c.remembered + c.started.size()) << c.name;
  }
}

TEST(RendezvousItems, AnAnsweredIntroductionIsAnsweredOnceAndItsDeadlineOnlyMovesEarlier) {
  SeenMap seen{{"A1", 500}};
  std::vector<std::string> started;
  const auto answerable = [](const InboxItem&) { return true; };
  const auto start = [&started](const InboxItem& item) { started.push_back(item.id); };
  ASSERT_TRUE(take_items(seen, 0, {inbox_entry("A1", Purpose::Sync, 300), inbox_entry("a1", Purpose::Sync, 900)},
                         answerable, start));
  ASSERT_TRUE(take_items(seen, 0, {inbox_entry("A1", Purpose::Sync, 800)}, answerable, start));
  EXPECT_EQ(started, std::vector<std::string>{"a1"}) << "ids are kept as written";
  EXPECT_EQ(seen.at("A1"), 300);
  EXPECT_EQ(seen.at("a1"), 900);
}

// The loop of a session of device 1 against the scripted service, the
// monotonic clock pinned and moved by the test.
class InboxLoopRig {
 public:
  InboxLoopRig() {
    auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), runtime.executor());
    account::AccountClient account = std::move(*built);
    account.token.assign(43, 't');
    account.account_id = kAccountId;
    account.device_id = device_uuid(1);
    service.on("GET", "/v1/devices",
               ServiceReply(200, roster_text({{device_uuid(1), endpoint_of(1), false, "3"},
                                              {device_uuid(2), endpoint_of(2), false, "5"}})));
    auto roster = runtime.run(account::sync_devices(account));
    EXPECT_TRUE(roster);
    if (roster) account::set_roster(account, *account::build_device_roster(account, *roster));
    service.clear_requests();
    context->account_id = kAccountId;
    context->device_id = device_uuid(1);
    context->endpoint_id = endpoint_of(1);
    context->account = account;
    context->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = context;
    state.status = core::json::parse(R"({"phase":"online","active":true})").value();
    state.trusted_snapshot = core::account_trust::AccountTrustSnapshot{};
    state.session_active = true;
    // Wanted for processing only: the shared inbox stays unasked.
    state.preferences.sync_enabled = false;
    state.preferences.desktop_available = true;
  }
  ~InboxLoopRig() { stop(); }

  void start() {
    asio::co_spawn(runtime.executor(), run_and_mark(client, context, ended), asio::detached);
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    client->generation.fetch_add(1);
    client->access_changed.notify();
    wait_until([this] { return ended->load(); });
  }
  // Lets the loop read an answer or the clock before the test looks.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
  bool wait_requests(std::size_t n) {
    const bool reached = wait_until([this, n] { return service.requests().size() >= n; });
    settle();
    return reached;
  }

  std::atomic<std::int64_t> now{kLoopStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now.load(); }};
  AccountService service;
  testing::Runtime runtime;
  std::shared_ptr<ClientState> client = std::make_shared<ClientState>();
  std::shared_ptr<SessionContext> context = std::make_shared<SessionContext>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  bool stopped = false;

 private:
  static asio::awaitable<void> run_and_mark(std::shared_ptr<ClientState> client,
                                            std::shared_ptr<SessionContext> context,
                                            std::shared_ptr<std::atomic<bool>> ended) {
    co_await run_inbox_loop(std::move(client), std::move(context));
    ended->store(true);
  }
};

const std::string kLoopOwnTarget = "/v1/introduction-inbox?limit=8";

std::string empty_own_page() {
  return R"({"version":1,"account_id":")" + std::string(kAccountId) + R"(","recipient":{"device_id":")" +
         device_uuid(1) + R"(","endpoint_id":")" + endpoint_of(1) + R"(","revocation_generation":3},"items":[]})";
}

TEST(RendezvousLoop, TheOwnInboxAnswerSetsWhenItIsAskedAgain) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::vector<std::int64_t> gaps_ms;  // between the requests that follow
    bool wakes_session;
  } cases[] = {
      {"an empty page", 200, empty_own_page(), {2000, 2000}, false},
      {"not offered", 404, "{}", {60000, 60000}, false},
      {"not allowed", 405, "{}", {60000}, false},
      {"unavailable", 503, "{}", {4000, 8000, 16000}, false},
      {"a page that does not read", 200, "[1]", {4000, 8000}, false},
      {"the session refused", 403, R"({"detail":"account_inactive"})", {}, true},
  };
  for (const auto& c : cases) {
    InboxLoopRig rig;
    rig.service.on("GET", kLoopOwnTarget, ServiceReply(c.status, c.body));
    rig.start();
    ASSERT_TRUE(rig.wait_requests(1)) << c.name;
    std::size_t asked = 1;
    for (const std::int64_t gap : c.gaps_ms) {
      const std::int64_t from = rig.now.load();
      rig.now = from + gap - 1;
      InboxLoopRig::settle();
      EXPECT_EQ(rig.service.requests().size(), asked) << c.name << ": early after " << gap;
      rig.now = from + gap;
      ASSERT_TRUE(rig.wait_requests(asked + 1)) << c.name << ": after " << gap;
      ++asked;
    }
    EXPECT_EQ(rig.context->wake.load(), c.wakes_session) << c.name;
    for (const auto& request : rig.service.requests()) EXPECT_EQ(request.target, kLoopOwnTarget) << c.name;
    rig.stop();
  }
}

std::string own_page_with_item(unsigned id, unsigned next) {
  const std::string item = R"({"id":")" + device_uuid(id) + R"(","purpose":"desktop_ai","initiator":{"device_id":")" +
                           device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) +
                           R"(","revocation_generation":5},"connect_within_ms":5000})";
  std::string page = empty_own_page();
  page.replace(page.find("[]"), 2, "[" + item + "]");
  page.insert(page.size() - 1, R"(,"next":")" + device_uuid(next) + "\"");
  return page;
}

TEST(RendezvousLoop, ATakenPageMovesTheCursorAndAChangeOrALastPageStartsAgain) {
  const std::string first = kLoopOwnTarget;
  const std::string after = kLoopOwnTarget + "&after=" + device_uuid(22);
  const struct {
    const char* name;
    bool change_between;
    std::vector<std::string> targets;
  } cases[] = {
      {"the next page, then the first again", false, {first, after, first}},
      {"a change drops the cursor", true, {first, first}},
  };
  for (const auto& c : cases) {
    InboxLoopRig rig;
    {
      const std::lock_guard lock(rig.client->main);
      rig.client->state.approved_peers = {PeerScope{kAccountId, device_uuid(2), endpoint_of(2)}};
    }
    rig.service.on("GET", first, ServiceReply(200, own_page_with_item(21, 22)));
    rig.service.on("GET", after, ServiceReply(200, empty_own_page()));
    rig.start();
    ASSERT_TRUE(rig.wait_requests(1)) << c.name;
    if (c.change_between) {
      rig.client->access_changed.notify();
      InboxLoopRig::settle();
    }
    for (std::size_t asked = 1; asked < c.targets.size(); ++asked) {
      rig.now = rig.now.load() + kPollEveryMs;
      ASSERT_TRUE(rig.wait_requests(asked + 1)) << c.name;
    }
    const auto sent = rig.service.requests();
    ASSERT_EQ(sent.size(), c.targets.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].target, c.targets[i]) << c.name << " " << i;
    rig.stop();
  }
}

TEST(RendezvousLoop, AChangeDuringTheWaitKeepsALongerWaitAndTheSessionsEndStopsTheLoop) {
  InboxLoopRig rig;
  rig.service.on("GET", kLoopOwnTarget, ServiceReply(404, "{}"));
  rig.start();
  ASSERT_TRUE(rig.wait_requests(1));
  rig.client->access_changed.notify();
  InboxLoopRig::settle();
  rig.now = kLoopStartMs + 30000;
  InboxLoopRig::settle();
  EXPECT_EQ(rig.service.requests().size(), 1U) << "a change brings no quiet wait forward";
  rig.now = kLoopStartMs + 60000;
  ASSERT_TRUE(rig.wait_requests(2));
  rig.stop();
  EXPECT_TRUE(rig.ended->load());
}

}  // namespace
}  // namespace quadrel::client_rendezvous
