/*
 * Exercises pair grants at two levels. The first fixture signs and verifies grants in memory
 * against a session with two fields set. The second opens three notebooks of one account and sends
 * JSON commands through the decoder and dispatcher, so a grant travels as text from the issuer's
 * "create" answer into "apply" on the other notebooks. Times are passed in as plain numbers, which
 * lets a test stand exactly on a limit. Refusals are mostly checked twice, by the error and by a
 * dump of the tables that must not have changed.
 */
#include "fleet_pairing/fleet_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "store/testing/notebook_fixture.h"
#include "trust/peer_roster.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::fleet_pairing {
namespace {

using core::json::Value;
using peers::PeerScope;
using core::json::testing::written_sorted;

// The three ids have to differ, because verification refuses a grant in which two parties share a
// device id or an endpoint.
constexpr std::string_view kIssuerDevice = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kNewDevice = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kRightDevice = "33333333-3333-4333-8333-333333333333";

// Sorted text serves both for building commands and for comparing answers, so expectations do not
// depend on the order in which members were written.
std::string scope_text(const PeerScope& scope) { return written_sorted(peers::peer_scope_to_value(scope)); }
// Success maps to nullopt, so a table of cases can hold "no error" and a particular error in one
// expected value.
std::optional<EngineError::Variant> error_of(const EngineResult<void>& result) {
  return result ? std::nullopt : std::optional(result.error().variant);
}
std::optional<EngineError::Variant> error_of(const JsonResult& result) {
  return result ? std::nullopt : std::optional(result.error().variant);
}

// A device of the test account whose identity comes from `fill`.
PeerScope device(std::string_view device_id, std::uint8_t fill) {
  // The endpoint follows from the fill byte alone. For the issuer it must belong to the key that
  // signs, since verification takes the public key from the issuer's endpoint.
  return PeerScope{std::string(test_support::kSessionAccount), std::string(device_id), test_support::endpoint_of(fill)};
}
// The buffer holds 36 characters and the terminator. The number is padded to the twelve digits of
// the last group, so 5 gives an id ending in 000000000005.
std::string uuid_of(int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}

// ---- Grants on their own ------------------------------------------------------

class Grants : public ::testing::Test {
 protected:
  // Fill 1 here has to match the fill of the issuer scope in grant(); with another seed every
  // signature would fail to verify.
  Grants() : issuer_(pairing::DeviceIdentity::from_secret(seed(1))) {
    // verify_grant reads just the url and the account id from the session, so the other fields can
    // keep their defaults.
    session_.url = std::string(test_support::kSessionUrl);
    session_.account_id = std::string(test_support::kSessionAccount);
  }
  static std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> out{};
    out.fill(fill);
    return out;
  }
  // With the defaults the window runs from 1,000,000 to 605,800,000, the longest lifetime that
  // verification accepts.
  PairGrant grant(std::uint64_t issued = 1'000'000, std::uint64_t lifetime = kGrantLifetimeMs) const {
    return PairGrant{"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", session_.url, device(kIssuerDevice, 1),
                     device(kNewDevice, 2), device(kRightDevice, 3), issued, issued + lifetime, std::nullopt};
  }
  // Signing checks neither the window nor the parties, so a test can obtain a correctly signed
  // grant that verification must still turn down.
  SignedPairGrant signed_grant(const PairGrant& g) const { return *sign_grant(g, issuer_); }

  pairing::DeviceIdentity issuer_;
  core::account_session::AccountSession session_;
};

TEST_F(Grants, VerifyWithinTheirWindowOnly) {
  const SignedPairGrant ok = signed_grant(grant());
  const SignedPairGrant longest = signed_grant(grant(1'000'000, kGrantLifetimeMs));
  // This grant is signed over its own overlong window, so its signature is valid and the lifetime
  // limit is what refuses it.
  const SignedPairGrant too_long = signed_grant(grant(1'000'000, kGrantLifetimeMs + 1));
  const std::uint64_t expires = ok.grant.expires_at_ms;
  struct Case {
    const SignedPairGrant* grant;
    std::uint64_t now;
    bool passes;
  };
  // Both edges are tested one millisecond apart. At 970,000 the slack reaches 1,000,000 and the
  // grant passes; at 969,999 it reaches 999,999 and the grant counts as issued in the future.
  // Expiry is exclusive: 605,799,999 passes and 605,800,000 does not.
  const Case cases[] = {
      {&ok, 1'000'000 - kIssueSlackMs, true},  {&ok, 1'000'000 - kIssueSlackMs - 1, false},
      {&ok, expires - 1, true},                {&ok, expires, false},
      {&longest, 1'000'000, true},             {&too_long, 1'000'000, false},
  };
  for (const Case& c : cases) {
    const auto result = verify_grant(*c.grant, session_, c.now);
    EXPECT_EQ(error_of(result), c.passes ? std::nullopt : std::optional(EngineError::AuthenticationFailed)) << c.now;
  }
}

