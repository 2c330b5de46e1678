// Which STUN server addresses are probed, and how a server's host is
// resolved: the system's resolver (a test seam) within its deadline, then
// DNS over HTTPS for the configured hosts only, through the cache.
#include "stun.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "client_dns.h"
#include "platform/clock.h"
#include "testing/account_service.h"
#include "testing/stun_responder.h"
#include "lib/peer_test_support.h"

namespace quadrel::stun {
namespace {

asio::ip::udp::endpoint at(const std::string& address, std::uint16_t port = 3478) {
  return {asio::ip::make_address(address), port};
}

std::vector<std::string> texts_of(const std::vector<asio::ip::udp::endpoint>& addresses) {
  std::vector<std::string> out;
  for (const auto& address : addresses) {
    out.push_back(address.address().to_string() + " " + std::to_string(address.port()));
  }
  return out;
}

TEST(StunServerAddresses, UnspecifiedAndMulticastAddressesAreNotProbed) {
  std::vector<asio::ip::udp::endpoint> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(at("198.51.100." + std::to_string(i)));
  // Twenty distinct addresses go in, .1 to .20. The result must hold kMaxServerAddresses entries
  // and end at .16, so the limit is sixteen and the earliest entries win.
  const auto first_sixteen = usable_server_addresses(twenty);
  ASSERT_EQ(first_sixteen.size(), kMaxServerAddresses);
  EXPECT_EQ(first_sixteen.back(), at("198.51.100.16"));

  const std::vector<asio::ip::udp::endpoint> mixed = {at("0.0.0.0"),   at("224.0.0.1"),   at("239.255.255.255"),
                                                      at("::"),        at("ff02::1"),     at("198.51.100.1"),
                                                      at("2001:db8::1"), at("223.255.255.255")};
  EXPECT_EQ(texts_of(usable_server_addresses(mixed)),
            (std::vector<std::string>{"198.51.100.1 3478", "2001:db8::1 3478", "223.255.255.255 3478"}));
  // The filter applies after the first 16 were taken.
  std::vector<asio::ip::udp::endpoint> late(16, at("0.0.0.0"));
  // This usable address is the seventeenth entry, so the limit drops it before the filter removes
  // the sixteen unspecified ones. Filtering first would return it.
  late.push_back(at("198.51.100.1"));
  EXPECT_TRUE(usable_server_addresses(late).empty());
}

// A system resolver that answers from a table, or blocks until released.
class ScriptedSystemResolver {
 public:
  std::vector<asio::ip::udp::endpoint> answer;
  bool hang = false;

  // Records the question and notifies before it may block, so wait_asked also sees a call that
  // then hangs. The wait gives up the mutex, which lets asked and release run meanwhile.
  std::vector<asio::ip::udp::endpoint> operator()(const std::string& host, std::uint16_t port) {
    std::unique_lock lock(mutex_);
    asked_.push_back(host + ":" + std::to_string(port));
    changed_.notify_all();
    if (hang) changed_.wait(lock, [&] { return released_; });
    return answer;
  }
  // The flag stays set, so later calls return at once too, even with hang still on.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns false if the count isn't reached within five real seconds, so a lookup that never
  // starts fails the test instead of blocking it.
  bool wait_asked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_.size() >= count; });
  }
  std::size_t asked() {
    const std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  bool released_ = false;
};

class StunHostTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: now_ms_ exists before the clock that reads it, and
  // work_ before the thread, so run() doesn't return for lack of work. The DNS cache is emptied
  // because it isn't part of the fixture and could carry answers over from an earlier test.
  StunHostTest()
      : clock_([this] { return now_ms_.load(); }), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    client_dns::cache_clear();
    system_ = std::make_shared<ScriptedSystemResolver>();
    // The lambda holds its own shared_ptr. A lookup still inside the resolver keeps that object
    // alive even after the fixture has dropped system_.
    resolution_.system = [system = system_](const std::string& host, std::uint16_t port) { return (*system)(host, port); };
    resolution_.doh_client =
        http::Client::create(io_.get_executor(), http::Options{service_.ca_pem(), std::chrono::seconds(5)});
    resolution_.doh_resolver = *core::url::parse(service_.url() + "dns-query");
  }
  // Release comes first, so a blocked lookup can finish. Dropping the work guard lets run() return
  // once nothing is pending, and the join keeps the thread from touching members that are about to
  // be destroyed. The cache is cleared last, when the io_ thread can no longer add to it.
  ~StunHostTest() override {
    system_->release();
    resolution_.doh_client.reset();
    work_.reset();
    thread_.join();
    client_dns::cache_clear();
  }

  // Returns while the lookup is still running on the io_ thread, so a test can move the clock in
  // between. The default fallback entry has capitals and a trailing dot, while the tests mostly
  // ask for "stun.example", so a match depends on the names being normalised.
  std::future<std::vector<asio::ip::udp::endpoint>> start(const std::string& host,
                                                          std::vector<std::string> fallback = {"Stun.Example."}) {
    auto out = std::make_shared<std::promise<std::vector<asio::ip::udp::endpoint>>>();
    auto future = out->get_future();
    asio::co_spawn(asio::make_strand(io_), deliver(resolve_server(resolution_, host, 3478, std::move(fallback)), out),
                   asio::detached);
    return future;
  }
  // Carries the result from the coroutine to the waiting test thread. If the task throws, the
  // detached spawn drops the exception and the promise is destroyed unset, so get() throws a
  // broken promise error rather than waiting forever.
  static asio::awaitable<void> deliver(asio::awaitable<std::vector<asio::ip::udp::endpoint>> task,
                                       std::shared_ptr<std::promise<std::vector<asio::ip::udp::endpoint>>> out) {
    out->set_value(co_await std::move(task));
  }
  // Blocks the test thread until the lookup ends, so it suits cases where the clock needn't move
  // during the lookup.
  std::vector<std::string> resolve_now(const std::string& host, std::vector<std::string> fallback = {"Stun.Example."}) {
    return texts_of(start(host, std::move(fallback)).get());
  }
  // The routes are registered with the lower-case name and no trailing dot. A query spelt
  // otherwise finds no route and gets a 404. The AAAA reply reports success but carries no
  // answers, so an address found over HTTPS comes from a_body.
  void answer_over_https(const std::string& a_body) {
    service_.on("GET", "/dns-query?name=stun.example&type=A", testing::ServiceReply(200, a_body));
    service_.on("GET", "/dns-query?name=stun.example&type=AAAA", testing::ServiceReply(200, "{\"Status\":0}"));
  }
  // Counts each request the service received, with or without a matching route. The service
  // records a request before it answers it.
  std::size_t https_queries() const { return service_.requests().size(); }

  // Pinned time: it moves only when a test adds to it, so deadlines and cache lifetimes don't
  // depend on how fast the test runs.
  std::atomic<std::int64_t> now_ms_{50000};
  core::platform::testing::ScopedMonotonicClock clock_;
  testing::AccountService service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<ScriptedSystemResolver> system_;
  HostResolution resolution_;
};

// Type 1 is an A record, and the TTL of 60 seconds is what the cache test steps over.
const std::string kOneA =
    "{\"Status\":0,\"Answer\":[{\"name\":\"stun.example\",\"type\":1,\"TTL\":60,\"data\":\"198.51.100.7\"}]}";

TEST_F(StunHostTest, TheSystemsAnswerIsUsedWhenItHasUsableAddresses) {
  // A mixed answer: the unusable entry is filtered out, and the two that remain are enough to keep
  // the lookup away from HTTPS, as the zero query count shows.
  system_->answer = {at("0.0.0.0"), at("198.51.100.1"), at("2001:db8::1")};
  answer_over_https(kOneA);
  EXPECT_EQ(resolve_now("stun.example"), (std::vector<std::string>{"198.51.100.1 3478", "2001:db8::1 3478"}));
  EXPECT_EQ(https_queries(), 0U);
}

