/*
 * Drives the HTTP client against a scripted test service and checks both what the caller gets back
 * and what the service saw arrive. The fixture runs an io_context on one worker thread, while the
 * test body stays on its own thread and blocks on a future until the coroutine it spawned has
 * delivered a result. Answers are therefore scripted before the request that consumes them, and
 * requests made through the blocking helper go out strictly one after another. Timing tests
 * compare a scripted delay with a shorter limit, leaving a margin between the two.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testing/account_service.h"

namespace quadrel::http {
namespace {

using quadrel::testing::AccountService;
using quadrel::testing::ServiceReply;

// A runtime of one worker for the client under test.
class HttpClientTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no request is pending; without it the worker
  // could end before the first test coroutine is spawned.
  HttpClientTest() : work_(asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {}
  // The clients' last work (closing their transfers) runs before the
  // worker ends.
  ~HttpClientTest() override {
    // Dropping the guard comes first: join() waits for run() to return, which it does not do while
    // the guard is held. Joining here also means the thread is finished before io_ is destroyed.
    work_.reset();
    worker_.join();
  }

  std::shared_ptr<Client> client(const std::string& roots, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Options is filled in member order, so only the roots and the whole-request limit are set;
    // the connect and silence limits stay at zero and no connection is rerouted.
    return Client::create(io_.get_executor(), Options{roots, timeout});
  }

  // Paths are given without a leading slash because they are appended to the service's base URL:
  // "v1/login" here matches the "/v1/login" that the tests script. The parse result is
  // dereferenced unchecked, so a path must form a valid URL.
  Request request(Method method, const std::string& path, std::size_t limit = 65536) {
    Request r;
    r.method = method;
    r.url = *core::url::parse(service_.url() + path);
    // A limit has to be set for a body to be read at all. It is captured by value since the
    // function outlives this call, and it applies to every status alike.
    r.body_limit = [limit](long) { return limit; };
    return r;
  }

  // The client and the request are taken by value so that they live in the coroutine's frame
  // across the wait; the promise is only pointed to and must outlive the coroutine's use of it.
  static asio::awaitable<void> send(std::shared_ptr<Client> c, Request r, std::promise<Result>* out) {
    out->set_value(co_await c->async_send(std::move(r), asio::use_awaitable));
  }

  // Blocks the calling thread until the answer is in, which keeps the promise on this stack alive
  // for the coroutine. It must not be called from the worker: the only thread able to complete the
  // request would then be the one waiting.
  Result run(const std::shared_ptr<Client>& c, Request r) {
    std::promise<Result> out;
    asio::co_spawn(io_, send(c, std::move(r), &out), asio::detached);
    return out.get_future().get();
  }

  // Declaration order matters: members are built top to bottom, so the guard finds a built
  // io_context, and the thread, started last, runs on one that is complete.
  AccountService service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
};

TEST_F(HttpClientTest, SendsTheRequestAsAskedOverOneKeptConnection) {
  service_.on("POST", "/v1/login", ServiceReply(200, "{\"ok\":1}"));
  service_.on("GET", "/v1/devices", ServiceReply(200, "[]"));
  service_.on("DELETE", "/v1/devices/x", ServiceReply(200, "{}"));
  const auto c = client(service_.ca_pem());
  ASSERT_TRUE(c);

  Request post = request(Method::Post, "v1/login");
  post.headers.push_back({"authorization", "Bearer abc"});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = "{\"login\":\"l\"}";
  auto answered = run(c, std::move(post));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "{\"ok\":1}");
  EXPECT_EQ(answered->end, BodyEnd::Complete);
  ASSERT_TRUE(run(c, request(Method::Get, "v1/devices")));
  ASSERT_TRUE(run(c, request(Method::Delete, "v1/devices/x")));

  const auto seen = service_.requests();
  // Fatal on a mismatch, because the lines below index all three entries.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"login\":\"l\"}");
  // Names are looked up in lower case whatever case they were sent in: "Content-Type" above is
  // found as "content-type".
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // libcurl adds an Accept header of its own unless it is told not to, so its absence shows that
  // only the asked-for headers go out.
  EXPECT_EQ(seen[0].headers.count("accept"), 0u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  // Nothing of one request is sent with the next.
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
  // A body left over from the POST would show up here as a length on the GET.
  EXPECT_EQ(seen[1].headers.count("content-length"), 0u);
  EXPECT_EQ(seen[2].method, "DELETE");
  // Equal connection marks mean one connection carried all three requests; each had finished
  // before the next began, so it was free to be used again.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

// Only the given roots (and the platform's) are trusted; a text without a
// certificate builds no client.
TEST_F(HttpClientTest, TrustsTheGivenRootsBesideThePlatformOnes) {
  service_.on("GET", "/v1/session", ServiceReply(200, "{}"));
  const auto platform_only = client("");
  ASSERT_TRUE(platform_only);
  const auto untrusted = run(platform_only, request(Method::Get, "v1/session"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), Error::Transport);
  // The TLS handshake fails before any HTTP is spoken, so the service records no request.
  EXPECT_TRUE(service_.requests().empty());

  const auto trusting = client(service_.ca_pem());
  ASSERT_TRUE(trusting);
  EXPECT_TRUE(run(trusting, request(Method::Get, "v1/session")));

  EXPECT_FALSE(client("not a certificate"));
  // Certificate markers alone are not enough: what stands between them must be a readable
  // certificate.
  EXPECT_FALSE(client("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// Each client trusts the roots it was built with, whichever clients were
// built before or after it: beside clients of the same roots, of other
// roots, and of more texts than the library keeps ready.
TEST_F(HttpClientTest, EachClientTrustsItsOwnRootsWhateverOtherClientsWereBuilt) {
  service_.on("GET", "/v1/session", ServiceReply(200, "{}"));
  AccountService other;
  other.on("GET", "/v1/session", ServiceReply(200, "{}"));
  const auto first = client(service_.ca_pem());
  ASSERT_TRUE(first);
  const auto same = client(service_.ca_pem());
  ASSERT_TRUE(same);
  // Texts of the other service's root, each its own: trailing blank lines.
  std::vector<std::shared_ptr<Client>> others;
  for (std::size_t i = 0; i < 12; ++i) {
    // Appends i newlines, from none to eleven, giving twelve different texts that all hold the
    // same certificate.
    others.push_back(client(other.ca_pem() + std::string(i, '\n')));
    ASSERT_TRUE(others.back());
  }
  const auto again = client(service_.ca_pem());
  ASSERT_TRUE(again);

  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    bool trusts_service;  // and not the other, or the other and not it
  };
  const Case cases[] = {
      {"built first", first, true},
      {"built beside it", same, true},
      {"the first of the other's", others.front(), false},
      {"the last of the other's", others.back(), false},
      {"built again after them", again, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request to_other = request(Method::Get, "v1/session");
    // The helper builds URLs for the fixture's service, so the address is replaced to reach the
    // other one.
    to_other.url = *core::url::parse(other.url() + "v1/session");
    const auto from_service = run(c.client, request(Method::Get, "v1/session"));
    const auto from_other = run(c.client, std::move(to_other));
    EXPECT_EQ(bool(from_service), c.trusts_service);
    // One flag settles both expectations: a client holds one service's root, so it must reach that
    // service and fail on the other.
    EXPECT_EQ(bool(from_other), !c.trusts_service);
    if (!from_service) {
      EXPECT_EQ(from_service.error(), Error::Transport);
    }
    if (!from_other) {
      EXPECT_EQ(from_other.error(), Error::Transport);
    }
  }
}

TEST_F(HttpClientTest, ReadsABodyUpToTheLimitOfItsStatus) {
  // Sits exactly on the 512-byte limit used below: 512 bytes are Complete, and the next row's 513
  // are OverLimit.
  const std::string exact(512, 'a');
  const struct {
    int status;
    std::string body;
    BodyEnd end;
    std::size_t kept;
  } cases[] = {
      {200, exact, BodyEnd::Complete, 512},
      {200, exact + "b", BodyEnd::OverLimit, 0},
      {403, "account_inactive", BodyEnd::Complete, 16},
      {503, "busy", BodyEnd::OverLimit, 0},  // a status whose body is not read
      {503, "", BodyEnd::Complete, 0},
  };
  const auto c = client(service_.ca_pem());
  for (const auto& k : cases) {
    service_.queue("GET", "/v1/devices", ServiceReply(k.status, k.body));
    Request r = request(Method::Get, "v1/devices");
    // Gives 503 a limit of zero and every other status 512. With zero, "busy" is over the limit at
    // its first byte, while an empty body still ends Complete.
    r.body_limit = [](long status) -> std::size_t { return status == 503 ? 0 : 512; };
    const auto answered = run(c, std::move(r));
    ASSERT_TRUE(answered) << k.status;
    EXPECT_EQ(answered->status, k.status);
    EXPECT_EQ(answered->end, k.end) << k.status << " " << k.body.size();
    // How much of an over-limit body is kept is not pinned down, so the zeros in those rows are
    // never compared.
    if (k.end == BodyEnd::Complete) {
      EXPECT_EQ(answered->body.size(), k.kept);
    }
  }
}

TEST_F(HttpClientTest, KeepsTheAnswersHeadersAndEndsARequestAtItsOwnLimit) {
  // Three things are set up at once: mixed-case names, white space around " 30 ", and a second
  // retry-after of "40" that must not replace the first.
  service_.queue("GET", "/v1/devices",
                 ServiceReply(429, "").with_header("Retry-After", " 30 ").with_header("X-Extra", "a").with_header(
                     "retry-after", "40"));
  const auto c = client(service_.ca_pem());
  const auto answered = run(c, request(Method::Get, "v1/devices"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->header("retry-after"), std::optional<std::string_view>("30"));
  EXPECT_EQ(answered->header("x-extra"), std::optional<std::string_view>("a"));
  EXPECT_FALSE(answered->header("location"));

  // A request whose own limit is shorter than the client's.
  service_.queue("GET", "/v1/devices", ServiceReply(200, "{}").delayed(std::chrono::milliseconds(800)));
  Request bounded = request(Method::Get, "v1/devices");
  // The answer takes 800 ms and the client itself would wait 20 s, so ending in under 700 ms can
  // only come from this 150 ms limit.
  bounded.timeout = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  const auto late = run(c, std::move(bounded));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::Transport);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

  // The short limit was that request's own: the next one waits for its
  // slower answer.
  service_.queue("GET", "/v1/devices", ServiceReply(200, "{}").delayed(std::chrono::milliseconds(400)));
  const auto patient = run(c, request(Method::Get, "v1/devices"));
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->status, 200);
}

// A control byte in a header would end its line and start another header:
// such a request is refused before anything is sent. A tab is allowed.
TEST_F(HttpClientTest, RefusesHeaderValuesWithControlBytes) {
  service_.on("GET", "/v1/session", ServiceReply(200, "{}"));
  const auto c = client(service_.ca_pem());
  // The explicit length of 10 keeps the zero byte and the "b" after it; built from the literal
  // alone, the string would stop at "Bearer a", a value that may be sent.
  const std::string values[] = {"Bearer a\r\nx-injected: 1", "Bearer a\n", std::string("Bearer a\0b", 10),
                                "Bearer a\x7f", "Bearer a\x1f"};
  for (const std::string& value : values) {
    Request r = request(Method::Get, "v1/session");
    // Built from iterators so that an embedded zero byte is carried over too.
    r.headers.push_back({"authorization", core::text::SecureString(value.begin(), value.end())});
    const auto refused = run(c, std::move(r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Refused);
  }
  // Has to come before the tabbed request, which does reach the service and is recorded.
  EXPECT_TRUE(service_.requests().empty());
  Request tabbed = request(Method::Get, "v1/session");
  tabbed.headers.push_back({"x-note", "a\tb"});
  EXPECT_TRUE(run(c, std::move(tabbed)));
  EXPECT_FALSE(is_header_value_safe("a\rb"));
  EXPECT_TRUE(is_header_value_safe("a\tb"));
}

TEST_F(HttpClientTest, FollowsNoRedirect) {
  service_.on("GET", "/v1/session",
              ServiceReply(302, "").with_header("Location", service_.url() + "v1/elsewhere"));
  const auto c = client(service_.ca_pem());
  const auto answered = run(c, request(Method::Get, "v1/session"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 302);
  // A followed redirect would have made a second request to the same service.
  EXPECT_EQ(service_.requests().size(), 1u);
}

asio::awaitable<void> race_with_timer(std::shared_ptr<Client> c, Request r, std::promise<std::size_t>* winner) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  // The first side to finish cancels the other, and the wait resumes only when both have
  // completed. Index 0 is the answer and 1 the timer, so a cancelled send that did not complete
  // promptly would hold up the result as well.
  const auto raced = co_await (c->async_send(std::move(r), asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  winner->set_value(raced.index());
}

// A wait given up drops its transfer at once and the client stays usable;
// an answer later than the time limit is no answer.
TEST_F(HttpClientTest, AbandonedAndLateRequestsEnd) {
  // The queued slow answer is used up by the first request; the one after it gets the standing
  // answer scripted below.
  service_.queue("GET", "/v1/session", ServiceReply(200, "{}").delayed(std::chrono::milliseconds(1500)));
  service_.on("GET", "/v1/session", ServiceReply(200, "{\"late\":false}"));
  const auto c = client(service_.ca_pem());
  const auto started = std::chrono::steady_clock::now();
  std::promise<std::size_t> winner;
  asio::co_spawn(io_, race_with_timer(c, request(Method::Get, "v1/session"), &winner), asio::detached);
  EXPECT_EQ(winner.get_future().get(), 1u);
  // The timer fires at 100 ms and the answer is due at 1500 ms, so staying under 1400 ms shows
  // that the cancelled transfer was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  const auto next = run(c, request(Method::Get, "v1/session"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{\"late\":false}");

  service_.queue("GET", "/v1/session", ServiceReply(200, "{}").delayed(std::chrono::milliseconds(800)));
  // The request sets no limit of its own here, so the client's 300 ms applies against an answer
  // due after 800 ms.
  const auto impatient = client(service_.ca_pem(), std::chrono::milliseconds(300));
  const auto late = run(impatient, request(Method::Get, "v1/session"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::Transport);
}

}  // namespace
}  // namespace quadrel::http
