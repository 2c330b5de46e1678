#include "cloud_provider/requests.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "cloud_provider/provider_fixture.h"

namespace quadrel::cloud_provider {
namespace {

using namespace asio::experimental::awaitable_operators;
using quadrel::testing::ServiceReply;
using K = ProviderErrorKind;
using Answer = ProviderResult<http::Response>;

class ProviderRequestTest : public testing::ProviderFixture {
 protected:
  core::url::Url url(const std::string& text) { return *core::url::parse(text); }

  static asio::awaitable<Answer> send(core::url::Url target, const ProviderSession* session, HeaderList headers,
                                      StopCheck stop, bool with_token, BodyLimit limit) {
    const core::text::SecureString* token = with_token ? &session->token : nullptr;
    co_return co_await send_provider_request(std::move(target), std::nullopt, http::Method::Get, session->client,
                                             headers, stop, token, std::move(limit));
  }

  Answer get(const std::string& target, bool with_token = true, HeaderList headers = {},
             BodyLimit limit = json_answer_limit()) {
    return run(send(url(target), &drive_, std::move(headers), stop_, with_token, std::move(limit)));
  }

  std::future<Answer> start_get(const std::string& target) {
    return start(send(url(target), &drive_, {}, stop_, true, json_answer_limit()));
  }

  ProviderSession drive_ = session(CloudProvider::GoogleDrive);
};

TEST_F(ProviderRequestTest, TheTokenGoesOnlyToTheApiOrigin) {
  service_.on("GET", "/drive/v3/files", ServiceReply(200, "{}"));
  const std::vector<std::string> foreign = {
      "https://graph.microsoft.com/drive/v3/files",
      "https://www.googleapis.com:8443/drive/v3/files",
      "http://www.googleapis.com/drive/v3/files",
      "https://googleapis.com/drive/v3/files",
  };
  for (const std::string& target : foreign) {
    auto answer = get(target);
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error().kind, K::Redirect) << target;
  }
  EXPECT_EQ(seen(), 0u);

  // The default port written out is the same origin.
  auto same = get("https://WWW.googleapis.com:443/drive/v3/files");
  ASSERT_TRUE(same);
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer ya29.token");

