/*
 * Runs the record readers, `check_binding` and `validate_shared_introduction` over tables of named
 * cases and compares the outcome of each with the one its row expects. The reader cases go from
 * JSON text through `parsed` and `reads`, so they show which forms are taken whatever the content.
 * The two checks instead get records built in C++, and a failing case must also give the expected
 * failure kind. Roster and scope cases start from values that pass and then alter them. The JSON
 * constants at the top are fragments that the cases cut and join, so their exact start, end and
 * wording matter.
 */
#include "account_rendezvous.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/parse.h"
#include "testing/account_fixture.h"

namespace quadrel::account_rendezvous {
namespace {

using core::json::Value;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;

// Gives none when the text is not JSON, so a caller that dereferences the result directly must
// pass a text known to parse.
std::optional<Value> parsed(const std::string& text) {
  auto value = core::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// False means either that the text did not parse or that the reader refused it. A case expecting
// false therefore has to be well-formed JSON, or it would pass without the reader having run.
template <class Reader>
bool reads(Reader reader, const std::string& text) {
  const auto value = parsed(text);
  return value && bool(reader(*value));
}

// Holds the required members only; `revocation_generation` is left out because it is optional. It
// must stay above `kIntroduction`, which copies it during initialization, and that runs in the
// order of definition within a source file.
const std::string kPeer = R"({"device_id":"d","endpoint_id":"e","candidates":[]})";
// Starts with an opening brace and ends with a closing one, and cases rely on both. `substr(1)`
// drops the first so that a member can be put in front, and cutting the last character lets one be
// appended.
const std::string kIntroduction = R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":)" + kPeer +
                                  "}";
// The page test further down compares against these exact values, so a change here needs the same
// change in its expected `Binding`.
const std::string kBinding = R"({"device_id":"d","endpoint_id":"e","revocation_generation":1})";
// Has no braces, so that a case can set a token or a scope before it. The text "sync" in quotes
// must occur just once: cases find it and skip 6 characters, four letters and two quotes, to put
// another purpose in its place.
const std::string kLeaseBody =
    R"("ready":true,"valid_for_ms":1,"account_id":"a","introduction_id":"i","purpose":"sync",)"
    R"("local_device_id":"l","peer_device_id":"p")";
// A complete scope in object form. The one-letter ids are enough here because reading does not
// compare them with any account or device.
const std::string kScope =
    R"({"recipient_email":"r@example.com","share_id":"s","owner_account":"o","recipient_account":"r",)"
    R"("resource_kind":"note","resource_id":"00000000-0000-0000-0000-000000000001","generation":1,)"
    R"("owner_device":"od","owner_endpoint":"oe","recipient_device":"rd","recipient_endpoint":"re"})";

TEST(RendezvousRecords, ReadFormsOnly) {
  // The readers return different types, so each row holds a function from text to bool, which lets
  // one table and one loop serve them all.
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> read;
    std::string text;
    bool expected;
  };
  // These lambdas each fix one reader and reduce its typed result to whether it succeeded, which
  // gives them the common signature that `Case::read` needs.
  const auto introduction = [](const std::string& t) { return reads(read_introduction, t); };
  const auto lease = [](const std::string& t) { return reads(read_lease, t); };
  const auto shared_lease = [](const std::string& t) { return reads(read_shared_lease, t); };
  const auto grant = [](const std::string& t) { return reads(read_lease_grant, t); };
  const auto binding = [](const std::string& t) { return reads(read_binding, t); };
  const auto item = [](const std::string& t) { return reads(read_wire_item, t); };
  const auto wire_page = [](const std::string& t) { return reads(read_wire_page, t); };
  const auto page = [](const std::string& t) { return reads(read_page, t); };
  const std::string wire_item = R"({"id":"i","purpose":"desktop_ai","initiator":)" + kBinding +
                                R"(,"connect_within_ms":1})";
  // Both arguments are pasted in as raw JSON. `version` is a number text, so "256" tests the range
  // of an 8-bit field, and `next` is either empty or a whole member with its leading comma, such
  // as `,"next":null`.
  const auto wire_page_with = [&](const std::string& version, const std::string& next) {
    return R"({"version":)" + version + R"(,"account_id":"a","recipient":)" + kBinding + R"(,"items":[)" + wire_item +
           "]" + next + "}";
  };
  // Rows often come in pairs around a limit. Generation 2^64-1 reads although it is far above
  // 2^53, since that limit belongs to the content checks, while 2^64 no longer fits the field. An
  // introduction array needs exactly 7 places, with null for an absent optional, so 6 and 8 are
  // refused. The same form can differ by record: `{"sync":null}` is a purpose for a lease but not
  // for an introduction, and a null scope means none in an introduction but is refused in a shared
  // lease.
  const Case cases[] = {
      {"introduction without the optional members", introduction, kIntroduction, true},
      {"introduction with an unknown member", introduction, kIntroduction.substr(0, kIntroduction.size() - 1) +
                                                                 R"(,"name":"x"})", true},
      {"introduction as an array", introduction, R"([null,null,"i","a","sync",5,[null,"d","e",[]]])", true},
      {"introduction array one short", introduction, R"([null,"i","a","sync",5,[null,"d","e",[]]])", false},
      {"introduction array one long", introduction, R"([null,null,"i","a","sync",5,[null,"d","e",[]],1])", false},
      {"purpose of another case", introduction, R"({"id":"i","account_id":"a","purpose":"Sync","connect_within_ms":5,"peer":)" + kPeer + "}", false},
      {"purpose as an object", introduction, R"({"id":"i","account_id":"a","purpose":{"sync":null},"connect_within_ms":5,"peer":)" + kPeer + "}", false},
      {"generation 2^64-1", introduction, R"({"local_revocation_generation":18446744073709551615,)" + kIntroduction.substr(1), true},
      {"generation 2^64", introduction, R"({"local_revocation_generation":18446744073709551616,)" + kIntroduction.substr(1), false},
      {"negative time", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":-1,"peer":)" + kPeer + "}", false},
      {"IPv6 candidate on 443", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":{"device_id":"d","endpoint_id":"e","candidates":[{"ip":"2001:db8::1","port":443}]}})", true},
      {"candidate as an array", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":{"device_id":"d","endpoint_id":"e","candidates":[["192.0.2.1",1]]}})", true},
      {"candidate localhost", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":{"device_id":"d","endpoint_id":"e","candidates":[{"ip":"localhost","port":1}]}})", false},
      {"candidate port 70000", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":{"device_id":"d","endpoint_id":"e","candidates":[{"ip":"192.0.2.1","port":70000}]}})", false},
      {"peer without candidates", introduction, R"({"id":"i","account_id":"a","purpose":"sync","connect_within_ms":5,"peer":{"device_id":"d","endpoint_id":"e"}})", false},
      {"lease", lease, "{" + kLeaseBody + "}", true},
      {"lease purpose as an object", lease, "{" + kLeaseBody.substr(0, kLeaseBody.find("\"sync\"")) + R"({"sync":null})" + kLeaseBody.substr(kLeaseBody.find("\"sync\"") + 6) + "}", true},
      {"lease purpose unknown", lease, "{" + kLeaseBody.substr(0, kLeaseBody.find("\"sync\"")) + R"("pairing")" + kLeaseBody.substr(kLeaseBody.find("\"sync\"") + 6) + "}", false},
      {"lease without a member", lease, R"({"ready":true,"valid_for_ms":1,"account_id":"a","introduction_id":"i","purpose":"sync","local_device_id":"l"})", false},
      {"lease grant", grant, R"({"lease_token":"t",)" + kLeaseBody + "}", true},
      {"lease grant token twice", grant, R"({"lease_token":"t","lease_token":"t",)" + kLeaseBody + "}", false},
      {"lease grant without token", grant, "{" + kLeaseBody + "}", false},
      {"shared lease", shared_lease, R"({"shared_scope":)" + kScope + "," + kLeaseBody + "}", true},
      {"shared lease without its scope", shared_lease, "{" + kLeaseBody + "}", false},
      {"shared lease scope twice", shared_lease, R"({"shared_scope":)" + kScope + R"(,"shared_scope":)" + kScope + "," + kLeaseBody + "}", false},
      {"shared lease scope null", shared_lease, R"({"shared_scope":null,)" + kLeaseBody + "}", false},
      {"shared lease scope as an array", shared_lease,
       R"({"shared_scope":[false,"","","","","","00000000-0000-0000-0000-000000000001",1,"","","",""],)" + kLeaseBody + "}",
       false},
      {"shared lease with a token and a note", shared_lease,
       R"({"lease_token":"t","note":"x","shared_scope":)" + kScope + "," + kLeaseBody + "}", true},
      {"claim answer as a grant", grant, R"({"note":"x","shared_scope":)" + kScope + R"(,"lease_token":"t",)" + kLeaseBody + "}",
       true},
      {"claim answer token a number", grant, R"({"shared_scope":)" + kScope + R"(,"lease_token":5,)" + kLeaseBody + "}", false},
      {"introduction scope null", introduction, R"({"shared_scope":null,)" + kIntroduction.substr(1), true},
      {"introduction scope as an array", introduction,
       R"({"shared_scope":[false,"","","","","","00000000-0000-0000-0000-000000000001",1,"","","",""],)" +
           kIntroduction.substr(1),
       false},
      {"introduction scope with an unknown member", introduction,
       R"({"shared_scope":)" + kScope.substr(0, kScope.size() - 1) + R"(,"x":1},)" + kIntroduction.substr(1), false},
      {"binding as an array", binding, R"(["d","e",0])", true},
      {"binding without generation", binding, R"({"device_id":"d","endpoint_id":"e"})", false},
      {"binding generation 1.5", binding, R"({"device_id":"d","endpoint_id":"e","revocation_generation":1.5})", false},
      {"wire item", item, wire_item, true},
      {"wire item purpose Sync", item, R"({"id":"i","purpose":"Sync","initiator":)" + kBinding + R"(,"connect_within_ms":1})", false},
      {"wire page, last", wire_page, wire_page_with("1", ""), true},
      {"wire page, next null", wire_page, wire_page_with("1", R"(,"next":null)"), true},
      {"wire page, next", wire_page, wire_page_with("2", R"(,"next":"c")"), true},
      {"wire page, version 255", wire_page, wire_page_with("255", ""), true},
      {"wire page, version 256", wire_page, wire_page_with("256", ""), false},
      {"wire page, next a number", wire_page, wire_page_with("1", R"(,"next":1)"), false},
      {"shared page", page, R"({"items":[)" + kIntroduction + "]}", true},
      {"shared page as an array", page, "[[" + kIntroduction + "],null]", true},
      {"shared page array without next", page, "[[" + kIntroduction + "]]", false},
      {"shared page with a bad item", page, R"({"items":[{"id":"i"}]})", false},
  };
  // The case name is the only sign of which row failed, as they all share this line, so names
  // should stay distinct.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.name;

  // The table shows only that a text reads; from here on the values read are checked too.
  // Dereferencing `parsed` relies on the text being JSON, which the row "wire page, next null"
  // already covers.
  const auto page_read = read_wire_page(*parsed(wire_page_with("1", R"(,"next":null)")));
  ASSERT_TRUE(page_read);
  EXPECT_FALSE(page_read->next);
  // The defaulted comparison covers all three members. The extra parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(page_read->items.at(0).initiator, (Binding{"d", "e", 1}));
  // Uses "desktop_ai" because `Lease::purpose` starts as `Sync`: with "sync" a reader that never
  // stored the purpose would give the same result.
  const auto purpose = read_lease(*parsed(
      "{" + kLeaseBody.substr(0, kLeaseBody.find("\"sync\"")) + R"({"desktop_ai":null})" +
      kLeaseBody.substr(kLeaseBody.find("\"sync\"") + 6) + "}"));
  ASSERT_TRUE(purpose);
  EXPECT_EQ(purpose->purpose, Purpose::DesktopAi);
}

// Sets the devices and leaves every other snapshot member at its default, so the outcomes in these
// tests must follow from the device list alone.
AccountTrustSnapshot roster_of(std::vector<core::account_trust::TrustDevice> devices) {
  AccountTrustSnapshot snapshot;
  snapshot.devices = std::move(devices);
  return snapshot;
}

// Bindings with two faults show the order of the steps. A refused key together with generation
// 2^53 gives `Identity`, so the key is looked at first; generation 2^53 with no roster gives
// `Protocol`, so the generation comes before the roster.
TEST(CheckBinding, StepsInOrder) {
  const std::string id = device_uuid(1);
  const std::string key = endpoint_of(1);
  // The device asked for is listed second, so the lookup has to go past an entry that does not
  // match. The flag after each binding marks the device as revoked.
  const AccountTrustSnapshot roster = roster_of({{{device_uuid(2), endpoint_of(2), 0}, false}, {{id, key, 4}, false}});
  const AccountTrustSnapshot revoked = roster_of({{{id, key, 4}, true}});
  const AccountTrustSnapshot empty = roster_of({});
  std::string upper_id = id;
  // The cast is needed because `toupper` is undefined for negative `char` values. The id must
  // contain a letter, or the upper-case text would equal the listed one and the case would pass
  // the check.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    // Null stands for a session that holds no roster, which is refused in the same way as an empty
    // one.
    const AccountTrustSnapshot* snapshot;
    Binding binding;
    // None means that the binding must pass.
    std::optional<FailureKind> expected;
  };
  // The two malformed ids break different rules: `substr(1)` leaves 35 of 36 bytes, while the
  // underscore replaces the hyphen at index 8 and keeps the length. Generation 5 against a listed
  // 4 is refused, so a newer generation does not match either; it must be equal.
  const Case cases[] = {
      {"listed", &roster, {id, key, 4}, std::nullopt},
      {"device id 35 bytes", &roster, {id.substr(1), key, 4}, FailureKind::Protocol},
      {"device id with an underscore", &roster, {id.substr(0, 8) + "_" + id.substr(9), key, 4}, FailureKind::Protocol},
      {"bad key before generation", &roster, {id, std::string(64, '0'), std::uint64_t{1} << 53}, FailureKind::Identity},
      {"generation 2^53 before the roster", nullptr, {id, key, std::uint64_t{1} << 53}, FailureKind::Protocol},
      {"no roster", nullptr, {id, key, 4}, FailureKind::Authorization},
      {"empty roster", &empty, {id, key, 4}, FailureKind::Authorization},
      {"revoked", &revoked, {id, key, 4}, FailureKind::Authorization},
      {"another generation", &roster, {id, key, 5}, FailureKind::Authorization},
      {"another endpoint", &roster, {id, endpoint_of(2), 4}, FailureKind::Authorization},
      {"id case is not folded", &roster, {upper_id, key, 4}, FailureKind::Authorization},
  };
  for (const Case& c : cases) {
    const Outcome outcome = check_binding(c.snapshot, c.binding);
    if (!c.expected) {
      EXPECT_TRUE(outcome) << c.name;
    } else {
      // `!outcome` has to come first, since there is an error to read only when the check failed.
      EXPECT_TRUE(!outcome && outcome.error() == *c.expected) << c.name;
    }
  }
}

// Every text of a key reads as that key, but the binding names a device of
// the snapshot only by the text the snapshot holds.
TEST(CheckBinding, TheEndpointIdIsComparedAsWritten) {
  const std::string id = device_uuid(1);
  auto texts = quadrel::testing::endpoint_texts(endpoint_of(1));
  // Stops the test here if the count changes, because the loop below indexes the first two texts.
  ASSERT_EQ(texts.size(), 4u);
  // This endpoint is in the roster, but under device 2. Its refusal shows that the device id and
  // the endpoint must match within one entry, not merely occur somewhere in the list.
  texts.push_back({"another device's id", endpoint_of(2)});
  // Lists the device under two different texts in turn, so that the result cannot come from one
  // preferred spelling. Each is asked for with all five texts, which makes ten checks.
  for (const auto& listed : {texts[0], texts[1]}) {
    const AccountTrustSnapshot roster =
        roster_of({{{device_uuid(2), endpoint_of(2), 0}, false}, {{id, listed.text, 4}, false}});
    for (const auto& asked : texts) {
      const Outcome outcome = check_binding(&roster, {id, asked.text, 4});
      EXPECT_EQ(bool(outcome), asked.text == listed.text) << listed.label << ", " << asked.label;
      // `Authorization` rather than `Identity` shows that the text got through the key check and
      // was refused at the roster comparison.
      if (!outcome) EXPECT_EQ(outcome.error(), FailureKind::Authorization) << listed.label << ", " << asked.label;
    }
  }
}

// Every refusal has the same kind, so a row states only whether it passes, and the digit in its
// name gives the step it is meant for.
TEST(SharedIntroduction, EachStepRefusesWithIdentity) {
  // Accounts, devices, the share and the introduction take different numbers, so that an id put in
  // the wrong member does not match by accident.
  const std::string owner_account = device_uuid(10);
  const std::string recipient_account = device_uuid(11);
  const std::string owner_device = device_uuid(1);
  const std::string recipient_device = device_uuid(2);
  const std::string owner_key = endpoint_of(1);
  const std::string recipient_key = endpoint_of(2);
  // The scope names both sides and reads the same from either device; only the introduction around
  // it changes with the viewer. `generation` must not be 0, which a case below uses to make the
  // scope invalid.
  core::sharing::SharedScope scope;
  scope.recipient_email = "r@example.com";
  scope.share_id = device_uuid(20);
  scope.owner_account = owner_account;
  scope.recipient_account = recipient_account;
  scope.resource_kind = "notebook";
  scope.generation = 1;
  scope.owner_device = owner_device;
  scope.owner_endpoint = owner_key;
  scope.recipient_device = recipient_device;
  scope.recipient_endpoint = recipient_key;

  // Seen from the owner's device: the peer is the recipient's.
  Introduction base;
  base.shared_scope = scope;
  // Zero is a generation that was given, unlike none, and must pass. The peer below has 0 as well.
  base.local_revocation_generation = 0;
  base.id = device_uuid(30);
  base.account_id = owner_account;
  base.purpose = Purpose::SharedSync;
  // The longest time allowed, so the passing case also proves that the limit is inclusive; 15001
  // and 0 are refused further down.
  base.connect_within_ms = 15000;
  base.peer = Peer{0, recipient_device, recipient_key, {}};
  const PeerScope owner{owner_account, owner_device, owner_key};
  const PeerScope recipient{recipient_account, recipient_device, recipient_key};
  // The same meeting seen from the other side: the scope stays as it is, while the account becomes
  // the recipient's and the peer becomes the owner's device.
  Introduction for_recipient = base;
  for_recipient.account_id = recipient_account;
  for_recipient.peer = Peer{3, owner_device, owner_key, {}};

  struct Case {
    const char* name;
    const PeerScope* own;
    // Alters a copy of `base` in place, or replaces it altogether for the recipient's view.
    std::function<void(Introduction&)> change;
    bool passes;
  };
  const auto from_recipient = [&](Introduction& i) { i = for_recipient; };
  const Case cases[] = {
      {"owner side", &owner, [](Introduction&) {}, true},
      {"recipient side", &recipient, from_recipient, true},
      {"1 no scope", &owner, [](Introduction& i) { i.shared_scope.reset(); }, false},
      {"2 invalid scope", &owner, [](Introduction& i) { i.shared_scope->generation = 0; }, false},
      {"2 scope endpoint upper case", &owner,
       [](Introduction& i) {
         for (char& c : i.shared_scope->owner_endpoint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"3 purpose", &owner, [](Introduction& i) { i.purpose = Purpose::Sync; }, false},
      {"4 account", &owner, [&](Introduction& i) { i.account_id = recipient_account; }, false},
      {"5 no time", &owner, [](Introduction& i) { i.connect_within_ms = 0; }, false},
      {"5 too long", &owner, [](Introduction& i) { i.connect_within_ms = 15001; }, false},
      {"6 no local generation", &owner, [](Introduction& i) { i.local_revocation_generation.reset(); }, false},
      {"6 local generation 2^53", &owner,
       [](Introduction& i) { i.local_revocation_generation = std::uint64_t{1} << 53; }, false},
      {"7 no peer generation", &owner, [](Introduction& i) { i.peer.revocation_generation.reset(); }, false},
      {"7 peer generation 2^53", &owner,
       [](Introduction& i) { i.peer.revocation_generation = std::uint64_t{1} << 53; }, false},
      {"8 another own device", &owner, [&](Introduction& i) { i.shared_scope->owner_device = device_uuid(5); }, false},
      {"8 another peer endpoint", &owner, [&](Introduction& i) { i.peer.endpoint_id = endpoint_of(3); }, false},
      {"8 another peer device", &owner, [&](Introduction& i) { i.peer.device_id = device_uuid(6); }, false},
      {"9 recipient endpoint", &recipient,
       [&](Introduction& i) {
         // The whole assignment must come before the change to a member, since in the reverse
         // order it would overwrite that change. Here the peer then carries this device's own
         // endpoint instead of the owner's.
         i = for_recipient;
         i.peer.endpoint_id = recipient_key;
       },
       false},
      {"9 owner device", &recipient,
       [&](Introduction& i) {
         i = for_recipient;
         i.peer.device_id = device_uuid(7);
       },
       false},
      {"9 recipient account", &recipient,
       [&](Introduction& i) {
         i = for_recipient;
         i.shared_scope->recipient_account = device_uuid(12);
         i.account_id = device_uuid(12);
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    Introduction introduction = base;
    c.change(introduction);
    const Outcome outcome = validate_shared_introduction(*c.own, introduction);
    EXPECT_EQ(bool(outcome), c.passes) << c.name;
    // Guards the read of the error; a row that should have passed has already been reported by the
    // line above.
    if (!outcome) {
      EXPECT_EQ(outcome.error(), FailureKind::Identity) << c.name;
    }
  }
}

}  // namespace
}  // namespace quadrel::account_rendezvous
