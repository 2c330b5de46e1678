/*
 * Tests the reading of introduction inboxes, from the HTTP request for one page to the batch of
 * items a caller may use. The tests work at separate layers: a raw page fetch and its status
 * codes, the rules applied to an own page already parsed, the whole fetch against the roster, and
 * the rules for shared pages built in memory. They share a fixture holding a test service, a
 * signed-in client and a trust snapshot taken from its roster. Replies must be queued before the
 * request that consumes them, and expected request targets are matched with their query.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account.h"
#include "account_rendezvous.h"
#include "json/parse.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"

namespace quadrel::account_rendezvous {
namespace {

using core::json::Value;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::roster_text;
using quadrel::testing::ServiceReply;

const std::string kOwnTarget = "/v1/introduction-inbox?limit=8";

// A signed-in session of device 1 (generation 3) whose roster also lists
// device 2 (generation 5) and the revoked device 4.
class InboxTest : public ::testing::Test {
 protected:
  // The order matters: the devices are fetched first, the roster built from them is put in the
  // client, and only then can the snapshot be taken from that client.
  InboxTest() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_of(1), runtime_.executor());
    client_ = std::move(*built);
    // The bearer token is 43 characters long; the first test looks for exactly this text in the
    // authorization header.
    client_.token.assign(43, 't');
    client_.account_id = kAccountId;
    client_.device_id = device_uuid(1);
    // This reply stands for repeated use, unlike the queued ones: later tests call sync_devices
    // again without setting it up anew.
    service_.on("GET", "/v1/devices",
                ServiceReply(200, roster_text({{device_uuid(1), endpoint_of(1), false, "3"},
                                               {device_uuid(2), endpoint_of(2), false, "5"},
                                               {device_uuid(4), endpoint_of(4), true, "5"}})));
    auto roster = runtime_.run(account::sync_devices(client_));
    EXPECT_TRUE(roster);
    if (roster) account::set_roster(client_, *account::build_device_roster(client_, *roster));
    auto snapshot = account::trusted_snapshot(client_);
    EXPECT_TRUE(snapshot);
    if (snapshot) snapshot_ = std::move(*snapshot);
    // Drops the device request made above, so that tests can count just the requests they cause
    // themselves.
    service_.clear_requests();
  }

  // The answer has two levels: a failure kind, or a success whose optional is empty when the
  // service does not offer the inbox.
  InboxAnswer page_request(std::optional<std::string> cursor) {
    return runtime_.run(fetch_inbox_page(client_, std::string(kOwnInboxPath), std::move(cursor)));
  }

  // Members are destroyed in reverse order, so the client goes before the runtime whose executor
  // it was built with and before the service it talks to.
  AccountService service_;
  testing::Runtime runtime_;
  account::AccountClient client_;
  AccountTrustSnapshot snapshot_;
};

// Works on fetch_inbox_page alone, which hands back parsed JSON without judging its shape; that is
// why "{}" and "[]" are good enough as pages here.
TEST_F(InboxTest, APageRequestCarriesItsQueryAndReadsItsStatus) {
  // Upper-case hex digits show that the cursor is accepted in that form and sent on as given, not
  // lowered.
  const std::string upper = "1B4E28BA-2FA1-11D2-883F-000000000009";
  service_.queue("GET", kOwnTarget, ServiceReply(200, "{}"));
  service_.queue("GET", kOwnTarget + "&after=" + upper, ServiceReply(200, "[]"));
  ASSERT_TRUE(page_request(std::nullopt));
  ASSERT_TRUE(page_request(upper));
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].target, kOwnTarget);
  EXPECT_EQ(sent[1].target, kOwnTarget + "&after=" + upper);
  EXPECT_EQ(sent[1].headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + std::string(43, 't'));

  // The cursors are one character short, end in a digit that is not hex, and use braces. The last
  // two keep the length of 36, so a length check alone would let them through.
  for (const std::string& cursor : {upper.substr(1), upper.substr(0, 35) + "g", "{" + upper.substr(1, 34) + "}"}) {
    const auto refused = page_request(cursor);
    ASSERT_FALSE(refused) << cursor;
    EXPECT_EQ(refused.error(), FailureKind::Protocol) << cursor;
  }
  // Still the two requests from above: a bad cursor is refused before anything is sent.
  EXPECT_EQ(service_.requests().size(), 2U);

  // The first two rows fix the size limit: 2 + 65534 bytes is 65536 and passes, one byte more
  // fails. Of the server errors, 501 means "not offered" while 500, 502 and 599 mean unavailable;
  // 600 lies outside that range and is a protocol failure.
  const struct {
    int status;
    std::string body;
    std::optional<FailureKind> kind;  // none: a value, or not offered
    bool offered;
  } answers[] = {
      {200, "{}" + std::string(65534, ' '), std::nullopt, true},
      {200, "{}" + std::string(65535, ' '), FailureKind::Protocol, true},
      {200, "{} {}", FailureKind::Protocol, true},
      {204, "", FailureKind::Protocol, true},
      {301, "", FailureKind::Protocol, true},
      {400, "", FailureKind::Protocol, true},
      {410, "", FailureKind::Protocol, true},
      {404, "", std::nullopt, false},
      {405, "", std::nullopt, false},
      {501, "", std::nullopt, false},
      {429, "", FailureKind::AccountUnavailable, true},
      {500, "", FailureKind::AccountUnavailable, true},
      {502, "", FailureKind::AccountUnavailable, true},
      {599, "", FailureKind::AccountUnavailable, true},
      {600, "", FailureKind::Protocol, true},
  };
  for (const auto& k : answers) {
    service_.queue("GET", kOwnTarget, ServiceReply(k.status, k.body));
    const auto answer = page_request(std::nullopt);
    if (k.kind) {
      ASSERT_FALSE(answer) << k.status;
      EXPECT_EQ(answer.error(), *k.kind) << k.status;
    } else {
      ASSERT_TRUE(answer) << k.status;
      // For 404, 405 and 501 the outer result is a success and the inner optional is empty.
      EXPECT_EQ(answer->has_value(), k.offered) << k.status;
    }
    EXPECT_TRUE(account::session_window(client_)) << k.status << ": only a credential refusal drops the clock";
  }
  for (const int status : {401, 403}) {
    // Syncing again gives the client a session window before each refusal. Without it the second
    // round would find the window already dropped by the first, and its last check would prove
    // nothing.
    ASSERT_TRUE(runtime_.run(account::sync_devices(client_)));
    service_.queue("GET", kOwnTarget, ServiceReply(status, R"({"detail":"account_inactive"})"));
    const auto answer = page_request(std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), FailureKind::Authorization) << status;
    EXPECT_FALSE(account::session_window(client_)) << status;
  }
}

// An own page as the service wrote it; `items` are inside "items".
std::string own_page(const std::string& items, const std::string& extra = "", const std::string& recipient_generation = "3") {
  // The extra text follows the closing bracket of the items, so it has to bring its own leading
  // comma, as next_of does. The version digit sits at offset 11, which the "version 2" case
  // overwrites; changing the start of this text would break that case.
  return R"({"version":1,"account_id":")" + std::string(kAccountId) + R"(","recipient":{"device_id":")" +
         device_uuid(1) + R"(","endpoint_id":")" + endpoint_of(1) + R"(","revocation_generation":)" +
         recipient_generation + R"(},"items":[)" + items + "]" + extra + "}";
}
// The defaults describe device 2 exactly as the roster lists it, generation included, so a case
// that overrides one argument breaks one rule.
std::string wire_item(unsigned id, const std::string& purpose = "sync", std::uint64_t within_ms = 5000,
                      unsigned device = 2, std::uint8_t endpoint = 2, unsigned generation = 5) {
  return R"({"id":")" + device_uuid(id) + R"(","purpose":")" + purpose + R"(","initiator":{"device_id":")" +
         device_uuid(device) + R"(","endpoint_id":")" + endpoint_of(endpoint) + R"(","revocation_generation":)" +
         std::to_string(generation) + R"(},"connect_within_ms":)" + std::to_string(within_ms) + "}";
}
std::string next_of(unsigned id) { return R"(,"next":")" + device_uuid(id) + "\""; }

// Each row starts from a page that would pass and spoils one thing. Malformed or contradictory
// pages give Protocol, while a recipient at the wrong generation or a revoked initiator gives
// Authorization.
TEST_F(InboxTest, AnOwnPageFailsWholeOnItsFirstBrokenRule) {
  // Items start at 21 so that they come after this cursor; the cases that use 20 show that an
  // equal id is not "after".
  const std::optional<std::string> cursor = device_uuid(20);
  // The next cursor may equal the last id, as 22 does in the first row, but may not come before an
  // id: 22 after items 21 and 23 is refused.
  const struct {
    const char* label;
    std::string text;
    std::optional<FailureKind> kind;
    std::vector<std::string> ids;  // of a passing page
  } cases[] = {
      {"two items and a next", own_page(wire_item(21) + "," + wire_item(22, "desktop_ai"), next_of(22)), std::nullopt,
       {device_uuid(21), device_uuid(22)}},
      {"empty and last", own_page(""), std::nullopt, {}},
      {"version 2", own_page("").replace(11, 1, "2"), FailureKind::Protocol, {}},
      {"nine items", own_page([] {
         std::string items;
         for (unsigned i = 0; i < 9; ++i) items += (i ? "," : "") + wire_item(21 + i);
         return items;
       }()),
       FailureKind::Protocol, {}},
      {"recipient at another generation", own_page("", "", "4"), FailureKind::Authorization, {}},
      {"id repeated", own_page(wire_item(21) + "," + wire_item(21, "desktop_ai")), FailureKind::Protocol, {}},
      {"id not after the cursor", own_page(wire_item(20)), FailureKind::Protocol, {}},
      {"purpose enrollment", own_page(wire_item(21, "enrollment")), FailureKind::Protocol, {}},
      {"purpose shared sync", own_page(wire_item(21, "shared_sync")), FailureKind::Protocol, {}},
      {"no time allowed", own_page(wire_item(21, "sync", 0)), FailureKind::Protocol, {}},
      {"too much time allowed", own_page(wire_item(21, "sync", 15001)), FailureKind::Protocol, {}},
      {"this device as initiator", own_page(wire_item(21, "sync", 5000, 1, 1, 3)), FailureKind::Protocol, {}},
      {"this endpoint as initiator", own_page(wire_item(21, "sync", 5000, 2, 1, 5)), FailureKind::Protocol, {}},
      {"revoked initiator", own_page(wire_item(21, "sync", 5000, 4, 4, 5)), FailureKind::Authorization, {}},
      {"next before an id", own_page(wire_item(21) + "," + wire_item(23), next_of(22)), FailureKind::Protocol, {}},
      {"next not after the cursor", own_page("", next_of(20)), FailureKind::Protocol, {}},
      {"next not a UUID", own_page("", R"(,"next":"z")"), FailureKind::Protocol, {}},
  };
  // Passed both as the time the request began and as the time of the check, so no item has aged:
  // one allowed 5000 ms gets the deadline 6000.
  const std::int64_t start = 1000;
  for (const auto& k : cases) {
    const auto value = core::json::parse(k.text);
    ASSERT_TRUE(value) << k.label;
    const auto page = read_wire_page(*value);
    // Even the bad pages must get through the reader, which shows that the failures below come
    // from check_inbox_page and not from reading the JSON.
    ASSERT_TRUE(page) << k.label;
    const auto batch = check_inbox_page(client_, snapshot_, *page, cursor, start, start);
    if (k.kind) {
      ASSERT_FALSE(batch) << k.label;
      EXPECT_EQ(batch.error(), *k.kind) << k.label;
      continue;
    }
    ASSERT_TRUE(batch) << k.label;
    std::vector<std::string> ids;
    for (const InboxItem& item : batch->items) {
      ids.push_back(item.id);
      EXPECT_EQ(item.peer, (Binding{device_uuid(2), endpoint_of(2), 5})) << k.label;
      EXPECT_EQ(item.local, (Binding{device_uuid(1), endpoint_of(1), 3})) << k.label;
      EXPECT_EQ(item.service, client_.url_text()) << k.label;
      EXPECT_EQ(item.deadline_ms, start + 5000) << k.label;
      EXPECT_FALSE(item.shared_scope) << k.label;
    }
    EXPECT_EQ(ids, k.ids) << k.label;
  }

  // An item that expired before the check is left out; the page, its
  // other items and its next cursor stand.
  const auto page = read_wire_page(*core::json::parse(own_page(wire_item(21, "sync", 100) + "," + wire_item(22), next_of(30))));
  // Deadlines count from the first time, 1000, and are compared with the second, 1100. Item 21
  // ends at 1000 + 100 = 1100, so reaching the deadline already counts as expired; item 22 ends at
  // 6000 and stays.
  const auto batch = check_inbox_page(client_, snapshot_, *page, cursor, 1000, 1100);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->items.size(), 1U);
  EXPECT_EQ(batch->items[0].id, device_uuid(22));
  EXPECT_EQ(batch->next, device_uuid(30));
}

// Runs the whole path, from request to checked batch, and feeds the next cursor of one page into
// the request for the following one.
TEST_F(InboxTest, AnInboxIsReadPageByPageAgainstTheRoster) {
  service_.queue("GET", kOwnTarget, ServiceReply(200, own_page(wire_item(21, "desktop_ai", 2000), next_of(21))));
  // Taken before the fetch because the start of the request cannot be seen from here. The deadline
  // must then lie between this time plus 2000 and the time after the fetch plus 2000.
  const std::int64_t before = core::platform::monotonic_ms();
  const auto first = runtime_.run(fetch_introduction_inbox(client_, std::nullopt));
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->items.size(), 1U);
  const InboxItem& item = (*first)->items[0];
  EXPECT_EQ(item.purpose, Purpose::DesktopAi);
  EXPECT_GE(item.deadline_ms, before + 2000);
  EXPECT_LE(item.deadline_ms, core::platform::monotonic_ms() + 2000);
  EXPECT_TRUE(account::check_item(client_, item));

  service_.queue("GET", kOwnTarget + "&after=" + device_uuid(21), ServiceReply(404, ""));
  // The cursor 21 from the first page becomes the "after" part of the queued target. The 404
  // answer is a success without a batch, not a failure.
  const auto gone = runtime_.run(fetch_introduction_inbox(client_, (*first)->next));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Valid JSON that lacks the other members of a page, so this fails in reading the page and not
  // in parsing the body.
  service_.queue("GET", kOwnTarget, ServiceReply(200, R"({"version":1})"));
  EXPECT_EQ(runtime_.run(fetch_introduction_inbox(client_, std::nullopt)).error(), FailureKind::Protocol);

  // Without a roster nothing is asked.
  account::set_roster(client_, std::nullopt);
  // Clears the earlier requests, so that the empty list below proves that neither fetch reached
  // the service.
  service_.clear_requests();
  EXPECT_EQ(runtime_.run(fetch_introduction_inbox(client_, std::nullopt)).error(), FailureKind::Authorization);
  EXPECT_EQ(runtime_.run(fetch_shared_introduction_inbox(client_, std::nullopt)).error(), FailureKind::Authorization);
  EXPECT_TRUE(service_.requests().empty());
}

// A shared introduction for this device as the owner of a share with
// device 7 of another account.
Introduction shared_introduction(unsigned id) {
  // The scope repeats what the introduction says elsewhere: its recipient device and endpoint must
  // equal the peer below, and its owner side must equal this device. A test that changes one copy
  // has to change the other unless the mismatch is what it tests.
  core::sharing::SharedScope scope;
  scope.recipient_email = "r@example.com";
  scope.share_id = device_uuid(40);
  scope.owner_account = kAccountId;
  scope.recipient_account = device_uuid(41);
  scope.resource_kind = "notebook";
  scope.generation = 1;
  scope.owner_device = device_uuid(1);
  scope.owner_endpoint = endpoint_of(1);
  scope.recipient_device = device_uuid(7);
  scope.recipient_endpoint = endpoint_of(7);
  Introduction introduction;
  introduction.shared_scope = scope;
  // The generation the roster gives device 1; a shared page with another one is refused.
  introduction.local_revocation_generation = 3;
  introduction.id = device_uuid(id);
  introduction.account_id = kAccountId;
  introduction.purpose = Purpose::SharedSync;
  introduction.connect_within_ms = 4000;
  // The 9 is the peer's revocation generation and reappears in the binding of the checked item.
  // Device 7 is not in this account's roster, so the value comes from the introduction itself.
  introduction.peer = Peer{9, device_uuid(7), endpoint_of(7), {}};
  return introduction;
}

// The same pair of devices on a share that device 7's account owns and
// this account receives: the scope itself names both sides rightly.
void make_received(core::sharing::SharedScope& scope) {
  // Accounts, devices and endpoints are swapped together. Swapping just one pair would make the
  // scope contradict itself and fail for a different reason.
  std::swap(scope.owner_account, scope.recipient_account);
  std::swap(scope.owner_device, scope.recipient_device);
  std::swap(scope.owner_endpoint, scope.recipient_endpoint);
}

// Shared pages are built as Page values and given straight to the check, so no service reply is
// involved. Each row changes a passing page of two items.
TEST_F(InboxTest, ASharedPageNamesThisDeviceAndAccount) {
  using Change = std::function<void(Page&)>;
  // The kinds differ from those of an own page: a repeated id or one not after the cursor is
  // Identity here and Protocol there. The bad endpoint is written to both the peer and the scope,
  // so the two still agree and the failure is about the key itself.
  const struct {
    const char* label;
    Change change;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"passes", [](Page&) {}, std::nullopt},
      {"another local generation", [](Page& p) { p.items[0].local_revocation_generation = 4; }, FailureKind::Identity},
      {"peer endpoint not a key", [](Page& p) {
         p.items[0].peer.endpoint_id = std::string(64, 'z');
         p.items[0].shared_scope->recipient_endpoint = std::string(64, 'z');
       },
       FailureKind::Identity},
      {"id repeated", [](Page& p) { p.items[1].id = p.items[0].id; }, FailureKind::Identity},
      {"id not after the cursor", [](Page& p) { p.items[0].id = device_uuid(20); }, FailureKind::Identity},
      {"id not a UUID", [](Page& p) { p.items[0].id = "x"; }, FailureKind::Protocol},
      {"failing the shared check", [](Page& p) { p.items[0].purpose = Purpose::Sync; }, FailureKind::Identity},
      {"a share this account receives", [](Page& p) { make_received(*p.items[1].shared_scope); },
       FailureKind::Identity},
      {"nine", [](Page& p) { p.items.assign(9, p.items[0]); }, FailureKind::Protocol},
      {"next before an id", [](Page& p) { p.next = device_uuid(21); }, FailureKind::Protocol},
  };
  for (const auto& k : cases) {
    // Built afresh for each row, so one change cannot leak into the next. The next cursor equals
    // the last id, 22; the final row lowers it to 21, before that id.
    Page page;
    page.items = {shared_introduction(21), shared_introduction(22)};
    page.next = device_uuid(22);
    k.change(page);
    // Uses the real monotonic clock, not a small fixed number as the own-page cases do, because
    // the item is later handed to check_item, which is given no time by the test.
    const std::int64_t now = core::platform::monotonic_ms();
    const auto batch = check_shared_inbox_page(client_, snapshot_, page, device_uuid(20), now);
    if (k.kind) {
      ASSERT_FALSE(batch) << k.label;
      EXPECT_EQ(batch.error(), *k.kind) << k.label;
      continue;
    }
    ASSERT_TRUE(batch) << k.label;
    ASSERT_EQ(batch->items.size(), 2U);
    const InboxItem& item = batch->items[0];
    EXPECT_EQ(item.purpose, Purpose::SharedSync);
    EXPECT_EQ(item.shared_scope, page.items[0].shared_scope);
    EXPECT_EQ(item.peer, (Binding{device_uuid(7), endpoint_of(7), 9}));
    EXPECT_EQ(item.local, (Binding{device_uuid(1), endpoint_of(1), 3}));
    EXPECT_EQ(item.deadline_ms, now + 4000);
    EXPECT_TRUE(account::check_item(client_, item));
    // The item's later looks hold this device to the owner's side too.
    InboxItem received = item;
    // A copy of an item that has just passed, with only the owner and recipient sides exchanged,
    // so the refusal can come from nothing else.
    make_received(*received.shared_scope);
    EXPECT_EQ(account::check_item(client_, received).error(), FailureKind::Identity);
  }

  // This device revoked in the roster: the page is refused.
  AccountTrustSnapshot revoked = snapshot_;
  // Changes a copy of the snapshot and leaves the client's roster alone, where device 1 is still
  // live. The refusal therefore comes from the snapshot passed in.
  for (auto& device : revoked.devices) device.revoked = true;
  Page page;
  page.items = {shared_introduction(21)};
  EXPECT_EQ(check_shared_inbox_page(client_, revoked, page, std::nullopt, 0).error(), FailureKind::Authorization);
}

}  // namespace
}  // namespace quadrel::account_rendezvous