  // Without a token the address may lie anywhere, and nothing carries one.
  service_.clear_requests();
  auto elsewhere = get("https://graph.microsoft.com/drive/v3/files", false);
  ASSERT_TRUE(elsewhere);
  requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(ProviderRequestTest, HeaderValuesThatWouldSplitALineAreRefusedBeforeSending) {
  service_.on("GET", "/drive/v3/files", ServiceReply(200, "{}"));
  auto split = get("https://www.googleapis.com/drive/v3/files", true, {{"x-name", "a\r\nx-evil: 1"}});
  EXPECT_EQ(split.error().kind, K::Transport);
  auto deleted = get("https://www.googleapis.com/drive/v3/files", true, {{"x-name", "a\x7f"}});
  EXPECT_EQ(deleted.error().kind, K::Transport);
  ProviderSession bad_token = session(CloudProvider::GoogleDrive, "tok\nen");
  auto bearer = run(send(url("https://www.googleapis.com/drive/v3/files"), &bad_token, {}, stop_, true,
                         json_answer_limit()));
  EXPECT_EQ(bearer.error().kind, K::Unauthorized);
  EXPECT_EQ(seen(), 0u);

  auto listed = get("https://www.googleapis.com/drive/v3/files", true,
                    {{"content-type", "multipart/related; boundary=b"}, {"x-tab", "a\tb"}});
  ASSERT_TRUE(listed);
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["content-type"], "multipart/related; boundary=b");
  EXPECT_EQ(requests[0].headers["x-tab"], "a\tb");
}

asio::awaitable<Answer> put_content(const ProviderSession* session, StopCheck stop, std::string body) {
  const HeaderList headers = {{"content-length", std::to_string(body.size())},
                              {"content-range", "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                                    std::to_string(body.size())}};
  co_return co_await send_provider_request(*core::url::parse("https://public.1drv.com/up/session?x=1"),
                                           std::move(body), http::Method::Put, session->client, headers, stop,
                                           nullptr, json_answer_limit());
}

TEST_F(ProviderRequestTest, ContentGoesToAnUploadAddressWithItsHeadersAndNoToken) {
  service_.on("PUT", "/up/session", ServiceReply(201, "{\"id\":\"item\"}"));
  auto answer = run(put_content(&drive_, stop_, "sealed bytes"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_json_response(std::move(answer).value(), stop_, false)->find("id")->as_string(), "item");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/up/session?x=1");
  EXPECT_EQ(requests[0].body, "sealed bytes");
  EXPECT_EQ(requests[0].headers.at("content-range"), "bytes 0-11/12");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(ProviderRequestTest, ARedirectReachesTheOperationUnfollowed) {
  service_.on("GET", "/a", ServiceReply(302, "").with_header("Location", "https://www.googleapis.com/b"));
  service_.on("GET", "/b", ServiceReply(200, "{}"));
  auto answer = get("https://www.googleapis.com/a");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "https://www.googleapis.com/b");
  EXPECT_EQ(classify_status(*answer, stop_, false).error().kind, K::Redirect);
  EXPECT_EQ(seen(), 1u);
}

TEST_F(ProviderRequestTest, ABodyOfTheLimitPassesAndOneByteMoreFails) {
  for (const bool framed : {true, false}) {
    ServiceReply exact(200, std::string(1000, 'b'));
    ServiceReply over(200, std::string(1001, 'b'));
    if (!framed) {
      exact.unframed();
      over.unframed();
    }
    service_.queue("GET", "/obj", exact);
    service_.queue("GET", "/obj", over);
    auto fits = get("https://www.googleapis.com/obj", true, {}, content_limit(1000));
    ASSERT_TRUE(fits) << framed;
    EXPECT_EQ(*read_body(std::move(fits).value(), stop_, 1000), std::string(1000, 'b'));
    auto longer = get("https://www.googleapis.com/obj", true, {}, content_limit(1000));
    ASSERT_TRUE(longer) << framed;
    EXPECT_EQ(read_body(std::move(longer).value(), stop_, 1000).error().kind, K::LimitExceeded) << framed;
  }
  // An announced length over the limit is refused before the body is read.
  service_.queue("GET", "/obj", ServiceReply(200, std::string(300000, 'j')));
  auto announced = get("https://www.googleapis.com/obj");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->end, http::BodyEnd::OverLimit);
  EXPECT_TRUE(announced->body.empty());
  EXPECT_EQ(read_json_response(std::move(announced).value(), stop_, false).error().kind, K::LimitExceeded);
}

TEST_F(ProviderRequestTest, ACancelWhileWaitingEndsTheRequestWithoutATick) {
  // The clock is pinned: no tick comes, so only the watch can end the wait.
  service_.on("GET", "/slow", ServiceReply(200, "{}").delayed(std::chrono::seconds(5)));
  const auto began = std::chrono::steady_clock::now();
  auto pending = start_get("https://www.googleapis.com/slow");
  ASSERT_TRUE(service_.wait_for_requests(1));
  sender_.cancel();
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, K::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
}

TEST_F(ProviderRequestTest, AnOwnerGoingWhileWaitingCancelsAtOnce) {
  service_.on("GET", "/slow", ServiceReply(200, "{}").delayed(std::chrono::seconds(3)));
  auto owner = std::make_unique<CancelSender>();
  const StopCheck owned = make_stop_check(*owner, [] { return true; });
  auto pending = start(send(url("https://www.googleapis.com/slow"), &drive_, {}, owned, true, json_answer_limit()));
  ASSERT_TRUE(service_.wait_for_requests(1));
  owner.reset();
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, K::Cancelled);
}

TEST_F(ProviderRequestTest, ACallbackTurningFalseIsNoticedAtTheNextTick) {
  service_.on("GET", "/slow", ServiceReply(200, "{}").delayed(std::chrono::seconds(5)));
  auto pending = start_get("https://www.googleapis.com/slow");
  ASSERT_TRUE(service_.wait_for_requests(1));
  go_on_ = false;
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  now_ += 50;
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, K::Stopped);
}

TEST_F(ProviderRequestTest, AResponseArrivingAfterAStopIsDropped) {
  service_.on("GET", "/drive/v3/files", ServiceReply(200, "{}"));
  std::atomic<int> asked{0};
  // Two checks before sending pass; the one after the answer refuses.
  const StopCheck counted = make_stop_check(sender_, [&] { return ++asked <= 2; });
  auto answer = run(send(url("https://www.googleapis.com/drive/v3/files"), &drive_, {}, counted, true,
                         json_answer_limit()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, K::Stopped);
  EXPECT_EQ(seen(), 1u);

  // A stop before sending sends nothing.
  go_on_ = false;
  EXPECT_EQ(get("https://www.googleapis.com/drive/v3/files").error().kind, K::Stopped);
  EXPECT_EQ(seen(), 1u);
}

// ---- the request steps ----

using Step = StepResult;

class RequestStepTest : public testing::ProviderFixture {
 protected:
  PreparedRequest prepared(std::shared_ptr<http::Client> client, const std::string& target) {
    http::Request request;
    request.url = *core::url::parse(target);
    request.body_limit = [](long) { return std::size_t{1024}; };
    request.headers.push_back(http::Header{"authorization", "Bearer t"});
    return PreparedRequest{std::move(client), std::move(request)};
  }
  std::shared_ptr<http::Client> client(bool trusted = true) {
    http::Options options;
    if (trusted) options.extra_roots_pem = service_.ca_pem();
    return http::Client::create(io_.get_executor(), options);
  }
  static asio::awaitable<Step> download(core::url::Url url, std::shared_ptr<http::Client> c) {
    co_return co_await icloud::send_download_request(std::move(url), std::move(c), content_limit(100));
  }
};

TEST_F(RequestStepTest, AnyStatusIsAResponse) {
  const auto c = client();
  for (const int status : {401, 404, 500, 200}) {
    service_.queue("GET", "/s", ServiceReply(status, "body"));
    auto answer = run(send_prepared_request(prepared(c, service_.url() + "s")));
    ASSERT_TRUE(answer) << status;
    EXPECT_EQ(answer->status, status);
  }
}

TEST_F(RequestStepTest, EveryFailedExchangeIsTransport) {
  // A port nobody listens on: bind one, then close it.
  const auto closed_port = [] {
    asio::io_context scratch;
    asio::ip::tcp::acceptor acceptor(scratch, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  }();
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string name;
    PreparedRequest request;
  };
  std::vector<Case> cases;
  cases.push_back({"refused connection", prepared(client(), refused)});
  cases.push_back({"untrusted certificate", prepared(client(false), service_.url() + "s")});
  cases.push_back({"unresolvable host", prepared(client(), "https://host.invalid/")});
  cases.push_back({"failed build", PreparedRequest{client(), core::fail(provider_error(K::InvalidData))}});
  cases.push_back({"no client", prepared(nullptr, service_.url() + "s")});
  for (Case& c : cases) {
    auto answer = run(send_prepared_request(std::move(c.request)));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), K::Transport) << c.name;
  }
  EXPECT_EQ(seen(), 0u);
}

