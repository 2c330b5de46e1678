/*
 * Tests the cursor rules and the page record directly, and the paging and the host requests
 * against a local account service. A test registers replies by method and target, runs the
 * coroutine to its end on the fixture's runtime, then compares the result and often the requests
 * the service recorded. Small numbers stand for ids throughout, and the paging tests rely on
 * device_uuid giving texts that sort in the order of their numbers. The fixture for host requests
 * builds on the one for shared peers, so both use the same client and service.
 */
#include "account_sharing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "testing/account_fixture.h"

namespace quadrel::account_sharing {
namespace {

using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;

// The second id is the same for each n, so the order of two such cursors rests on the first id
// alone.
std::string cursor_of(unsigned n) { return device_uuid(n) + ":" + device_uuid(500); }
// The code under test passes paths without a leading slash, while the service matches targets that
// have one.
std::string target_after(const std::string& cursor) { return "/" + with_after_cursor("v1/shared-peers", cursor); }
// The number goes into share_id, device_id and endpoint_id, so a test can tell which peer arrived
// where. There is no sync_token, which makes these peers cover the case of a missing one.
std::string peer_text(unsigned n) {
  return R"({"owner_account":")" + std::string(kAccountId) + R"(","share_id":"s)" + std::to_string(n) +
         R"(","device_id":")" + device_uuid(n) + R"(","endpoint_id":"e)" + std::to_string(n) + "\"}";
}
// next_member is pasted in as raw text after the list, so it must bring its own leading comma.
// This lets a test add a null "next" or unknown members: page({4}, ",\"next\":null") closes the
// list and then adds that member.
std::string page(const std::vector<unsigned>& peers, const std::string& next_member = "") {
  std::string out = R"({"peers":[)";
  for (std::size_t i = 0; i < peers.size(); ++i) out += (i > 0 ? "," : "") + peer_text(peers[i]);
  return out + "]" + next_member + "}";
}
// Starts with the comma that page and shares_page need. The cursor is not escaped, which is enough
// for ids and for "a:b".
std::string next(const std::string& cursor) { return R"(,"next":")" + cursor + "\""; }

// GoogleTest builds a new fixture object for each test, so replies and recorded requests do not
// carry over from one test to another.
class SharedPeersFetch : public ::testing::Test {
 protected:
  account::AccountClient client() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_of(1), runtime_.executor());
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(built);
    // 43 characters, which the paging test expects to find again after "Bearer " in the
    // authorization header.
    const std::string token(43, 't');
    built->token.assign(token.begin(), token.end());
    built->account_id = kAccountId;
    built->device_id = device_uuid(1);
    return std::move(*built);
  }
  // Builds a new client for each fetch, so two fetches in one test have only the service and the
  // runtime in common.
  core::Expected<std::vector<SharedPeer>, FailureKind> fetch() { return runtime_.run(fetch_shared_peers(client())); }

  // Members are destroyed in reverse order, so the runtime goes before the service that its work
  // talks to.
  AccountService service_;
  testing::Runtime runtime_;
};

TEST(SharedPeerCursors, FormAndOrder) {
  EXPECT_EQ(with_after_cursor("v1/shared-peers", std::nullopt), "v1/shared-peers");
  EXPECT_EQ(with_after_cursor("v1/shared-peers", cursor_of(2)),
            "v1/shared-peers?after=" + device_uuid(2) + "%3A" + device_uuid(500));
  // Joined below with a braced id, which shows that the two parts of one cursor may have different
  // forms.
  const std::string plain = "1b4e28ba2fa111d2883f000000000002";
  const std::string braced = "{" + device_uuid(2) + "}";
  // A URN fails in either place. At the front its first part is "urn", which has no UUID length;
  // as the second part it still holds a colon where the last part may have none. The case with a
  // leading colon fails on its empty first part.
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
  for (const auto& c : cases) EXPECT_EQ(is_next_cursor(c.cursor, c.previous, 1), c.passes) << c.cursor;
}