TEST_F(Grants, AnyChangeOrMalformedPartIsRefused) {
  const SignedPairGrant ok = signed_grant(grant());
  // The copy keeps the signature of the unchanged grant, so a change that passes the checks on
  // form must still fail at the signature.
  const auto changed = [&](auto change) {
    SignedPairGrant copy = ok;
    change(copy);
    return verify_grant(copy, session_, 1'000'000);
  };
  using Change = std::function<void(SignedPairGrant&)>;
  // The cases stop at different steps. The changed id is still a well-formed UUID and the
  // generations are not inspected, so those two fail at the signature; an empty list is thus not
  // the same as no list. The service fails on comparison, the two altered signatures on their
  // form, and the last three in the check of the parties.
  const std::pair<std::string_view, Change> refused[] = {
      {"id case", [](SignedPairGrant& g) { g.grant.id[0] = 'F'; }},
      {"service", [](SignedPairGrant& g) { g.grant.service += "/"; }},
      {"empty generations", [](SignedPairGrant& g) { g.grant.generations.emplace(); }},
      {"upper-case signature",
       [](SignedPairGrant& g) {
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& c : g.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"short signature", [](SignedPairGrant& g) { g.signature.resize(126); }},
      {"left is the issuer", [](SignedPairGrant& g) { g.grant.left = g.grant.issuer; }},
      {"one endpoint twice", [](SignedPairGrant& g) { g.grant.right.endpoint_id = g.grant.left.endpoint_id; }},
      {"another account", [](SignedPairGrant& g) { g.grant.right.account_id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"; }},
  };
  for (const auto& [name, change] : refused) {
    EXPECT_EQ(error_of(changed(change)), EngineError::AuthenticationFailed) << name;
  }
  // A malformed id is caught before the other checks and has its own error, so it stays out of the
  // table above.
  EXPECT_EQ(error_of(changed([](SignedPairGrant& g) { g.grant.id = "grant-1"; })), EngineError::InvalidIdentifier);
  // The untouched grant passes at the same time value, which ties the refusals above to the
  // changes themselves.
  EXPECT_TRUE(verify_grant(ok, session_, 1'000'000));

  // The signed bytes are the grant as written here: members in any order
  // read back to the same grant, and a null list is no list.
  const Value written = signed_grant_to_value(ok);
  Value reordered = Value::object();
  reordered.set("signature", *written.find("signature"));
  reordered.set("grant", *written.find("grant"));
  reordered.find("grant")->set("generations", Value());
  const auto read = read_signed_grant(reordered);
  ASSERT_TRUE(read);
  EXPECT_TRUE(verify_grant(*read, session_, 1'000'000));
  // An unknown member would be lost when the verifier writes the grant again, so the signature
  // could not cover it. The reader therefore has to refuse it instead of dropping it.
  reordered.find("grant")->set("extra", Value(1));
  EXPECT_FALSE(read_signed_grant(reordered));
}

// ---- The family, across devices -------------------------------------------------

class FleetTest : public ::testing::Test {
 protected:
  // Three notebooks of one account: the device that paired, the new device
  // and another device of the account.
  void SetUp() override {
    // All three notebooks must be open before the first approval, because a scope takes its
    // endpoint from the opened store.
    issuer_ = open(issuer_folder_, kIssuerDevice, 7);
    new_device_ = open(new_folder_, kNewDevice, 8);
    right_ = open(right_folder_, kRightDevice, 9);
    test_support::approve_peer(*issuer_, scope(*new_device_, kNewDevice));
    test_support::approve_peer(*issuer_, scope(*right_, kRightDevice));
    // The new device and the right device approve the issuer but not each other. Any trust between
    // them later in a test can therefore only come from a grant.
    for (NotebookStore* store : {new_device_.get(), right_.get()}) {
      test_support::approve_peer(*store, scope(*issuer_, kIssuerDevice));
    }
  }
  void TearDown() override {
    // The capture gate is not tied to a notebook, so an armed flip or a set flag would carry over
    // into the next test.
    capture_priority::testing::clear();
    capture_priority::set(false);
  }
  static std::unique_ptr<NotebookStore> open(test_support::TempFolder& folder, std::string_view device_id,
                                             std::uint8_t key) {
    auto store = test_support::open_notebook(folder.path(), key);
    auto session = test_support::session_of(*store);
    // The device id is replaced before signing in, so the three notebooks share an account yet
    // count as different devices.
    session.device_id = std::string(device_id);
    test_support::sign_in(*store, session);
    return store;
  }
  // The endpoint is the store's own, not one made from a fill byte, so grants signed inside that
  // notebook verify against this scope.
  static PeerScope scope(NotebookStore& store, std::string_view device_id) {
    return PeerScope{std::string(test_support::kSessionAccount), std::string(device_id),
                     test_support::own_endpoint(store)};
  }
  // Commands take the whole path through decoding and dispatch. A decoding failure is turned into
  // a Json engine error, so tests can check bad form and engine refusals through the same
  // error_of.
  static JsonResult fleet(NotebookStore& store, std::string_view command) {
    auto decoded = decode_command(R"({"op":"fleet_pairing","command":)" + std::string(command) + "}");
    if (!decoded) return engine_failure(EngineError::Json, decoded.error().detail);
    return dispatch_command(store, std::move(*decoded));
  }
  // The expectation is not fatal: a failed command is reported with its detail and the caller goes
  // on with a null value.
  static Value ok(const JsonResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().detail);
    return result ? *result : Value();
  }
  // The new peer is always the new device's notebook. An empty pairing_id leaves the key out
  // altogether, which differs from sending an empty string, a value the engine would have to
  // judge.
  std::string create(const std::vector<PeerScope>& peers, std::uint64_t now_ms = 1'000'000,
                     std::string_view pairing_id = "") {
    std::string list;
    for (const PeerScope& peer : peers) list += (list.empty() ? "" : ",") + scope_text(peer);
    return R"({"action":"create","new_peer":)" + scope_text(scope(*new_device_, kNewDevice)) + R"(,"peers":[)" + list +
           R"(],"now_ms":)" + std::to_string(now_ms) +
           (pairing_id.empty() ? std::string() : R"(,"pairing_id":")" + std::string(pairing_id) + "\"") + "}";
  }
  // The approval is spliced in with its keys sorted, not in the order that was signed. It still
  // verifies because the receiver writes the grant again in declared order. The default time is
  // 100 ms after the default of create().
  static std::string apply(const Value& approval, std::uint64_t now_ms = 1'000'100, std::string_view name = "Phone") {
    return R"({"action":"apply","approval":)" + written_sorted(approval) + R"(,"peer_name":")" + std::string(name) +
           R"(","now_ms":)" + std::to_string(now_ms) + "}";
  }
  // Covers the grants with their sent marks, the receipts and the full peer rows, so two equal
  // dumps show that a command left all three tables as they were.
  static std::string grants(NotebookStore& store) {
    return test_support::dump_rows(store.db, {sql::Sql("SELECT id||'|'||sent FROM device_pair_grants ORDER BY rowid"),
                                              sql::Sql("SELECT id FROM device_grant_receipts"),
                                              sql::Sql("SELECT endpoint_id||hex(payload) FROM device_peers")});
  }

  // The folders are declared before the stores because members are destroyed in reverse order:
  // each store closes while its folder still exists.
  test_support::TempFolder issuer_folder_{"fleet-issuer"};
  test_support::TempFolder new_folder_{"fleet-new"};
  test_support::TempFolder right_folder_{"fleet-right"};
  std::unique_ptr<NotebookStore> issuer_;
  std::unique_ptr<NotebookStore> new_device_;
  std::unique_ptr<NotebookStore> right_;
};

