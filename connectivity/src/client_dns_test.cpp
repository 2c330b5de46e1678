// Resolving STUN hosts over HTTPS: the answer's reading, the alias chain,
// the time to live, the process-wide cache, and the queries against a local
// HTTPS resolver.
#include "client_dns.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "testing/account_service.h"

namespace quadrel::client_dns {
namespace {

std::string a_record(const std::string& name, const std::string& data, const std::string& ttl = "300",
                     int type = 1) {
  return "{\"name\":\"" + name + "\",\"type\":" + std::to_string(type) + ",\"TTL\":" + ttl + ",\"data\":\"" + data +
         "\"}";
}

std::string answer_of(const std::vector<std::string>& records, int status = 0) {
  std::string out = "{\"Status\":" + std::to_string(status) + ",\"Answer\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i == 0 ? "" : ",") + records[i];
  return out + "]}";
}

// A chain stun.example -> a1 -> ... -> a<aliases> whose last name has an A
// record.
std::string alias_chain(int aliases) {
  std::vector<std::string> records;
  std::string current = "stun.example";
  for (int i = 1; i <= aliases; ++i) {
    const std::string next = "a" + std::to_string(i) + ".example";
    records.push_back(a_record(current, next, "300", 5));
    current = next;
  }
  records.push_back(a_record(current, "198.51.100.1"));
  return answer_of(records);
}

TEST(DnsNames, NamesLoseTrailingDotsAndAsciiCase) {
  const struct {
    const char* given;
    const char* normalized;
  } cases[] = {
      {"STUN.Example.", "stun.example"}, {"stun.example...", "stun.example"}, {"stun.example", "stun.example"},
      {"\xC3\x84.example", "\xC3\x84.example"}, {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.given), c.normalized) << c.given;
}

TEST(DnsAnswers, UsableAddressesAndTheirTimeToLive) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(a_record("stun.example", "198.51.100." + std::to_string(i)));
  const struct {
    const char* name;
    std::string body;
    std::uint16_t type;
    std::vector<std::string> addresses;  // empty: no answer
    std::uint64_t ttl;
  } cases[] = {
      {"one A record", answer_of({a_record("stun.example", "198.51.100.1")}), kTypeA, {"198.51.100.1"}, 300},
      {"the owner name in another case with a dot", answer_of({a_record("STUN.example.", " 198.51.100.1 ")}), kTypeA,
       {"198.51.100.1"}, 300},
      {"a server failure", answer_of({a_record("stun.example", "198.51.100.1")}, 2), kTypeA, {}, 0},
      {"only loopback", answer_of({a_record("stun.example", "127.0.0.1")}), kTypeA, {}, 0},
      {"addresses never used are passed over",
       answer_of({a_record("stun.example", "0.0.0.0"), a_record("stun.example", "255.255.255.255"),
                  a_record("stun.example", "224.0.0.1"), a_record("stun.example", "198.51.100.9")}),
       kTypeA, {"198.51.100.9"}, 300},
      {"an alias of TTL 20 before an A record of 600",
       answer_of({a_record("stun.example", "b.example", "20", 5), a_record("b.example", "198.51.100.2", "600")}), kTypeA,
       {"198.51.100.2"}, 30},
      {"a day's TTL", answer_of({a_record("stun.example", "198.51.100.1", "86400")}), kTypeA, {"198.51.100.1"}, 3600},
      {"no TTL", "{\"Status\":0,\"Answer\":[{\"name\":\"stun.example\",\"type\":1,\"data\":\"198.51.100.1\"}]}", kTypeA,
       {"198.51.100.1"}, 30},
      {"eight aliases", alias_chain(8), kTypeA, {"198.51.100.1"}, 300},
      {"nine aliases", alias_chain(9), kTypeA, {}, 0},
      {"an alias of itself", answer_of({a_record("stun.example", "STUN.example.", "300", 5)}), kTypeA, {}, 0},
      {"ten A records", answer_of(ten), kTypeA,
       {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5", "198.51.100.6", "198.51.100.7",
        "198.51.100.8"},
       300},
      {"AAAA wanted, A given", answer_of({a_record("stun.example", "198.51.100.1")}), kTypeAaaa, {}, 0},
      {"AAAA records, loopback passed over",
       answer_of({a_record("stun.example", "::1", "300", 28), a_record("stun.example", "2001:db8::7", "100", 28)}),
       kTypeAaaa, {"2001:db8::7"}, 100},
      {"an IPv4 text in an AAAA record", answer_of({a_record("stun.example", "198.51.100.1", "300", 28)}), kTypeAaaa, {},
       0},
      {"no Answer", "{\"Status\":0}", kTypeA, {}, 0},
      {"Status twice", "{\"Status\":0,\"Status\":0,\"Answer\":[" + a_record("stun.example", "198.51.100.1") + "]}", kTypeA,
       {}, 0},
      {"a TTL with a fraction", answer_of({a_record("stun.example", "198.51.100.1", "1.5")}), kTypeA, {}, 0},
      {"a negative TTL", answer_of({a_record("stun.example", "198.51.100.1", "-1")}), kTypeA, {}, 0},
      {"a type above 65535",
       answer_of({a_record("stun.example", "198.51.100.1"), a_record("stun.example", "x", "1", 70000)}), kTypeA, {}, 0},
      {"data that is no string", "{\"Status\":0,\"Answer\":[{\"name\":\"stun.example\",\"type\":1,\"data\":7}]}", kTypeA, {},
       0},
      {"a string for a record", "{\"Status\":0,\"Answer\":[\"198.51.100.1\"]}", kTypeA, {}, 0},
      {"null for the answer", "{\"Status\":0,\"Answer\":null}", kTypeA, {}, 0},
      {"text after the value", answer_of({a_record("stun.example", "198.51.100.1")}) + " x", kTypeA, {}, 0},
  };
  for (const auto& c : cases) {
    const auto answer = parse_answer(c.body, c.type, "Stun.Example.");
    if (c.addresses.empty()) {
      EXPECT_FALSE(answer) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    std::vector<std::string> texts;
    for (const auto& address : answer->addresses) texts.push_back(address.to_string());
    EXPECT_EQ(texts, c.addresses) << c.name;
    EXPECT_EQ(answer->ttl_seconds, c.ttl) << c.name;
  }
}

std::vector<asio::ip::address> one_address(const std::string& text) { return {asio::ip::make_address(text)}; }

TEST(DnsCacheEntries, EntriesExpireAndTheNinthNamePushesOutTheFirstToExpire) {
  cache_clear();
  cache_store("empty.example", {}, 3600, 0);
  EXPECT_FALSE(cache_lookup("empty.example", 0));

  for (int i = 0; i < 8; ++i) {
    cache_store("n" + std::to_string(i) + ".example", one_address("198.51.100." + std::to_string(i + 1)),
                static_cast<std::uint64_t>(100 + i), 0);
  }
  // Storing a cached name again replaces it, removing no other.
  cache_store("n3.example", one_address("203.0.113.3"), 200, 0);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(cache_lookup("n" + std::to_string(i) + ".example", 0)) << i;
  EXPECT_EQ(*cache_lookup("n3.example", 0), one_address("203.0.113.3"));

  cache_store("ninth.example", one_address("203.0.113.9"), 300, 0);
  EXPECT_FALSE(cache_lookup("n0.example", 0));  // expired first (100 s)
  EXPECT_TRUE(cache_lookup("n1.example", 0));
  EXPECT_TRUE(cache_lookup("ninth.example", 0));

  // An entry is gone at its expiry, not a millisecond before.
  EXPECT_TRUE(cache_lookup("n1.example", 100999));
  EXPECT_FALSE(cache_lookup("n1.example", 101000));
  EXPECT_TRUE(cache_lookup("ninth.example", 299999));
  EXPECT_FALSE(cache_lookup("ninth.example", 300000));
  cache_clear();
}

// The connectivity runtime's workers never stop, so they may still resolve a
// name while the process exits: the cache, the resolver and its client must
// outlive every exit handler. Exit handlers run last registered first, so one
// registered before their first use runs after anything that use registered.
bool (*g_still_usable)() = nullptr;
void exit_telling_whether_still_usable() { std::_Exit(g_still_usable() ? 0 : 1); }

asio::io_context& exit_test_context() {
  static auto* context = new asio::io_context();
  return *context;
}
http::Client* g_first_client = nullptr;

TEST(DnsProcessState, OutlivesTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*first_use)();
    bool (*still_usable)();
  } cases[] = {
      {"cache", [] { cache_store("kept.example", one_address("198.51.100.1"), 60, 0); },
       [] { return cache_lookup("kept.example", 0) == one_address("198.51.100.1"); }},
      {"resolver", [] { (void)resolver_url(); }, [] { return resolver_url() != nullptr; }},
      {"resolver's client", [] { g_first_client = resolver_client(exit_test_context().get_executor()).get(); },
       [] {
         return g_first_client != nullptr &&
                resolver_client(exit_test_context().get_executor()).get() == g_first_client;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          g_still_usable = c.still_usable;
          std::atexit(exit_telling_whether_still_usable);
          c.first_use();
          std::exit(2);
        },
        ::testing::ExitedWithCode(0), "")
        << "gone or changed at exit";
  }
}