TEST_F(SharedPeersFetch, PagesFollowTheirCursorsInServiceOrder) {
  // The unknown "extra" member must not fail the page.
  service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({2, 3}, next(cursor_of(2)) + R"(,"extra":true)")));
  // A page with no peers but with a cursor does not end the fetch; only a missing or null "next"
  // does.
  service_.on("GET", target_after(cursor_of(2)), ServiceReply(200, page({}, next(cursor_of(3)))));
  service_.on("GET", target_after(cursor_of(3)), ServiceReply(200, page({4}, R"(,"next":null)")));
  const auto peers = fetch();
  ASSERT_TRUE(peers);
  // Two peers from the first page, none from the second and one from the third.
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].share_id, "s2");
  EXPECT_EQ((*peers)[2].device_id, device_uuid(4));
  EXPECT_FALSE((*peers)[0].sync_token);
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // The colon between the two ids arrives encoded as %3A.
  EXPECT_EQ(sent[1].target, "/v1/shared-peers?after=" + device_uuid(2) + "%3A" + device_uuid(500));
  EXPECT_EQ(sent[1].headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + std::string(43, 't'));
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(SharedPeersFetch, AnyFailingPageDropsTheWholeList) {
  // Each case is the reply to the second page, after a good first one, so a wrong result would
  // show as a list holding peer 2. The oversized reply is valid JSON followed by spaces, so only
  // its length can be the reason for the refusal.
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
    // Both replies are registered again in each round; the one for the second page takes the place
    // of the previous case's.
    service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({2}, next(cursor_of(2)))));
    service_.on("GET", target_after(cursor_of(2)), c.second);
    const auto peers = fetch();
    ASSERT_FALSE(peers) << c.label;
    // Only the kind is left to look at, since a failed fetch carries no part of the list.
    EXPECT_EQ(peers.error(), c.kind) << c.label;
  }
  // A page of exactly the answer bound is read.
  const std::string exact = page({5});
  // The padding brings the body to 65536 bytes in all, the largest size that is still read. One
  // peer comes from each of the two pages.
  service_.on("GET", target_after(cursor_of(2)), ServiceReply(200, exact + std::string(65536 - exact.size(), ' ')));
  const auto peers = fetch();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 2u);
}

TEST_F(SharedPeersFetch, AFetchFollowsEveryPageTheServiceHas) {
  // More pages than any fixed bound would allow: each names a larger cursor
  // and the last names none, so the fetch asks for every one and keeps every
  // peer in page order.
  constexpr unsigned kPages = 300;
  // Page i holds peer i and names cursor i + 1, so the place of a peer in the result shows which
  // page it came from.
  service_.on("GET", "/v1/shared-peers", ServiceReply(200, page({0}, next(cursor_of(1)))));
  for (unsigned i = 1; i < kPages; ++i) {
    // The page for i = 299 gets no "next" and ends the chain.
    const std::string rest = i + 1 < kPages ? next(cursor_of(i + 1)) : "";
    service_.on("GET", target_after(cursor_of(i)), ServiceReply(200, page({i}, rest)));
  }
  const auto peers = fetch();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), kPages);
  for (unsigned i = 0; i < kPages; ++i) EXPECT_EQ((*peers)[i].device_id, device_uuid(i)) << i;
  // One request for each page: none was asked for twice or left out.
  EXPECT_EQ(service_.requests().size(), kPages);

  // A late page that goes back to an earlier cursor still ends it.
  service_.on("GET", target_after(cursor_of(kPages - 1)), ServiceReply(200, page({9}, next(cursor_of(7)))));
  // This fetch starts again at the first page and passes through the whole chain before it fails.
  const auto looped = fetch();
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), FailureKind::Protocol);
}

