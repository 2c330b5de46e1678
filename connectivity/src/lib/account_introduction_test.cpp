/*
 * Runs account introductions and lease renewals against a scripted account service, over a real
 * connection between two transports on 127.0.0.1. A test puts its answers in place for the claim
 * or lease path, drives `introduce_account` or `renew_lease` on the runtime, and then reads the
 * guard or `FailureKind` it got and the requests the service recorded. Answers must be in place
 * before the coroutine runs, since the helpers wait for its result. The fixture's transports last
 * for a whole test, while `connect()` replaces the connection pair, so table tests can start each
 * case on a fresh one.
 */
#include "lib/account_introduction.h"

#include <gtest/gtest.h>

#include "lib/peer_test_support.h"

#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "json/parse.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"

namespace quadrel::lib {
namespace {

using namespace std::chrono_literals;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;

const std::string kIntroductionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Used on both sides of the comparison: parsed into the introduction's own scope, and pasted as
// text into the service's answers. Tests also search it for `"generation":3`, so that spelling has
// to stay without a space.
const std::string kScope =
    R"({"include_media":false,"recipient_email":"r@example.com","share_id":"s1","owner_account":"o","recipient_account":"r","resource_kind":"note","resource_id":"0f8fad5b-d9cb-469f-a165-70867728950f","generation":3,"owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";

// The claim answer for the device `local` meeting `peer`; `extra` goes in
// as written.
std::string claim_answer(const std::string& local, const std::string& peer, std::uint64_t valid_for_ms = 3000,
                         bool ready = true, const std::string& purpose = "sync", const std::string& extra = "") {
  // The JSON is put together by hand. `extra` lands right before the closing brace, so it must
  // bring its own leading comma, as in `,"pad":""`; an empty one leaves the object well formed.
  return R"({"lease_token":"lease-token","ready":)" + std::string(ready ? "true" : "false") +
         R"(,"valid_for_ms":)" + std::to_string(valid_for_ms) + R"(,"account_id":")" + kAccountId +
         R"(","introduction_id":")" + kIntroductionId + R"(","purpose":")" + purpose + R"(","local_device_id":")" +
         local + R"(","peer_device_id":")" + peer + "\"" + extra + "}";
}

// Two bound transports on 127.0.0.1, one connection between them, the
// scripted account service and a signed-in client for each end.
class IntroductionTest : public ::testing::Test {
 protected:
  // Both transports are bound first because each has to authorize the other's endpoint id, and the
  // connection is made only once both have done so.
  IntroductionTest() {
    left_ = runtime_.bind(1);
    right_ = runtime_.bind(2);
    for (auto* t : {&left_, &right_}) set_network_flags(**t, 1U << 8);
    authorize_endpoint(*left_, right_->endpoint->id());
    authorize_endpoint(*right_, left_->endpoint->id());
    connect();
  }
  // The shutdowns need the runtime, so they run here, before the members are destroyed.
  ~IntroductionTest() override {
    runtime_.run(shutdown_endpoint(left_));
    runtime_.run(shutdown_endpoint(right_));
  }

  // `dialled_` always belongs to `left_` and `accepted_` to `right_`. A second call drops the
  // fixture's references to the former pair.
  void connect() { std::tie(dialled_, accepted_) = runtime_.connect(*left_, *right_); }

  // Signs in by filling the fields directly, with no exchange with the service. The 43-character
  // token comes back in the authorization header that a test compares. `own` must be the transport
  // the introduction runs on, as its endpoint id goes into the client.
  account::AccountClient client(unsigned device, const PeerTransport& own) {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_id_text(own.endpoint->id()),
                                       runtime_.context().get_executor());
    EXPECT_TRUE(built);
    built->token.assign(43, 't');
    built->account_id = kAccountId;
    built->device_id = device_uuid(device);
    return std::move(*built);
  }

