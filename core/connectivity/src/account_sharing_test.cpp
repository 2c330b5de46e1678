/*
 * Checks the cursor rules directly and the page loop against a scripted account service. The
 * helpers at the top build cursors, targets and page bodies as text; each fixture test registers
 * replies per target, runs a fetch to its end and looks at the peers or the error, and in places
 * at the requests the service recorded. The tests need device_uuid(n) to sort upwards with n,
 * since cursor order rests on it.
 */
#include "account_sharing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/account_fixture.h"

namespace quadrel::account_sharing {
namespace {

using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;

// The first half alone varies, so cursor_of(2) sorts before cursor_of(3).
std::string cursor_of(unsigned n) { return device_uuid(n) + ":" + device_uuid(500); }
std::string target_after(const std::string& cursor) { return "/" + with_after_cursor("v1/shared-peers", cursor); }
std::string peer_text(unsigned n) {
  return R"({"owner_account":")" + std::string(kAccountId) + R"(","share_id":"s)" + std::to_string(n) +
         R"(","device_id":")" + device_uuid(n) + R"(","endpoint_id":"e)" + std::to_string(n) + "\"}";
}
// `next_member` is pasted in raw after the peers and brings its own leading comma, so a test can
// add a null cursor or further members.
std::string page(const std::vector<unsigned>& peers, const std::string& next_member = "") {
  std::string out = R"({"peers":[)";
  for (std::size_t i = 0; i < peers.size(); ++i) out += (i > 0 ? "," : "") + peer_text(peers[i]);
  return out + "]" + next_member + "}";
}
std::string next(const std::string& cursor) { return R"(,"next":")" + cursor + "\""; }

class SharedPeersFetch : public ::testing::Test {
 protected:
  account::AccountClient client() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_of(1), runtime_.executor());
    EXPECT_TRUE(built);
    // A recognisable token of 43 equal characters; a test below looks for the same text in the
    // authorization header.
    const std::string token(43, 't');
    built->token.assign(token.begin(), token.end());
    built->account_id = kAccountId;
    built->device_id = device_uuid(1);
    return std::move(*built);
  }
  core::Expected<std::vector<SharedPeer>, FailureKind> fetch() { return runtime_.run(fetch_shared_peers(client())); }

  // Members are destroyed in reverse order, so the runtime goes first and the service outlives
  // work still held there.
  AccountService service_;
  testing::Runtime runtime_;
};

