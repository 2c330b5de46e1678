// The CloudKit sender against a local CloudKit stand-in, with this test
// playing the host that lends the web-auth tokens.
#include "cloud_provider/icloud/request.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud_provider/icloud/cloudkit_fixture.h"
#include "cloud_provider/icloud/lookup.h"

namespace quadrel::cloud_provider::icloud {
namespace {

using Kind = ProviderErrorKind;
using Value = core::json::Value;
using quadrel::testing::ServiceReply;
using testing::failure_of;
using testing::kHostNow;
using testing::kQueryPath;
using CloudKitSender = testing::CloudKitFixture;

TEST_F(CloudKitSender, OnePostCarriesBothTokensAndTheSuccessorGoesToTheHost) {
  answer_with(ServiceReply(200, R"({"records":[]})").with_header("x-apple-cloudkit-web-auth-token", "next+1"));
  const auto answer = send();
  ASSERT_TRUE(answer) << int(answer.error().kind) << " " << answer.error().status << " "
                      << (service.requests().empty() ? "" : service.requests()[0].target);
  EXPECT_EQ(core::json::write(*answer).value_or(""), R"({"records":[]})");
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, std::string(kQueryPath) + "?ckAPIToken=api%2B%2F%3Dtoken&ckWebAuthToken=tok%2B%2F%3D");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"query":{}})");
  EXPECT_EQ(host_saw(), (std::vector<std::string>{"cloudkit_reserve",
                                                  R"(cloudkit_settle {"kind":"response","successor":"next+1"})"}));
}

TEST_F(CloudKitSender, EachAnswerSettlesOnceAndIsJudged) {
  const std::string response_null = R"(cloudkit_settle {"kind":"response","successor":null})";
  const std::string uncertain = R"(cloudkit_settle {"kind":"uncertain"})";
  const std::string rejected = R"(cloudkit_settle {"kind":"authentication_rejected"})";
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
      asked.clear();
    }
    answer_with(c.reply);
    EXPECT_EQ(failure_of(send()), c.failure) << c.reply.status << " " << c.reply.body.substr(0, 60);
    EXPECT_EQ(host_saw(), c.host) << c.reply.status << " " << c.reply.body.substr(0, 60);
  }
}

TEST_F(CloudKitSender, AHostHoldingAFreshTokenTurnsARefusalIntoAShortWait) {
  host_holds_fresh = true;
  answer_with(ServiceReply(401, R"({"serverErrorCode":"THROTTLED"})"));
  answer_with(ServiceReply(200, R"({"serverErrorCode":"ACCESS_DENIED"})"));
  // The settle's answer wins and the body is not read.
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 1, 0}));
  // The reject's answer wins over Unauthorized.
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 1, 0}));
  EXPECT_EQ(host_saw().back(), "cloudkit_reject");
}

TEST_F(CloudKitSender, ALookupAsksForOneNameAndJudgesItsRecord) {
  const std::string space(64, 'a');
  const std::string digest(64, 'b');
  const std::string name = "qd1-" + space + "-" + digest + ".bin";
  const std::string found = R"({"records":[{"recordName":")" + name +
                            R"(","recordType":"QuadrelCiphertext","recordChangeTag":"t1","fields":{)"
                            R"("namespace":{"value":")" +
                            space + R"("},"digest":{"value":")" + digest +
                            R"("},"bytes":{"value":3},"ciphertext":{"value":{"size":3}}}}]})";
  answer_with(ServiceReply(200, found));
  const auto object = finish(find_object(*cloudkit, broker, space, digest, stop));
  ASSERT_TRUE(object);
  ASSERT_TRUE(*object);
  EXPECT_EQ(**object, (StoredObject{space, digest, name, name, "t1", 3, CloudProvider::ICloud}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, R"({"records":[{"recordName":")" + name +
                                            R"("}],"desiredKeys":["namespace","digest","bytes","ciphertext"]})");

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
    EXPECT_EQ(failure_of(record ? ProviderResult<Value>(Value()) : core::fail(record.error())), c.failure) << c.answer;
    if (record) {
      EXPECT_EQ(!*record, c.none) << c.answer;
    }
  }

  // A name that is not an object's sends nothing and asks the host nothing.
  service.clear_requests();
  const std::size_t asks = host_saw().size();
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
  EXPECT_EQ(failure_of(send()), (ProviderError{Kind::ServerError, 2, 0}));
  reserve_reply.clear();
  EXPECT_EQ(service.requests().size(), 0u);

  // A stop while the request is pending settles "uncertain".
  answer_with(ServiceReply(200, "{}").delayed(std::chrono::milliseconds(3000)));
  std::thread stopper([this] {
    service.wait_for_requests(1);
    go_on = false;
  });
  EXPECT_EQ(failure_of(send()), provider_error(Kind::Stopped));
  stopper.join();
  EXPECT_EQ(host_saw().back(), R"(cloudkit_settle {"kind":"uncertain"})");
}

}  // namespace
}  // namespace quadrel::cloud_provider::icloud