TEST_F(FleetTest, AGrantMadeHereIsPublishedOnceAndTrustedOnBothNamedDevices) {
  const Value made = ok(fleet(*issuer_, create({scope(*right_, kRightDevice)})));
  // These references point into the answer held by "made", which therefore has to stay alive for
  // the rest of the test.
  const Value& approval = made.find("approvals")->as_array().at(0);
  const Value& grant = *approval.find("grant");
  EXPECT_EQ(*grant.find("expires_at_ms")->to_u64() - *grant.find("issued_at_ms")->to_u64(), kGrantLifetimeMs);
  EXPECT_EQ(grant.find("generations"), nullptr);

  // An unsent grant is offered again in the same form as the answer to "create", here through the
  // short array form of the command.
  EXPECT_EQ(written_sorted(ok(fleet(*issuer_, R"(["pending",1000500])"))), written_sorted(made));
  const std::string id = grant.find("id")->as_string();
  ASSERT_TRUE(fleet(*issuer_, R"({"action":"sent","id":")" + id + R"("})"));
  EXPECT_EQ(ok(fleet(*issuer_, R"({"action":"pending","now_ms":1000500})")).find("approvals")->as_array().size(), 0u);
  // Marking an unknown but well-formed id succeeds, so repeating the mark is harmless; an id of
  // the wrong form is an error.
  EXPECT_TRUE(fleet(*issuer_, R"({"action":"sent","id":")" + uuid_of(5) + R"("})"));
  EXPECT_EQ(error_of(fleet(*issuer_, R"({"action":"sent","id":"grant-1"})")), EngineError::InvalidIdentifier);

  // Each named device trusts the other; applying again changes nothing.
  const Value on_right = ok(fleet(*right_, apply(approval)));
  EXPECT_EQ(written_sorted(on_right), R"({"id":")" + id + R"(","peer":)" + scope_text(scope(*new_device_, kNewDevice)) +
                                   R"(,"phase":"paired"})");
  const std::string before = grants(*right_);
  EXPECT_EQ(written_sorted(ok(fleet(*right_, apply(approval)))), written_sorted(on_right));
  EXPECT_EQ(grants(*right_), before);
  // The same grant is read from its other end here: the answer names the right device, and the
  // peer name from the command becomes its name in the roster.
  const Value on_new = ok(fleet(*new_device_, apply(approval, 1'000'100, "Desk")));
  EXPECT_EQ(*on_new.find("peer"), peers::peer_scope_to_value(scope(*right_, kRightDevice)));
  EXPECT_EQ((*peers::load_peer(*new_device_, scope(*right_, kRightDevice).endpoint_id))->name, "Desk");

  // The issuer itself is not named: the grant is refused there.
  const std::string unchanged = grants(*issuer_);
  EXPECT_EQ(error_of(fleet(*issuer_, apply(approval))), EngineError::AuthenticationFailed);
  EXPECT_EQ(grants(*issuer_), unchanged);
}

