#include "jobs/job_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "json/parse.h"
#include "json/write.h"
#include "lib/peer_test_support.h"
#include "platform/clock.h"
#include "testing/wait.h"

namespace quadrel::jobs {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

constexpr const char* kJob = "0f3c2a44-8b1d-4c6e-9a7f-112233445566";
constexpr std::uint32_t kProcessingAllowed = 1U << 16;

JobRequest request_of(const std::string& text) {
  auto read = core::processing_devices::read_job_request(*core::json::parse(text),
                                                         core::processing_devices::MessageForm::Named);
  EXPECT_TRUE(read) << text;
  return std::move(*read);
}
JobReply snapshot_reply() {
  auto read = core::processing_devices::read_job_reply(*core::json::parse(
      std::string(R"({"result":"snapshot","job_id":")") + kJob +
      R"(","index":1,"state":"running","raw":"r","offset":0,"next":1,"more":false})"));
  EXPECT_TRUE(read);
  return std::move(*read);
}
std::string text_of(const Value& value) { return *core::json::write(value); }

// A requesting device and a desktop, one desktop-processing session on each
// end of one connection, and each device's channel table.
class JobChannelsTest : public ::testing::Test {
 protected:
  JobChannelsTest() {
    requester_ = runtime_.bind(1);
    desktop_ = runtime_.bind(2);
    for (auto* t : {&requester_, &desktop_}) lib::set_network_flags(**t, kProcessingAllowed);
    lib::authorize_endpoint(*requester_, desktop_->endpoint->id());
    lib::authorize_endpoint(*desktop_, requester_->endpoint->id());
    auto [dialled, accepted] = runtime_.connect(*requester_, *desktop_);
    requesting_ = guard(*requester_, dialled, "desktop");
    serving_ = guard(*desktop_, accepted, "phone");
  }
  ~JobChannelsTest() override {
    requests_->close_all_channels();
    desktops_->close_all_channels();
    requesting_.reset();
    serving_.reset();
    runtime_.run(lib::shutdown_endpoint(requester_));
    runtime_.run(lib::shutdown_endpoint(desktop_));
  }

  lib::SessionGuard guard(lib::PeerTransport& transport, std::shared_ptr<lib::quic::Connection> connection,
                          const std::string& peer_device) {
    lib::LeaseTracker tracker(lib::LeaseIdentity{"account", "intro", "self", peer_device, lib::Purpose::DesktopAi});
    lib::Lease lease;
    lease.ready = true;
    lease.valid_for_ms = 5000;
    lease.account_id = "account";
    lease.introduction_id = "intro";
    lease.purpose = lib::Purpose::DesktopAi;
    lease.local_device_id = "self";
    lease.peer_device_id = peer_device;
    EXPECT_TRUE(tracker.accept(lease, 0, 0));
    const auto peer = connection->peer_id();
    auto session = std::make_shared<lib::PeerSession>(peer, std::move(connection), std::nullopt, now_.load(),
                                                      transport.authorization, std::move(tracker));
    lib::register_session(transport, session);
    return std::make_shared<lib::SessionHold>(session);
  }

  asio::any_io_executor executor() { return runtime_.context().get_executor(); }

  // Opens the outgoing channel and the desktop's incoming one; the id of
  // the outgoing channel.
  std::uint64_t open() {
    EXPECT_TRUE(desktops_->accept_channel(serving_, executor()));
    requests_->finish_open(5, requests_->current_generation(), requesting_, executor());
    const Value status = requests_->jobs_status();
    const auto& replies = status.find("replies")->as_array();
    EXPECT_EQ(replies.size(), 1U);
    EXPECT_EQ(text_of(replies.at(0)).substr(0, 26), R"({"id":5,"value":{"channel")");
    return *replies.at(0).find("value")->find("channel")->to_u64();
  }

  // Polls until `done` holds for the jobs part (bounded); the last one.
  Value poll_until(JobChannels& table, const std::function<bool(const Value&)>& done) {
    Value status;
    const bool held = quadrel::testing::wait_until_snapshot([&] {
      status = table.jobs_status();
      return done(status);
    });
    if (!held) ADD_FAILURE() << "no such poll: " << text_of(status);
    return status;
  }
  static bool has_replies(const Value& status) { return !status.find("replies")->as_array().empty(); }
  static bool has_requests(const Value& status) { return !status.find("requests")->as_array().empty(); }