TEST_F(RequestStepTest, TheDownloadAddsNothingAndAnUnusableAddressSendsNothing) {
  service_.on("GET", "/asset", ServiceReply(200, "bytes"));
  auto answer = run(download(*core::url::parse(service_.url() + "asset?k=v"), client()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "bytes");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/asset?k=v");
  std::vector<std::string> names;
  for (const auto& header : requests[0].headers) names.push_back(header.first);
  EXPECT_EQ(names, std::vector<std::string>{"host"});

  core::url::Url unusable;  // no host
  auto refused = run(download(unusable, client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), K::Transport);
  EXPECT_EQ(seen(), 1u);
}

asio::awaitable<void> drop_after(std::chrono::milliseconds wait, PreparedRequest request, bool* finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  const auto race = co_await (send_prepared_request(std::move(request)) || timer.async_wait(asio::use_awaitable));
  *finished = race.index() == 0;
}

asio::awaitable<bool> dropped_step(std::chrono::milliseconds wait, PreparedRequest request) {
  bool finished = true;
  co_await drop_after(wait, std::move(request), &finished);
  co_return finished;
}

TEST_F(RequestStepTest, ADroppedStepLeavesNoRequest) {
  service_.queue("GET", "/slow", ServiceReply(200, "late").delayed(std::chrono::seconds(2)));
  service_.on("GET", "/fast", ServiceReply(200, "now"));
  const auto c = client();
  EXPECT_FALSE(run(dropped_step(std::chrono::milliseconds(200), prepared(c, service_.url() + "slow"))));
  // The abandoned exchange's connection went with it: the next request of
  // the same client needs a new one.
  auto next = run(send_prepared_request(prepared(c, service_.url() + "fast")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "now");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(RequestStepTest, ASilentAnswerEndsAtTheSilenceLimit) {
  http::Options options;
  options.extra_roots_pem = service_.ca_pem();
  options.silence_timeout = std::chrono::milliseconds(300);
  const auto c = http::Client::create(io_.get_executor(), options);
  service_.queue("GET", "/quiet", ServiceReply(200, "late").delayed(std::chrono::milliseconds(2500)));
  const auto began = std::chrono::steady_clock::now();
  auto answer = run(send_prepared_request(prepared(c, service_.url() + "quiet")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), K::Transport);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2400));
}

}  // namespace
}  // namespace quadrel::cloud_provider