TEST(SharesPageRecord, KeepsEntriesAsGivenAndNeedsItsList) {
  // The parse result is dereferenced unchecked, so the texts given here must be ones the parser
  // accepts.
  const auto read = [](const char* text) { return read_shares_page(*core::json::parse(text)); };
  const auto page_read = read(R"({"shares":[1,"two",{"id":"x","z":[null]}],"next":null,"more":{}})");
  ASSERT_TRUE(page_read);
  // Writing the entries back as text compares nested values, their order and the null in one step.
  EXPECT_EQ(core::json::write(core::json::Value(page_read->shares)).value(), R"([1,"two",{"id":"x","z":[null]}])");
  EXPECT_FALSE(page_read->next);
  // An empty list is a valid page, unlike a missing one.
  const auto empty = read(R"({"shares":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->shares.empty());
  // Each text breaks one rule: no list, a list of the wrong type, the list given twice, a "next"
  // that is no text, and a page that is not an object.
  for (const char* refused : {R"({"next":"x"})", R"({"shares":{}})", R"({"shares":[],"shares":[]})",
                              R"({"shares":[],"next":5})", R"([[]])"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }
}

TEST(ShareListCursors, OneIdForSharesTwoForPeers) {
  EXPECT_TRUE(is_next_cursor(device_uuid(2), std::nullopt, 0));
  EXPECT_TRUE(is_next_cursor(device_uuid(3), device_uuid(2), 0));
  EXPECT_FALSE(is_next_cursor(device_uuid(2), device_uuid(2), 0));
  // The two ids are well formed, but with no extra parts the colon itself is refused.
  EXPECT_FALSE(is_next_cursor(cursor_of(2), std::nullopt, 0));
  EXPECT_TRUE(is_next_cursor(cursor_of(2), std::nullopt, 1));
  EXPECT_FALSE(is_next_cursor(device_uuid(2), std::nullopt, 1));
  // A longer text that the shorter one begins is after it.
  EXPECT_TRUE(is_next_cursor("{" + device_uuid(2) + "}", "{" + device_uuid(2).substr(0, 30), 0));
}

// Upper-case digits show that the id goes into the path and the body with its case unchanged.
const std::string kShareId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
// 40 characters, the shortest length accepted, and it holds both of the allowed signs.
const std::string kToken = std::string(38, 'a') + "-_";
// 64 hex digits, half upper case and half lower case.
const std::string kRules = std::string(32, 'A') + std::string(32, 'f');

// Derives from the peer fixture to reuse client(), service_ and runtime_.
class SharingRequests : public SharedPeersFetch {
 protected:
  // Takes the request as JSON text, so a case can hold wrong types as easily as good ones. The
  // text itself must parse, since the bad input meant here is one of content and not of syntax.
  core::Expected<core::json::Value, FailureKind> share(const std::string& request) {
    auto parsed = core::json::parse(request);
    EXPECT_TRUE(parsed) << request;
    return runtime_.run(sharing_request(client(), std::move(*parsed)));
  }
  std::string share_text(unsigned n) { return R"({"n":)" + std::to_string(n) + "}"; }
  // The share counterpart of page: next_member is again raw text with its own leading comma.
  std::string shares_page(const std::vector<unsigned>& entries, const std::string& next_member = "") {
    std::string out = R"({"shares":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + share_text(entries[i]);
    return out + "]" + next_member + "}";
  }
  std::string shares_after(const std::string& cursor) { return "/" + with_after_cursor("v1/shares", cursor); }
};

TEST_F(SharingRequests, BadInputIsRefusedBeforeAnythingIsSent) {
  // rest is pasted in after the resource id, so it is either empty or starts with a comma.
  const auto create = [](const std::string& kind, const std::string& resource, const std::string& rest) {
    return R"({"action":"create","resource_kind":")" + kind + R"(","resource_id":")" + resource + "\"" + rest + "}";
  };
  const std::string email = R"(,"recipient_email":"b@example.test")";
  // Lengths sit just outside the limits: a recipient of 201 bytes, rules versions of 63 and 65
  // digits, tokens of 39 and 65 characters. Where a bad character is meant, one is cut and one
  // added, so the length stays right and only the character can fail. Cases with two faults fix
  // the order of the checks: a report with id "nope" is `configuration` without a reason but
  // `protocol` with the reason "Spam".
  const struct {
    std::string request;
    FailureKind kind;
  } cases[] = {
      {R"([{"action":"list"}])", FailureKind::Configuration},
      {R"({"kind":"list"})", FailureKind::Configuration},
      {R"({"action":5})", FailureKind::Configuration},
      {R"({"action":"delete"})", FailureKind::Configuration},
      {R"({"action":"List"})", FailureKind::Configuration},
      {create("folder", kShareId, email), FailureKind::Configuration},
      {R"({"action":"create","resource_id":")" + kShareId + R"(","recipient_email":"b"})", FailureKind::Configuration},
      {create("note", kShareId, R"(,"recipient_email":")" + std::string(201, 'b') + "\""), FailureKind::Configuration},
      {create("note", kShareId, email + R"(,"role":"editor")"), FailureKind::Configuration},
      {create("note", kShareId, email + R"(,"role":null)"), FailureKind::Configuration},
      {create("note", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", email), FailureKind::Protocol},
      {create("note", kShareId, email + R"(,"accepted_rules_version":")" + kRules.substr(1) + "\""),
       FailureKind::Configuration},
      {create("note", kShareId, email + R"(,"accepted_rules_version":")" + kRules + "0\""),
       FailureKind::Configuration},
      {create("note", kShareId, email + R"(,"accepted_rules_version":")" + kRules.substr(1) + "g\""),
       FailureKind::Configuration},
      {create("note", kShareId, email + R"(,"accepted_rules_version":null)"), FailureKind::Configuration},
      // The resource id is looked at after the other members.
      {create("note", "x", email + R"(,"role":"owner")"), FailureKind::Configuration},
      {create("note", "x", R"(,"recipient_email":5)"), FailureKind::Configuration},
      {R"({"action":"report","id":")" + kShareId + R"(","reason":"Spam"})", FailureKind::Configuration},
      {R"({"action":"report","id":")" + kShareId + R"("})", FailureKind::Configuration},
      {R"({"action":"report","id":"nope","reason":"spam"})", FailureKind::Protocol},
      {R"({"action":"report","id":"nope"})", FailureKind::Configuration},
      {R"({"action":"report","id":"nope","reason":"Spam"})", FailureKind::Protocol},
      {R"({"action":"revoke","id":")" + kShareId.substr(1) + R"("})", FailureKind::Protocol},
      {R"({"action":"block","id":"{)" + kShareId + R"(}"})", FailureKind::Protocol},
      {R"({"action":"accept_id","id":7})", FailureKind::Configuration},
      {R"({"action":"decline_id"})", FailureKind::Configuration},
      {R"({"action":"preview","token":")" + kToken.substr(1) + R"("})", FailureKind::Configuration},
      {R"({"action":"accept","token":")" + kToken + std::string(25, 'x') + R"("})", FailureKind::Configuration},
      {R"({"action":"decline","token":")" + kToken.substr(1) + R"(."})", FailureKind::Configuration},
      {R"({"action":"accept","token":")" + kToken.substr(1) + R"(+"})", FailureKind::Configuration},
      {R"({"action":"accept","id":")" + kShareId + R"("})", FailureKind::Configuration},
  };
  for (const auto& c : cases) {
    const auto answer = share(c.request);
    ASSERT_FALSE(answer) << c.request;
    EXPECT_EQ(answer.error(), c.kind) << c.request;
  }
  // Looked at once after all cases, so a single request sent by one of them fails the test.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SharingRequests, EachActionSendsItsOwnCall) {
  const std::string id = "/v1/shares/" + kShareId;
  const std::string invitation = "/v1/share-invitations/" + kToken;
  const std::string create = R"({"action":"create","resource_kind":"notebook","resource_id":")" + kShareId +
                             R"(","recipient_email":"b@example.test")";
  // Stops right after the colon of include_media, so each case supplies the value and the rest.
  // Bodies are compared as text, which also fixes the order of the members.
  const std::string create_body = R"({"resource_kind":"notebook","resource_id":")" + kShareId +
                                  R"(","recipient_email":"b@example.test","include_media":)";
  // The "yes" case expects false in the body, and the role is expected even where the request
  // gives none. Accepting by id and by token end in the same last segment but under different
  // paths.
  const struct {
    std::string request;
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {R"({"action":"rules"})", "GET", "/v1/sharing-rules", ""},
      {create + "}", "POST", "/v1/shares", create_body + R"(false,"role":"viewer"})"},
      {create + R"(,"role":"viewer","include_media":"yes"})", "POST", "/v1/shares",
       create_body + R"(false,"role":"viewer"})"},
      {create + R"(,"include_media":true,"accepted_rules_version":")" + kRules + "\"}", "POST", "/v1/shares",
       create_body + R"(true,"role":"viewer","accepted_rules_version":")" + kRules + "\"}"},
      {R"({"action":"report","id":")" + kShareId + R"(","reason":"inappropriate_content"})", "POST", id + "/report",
       R"({"reason":"inappropriate_content"})"},
      {R"({"action":"block","id":")" + kShareId + R"("})", "POST", id + "/block", "{}"},
      {R"({"action":"revoke","id":")" + kShareId + R"("})", "DELETE", id, ""},
      {R"({"action":"accept_id","id":")" + kShareId + R"("})", "POST", id + "/accept", "{}"},
      {R"({"action":"decline_id","id":")" + kShareId + R"("})", "POST", id + "/decline", "{}"},
      {R"({"action":"preview","token":")" + kToken + R"("})", "GET", invitation, ""},
      {R"({"action":"accept","token":")" + kToken + R"("})", "POST", invitation + "/accept", "{}"},
      {R"({"action":"decline","token":")" + kToken + R"("})", "POST", invitation + "/decline", "{}"},
  };
  for (const auto& c : cases) {
    // Recorded requests pile up across the loop, so they are cleared for the count of one below to
    // hold.
    service_.clear_requests();
    // The answer has no sharing content at all and must come back unchanged, which shows that it
    // is not interpreted.
    service_.on(c.method, c.target, ServiceReply(200, R"({"answer":[1,{"b":2}]})"));
    const auto answer = share(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(core::json::write(*answer).value(), R"({"answer":[1,{"b":2}]})") << c.request;
    const auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u) << c.request;
    EXPECT_EQ(sent[0].method, c.method) << c.request;
    EXPECT_EQ(sent[0].target, c.target) << c.request;
    EXPECT_EQ(sent[0].body, c.body) << c.request;
    EXPECT_EQ(sent[0].headers.at("x-quadrel-trust-version"), "1");
  }
}

