// The relay task under a pinned clock: what the endpoint's relay set holds
// as publications come, are renewed, replaced, withdrawn and lapse.
#include "lib/relay_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lib/peer_test_support.h"
#include "platform/clock.h"
#include "testing/wait.h"

namespace quadrel::lib {
namespace {

constexpr std::uint32_t kRelayTestSyncAllowed = 1U << 8;

class RelayTaskTest : public ::testing::Test {
 protected:
  RelayTaskTest() : clock_([this] { return now_ms_.load(); }) {
    transport_ = runtime_.bind(4);
    set_network_flags(*transport_, kRelayTestSyncAllowed);
    task_ = runtime_.spawn(run_relay_task(transport_));
  }
  ~RelayTaskTest() override {
    if (transport_) runtime_.run(shutdown_endpoint(transport_));
    EXPECT_EQ(task_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  std::vector<quic::RelayEntry> relays() const { return transport_->endpoint->relays().value(); }

  // Waits until the relay set satisfies `done` (the task runs in real
  // slices), bounded.
  bool settles(const std::function<bool(const std::vector<quic::RelayEntry>&)>& done) const {
    return quadrel::testing::wait_until([&] { return done(relays()); });
  }
  bool holds(const std::string& url) const {
    return settles([&](const auto& entries) { return entries.size() == 1 && *entries[0].url == url; });
  }
  bool empty() const {
    return settles([](const auto& entries) { return entries.empty(); });
  }
  // Lets the task look again at an unchanged situation.
  static void a_few_slices() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  std::atomic<std::int64_t> now_ms_{100000};
  core::platform::testing::ScopedMonotonicClock clock_;
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> transport_;
  std::future<void> task_;
};

TEST_F(RelayTaskTest, APublicationLapsesTwentySecondsAfterItWasMade) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  const struct {
    std::int64_t after_ms;
    bool active;
  } steps[] = {{19999, true}, {20000, false}, {21000, false}};
  for (const auto& step : steps) {
    now_ms_ = 100000 + step.after_ms;
    EXPECT_EQ(active_relay(*transport_).has_value(), step.active) << step.after_ms;
    if (step.active) {
      a_few_slices();
      EXPECT_TRUE(holds("https://relay.example/")) << step.after_ms;
    } else {
      EXPECT_TRUE(empty()) << step.after_ms;
    }
  }
}

TEST_F(RelayTaskTest, RenewalsEveryTwelveSecondsKeepTheSameRelayApplied) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  const auto applied = relays()[0].url;
  for (int cycle = 1; cycle <= 4; ++cycle) {
    now_ms_ += 12000;
    ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
    a_few_slices();
    ASSERT_TRUE(holds("https://relay.example/")) << cycle;
    // Not removed and added again: the very entry the task added first.
    EXPECT_EQ(relays()[0].url, applied) << cycle;
  }
}

TEST_F(RelayTaskTest, AnotherAddressOrAWithdrawalReplacesTheAppliedRelay) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  const auto first = relays()[0].url;

  ASSERT_TRUE(update_relay(*transport_, "https://other.example/"));
  EXPECT_TRUE(holds("https://other.example/"));

  withdraw_relay(*transport_);
  EXPECT_FALSE(active_relay(*transport_));
  EXPECT_TRUE(empty());

  // The same address after a withdrawal is a new publication.
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  EXPECT_NE(relays()[0].url, first);
}

TEST_F(RelayTaskTest, AWithdrawalVoidsAPublicationOfTheOldGeneration) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  const auto stale = transport_->relay_watch.value();
  withdraw_relay(*transport_);
  // A publication written concurrently with the older generation.
  transport_->relay_watch.set(stale);
  EXPECT_FALSE(active_relay(*transport_));
  a_few_slices();
  EXPECT_TRUE(empty());
}

TEST_F(RelayTaskTest, FlagsThatForbidTrafficRefuseAndWithdrawTheRelay) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  set_network_flags(*transport_, 0);
  EXPECT_TRUE(empty());
  const Outcome refused = update_relay(*transport_, "https://relay.example/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Authorization);
  EXPECT_FALSE(active_relay(*transport_));
}

TEST_F(RelayTaskTest, TheTaskEndsWithTheEndpointAndAddsNothingAfterIt) {
  ASSERT_TRUE(update_relay(*transport_, "https://relay.example/"));
  ASSERT_TRUE(holds("https://relay.example/"));
  runtime_.run(transport_->endpoint->close());
  EXPECT_EQ(task_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(relays().empty());
}

}  // namespace
}  // namespace quadrel::lib