class DnsQueryTest : public ::testing::Test {
 protected:
  DnsQueryTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    client_ = http::Client::create(io_.get_executor(), http::Options{service_.ca_pem(), std::chrono::seconds(5)});
    resolver_ = *core::url::parse(service_.url() + "dns-query");
  }
  ~DnsQueryTest() override {
    client_.reset();
    work_.reset();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> out;
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(task), &out), asio::detached);
    return out.get_future().get();
  }
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T>* out) {
    out->set_value(co_await std::move(task));
  }

  testing::AccountService service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<http::Client> client_;
  core::url::Url resolver_;
};

TEST_F(DnsQueryTest, AQueryAsksForJsonAndReadsTheWholeAnswer) {
  const std::string a_target = "/dns-query?name=stun.example&type=A";
  const std::string padded_tail(65536, ' ');
  const struct {
    const char* name;
    testing::ServiceReply reply;
    bool answered;
  } cases[] = {
      {"200", testing::ServiceReply(200, answer_of({a_record("stun.example", "198.51.100.1")})), true},
      {"203", testing::ServiceReply(203, answer_of({a_record("stun.example", "198.51.100.1")})), true},
      {"301", testing::ServiceReply(301, answer_of({a_record("stun.example", "198.51.100.1")}))
                  .with_header("location", service_.url() + "elsewhere"),
       false},
      {"500", testing::ServiceReply(500, answer_of({a_record("stun.example", "198.51.100.1")})), false},
      {"65537 bytes",
       testing::ServiceReply(200, (answer_of({a_record("stun.example", "198.51.100.1")}) + padded_tail)
                                      .substr(0, 65537)),
       false},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.queue("GET", a_target, c.reply);
    const auto answer = run(query_doh(client_, resolver_, "stun.example", kTypeA));
    EXPECT_EQ(answer.has_value(), c.answered) << c.name;
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1U) << c.name;
    EXPECT_EQ(requests[0].target, a_target) << c.name;
    EXPECT_EQ(requests[0].headers.at("accept"), "application/dns-json") << c.name;
  }
  // Exactly 65536 bytes are still read.
  std::string exact = answer_of({a_record("stun.example", "198.51.100.1")});
  exact.resize(65536, ' ');
  service_.queue("GET", a_target, testing::ServiceReply(200, exact));
  EXPECT_TRUE(run(query_doh(client_, resolver_, "stun.example", kTypeA)));
}