TEST_F(StunHostTest, OnlyConfiguredHostsFallBackAndTheirAnswersAreCached) {
  system_->answer = {at("0.0.0.0")};  // nothing usable
  answer_over_https(kOneA);
  // The first host isn't in its fallback list and finds nothing. The second differs from its entry
  // in case and in the number of trailing dots, and the entry stands second in the list, so the
  // comparison must ignore both and look past the first entry.
  const struct {
    const char* host;
    std::vector<std::string> fallback;
    std::vector<std::string> found;
  } cases[] = {
      {"other.example", {"Stun.Example."}, {}},
      {"STUN.example..", {"other.example", "Stun.Example."}, {"198.51.100.7 3478"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_now(c.host, c.fallback), c.found) << c.host;
  EXPECT_EQ(https_queries(), 2U);  // the A and AAAA queries of the one configured host

  // Cached for the answer's 60 s, then asked again.
  EXPECT_EQ(resolve_now("stun.example"), (std::vector<std::string>{"198.51.100.7 3478"}));
  EXPECT_EQ(https_queries(), 2U);
  // The answer was stored at 50000, so the clock now reads 110000, exactly 60 seconds later. An
  // entry has already expired at that moment, and the next lookup adds two queries to make four.
  now_ms_ += 60000;
  EXPECT_EQ(resolve_now("stun.example"), (std::vector<std::string>{"198.51.100.7 3478"}));
  EXPECT_EQ(https_queries(), 4U);
}

TEST_F(StunHostTest, AFailedFallbackIsNotCached) {
  system_->answer = {};
  service_.on("GET", "/dns-query?name=stun.example&type=A", testing::ServiceReply(500, ""));
  service_.on("GET", "/dns-query?name=stun.example&type=AAAA", testing::ServiceReply(500, ""));
  EXPECT_TRUE(resolve_now("stun.example").empty());
  EXPECT_TRUE(resolve_now("stun.example").empty());
  // Two lookups with two queries each. A cached failure would have left the count at two.
  EXPECT_EQ(https_queries(), 4U);
}

TEST_F(StunHostTest, AHangingSystemResolverGivesWayAfterItsDeadline) {
  system_->hang = true;
  answer_over_https(kOneA);
  auto resolving = start("stun.example");
  // Waits until the resolver is blocked before the clock moves. Otherwise the deadline might be
  // counted from the later time.
  ASSERT_TRUE(system_->wait_asked(1));
  now_ms_ += kSystemLookupMs - 1;
  // Real time passes while the pinned clock stands one millisecond short of the deadline, giving a
  // lookup that gives up too early the chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(resolving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(https_queries(), 0U);
  // This millisecond reaches the deadline exactly, and the lookup turns to HTTPS although the
  // system resolver is still blocked.
  now_ms_ += 1;
  ASSERT_EQ(resolving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(texts_of(resolving.get()), (std::vector<std::string>{"198.51.100.7 3478"}));
}

TEST_F(StunHostTest, ASlowResolverOverHttpsGivesNothingAndIsNotCached) {
  system_->answer = {};
  service_.on("GET", "/dns-query?name=stun.example&type=A",
              testing::ServiceReply(200, kOneA).delayed(std::chrono::milliseconds(400)));
  service_.on("GET", "/dns-query?name=stun.example&type=AAAA",
              testing::ServiceReply(200, "{\"Status\":0}").delayed(std::chrono::milliseconds(400)));
  auto resolving = start("stun.example");
  // Both queries must have reached the service before the clock jumps, so that the deadline passes
  // while their answers are held back for 400 real milliseconds.
  ASSERT_TRUE(service_.wait_for_requests(2));
  now_ms_ += kFallbackLookupMs;
  ASSERT_EQ(resolving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(resolving.get().empty());
  // The answers would have been valid and cacheable, but they came after the deadline, so nothing
  // may be stored for the host.
  EXPECT_FALSE(client_dns::cache_lookup("stun.example", now_ms_));
}

// A lookup that never returns must not hold the process at its exit: the
// lookups' workers are never joined.
TEST_F(StunHostTest, TheProcessExitsWhileASystemLookupHangs) {
  // This style runs the test afresh in a new process. A plain fork would copy only the calling
  // thread, and the fixture's io_ and service threads would be missing in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs exit handlers and static destructors but doesn't destroy the fixture or local
  // objects. Nothing therefore calls release, and the lookup is still blocked while the process
  // ends.
  EXPECT_EXIT(
      {
        system_->hang = true;
        auto resolving = start("stun.example");
        if (!system_->wait_asked(1)) std::_Exit(2);
        // Only a hang at exit reaches this limit.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(60));
          std::_Exit(3);
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "2: the lookup never started; 3: the exit waited for the hanging lookup";
}

TEST(StunRequests, ARequestIsTwentyBytesWithAVersionFourUuidsId) {
  const auto first = binding_request();
  const auto second = binding_request();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->bytes.size(), kHeaderBytes);
  // The message type for a binding request, a length of zero as no attributes follow, and the STUN
  // magic cookie. The transaction id fills the rest from byte 8.
  const std::vector<std::uint8_t> head = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), first->bytes.begin()));
  EXPECT_TRUE(std::equal(first->transaction.begin(), first->transaction.end(), first->bytes.begin() + 8));
  // The high half of octet 6 holds the UUID version, and the top two bits of octet 8 the variant:
  // 0x4B & 0xF0 gives 0x40, and 0x9C & 0xC0 gives 0x80.
  EXPECT_EQ(first->transaction[6] & 0xF0, 0x40);
  EXPECT_EQ(first->transaction[8] & 0xC0, 0x80);
  EXPECT_NE(first->transaction, second->transaction);
}

TEST(StunRequests, TheChecksumIsTheStandardCrc32) {
  const std::string text = "123456789";
  // This is the published check value of CRC-32 for these nine digits. For empty input the initial
  // and final inversions cancel out, which gives zero.
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0xCBF43926U);
  EXPECT_EQ(crc32({}), 0U);
}

std::array<std::uint8_t, 16> v6_octets(const std::string& text) { return asio::ip::make_address_v6(text).to_bytes(); }

TEST(StunResponses, OnlyTheFirstXorMappedAddressOfAUsableClassIsTaken) {
  using quadrel::testing::ipv4_address_value;
  using quadrel::testing::ipv6_address_value;
  using quadrel::testing::stun_response;
  const auto request = binding_request();
  ASSERT_TRUE(request);
  const auto& r = request->bytes;
  const auto v4 = [&](std::array<std::uint8_t, 4> octets, std::uint16_t port = 4242) {
    return stun_response(r, {{0x0020, ipv4_address_value(octets, port)}});
  };
  // The request is passed along because an IPv6 address is XORed with the cookie and the
  // transaction id, while IPv4 needs only the cookie.
  const auto v6 = [&](const std::string& text) {
    return stun_response(r, {{0x0020, ipv6_address_value(v6_octets(text), 4242, r)}});
  };
  auto bad_fingerprint = stun_response(r, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}, true);
  // The fingerprint is the last attribute, so flipping one bit of the final byte breaks the
  // checksum and leaves the address intact.
  bad_fingerprint.back() ^= 1;
  auto other_id = r;
  // Byte 10 is the third byte of the transaction id, which starts at byte 8.
  other_id[10] ^= 0xFF;
  auto long_field = v4({203, 0, 113, 7});
  // Byte 3 is the low byte of the message length. One IPv4 attribute takes 4 + 8 = 12 bytes, so
  // the field now claims 16.
  long_field[3] += 4;
  auto cut_attribute = v4({203, 0, 113, 7});
  // The attribute starts at byte 20, and its length field ends at byte 23. Claiming 12 bytes
  // instead of 8 runs four past the end, though the message length itself is right.
  cut_attribute[23] = 12;
  // The header takes 20 bytes, the address attribute 12 and the next attribute's header 4, so 2016
  // bytes of padding make 2052. The case with 2012 makes 2048, the largest size accepted.
  const auto padding = std::vector<std::uint8_t>(2016, 0);
  const auto public_v4 = at("192.0.2.1");
  const auto public_v6 = at("2001:db8::53");
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    asio::ip::udp::endpoint server;
    std::string found;  // empty: rejected
  } cases[] = {
      {"a public IPv4 address", v4({203, 0, 113, 7}), public_v4, "203.0.113.7 4242"},
      {"a right fingerprint", stun_response(r, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}, true), public_v4,
       "203.0.113.7 4242"},
      {"a wrong fingerprint", bad_fingerprint, public_v4, ""},
      {"MAPPED-ADDRESS only", stun_response(r, {{0x0001, ipv4_address_value({203, 0, 113, 7}, 4242, false)}}),
       public_v4, ""},
      {"the older type only", stun_response(r, {{0x8020, ipv4_address_value({203, 0, 113, 7}, 4242)}}), public_v4, ""},
      {"a link-local first, a usable second",
       stun_response(r, {{0x0020, ipv4_address_value({169, 254, 0, 5}, 4242)},
                         {0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}),
       public_v4, ""},
      {"MAPPED-ADDRESS before XOR-MAPPED-ADDRESS",
       stun_response(r, {{0x0001, ipv4_address_value({198, 51, 100, 1}, 1, false)},
                         {0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}),
       public_v4, "203.0.113.7 4242"},
      {"port 0", v4({203, 0, 113, 7}, 0), public_v4, ""},
      {"another transaction id", stun_response(other_id, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}),
       public_v4, ""},
      {"an error response", stun_response(r, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}}, false, 0x0111),
       public_v4, ""},
      {"a length field past the end", long_field, public_v4, ""},
      {"an attribute past the end", cut_attribute, public_v4, ""},
      {"2048 bytes", stun_response(r, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}, {0x8022, std::vector<std::uint8_t>(2012, 0)}}),
       public_v4, "203.0.113.7 4242"},
      {"2052 bytes", stun_response(r, {{0x0020, ipv4_address_value({203, 0, 113, 7}, 4242)}, {0x8022, padding}}),
       public_v4, ""},
      {"loopback from a loopback server", v4({127, 0, 0, 1}), at("127.0.0.1"), "127.0.0.1 4242"},
      {"loopback from a public server", v4({127, 0, 0, 1}), public_v4, ""},
      {"0.0.0.0", v4({0, 0, 0, 0}), public_v4, ""},
      {"multicast", v4({224, 0, 0, 1}), public_v4, ""},
      {"240.0.0.1", v4({240, 0, 0, 1}), public_v4, ""},
      {"broadcast", v4({255, 255, 255, 255}), public_v4, ""},
      {"an IPv4 result from an IPv6 server", v4({203, 0, 113, 7}), public_v6, ""},
      {"a mapped IPv4 result from an IPv4 server", v6("::ffff:203.0.113.7"), public_v4, "203.0.113.7 4242"},
      {"a mapped IPv4 result from an IPv6 server", v6("::ffff:203.0.113.7"), public_v6, ""},
      {"an IPv4 result from a mapped IPv4 server", v4({203, 0, 113, 7}), at("::ffff:192.0.2.1"), "203.0.113.7 4242"},
      {"global IPv6", v6("2001:db8::5"), public_v6, "2001:db8::5 4242"},
      {"unique local IPv6", v6("fd00::5"), public_v6, "fd00::5 4242"},
      {"site-local IPv6", v6("fec0::5"), public_v6, "fec0::5 4242"},
      {"link-local IPv6", v6("fe80::5"), public_v6, ""},
      {"IPv6 multicast", v6("ff02::1"), public_v6, ""},
      {"::1 from ::1", v6("::1"), at("::1"), "::1 4242"},
      {"::1 from a public server", v6("::1"), public_v6, ""},
      {"an IPv6 result from an IPv4 server", v6("2001:db8::5"), public_v4, ""},
  };
  for (const auto& c : cases) {
    const auto found = check_binding_response(c.reply, request->transaction, c.server);
    if (c.found.empty()) {
      EXPECT_FALSE(found) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(texts_of({*found}), std::vector<std::string>{c.found}) << c.name;
    }
  }
}