// A grant is only as good as its issuer: one from a device this notebook
// has not approved never makes the other device trusted.
TEST_F(FleetTest, AnUntrustedIssuersGrantApprovesNobody) {
  const Value made = ok(fleet(*issuer_, create({scope(*right_, kRightDevice)})));
  // The row for the issuer goes after the grant was made, so the grant itself is valid and only
  // the trust in its issuer is missing.
  ASSERT_TRUE(sql::execute(right_->db, sql::Sql("DELETE FROM device_peers")));
  const Value answer = ok(fleet(*right_, apply(made.find("approvals")->as_array().at(0))));
  EXPECT_EQ(answer.find("phase")->as_string(), "needs_approval");
  // Each query's rows are followed by "--". The expected text therefore means no peer row and one
  // receipt: the grant is recorded even though nobody was approved.
  EXPECT_EQ(test_support::dump_rows(right_->db, {sql::Sql("SELECT endpoint_id FROM device_peers"),
                                                 sql::Sql("SELECT count(*)||'' FROM device_grant_receipts")}),
            "--\n1\n--\n");
}

TEST_F(FleetTest, ADeclinedDeviceStaysDeclined) {
  const Value made = ok(fleet(*issuer_, create({scope(*right_, kRightDevice)})));
  PeerScope newcomer = scope(*new_device_, kNewDevice);
  // The issuer stays approved here, so the stored refusal alone decides. It must win over the
  // grant, and neither the decision nor the name "No" may be overwritten by the "Phone" that comes
  // with the command.
  ASSERT_TRUE(peers::save_peer_decision(
      *right_, peers::PeerDecision{newcomer.account_id, newcomer.device_id, newcomer.endpoint_id, "No", false}));
  const Value answer = ok(fleet(*right_, apply(made.find("approvals")->as_array().at(0))));
  EXPECT_EQ(answer.find("phase")->as_string(), "needs_approval");
  const auto stored = peers::load_peer(*right_, newcomer.endpoint_id);
  EXPECT_FALSE((*stored)->approved);
  EXPECT_EQ((*stored)->name, "No");
}