TEST_F(DnsQueryTest, AResolutionJoinsBothFamiliesWithTheShortestTimeToLive) {
  service_.on("GET", "/dns-query?name=stun.example&type=A",
              testing::ServiceReply(200, answer_of({a_record("stun.example", "198.51.100.1", "900")})));
  service_.on("GET", "/dns-query?name=stun.example&type=AAAA",
              testing::ServiceReply(200, answer_of({a_record("stun.example", "2001:db8::1", "120", 28)})));
  service_.on("GET", "/dns-query?name=v4only.example&type=A",
              testing::ServiceReply(200, answer_of({a_record("v4only.example", "198.51.100.4", "900")})));
  service_.on("GET", "/dns-query?name=v4only.example&type=AAAA", testing::ServiceReply(503, ""));
  const struct {
    const char* name;
    std::vector<std::string> addresses;
    std::uint64_t ttl;
  } cases[] = {
      {"stun.example", {"198.51.100.1", "2001:db8::1"}, 120},
      {"v4only.example", {"198.51.100.4"}, 900},
      {"nowhere.example", {}, 3600},
  };
  for (const auto& c : cases) {
    const Answer answer = run(resolve(client_, resolver_, c.name));
    std::vector<std::string> texts;
    for (const auto& address : answer.addresses) texts.push_back(address.to_string());
    EXPECT_EQ(texts, c.addresses) << c.name;
    EXPECT_EQ(answer.ttl_seconds, c.ttl) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::client_dns