// A store on an endpoint bound to 127.0.0.1, under pinned clocks.
class StunStoreTest : public ::testing::Test {
 protected:
  // Both clocks are pinned before the endpoint is bound and the store is created, so neither
  // starts from real time.
  StunStoreTest()
      : monotonic_([this] { return now_ms_.load(); }), wall_([this] { return wall_ms_.load(); }) {
    transport_ = runtime_.bind(5);
    store_ = std::make_shared<StunProbeState>(transport_->endpoint);
  }
  // The shutdown runs to its end here, while the runtime still exists. Being declared earlier,
  // runtime_ is destroyed after the transport and the store.
  ~StunStoreTest() override { runtime_.run(lib::shutdown_endpoint(transport_)); }

  std::atomic<std::int64_t> now_ms_{1000000};
  std::atomic<std::int64_t> wall_ms_{1700000000000};
  core::platform::testing::ScopedMonotonicClock monotonic_;
  core::platform::testing::ScopedClock wall_;
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> transport_;
  std::shared_ptr<StunProbeState> store_;
};

TEST_F(StunStoreTest, LocalAddressesAreSortedOnceAndStable) {
  const auto first = local_addresses(*store_);
  EXPECT_EQ(first, std::vector{transport_->endpoint->local_address()});
  EXPECT_EQ(local_addresses(*store_), first);
}