TEST_F(SharingRequests, ServiceRefusalsGiveTheirKinds) {
  // A 403 is judged by its "detail": only "account_inactive" gives AccountInactive. A 200 still
  // fails as `protocol` when its body is empty, is not JSON or is too long.
  const struct {
    ServiceReply reply;
    FailureKind kind;
  } cases[] = {
      {ServiceReply(503, ""), FailureKind::AccountUnavailable},
      {ServiceReply(429, ""), FailureKind::AccountUnavailable},
      {ServiceReply(403, R"({"detail":"account_inactive"})"), FailureKind::AccountInactive},
      {ServiceReply(403, R"({"detail":"other"})"), FailureKind::Authorization},
      {ServiceReply(410, ""), FailureKind::Authorization},
      {ServiceReply(200, ""), FailureKind::Protocol},
      {ServiceReply(200, "not json"), FailureKind::Protocol},
      {ServiceReply(200, "{}" + std::string(65536, ' ')), FailureKind::Protocol},
  };
  for (const auto& c : cases) {
    service_.on("GET", "/v1/sharing-rules", c.reply);
    const auto answer = share(R"({"action":"rules"})");
    // The label takes just the first 20 characters of the body, since one of the bodies is over
    // 65536 bytes long.
    ASSERT_FALSE(answer) << c.reply.status << c.reply.body.substr(0, 20);
    EXPECT_EQ(answer.error(), c.kind) << c.reply.status << c.reply.body.substr(0, 20);
  }
}