TEST_F(FleetTest, CreateRefusesBadPeerListsAndKeepsAtMost256Grants) {
  const PeerScope right = scope(*right_, kRightDevice);
  const PeerScope newcomer = scope(*new_device_, kNewDevice);
  // One more than the limit of 62, which makes 63.
  std::vector<PeerScope> too_many(kMaxGrantPeers + 1, right);
  struct Case {
    std::string name;
    std::string command;
    EngineError::Variant error;
  };
  // The untrusted peer carries the device id of an approved device with a different endpoint, so a
  // matching id alone must not pass for trust. For pairing ids, 63 characters and upper-case
  // letters are refused, while 64 lower-case letters are accepted in the test of choices below.
  const Case cases[] = {
      {"no peers", create({}), EngineError::InvalidConfig},
      {"63 peers", create(too_many), EngineError::InvalidConfig},
      {"the new device again", create({newcomer}), EngineError::InvalidConfig},
      {"one device twice", create({right, right}), EngineError::InvalidConfig},
      {"an untrusted peer", create({device(kRightDevice, 40)}), EngineError::AuthenticationFailed},
      {"a short pairing id", create({right}, 1'000'000, std::string(63, 'a')), EngineError::InvalidConfig},
      {"an upper-case pairing id", create({right}, 1'000'000, std::string(64, 'A')), EngineError::InvalidConfig},
  };
  const std::string before = grants(*issuer_);
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(fleet(*issuer_, c.command)), c.error) << c.name;
    EXPECT_EQ(grants(*issuer_), before) << c.name;
  }

  // 256 live grants at most; expired ones make room.
  for (int i = 0; i < 256; ++i) {
    // Rows are inserted directly to reach the limit without 256 signatures. They run until
    // 2,000,000, so all of them still count at the default time of 1,000,000.
    ASSERT_TRUE(sql::execute(issuer_->db, sql::Sql("INSERT INTO device_pair_grants VALUES(?1,?2,1,x'00')"),
                             {uuid_of(i), std::int64_t{2'000'000}}));
  }
  EXPECT_EQ(error_of(fleet(*issuer_, create({right}))), EngineError::ObjectTooLarge);
  // At exactly 2,000,000 the rows have expired, in line with the exclusive expiry of grants. All
  // 256 are removed before the count, which leaves the new grant as the single row.
  EXPECT_TRUE(fleet(*issuer_, create({right}, 2'000'000)));
  EXPECT_EQ(test_support::dump_rows(issuer_->db, {sql::Sql("SELECT count(*)||'' FROM device_pair_grants")}), "1\n--\n");
}

