#include <gtest/gtest.h>

#include <string>

#include "ffi/testing_exports.h"
#include "ffi/transports.h"
#include "json/parse.h"
#include "json/write.h"
#include "testing/account_fixture.h"

namespace quadrel {
namespace {

using namespace quadrel::testing;

TEST(TransportExports, CreateRefusesAnyKeyButThirtyTwoBytes) {
  const std::uint8_t key[33] = {};
  EXPECT_EQ(quadrel_transport_create(nullptr, 32), 0u);
  EXPECT_EQ(quadrel_transport_create(key, 31), 0u);
  EXPECT_EQ(quadrel_transport_create(key, 33), 0u);
  const std::uint64_t first = quadrel_transport_create(key, 32);
  const std::uint64_t second = quadrel_transport_create(key, 32);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);
  quadrel_transport_close(first);
  quadrel_transport_close(second);
}

TEST(TransportExports, FreshPollShowsTheSignedOutSnapshot) {
  const std::uint64_t handle = create();
  EXPECT_EQ(poll(handle),
            "{\"cloud\":{\"operation\":null,\"requests\":[],\"transfers\":{}},"
            "\"jobs\":{\"channels\":[],\"replies\":[],\"requests\":[]},\"requests\":[],\"session\":null,"
            "\"status\":{\"account_clock\":null,\"cloud\":{},\"connectivity\":{\"phase\":\"paused\"},"
            "\"phase\":\"signed_out\",\"processing\":{\"availability\":\"on_device\",\"desktops\":[],"
            "\"target\":{\"kind\":\"local\"}},\"processing_channels\":[]},\"trust\":null}");
  quadrel_transport_close(handle);
}

TEST(TransportExports, ClosedAndUnknownHandlesAnswerTheClosedText) {
  const std::uint64_t handle = create();
  EXPECT_EQ(command(handle, R"({"action":"refresh"})"), kOk);
  quadrel_transport_close(handle);
  quadrel_transport_close(handle);  // a second close changes nothing
  for (const std::uint64_t unknown : {std::uint64_t{0}, handle, handle + 1000}) {
    EXPECT_EQ(command(unknown, R"({"action":"refresh"})"), kRefused) << unknown;
    EXPECT_EQ(poll(unknown), kClosed) << unknown;
  }
  quadrel_transport_free(nullptr);
  EXPECT_EQ(take(quadrel_transport_command(1, nullptr)), kRefused);
}

TEST(TransportExports, CommandTextOfTheLimitIsReadAndOneByteMoreIsNot) {
  const std::uint64_t handle = create();
  const std::string head = R"({"action":"refresh","pad":")";
  const std::string tail = R"("})";
  std::string exact = head + std::string(ffi::kMaxCommandBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), ffi::kMaxCommandBytes);
  EXPECT_EQ(command(handle, exact), kOk);
  std::string over = head + std::string(ffi::kMaxCommandBytes + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(command(handle, over), kRefused);
  quadrel_transport_close(handle);
}

// The outcomes of processing calls arrive as reply entries of the poll's
// "jobs"; a logout forgets those not yet polled.
TEST(TransportExports, ProcessingOutcomesArriveAsReplyEntries) {
  const std::uint64_t handle = create();
  const std::string kPeerScope = R"({"account_id":"a","device_id":"d","endpoint_id":"e"})";
  EXPECT_EQ(command(handle, R"({"action":"processing_request","id":5,"channel":3,"command":{"action":"capabilities"}})"),
            "{\"ok\":true}");
  EXPECT_EQ(command(handle, R"({"action":"processing_open","id":6,"peer":)" + kPeerScope + "}"), "{\"ok\":true}");
  const auto polled = core::json::parse(poll(handle));
  ASSERT_TRUE(polled);
  EXPECT_EQ(*core::json::write(*polled->find("jobs")->find("replies")),
            R"([{"error":"closed","id":5},{"error":"authorization","id":6}])");
  EXPECT_EQ(command(handle, R"({"action":"processing_request","id":7,"channel":3,"command":{"action":"capabilities"}})"),
            "{\"ok\":true}");
  EXPECT_EQ(command(handle, R"({"action":"logout"})"), "{\"ok\":true}");
  const auto after = core::json::parse(poll(handle));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->find("jobs")->find("replies")->as_array().empty());
  quadrel_transport_close(handle);
}

TEST(TransportExports, LoginResumeAndLogoutMoveThePhase) {
  // A service slow to answer: the phases below are those the commands set,
  // before any answer.
  testing::AccountService service;
  service.on("POST", "/v1/login", testing::ServiceReply(503, "").delayed(std::chrono::seconds(3)));
  service.on("GET", "/v1/session", testing::ServiceReply(503, "").delayed(std::chrono::seconds(3)));
  const std::string url = service.url();
  const std::string ca = *core::json::write(core::json::Value(service.ca_pem()));
  const std::uint64_t handle = create();
  const auto phase = [&] {
    auto snapshot = core::json::parse(poll(handle));
    EXPECT_TRUE(snapshot);
    return *snapshot->find("status");
  };
  EXPECT_EQ(command(handle, R"({"action":"login","options":{"url":")" + url + R"(","certificate":)" + ca + R"(,"login":"l",)"
                            R"("password":"p","name":"n","platform":"linux","extra":1}})"),
            kOk);
  EXPECT_EQ(phase().find("phase")->as_string(), "signing_in");
  // Each task's request reaches the service before the next command
  // overtakes it: on a busy machine a task overtaken before it sent its
  // request would never send it. The service's certificate work and the
  // tasks' thus never overlap, and the service outlives both.
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(60)));
  EXPECT_EQ(command(handle, R"({"action":"resume","session":{"url":")" + url + R"(","certificate":)" + ca + R"(,"token":")" +
                                std::string(43, 't') + R"(","account_id":")" + testing::kAccountId + R"(","device_id":")" +
                                testing::device_uuid(1) + R"(","endpoint_id":")" +
                                testing::endpoint_of(7) + R"("}})"),
            kOk);
  const auto restoring = phase();
  EXPECT_EQ(restoring.find("phase")->as_string(), "restoring");
  EXPECT_EQ(restoring.find("account_id")->as_string(), testing::kAccountId);
  EXPECT_EQ(restoring.find("device_id")->as_string(), testing::device_uuid(1));
  EXPECT_FALSE(restoring.find("active")->as_bool());
  ASSERT_TRUE(service.wait_for_requests(2, std::chrono::seconds(60)));
  EXPECT_EQ(command(handle, R"({"action":"logout"})"), kOk);
  EXPECT_EQ(phase().find("phase")->as_string(), "signed_out");
  EXPECT_EQ(phase().find("account_id"), nullptr);
  quadrel_transport_close(handle);
}

}  // namespace
}  // namespace quadrel