TEST(SharedPeerCursors, FormAndOrder) {
  EXPECT_EQ(with_after_cursor("v1/shared-peers", std::nullopt), "v1/shared-peers");
  EXPECT_EQ(with_after_cursor("v1/shared-peers", cursor_of(2)),
            "v1/shared-peers?after=" + device_uuid(2) + "%3A" + device_uuid(500));
  const std::string plain = "1b4e28ba2fa111d2883f000000000002";
  const std::string braced = "{" + device_uuid(2) + "}";
  // A case without a previous cursor tests the form alone; those with one test the order too.
  // Refused forms include an empty half, a third part and the URN spelling, whose own colons break
  // the count.
  const struct {
    std::string cursor;
    std::optional<std::string> previous;
    bool passes;
  } cases[] = {
      {cursor_of(2), std::nullopt, true},
      {plain + ":" + braced, std::nullopt, true},
      {"1B4E28BA-2FA1-11D2-883F-000000000002:" + device_uuid(3), std::nullopt, true},
      {"a:b", std::nullopt, false},
      {device_uuid(2), std::nullopt, false},
      {cursor_of(2) + ":" + device_uuid(4), std::nullopt, false},
      {"urn:uuid:" + device_uuid(2), std::nullopt, false},
      {device_uuid(2) + ":urn:uuid:" + device_uuid(3), std::nullopt, false},
      {cursor_of(2), cursor_of(2), false},      // repeated
      {cursor_of(2), cursor_of(3), false},      // backwards
      {cursor_of(3), cursor_of(2), true},
      {":" + device_uuid(2), std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_next_cursor(c.cursor, c.previous), c.passes) << c.cursor;
}

TEST_F(SharedPeersFetch, PagesFollowTheirCursorsInServiceOrder) {
  // The middle page is empty yet names a cursor, so the fetch must go on past it; the null cursor
  // of the third page ends it. The unknown member "extra" must not disturb the reading.
  service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({2, 3}, next(cursor_of(2)) + R"(,"extra":true)")));
  service_.on("GET", target_after(cursor_of(2)), ServiceReply(200, page({}, next(cursor_of(3)))));
  service_.on("GET", target_after(cursor_of(3)), ServiceReply(200, page({4}, R"(,"next":null)")));
  const auto peers = fetch();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].share_id, "s2");
  EXPECT_EQ((*peers)[2].device_id, device_uuid(4));
  EXPECT_FALSE((*peers)[0].sync_token);
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].target, "/v1/shared-peers?after=" + device_uuid(2) + "%3A" + device_uuid(500));
  EXPECT_EQ(sent[1].headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + std::string(43, 't'));
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(SharedPeersFetch, AnyFailingPageDropsTheWholeList) {
  // The first page succeeds in each case, so one peer has been collected when the second page
  // fails, and the fetch must still give an error alone. The oversized answer is valid JSON padded
  // with 65536 spaces, which leaves its size as the sole ground for refusal.
  const struct {
    const char* label;
    ServiceReply second;
    FailureKind kind;
  } cases[] = {
      {"repeated cursor", ServiceReply(200, page({5}, next(cursor_of(2)))), FailureKind::Protocol},
      {"cursor not two ids", ServiceReply(200, page({5}, next("a:b"))), FailureKind::Protocol},
      {"no peers", ServiceReply(200, R"({"next":null})"), FailureKind::Protocol},
      {"peer without a share", ServiceReply(200, R"({"peers":[{"owner_account":"a","device_id":"d","endpoint_id":"e"}]})"),
       FailureKind::Protocol},
      {"not an object", ServiceReply(200, "[]"), FailureKind::Protocol},
      {"over the answer bound", ServiceReply(200, page({5}) + std::string(65536, ' ')), FailureKind::Protocol},
      {"refused", ServiceReply(404, ""), FailureKind::Authorization},
      {"unavailable", ServiceReply(503, ""), FailureKind::AccountUnavailable},
  };
  for (const auto& c : cases) {
    service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({2}, next(cursor_of(2)))));
    service_.on("GET", target_after(cursor_of(2)), c.second);
    const auto peers = fetch();
    ASSERT_FALSE(peers) << c.label;
    EXPECT_EQ(peers.error(), c.kind) << c.label;
  }
  // A page of exactly the answer bound is read.
  const std::string exact = page({5});
  service_.on("GET", target_after(cursor_of(2)), ServiceReply(200, exact + std::string(65536 - exact.size(), ' ')));
  const auto peers = fetch();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 2u);
}

TEST_F(SharedPeersFetch, AFetchStopsAtItsPageBound) {
  // Every page names a larger cursor: the fetch ends at the bound, without
  // sending the next request.
  service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({2}, next(cursor_of(1)))));
  // Replies are registered past the bound, so a fetch that went too far would get an answer and
  // show up in the request count. The allowed requests are the one without a cursor and those
  // after cursors 1 to 255.
  for (unsigned i = 1; i <= kMaxSharedPeerPages + 1; ++i) {
    service_.on("GET", target_after(cursor_of(i)), ServiceReply(200, page({2}, next(cursor_of(i + 1)))));
  }
  const auto peers = fetch();
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error(), FailureKind::Protocol);
  EXPECT_EQ(service_.requests().size(), kMaxSharedPeerPages);

  // The last page the bound allows may end the fetch.
  service_.clear_requests();
  // Request 256 asks after cursor 255. With no further cursor in its reply the fetch succeeds,
  // holding one peer from each of the 256 pages.
  service_.on("GET", target_after(cursor_of(kMaxSharedPeerPages - 1)), ServiceReply(200, page({3})));
  const auto full = fetch();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxSharedPeerPages);
  EXPECT_EQ(service_.requests().size(), kMaxSharedPeerPages);
}

}  // namespace
}  // namespace quadrel::account_sharing