  // `peer_device` is the device at the other end: the left end passes 2, the right end 1. Both get
  // the same introduction id, so both claims reach the same path. Only a shared introduction
  // carries a scope.
  account_rendezvous::Introduction introduction(unsigned peer_device, Purpose purpose = Purpose::Sync) {
    account_rendezvous::Introduction i;
    i.id = kIntroductionId;
    i.account_id = kAccountId;
    i.purpose = purpose;
    i.connect_within_ms = 10000;
    i.peer.device_id = device_uuid(peer_device);
    if (purpose == Purpose::SharedSync) {
      i.shared_scope = *core::sharing::read_shared_scope(*core::json::parse(kScope));
    }
    return i;
  }

  // The dialling end (device 1) introduces itself to device 2.
  core::Expected<SessionGuard, FailureKind> introduce_left(Purpose purpose = Purpose::Sync) {
    return runtime_.run(introduce_account(introduction(2, purpose), client(1, *left_), dialled_, left_));
  }
  // `claim_path` gives no leading slash, while the service knows its targets with one:
  // "/v1/introductions/<id>/claim".
  std::string claim_target(Purpose purpose = Purpose::Sync) {
    return "/" + claim_path(introduction(2, purpose));
  }


  // Members are destroyed in reverse order, so connections and transports are released before the
  // runtime, and the service goes last.
  AccountService service_;
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> left_;
  std::shared_ptr<PeerTransport> right_;
  std::shared_ptr<quic::Connection> dialled_;
  std::shared_ptr<quic::Connection> accepted_;
};

// The ends run one after the other, each with its answer queued just before, so neither can take
// the other's answer on their common path. The device ids are swapped in the second answer because
// each end is the local device in its own lease.
TEST_F(IntroductionTest, BothEndsClaimWithOneBindingAndTheirPeersId) {
  service_.queue("POST", claim_target(), ServiceReply(200, claim_answer(device_uuid(1), device_uuid(2))));
  auto left = introduce_left();
  ASSERT_TRUE(left);
  service_.queue("POST", claim_target(), ServiceReply(200, claim_answer(device_uuid(2), device_uuid(1))));
  auto right = runtime_.run(introduce_account(introduction(1), client(2, *right_), accepted_, right_));
  ASSERT_TRUE(right);

  const auto claims = service_.requests_to(claim_target());
  ASSERT_EQ(claims.size(), 2U);
  auto first = *core::json::parse(claims[0].body);
  auto second = *core::json::parse(claims[1].body);
  const std::string binding = first.find("channel_binding")->as_string();
  // Two characters for each of the 32 bytes of `kChannelBindingBytes`.
  EXPECT_EQ(binding.size(), 64U);
  EXPECT_EQ(binding, second.find("channel_binding")->as_string());
  EXPECT_EQ(first.find("peer_endpoint_id")->as_string(), endpoint_id_text(right_->endpoint->id()));
  EXPECT_EQ(second.find("peer_endpoint_id")->as_string(), endpoint_id_text(left_->endpoint->id()));
  EXPECT_EQ(claims[0].headers.at("authorization"), "Bearer " + std::string(43, 't'));
  EXPECT_EQ(claims[0].headers.at("x-quadrel-trust-version"), "1");

  // Kept apart from the guard, so that the readiness can still be read after the guard is reset;
  // the transport's own list holds weak pointers.
  auto session = (*left)->session();
  EXPECT_EQ(session->readiness.value(), kReady);
  EXPECT_EQ(left_->peer_sessions.size(), 1U);
  // Dropping the last guard ends the session; the peer reads why.
  left->reset();
  EXPECT_EQ(session->readiness.value(), kEndedUnauthorized);
  EXPECT_EQ(runtime_.run(accepted_->closed()).reason, "session ended");
}