TEST_F(SharingRequests, AListJoinsEveryPageInOrder) {
  service_.on("GET", "/v1/shares", ServiceReply(200, shares_page({1, 2}, next(device_uuid(2)))));
  service_.on("GET", shares_after(device_uuid(2)), ServiceReply(200, shares_page({3}, R"(,"next":null)")));
  const auto listed = share(R"({"action":"list"})");
  ASSERT_TRUE(listed);
  // The joined result has only "shares"; the pages' cursors are not passed on.
  EXPECT_EQ(core::json::write(*listed).value(), R"({"shares":[{"n":1},{"n":2},{"n":3}]})");
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1/shares?after=" + device_uuid(2));
  EXPECT_EQ(sent[1].method, "GET");

  // Replaces the first page from above with an empty one that names no cursor. The result must
  // then hold an empty list and not lack the member.
  service_.on("GET", "/v1/shares", ServiceReply(200, shares_page({})));
  const auto empty = share(R"({"action":"list"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(core::json::write(*empty).value(), R"({"shares":[]})");
}

TEST_F(SharingRequests, AFailingPageDropsTheList) {
  // In "two ids" the cursor sorts after the previous one and is refused for its form alone, while
  // "cursor backwards" has the right form and is refused for its order alone.
  const struct {
    const char* label;
    ServiceReply second;
    FailureKind kind;
  } cases[] = {
      {"repeated cursor", ServiceReply(200, shares_page({4}, next(device_uuid(2)))), FailureKind::Protocol},
      {"cursor backwards", ServiceReply(200, shares_page({4}, next(device_uuid(1)))), FailureKind::Protocol},
      {"two ids", ServiceReply(200, shares_page({4}, next(cursor_of(3)))), FailureKind::Protocol},
      {"no list", ServiceReply(200, R"({"next":null})"), FailureKind::Protocol},
      {"unavailable", ServiceReply(503, ""), FailureKind::AccountUnavailable},
      {"inactive", ServiceReply(403, R"({"detail":"account_inactive"})"), FailureKind::AccountInactive},
  };
  for (const auto& c : cases) {
    // The first page gives entry 1 before the second one fails, so a list returned in part would
    // be noticed.
    service_.on("GET", "/v1/shares", ServiceReply(200, shares_page({1}, next(device_uuid(2)))));
    service_.on("GET", shares_after(device_uuid(2)), c.second);
    const auto listed = share(R"({"action":"list"})");
    ASSERT_FALSE(listed) << c.label;
    EXPECT_EQ(listed.error(), c.kind) << c.label;
  }
}

TEST_F(SharingRequests, AListFollowsEveryPageTheServiceHas) {
  constexpr unsigned kPages = 300;
  // The same chain as for the peers, but with single ids as cursors.
  service_.on("GET", "/v1/shares", ServiceReply(200, shares_page({0}, next(device_uuid(1)))));
  for (unsigned i = 1; i < kPages; ++i) {
    const std::string rest = i + 1 < kPages ? next(device_uuid(i + 1)) : "";
    service_.on("GET", shares_after(device_uuid(i)), ServiceReply(200, shares_page({i}, rest)));
  }
  const auto listed = share(R"({"action":"list"})");
  ASSERT_TRUE(listed);
  // Refers into listed, which has to stay alive while the entries are compared.
  const auto& shares = listed->find("shares")->as_array();
  ASSERT_EQ(shares.size(), kPages);
  for (unsigned i = 0; i < kPages; ++i) EXPECT_EQ(core::json::write(shares[i]).value(), share_text(i)) << i;
  EXPECT_EQ(service_.requests().size(), kPages);

  // Id 7 sorts before the id 299 that asked for this page, so the list must fail here and not
  // start a loop.
  service_.on("GET", shares_after(device_uuid(kPages - 1)), ServiceReply(200, shares_page({9}, next(device_uuid(7)))));
  const auto looped = share(R"({"action":"list"})");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), FailureKind::Protocol);
}

}  // namespace
}  // namespace quadrel::account_sharing
