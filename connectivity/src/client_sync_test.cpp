// Record sync between two devices of one account through the exports: the
// desktop, whose endpoint id sorts first, opens the sync connection to the
// laptop through an introduction of the scripted service; each side's host
// answers the record requests its poll lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/host_script.h"
#include "testing/introduced_desktop.h"
#include "testing/transport_fixture.h"

namespace quadrel::testing {
namespace {

using core::json::Value;

// A handle's host on a thread of its own: the only reader of the handle's
// poll while it runs; answers each record request listed there as an
// instant host holding `content`, and keeps the actions asked and the
// latest status.
class PolledHandleHost {
 public:
  PolledHandleHost(std::uint64_t handle, std::string content)
      : handle_(handle), content_(std::move(content)), thread_([this] { answer_until_stopped(); }) {}
  ~PolledHandleHost() { stop(); }
  PolledHandleHost(const PolledHandleHost&) = delete;
  PolledHandleHost& operator=(const PolledHandleHost&) = delete;

  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> actions() const {
    const std::lock_guard lock(mutex_);
    return actions_;
  }
  Value status() const {
    const std::lock_guard lock(mutex_);
    return status_;
  }
  std::string peer_state(const std::string& device) const {
    const Value now = status();
    const Value* peers = now.find("peers");
    const Value* state = peers != nullptr ? peers->find(device) : nullptr;
    return state != nullptr && state->is_string() ? state->as_string() : "";
  }

 private:
  void answer_until_stopped() {
    while (!stopping_.load()) {
      const auto snap = core::json::parse(poll(handle_));
      if (snap) {
        for (const Value& entry : snap->find("requests")->as_array()) answer(entry);
        const std::lock_guard lock(mutex_);
        status_ = *snap->find("status");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void answer(const Value& entry) {
    const Value& asked = *entry.find("command");
    {
      const std::lock_guard lock(mutex_);
      actions_.push_back(asked.find("action")->as_string());
    }
    Value reply = Value::object();
    reply.append("action", Value("reply"));
    reply.append("id", *entry.find("id"));
    reply.append("reply", instant_record_reply(asked, content_));
    EXPECT_EQ(command(handle_, text_of(reply)), kOk) << text_of(reply);
  }

  const std::uint64_t handle_;
  const std::string content_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
  Value status_;
  std::thread thread_;
};

class TwoDevicesSync : public TransportFixture {
 protected:
  TwoDevicesSync() : devices_(service_), desktop_(create(IntroducedDesktop::kDesktopSeed)) {}
  ~TwoDevicesSync() override { quadrel_transport_close(desktop_); }

  IntroducedDesktop devices_;
  std::uint64_t desktop_;
};

TEST_F(TwoDevicesSync, TheDeviceWhoseEndpointSortsFirstPullsTheOthersRecordsThenServesItsPull) {
  ASSERT_LT(endpoint_of(IntroducedDesktop::kDesktopSeed), endpoint_of(IntroducedDesktop::kLaptopSeed));
  ASSERT_TRUE(devices_.sign_in(desktop_, true));
  ASSERT_TRUE(devices_.sign_in(handle_, false));
  devices_.set_purpose("sync");
  devices_.next_introduction("6fa459ea-ee8a-3ca4-894e-db77e160355e", handle_, desktop_);
  PolledHandleHost desktop_host(desktop_, "");
  PolledHandleHost laptop_host(handle_, std::string(40000, 'n'));
  ASSERT_EQ(command(desktop_, R"({"action":"refresh"})"), kOk);
  EXPECT_TRUE(IntroducedDesktop::wait(
      [&] {
        return desktop_host.peer_state(device_uuid(1)) == "synced" && laptop_host.peer_state(device_uuid(2)) == "synced";
      },
      std::chrono::seconds(30)));
  desktop_host.stop();
  laptop_host.stop();

  bool asked_for_sync = false;
  for (const auto& request : service_.requests_to("/v1/introductions")) {
    if (!IntroducedDesktop::from_desktop(request)) continue;
    asked_for_sync = asked_for_sync || request.body == R"({"peer_id":")" + device_uuid(1) + R"(","purpose":"sync"})";
  }
  EXPECT_TRUE(asked_for_sync);
  // The desktop pulled the laptop's record; the laptop served it, pulled
  // nothing and ran the cloud steps, pulling second.
  const auto count = [](const std::vector<std::string>& actions, const std::string& action) {
    return std::count(actions.begin(), actions.end(), action);
  };
  const auto desktop_actions = desktop_host.actions();
  const auto laptop_actions = laptop_host.actions();
  EXPECT_GE(count(desktop_actions, "advance"), 1);
  EXPECT_GE(count(laptop_actions, "part"), 2);
  EXPECT_EQ(count(laptop_actions, "advance"), 0);
  EXPECT_GE(count(laptop_actions, "cloud"), 1);
  EXPECT_NE(desktop_host.status().find("sync_revision"), nullptr);
  EXPECT_NE(laptop_host.status().find("sync_revision"), nullptr);
}

}  // namespace
}  // namespace quadrel::testing