TEST_F(IntroductionTest, ClaimAnswersAndRefusals) {
  // The clock stands still where it was, so that the connection's own
  // timers see no jump: a lease of 1 ms is in time.
  const std::int64_t at = core::platform::monotonic_ms();
  const core::platform::testing::ScopedMonotonicClock still([at] { return at; });
  const std::string me = device_uuid(1);
  const std::string peer = device_uuid(2);
  // An answer of exactly 65536 bytes: measured once with an empty pad, then built again with the
  // difference filled in. A base of 400 bytes would get 65136 letters. The case one byte larger
  // appends a space, which JSON allows after the object, so only the size can make it fail.
  const std::string padded_to = [&] {
    const std::string base = claim_answer(me, peer, 3000, true, "sync", R"(,"pad":"")");
    return claim_answer(me, peer, 3000, true, "sync", R"(,"pad":")" + std::string(65536 - base.size(), 'p') + "\"");
  }();
  // A case without `kind` expects the introduction to succeed.
  struct Case {
    std::string label;
    int status;
    std::string body;
    std::optional<FailureKind> kind;
  };
  // The lease times sit on both sides of the accepted range: 1 and 5000 pass, 0 and 5001 do not. A
  // body that cannot be read as a lease is a protocol failure, whereas a readable lease for
  // another purpose or other devices is an authorization failure. A 403 is told apart by its body:
  // the short detail means an inactive account, but the 616-byte body that begins with the same
  // word does not.
  const Case cases[] = {
      {"ready", 200, claim_answer(me, peer), std::nullopt},
      {"valid 1", 200, claim_answer(me, peer, 1), std::nullopt},
      {"valid 5000", 200, claim_answer(me, peer, 5000), std::nullopt},
      {"valid 0", 200, claim_answer(me, peer, 0), FailureKind::Authorization},
      {"valid 5001", 200, claim_answer(me, peer, 5001), FailureKind::Authorization},
      {"other purpose", 200, claim_answer(me, peer, 3000, true, "desktop_ai"), FailureKind::Authorization},
      {"devices swapped", 200, claim_answer(peer, me), FailureKind::Authorization},
      {"65536 bytes", 200, padded_to, std::nullopt},
      {"65537 bytes", 200, padded_to + " ", FailureKind::Protocol},
      {"no token", 200, R"({"ready":true})", FailureKind::Protocol},
      {"unavailable", 503, "", FailureKind::AccountUnavailable},
      {"busy", 429, "", FailureKind::AccountUnavailable},
      {"unknown id", 404, "", FailureKind::Authorization},
      {"inactive", 403, R"({"detail":"account_inactive"})", FailureKind::AccountInactive},
      {"inactive, long", 403, "account_inactive" + std::string(600, ' '), FailureKind::Authorization},
      {"expired", 410, R"({"detail":"introduction_expired"})", FailureKind::Closed},
  };
  for (const auto& c : cases) {
    // A session taken ends when its guard goes, closing its connection.
    connect();
    service_.queue("POST", claim_target(), ServiceReply(c.status, c.body));
    auto result = introduce_left();
    if (c.kind) {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), *c.kind) << c.label;
    } else {
      EXPECT_TRUE(result) << c.label;
    }
  }
}

// A shared claim must answer with the very scope of the introduction: a different one is an
// identity failure, a missing one a protocol failure. The 410 that gives `Closed` for a sync
// introduction gives `Authorization` here.
TEST_F(IntroductionTest, SharedClaimsCompareTheScope) {
  const std::string me = device_uuid(1);
  const std::string peer = device_uuid(2);
  std::string other_scope = kScope;
  // 14 is the length of `"generation":3`, so only the digit changes and the rest of the scope
  // stays equal.
  other_scope.replace(other_scope.find("\"generation\":3"), 14, "\"generation\":4");
  struct Case {
    std::string label;
    int status;
    std::string body;
    std::optional<FailureKind> kind;
  };
  const Case cases[] = {
      {"same scope", 200, claim_answer(me, peer, 3000, true, "shared_sync", ",\"shared_scope\":" + kScope),
       std::nullopt},
      {"other scope", 200, claim_answer(me, peer, 3000, true, "shared_sync", ",\"shared_scope\":" + other_scope),
       FailureKind::Identity},
      {"no scope", 200, claim_answer(me, peer, 3000, true, "shared_sync"), FailureKind::Protocol},
      {"expired", 410, R"({"detail":"introduction_expired"})", FailureKind::Authorization},
  };
  set_network_flags(*left_, 1U << 8);
  for (const auto& c : cases) {
    connect();
    service_.queue("POST", claim_target(Purpose::SharedSync), ServiceReply(c.status, c.body));
    auto result = introduce_left(Purpose::SharedSync);
    if (c.kind) {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error(), *c.kind) << c.label;
    } else {
      ASSERT_TRUE(result) << c.label;
      EXPECT_EQ((*result)->session()->shared_scope(), introduction(2, Purpose::SharedSync).shared_scope);
    }
  }
  // One claim for each of the four cases: a refused claim is not sent again.
  EXPECT_EQ(service_.requests_to(claim_target(Purpose::SharedSync)).size(), 4U);
}