TEST_F(FleetTest, ChoicesAndOptionsFollowTheRoster) {
  const std::string pairing(64, 'c');
  const std::string choice = R"({"action":"choice","pairing_id":")" + pairing + R"("})";
  // Null means the user has not answered yet, which is distinct from the stored answer
  // "only_this_device".
  EXPECT_TRUE(ok(fleet(*issuer_, choice)).is_null());
  ASSERT_TRUE(fleet(*issuer_, R"({"action":"dismiss","pairing_id":")" + pairing + R"("})"));
  EXPECT_EQ(written_sorted(ok(fleet(*issuer_, choice))), R"({"choice":"only_this_device"})");
  // A later "create" with the same pairing id replaces the dismissal, so the last answer is the
  // one kept.
  ASSERT_TRUE(fleet(*issuer_, create({scope(*right_, kRightDevice)}, 1'000'000, pairing)));
  EXPECT_EQ(written_sorted(ok(fleet(*issuer_, choice))),
            R"({"choice":"selected","peers":[)" + scope_text(scope(*right_, kRightDevice)) + "]}");
  EXPECT_EQ(error_of(fleet(*issuer_, R"({"action":"choice","pairing_id":"abc"})")), EngineError::InvalidConfig);

  const auto account_device = [](std::string_view id, const std::string& endpoint, bool revoked) {
    return R"({"id":")" + std::string(id) + R"(","endpoint_id":")" + endpoint +
           R"(","name":"N","platform":"macos","revoked":)" + (revoked ? "true" : "false") +
           R"(,"online":true,"sync_enabled":false,"desktop_ai":false})";
  };
  // Five devices go in: the issuer itself, the new device, an approved one, one with an unknown
  // endpoint, and a revoked one that reuses the approved endpoint.
  const std::string devices = "[" + account_device(kIssuerDevice, scope(*issuer_, kIssuerDevice).endpoint_id, false) +
                              "," + account_device(kNewDevice, scope(*new_device_, kNewDevice).endpoint_id, false) +
                              "," + account_device(kRightDevice, scope(*right_, kRightDevice).endpoint_id, false) +
                              "," + account_device(uuid_of(4), test_support::endpoint_of(44), false) + "," +
                              account_device(uuid_of(5), scope(*right_, kRightDevice).endpoint_id, true) + "]";
  const Value options = ok(fleet(*issuer_, R"({"action":"options","new_peer":)" +
                                               scope_text(scope(*new_device_, kNewDevice)) + R"(,"devices":)" +
                                               devices + "}"));
  std::vector<std::string> reasons;
  for (const Value& entry : options.find("devices")->as_array()) reasons.push_back(entry.find("reason")->as_string());
  // Three entries come back, because the asking device and the new device are left out. The last
  // one shows that being revoked outweighs having an approved endpoint.
  EXPECT_EQ(reasons, (std::vector<std::string>{"ready", "pair_first", "revoked"}));

  std::string many = "[";
  // 65 entries are one above the limit of 64.
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + account_device(uuid_of(i), test_support::endpoint_of(44), false);
  EXPECT_EQ(error_of(fleet(*issuer_, R"({"action":"options","new_peer":)" + scope_text(scope(*new_device_, kNewDevice)) +
                                         R"(,"devices":)" + many + "]}")),
            EngineError::ObjectTooLarge);
}

TEST_F(FleetTest, NothingWithoutASessionOrUnderCapturePriority) {
  const PeerScope right = scope(*right_, kRightDevice);
  // The gate is armed to turn on at a check during the command instead of being set beforehand.
  // The empty table afterwards shows that an interrupted "create" stores no grant.
  capture_priority::testing::flip_at_check(2, true);
  EXPECT_EQ(error_of(fleet(*issuer_, create({right}))), EngineError::CapturePriority);
  // Reset before the second half, so that the errors below come from the missing session and not
  // from the gate.
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(test_support::dump_rows(issuer_->db, {sql::Sql("SELECT id FROM device_pair_grants")}), "--\n");

  ASSERT_TRUE(account_session::run_command(*issuer_, account_session::actions::Clear{}));
  // The id "x" would otherwise give InvalidIdentifier. Getting Json for it shows that the session
  // is looked at before the arguments.
  for (const std::string& command :
       {create({right}), std::string(R"({"action":"pending","now_ms":1})"), std::string(R"({"action":"sent","id":"x"})")}) {
    EXPECT_EQ(error_of(fleet(*issuer_, command)), EngineError::Json) << command;
  }
}

TEST(FleetCommands, ReadTheirKeysExactly) {
  struct Case {
    std::string_view command;
    bool reads;
  };
  // The ids are not UUIDs and there is an extra member, yet the commands below decode: inside a
  // scope the reader is lenient about both, unlike for the keys of the command itself.
  const std::string scope = R"({"account_id":"a","device_id":"d","endpoint_id":"e","more":1})";
  // After the accepted array form come a negative time, an extra key, a missing key and an action
  // word in the wrong case.
  const Case cases[] = {
      {R"(["pending",0])", true},
      {R"({"action":"pending","now_ms":-1})", false},
      {R"({"action":"sent","id":"x","extra":1})", false},
      {R"({"action":"choice"})", false},
      {R"({"action":"Choice","pairing_id":"p"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(decode_fleet_command(*core::json::parse(c.command))), c.reads) << c.command;
  // An empty peer list decodes as well; it is refused later, when the command runs. A null
  // pairing_id counts as left out, while a number is an error.
  EXPECT_TRUE(decode_fleet_command(
      *core::json::parse(R"({"action":"create","new_peer":)" + scope + R"(,"peers":[],"now_ms":1,"pairing_id":null})")));
  EXPECT_FALSE(decode_fleet_command(
      *core::json::parse(R"({"action":"create","new_peer":)" + scope + R"(,"peers":[],"now_ms":1,"pairing_id":7})")));
}

}  // namespace
}  // namespace zelvan::fleet_pairing