TEST_F(StunStoreTest, ObservationsStayCurrentFor20SecondsWithClocksThatAgree) {
  // The times are offsets from the moment of recording. Ahead by 6000 - 5000 = 1000 ms is
  // tolerated, while 7000 - 5000 = 2000 ms is not. A system clock earlier than the recording ends
  // the observation even at 1 ms.
  const struct {
    const char* name;
    std::int64_t monotonic_ms;
    std::int64_t wall_ms;
    bool current;
  } cases[] = {
      {"at once", 0, 0, true},
      {"19.9 s", 19900, 19900, true},
      {"20 s", 20000, 20000, false},
      {"the system clock 1 s ahead", 5000, 6000, true},
      {"the system clock 1 s behind", 5000, 4000, true},
      {"the system clock moved on 2 s", 5000, 7000, false},
      {"the system clock set back 2 s", 5000, 3000, false},
      {"the system clock before the observation", 0, -1, false},
  };
  const std::vector<asio::ip::udp::endpoint> found = {at("203.0.113.7", 4242), at("2001:db8::7", 4242),
                                                      at("203.0.113.8", 4242)};
  for (const auto& c : cases) {
    const std::int64_t start_ms = now_ms_;
    const std::int64_t start_wall = wall_ms_;
    record_probe(*store_, found, local_addresses(*store_));
    now_ms_ = start_ms + c.monotonic_ms;
    wall_ms_ = start_wall + c.wall_ms;
    // The read does the expiry: it compares both clocks with the recording and empties the store
    // if they rule it out, which the rewound clocks below confirm.
    const auto reported = observed_addresses(*store_);
    if (c.current) {
      // At most two are kept, in the order found.
      EXPECT_EQ(texts_of(reported), (std::vector<std::string>{"203.0.113.7 4242", "2001:db8::7 4242"})) << c.name;
    } else {
      EXPECT_TRUE(reported.empty()) << c.name;
      // Gone for good: clocks that agree again bring nothing back.
      now_ms_ = start_ms;
      wall_ms_ = start_wall;
      EXPECT_TRUE(observed_addresses(*store_).empty()) << c.name;
    }
    // Each round starts 100 s after the last, well past the 20 s lifetime, with both clocks moved
    // alike so that they agree again.
    now_ms_ = start_ms + 100000;
    wall_ms_ = start_wall + 100000;
  }
}

TEST_F(StunStoreTest, ACheckWhoseLocalAddressesChangedEmptiesTheStore) {
  const auto present = local_addresses(*store_);
  record_probe(*store_, {at("203.0.113.7", 4242)}, present);
  ASSERT_EQ(observed_addresses(*store_).size(), 1U);

  auto elsewhere = present;
  elsewhere.push_back(at("192.0.2.10", 4000));
  // The given addresses include one the endpoint doesn't have, so this outcome is discarded, and
  // the observation recorded earlier goes with it.
  record_probe(*store_, {at("203.0.113.9", 4242)}, elsewhere);
  EXPECT_TRUE(observed_addresses(*store_).empty());

  record_probe(*store_, {at("203.0.113.7", 4242)}, present);
  reset_probe(*store_);
  EXPECT_TRUE(observed_addresses(*store_).empty());
  // An empty outcome leaves the store empty.
  record_probe(*store_, {at("203.0.113.7", 4242)}, present);
  record_probe(*store_, {}, present);
  EXPECT_TRUE(observed_addresses(*store_).empty());
}

}  // namespace
}  // namespace quadrel::stun