// The claim's lease says not ready, so the introduction can succeed only through the renewal
// answer queued on the lease path. That renewal must present the token the claim handed out.
TEST_F(IntroductionTest, ALeaseNotYetReadyWaitsForTheKeepersRenewal) {
  service_.queue("POST", claim_target(), ServiceReply(200, claim_answer(device_uuid(1), device_uuid(2), 3000, false)));
  service_.queue("POST", "/v1/introductions/" + kIntroductionId + "/lease",
                 ServiceReply(200, claim_answer(device_uuid(1), device_uuid(2), 3000, true)));
  auto result = introduce_left();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->session()->readiness.value(), kReady);
  const auto renewals = service_.requests_to("/v1/introductions/" + kIntroductionId + "/lease");
  ASSERT_EQ(renewals.size(), 1U);
  EXPECT_EQ(core::json::parse(renewals[0].body)->find("lease_token")->as_string(), "lease-token");
}

// The introduction waits for readiness for as long as the keeper keeps the
// lease in force, however long that is.
TEST_F(IntroductionTest, ALeaseThatStaysNotReadyIsWaitedForWhileItIsRenewed) {
  // The clock goes on from where it was: the connection, made before it was
  // pinned, times its idle end by it too. The lease turns ready past the
  // 15 s that the wait was once cut at, and well within the connection's
  // 30 s without traffic (the renewals go to the account service).
  std::atomic<std::int64_t> now{core::platform::monotonic_ms()};
  // The runtime reads this clock while the test thread moves it, hence the atomic.
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const std::string me = device_uuid(1);
  const std::string peer = device_uuid(2);
  // Four times the 5000 ms of one lease, so the lease cannot last that long without renewals.
  const std::int64_t ready_from = now.load() + 20000;
  service_.queue("POST", claim_target(), ServiceReply(200, claim_answer(me, peer, 5000, false)));
  // A standing handler instead of queued answers, because the number of renewals is not fixed. It
  // reads the clock for each request and turns ready at `ready_from`.
  service_.on("POST", "/v1/introductions/" + kIntroductionId + "/lease", [&](const quadrel::testing::ServiceRequest&) {
    return ServiceReply(200, claim_answer(me, peer, 5000, now.load() >= ready_from));
  });
  // Spawned, not run to its end here: this thread has to move the clock while the introduction
  // waits.
  auto introduced = runtime_.spawn(introduce_account(introduction(2), client(1, *left_), dialled_, left_));
  // What is left of the lease in force, 0 before the session has one.
  const auto lease_left = [&]() -> std::uint64_t {
    // The keeper renews the lease while this thread looks at it, so the list and the session are
    // each read under their own mutex, the list's taken first.
    const std::lock_guard lock(left_->sessions_mutex);
    for (const auto& weak : left_->peer_sessions) {
      if (const auto session = weak.lock()) {
        const std::lock_guard session_lock(session->mutex);
        const std::uint64_t at = session->clock_ms();
        // The times are unsigned: with a deadline of 5000 read at 5200, a plain subtraction would
        // wrap to a huge remainder and let the clock run on.
        return session->tracker.deadline_ms() > at ? session->tracker.deadline_ms() - at : 0;
      }
    }
    return 0;
  };
  // The clock runs ahead of real time, on past the moment the lease turns
  // ready, but never to within a second of the lease's end: a renewal that
  // a loaded machine slows down is waited for instead of being overtaken.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  // Three ways out: the introduction finished, the clock ran 5 s past the ready moment, or 120 s
  // of real time went by. Each round waits up to 5 ms and moves the clock by 50 ms at most, so the
  // 20 s take at least 400 steps.
  while (introduced.wait_for(5ms) != std::future_status::ready && now.load() < ready_from + 5000 &&
         std::chrono::steady_clock::now() < give_up) {
    // A step of 50 from 1050 leaves exactly 1000 ms. Before there is a session the remainder is 0,
    // so the clock stands still during the claim.
    if (lease_left() >= 1050) now += 50;
  }
  // Tells a finished introduction from a loop that gave up; without it `get()` could block.
  ASSERT_EQ(introduced.wait_for(0s), std::future_status::ready);
  auto result = introduced.get();
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  EXPECT_EQ((*result)->session()->readiness.value(), kReady);
  // More than ten renewals over some 20 s of clock time means one about every 2 s or sooner, well
  // within the 5 s a lease lasts.
  EXPECT_GT(service_.requests_to("/v1/introductions/" + kIntroductionId + "/lease").size(), 10U);
}