  std::atomic<std::int64_t> now_{4000000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> requester_;
  std::shared_ptr<lib::PeerTransport> desktop_;
  lib::SessionGuard requesting_;
  lib::SessionGuard serving_;
  std::shared_ptr<JobChannels> requests_ = std::make_shared<JobChannels>();
  std::shared_ptr<JobChannels> desktops_ = std::make_shared<JobChannels>();
};

TEST_F(JobChannelsTest, ARequestReachesTheDesktopsHostAndItsReplyComesBack) {
  const std::uint64_t channel = open();
  ASSERT_TRUE(requests_->handle_processing_request(6, channel, request_of(R"({"action":"capabilities"})")));
  // One request in flight per channel.
  const Outcome second = requests_->handle_processing_request(7, channel, request_of(R"({"action":"capabilities"})"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FailureKind::Deferred);

  const Value desktop = poll_until(*desktops_, has_requests);
  const Value& entry = desktop.find("requests")->as_array().at(0);
  EXPECT_EQ(text_of(*entry.find("command")), R"({"action":"capabilities"})");
  EXPECT_EQ(entry.find("peer")->find("device_id")->as_string(), "phone");
  EXPECT_EQ(entry.find("peer")->find("endpoint_id")->as_string(), lib::endpoint_id_text(requester_->endpoint->id()));
  ASSERT_EQ(desktop.find("channels")->as_array().size(), 1U);
  EXPECT_TRUE(desktop.find("channels")->as_array().at(0).find("incoming")->as_bool());
  desktops_->handle_processing_reply(*entry.find("id")->to_u64(), snapshot_reply());

  const Value answered = poll_until(*requests_, has_replies);
  const Value& reply = answered.find("replies")->as_array().at(0);
  EXPECT_EQ(*reply.find("id")->to_u64(), 6U);
  EXPECT_EQ(reply.find("value")->find("result")->as_string(), "snapshot");
  // The channel stays open.
  EXPECT_EQ(requests_->jobs_status().find("channels")->as_array().size(), 1U);
}

TEST_F(JobChannelsTest, ARequestTooLongForOneFrameIsAProtocolFaultAndClosesTheChannel) {
  const std::uint64_t channel = open();
  const std::string request = R"({"action":"audio_part","job_id":")" + std::string(kJob) +
                              R"(","index":0,"offset":0,"data_base64":")" + std::string(70000, 'A') + "\"}";
  ASSERT_TRUE(requests_->handle_processing_request(6, channel, request_of(request)));
  const Value answered = poll_until(*requests_, has_replies);
  EXPECT_EQ(text_of(answered.find("replies")->as_array().at(0)), R"({"error":"protocol","id":6})");
  EXPECT_TRUE(requests_->jobs_status().find("channels")->as_array().empty());
  const Outcome closed = requests_->handle_processing_request(8, channel, request_of(R"({"action":"capabilities"})"));
  EXPECT_EQ(closed.error(), FailureKind::Closed);
}

TEST_F(JobChannelsTest, RegistrationRules) {
  // A second outgoing channel is refused and its session ended.
  open();
  auto [dialled, accepted] = runtime_.connect(*requester_, *desktop_);
  auto another = guard(*requester_, dialled, "desktop");
  requests_->finish_open(9, requests_->current_generation(), another, executor());
  EXPECT_EQ(text_of(requests_->jobs_status().find("replies")->as_array().at(0)), R"({"error":"deferred","id":9})");
  EXPECT_EQ(another->session()->readiness.value(), lib::kEndedUnauthorized);
  // An open that straddled a logout reports nothing.
  const std::uint64_t before = requests_->current_generation();
  requests_->close_all_channels();
  EXPECT_EQ(requesting_->session()->readiness.value(), lib::kEndedUnauthorized);
  auto late = guard(*requester_, runtime_.connect(*requester_, *desktop_).first, "desktop");
  requests_->finish_open(10, before, late, executor());
  EXPECT_TRUE(requests_->jobs_status().find("replies")->as_array().empty());
  // A failed open is its kind.
  requests_->finish_open(11, requests_->current_generation(), core::Unexpected<FailureKind>{FailureKind::Unreachable},
                         executor());
  EXPECT_EQ(text_of(requests_->jobs_status().find("replies")->as_array().at(0)), R"({"error":"unreachable","id":11})");
}

TEST_F(JobChannelsTest, AHostThatDoesNotAnswerInTimeClosesTheIncomingChannel) {
  const std::uint64_t channel = open();
  ASSERT_TRUE(requests_->handle_processing_request(6, channel, request_of(R"({"action":"capabilities"})")));
  const Value desktop = poll_until(*desktops_, has_requests);
  const std::uint64_t id = *desktop.find("requests")->as_array().at(0).find("id")->to_u64();
  now_ += kHostAnswerWaitMs;
  poll_until(*desktops_, [](const Value& s) { return s.find("channels")->as_array().empty(); });
  desktops_->handle_processing_reply(id, snapshot_reply());  // late: dropped
  EXPECT_TRUE(desktops_->jobs_status().find("requests")->as_array().empty());
}

}  // namespace
}  // namespace quadrel::jobs