// Calls `renew_lease` directly, with no introduction or keeper around it. Passing a scope selects
// the shared path and makes the answer's scope count; without one the plain path is used.
TEST_F(IntroductionTest, LeaseRenewalsTakeThePathAndFormOfTheirConnection) {
  const std::string me = device_uuid(1);
  const std::string peer = device_uuid(2);
  std::string other_scope = kScope;
  other_scope.replace(other_scope.find("\"generation\":3"), 14, "\"generation\":4");
  const auto scope = introduction(2, Purpose::SharedSync).shared_scope;
  const std::string own_path = "/v1/introductions/" + kIntroductionId + "/lease";
  const std::string shared_path = "/v1/shared-introductions/" + kIntroductionId + "/lease";
  struct Case {
    std::string label;
    bool shared;
    int status;
    std::string body;
    std::optional<FailureKind> kind;
  };
  const Case cases[] = {
      {"own", false, 200, claim_answer(me, peer), std::nullopt},
      {"own not a lease", false, 200, R"({"ready":true})", FailureKind::Protocol},
      {"own expired", false, 410, R"({"detail":"introduction_expired"})", FailureKind::Closed},
      {"own refused", false, 404, "", FailureKind::Authorization},
      {"shared", true, 200, claim_answer(me, peer, 3000, true, "shared_sync", ",\"shared_scope\":" + kScope),
       std::nullopt},
      {"shared without scope", true, 200, claim_answer(me, peer, 3000, true, "shared_sync"), FailureKind::Protocol},
      {"shared other scope", true, 200,
       claim_answer(me, peer, 3000, true, "shared_sync", ",\"shared_scope\":" + other_scope), FailureKind::Identity},
  };
  for (const auto& c : cases) {
    // Cases share their paths, so earlier requests must go for the count of one below to hold.
    service_.clear_requests();
    const std::string& path = c.shared ? shared_path : own_path;
    service_.queue("POST", path, ServiceReply(c.status, c.body));
    auto lease = runtime_.run(
        account::renew_lease(client(1, *left_), kIntroductionId, c.shared ? scope : std::nullopt, "lease-token"));
    if (c.kind) {
      ASSERT_FALSE(lease) << c.label;
      EXPECT_EQ(lease.error(), *c.kind) << c.label;
    } else {
      ASSERT_TRUE(lease) << c.label;
      EXPECT_EQ(lease->introduction_id, kIntroductionId) << c.label;
    }
    const auto sent = service_.requests_to(path);
    ASSERT_EQ(sent.size(), 1U) << c.label;
    // Compared as exact text: the token is all that is sent, and the scope stays out of the body
    // even for a shared renewal.
    EXPECT_EQ(sent[0].body, R"({"lease_token":"lease-token"})") << c.label;
  }
}

}  // namespace
}  // namespace quadrel::lib
