/*
 * Checks the target rules, the status value and the JSON forms of targets and account devices.
 * Most rule cases start from a fixture in which desktop d1 passes every test, change it through a
 * small function, and then compare the answer for one target. Where a case breaks two rules at
 * once, it pins which of them is reported first. The JSON tests compare exact text or only whether
 * a value reads.
 */
#include "processing_devices/targets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace core::processing_devices {
namespace {

// Used by both the fixture and the default argument of desktop(), so a target belongs to the
// signed-in account unless a case names another.
constexpr const char* kAccount = "acct-1";
constexpr const char* kOwnId = "dev-own";

// Online and sharing from the start, so a case has to switch off only what it is about.
AccountDevice device(std::string id, std::string endpoint, std::string platform) {
  AccountDevice d;
  d.id = std::move(id);
  d.endpoint_id = std::move(endpoint);
  // Reads d.id, not the parameter, which has been moved from by now.
  d.name = "Desk " + d.id;
  d.platform = std::move(platform);
  d.online = true;
  d.desktop_ai = true;
  return d;
}

// A signed-in, online, foreground context whose roster holds this device,
// one approved desktop "d1" and what each case adds.
struct Roster {
  // The order matters: cases reach d1 as roster[1], and roster[0] is this device.
  std::vector<AccountDevice> roster{device(kOwnId, "e-own", "macos"), device("d1", "e1", "linux")};
  // The members are account, device and endpoint, in that order.
  std::vector<PeerScope> approvals{{kAccount, "d1", "e1"}};
  // The members not named keep their defaults: foreground is true, capturing and keep_on_device
  // are false.
  DecisionContext context{.account_id = kAccount, .device_id = kOwnId, .active = true};
  // The result holds spans into this object's vectors. Call it after the last change, since a
  // push_back may move the elements, and keep the Roster alive while the view is in use.
  DecisionContext view() {
    DecisionContext out = context;
    out.roster = roster;
    out.approved_peers = approvals;
    return out;
  }
};

// Takes the device first and the account last, unlike PeerScope itself, so that the account can be
// left to its default.
ProcessingTarget desktop(std::string device_id, std::string endpoint, std::string account = kAccount) {
  return PeerScope{std::move(account), std::move(device_id), std::move(endpoint)};
}

TEST(ProcessingTargets, AvailabilityTakesTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    std::function<void(Roster&)> change;
    ProcessingTarget target;
    Availability expected;
  };
  // Several cases break a second rule on purpose. "this device" adds an approval for the own id,
  // and the result is still NotDesktop, which shows that the approval is not what decides.
  const Case cases[] = {
      {"local", [](Roster& s) { s.context.account_id.reset(); }, ProcessingTarget{}, Availability::OnDevice},
      {"keep on device before the account", [](Roster& s) { s.context.keep_on_device = true; },
       desktop("d1", "e1", "other"), Availability::KeepOnDevice},
      {"keep on device signed out",
       [](Roster& s) {
         s.context.keep_on_device = true;
         // Signing out alone would give SignInRequired; the device preference is tested before it.
         s.context.account_id.reset();
       },
       desktop("d1", "e1"), Availability::KeepOnDevice},
      {"signed out", [](Roster& s) { s.context.account_id.reset(); }, desktop("d1", "e1"),
       Availability::SignInRequired},
      {"another account", [](Roster&) {}, desktop("d1", "e1", "other"), Availability::DifferentAccount},
      {"not online", [](Roster& s) { s.context.active = false; }, desktop("d1", "e1"), Availability::AccountInactive},
      {"capturing before background",
       [](Roster& s) {
         s.context.capturing = true;
         // Both states now hold, and Capturing has to win because it is tested first.
         s.context.foreground = false;
       },
       desktop("d1", "e1"), Availability::Capturing},
      {"background", [](Roster& s) { s.context.foreground = false; }, desktop("d1", "e1"), Availability::Background},
      {"not listed", [](Roster&) {}, desktop("d9", "e9"), Availability::NotListed},
      {"endpoint changed", [](Roster&) {}, desktop("d1", "e2"), Availability::IdentityChanged},
      {"platform case", [](Roster& s) { s.roster[1].platform = "Linux"; }, desktop("d1", "e1"),
       Availability::NotDesktop},
      {"a phone", [](Roster& s) { s.roster[1].platform = "ios"; }, desktop("d1", "e1"), Availability::NotDesktop},
      {"this device", [](Roster& s) { s.approvals.push_back({kAccount, kOwnId, "e-own"}); },
       desktop(kOwnId, "e-own"), Availability::NotDesktop},
      {"revoked before unpaired",
       [](Roster& s) {
         s.roster[1].revoked = true;
         // Without the approval the desktop is unpaired as well, yet Revoked is reported since its
         // test comes earlier.
         s.approvals.clear();
       },
       desktop("d1", "e1"), Availability::Revoked},
      {"unpaired", [](Roster& s) { s.approvals = {{kAccount, "d1", "E1"}}; }, desktop("d1", "e1"),
       Availability::Unpaired},
      {"offline before not sharing",
       [](Roster& s) {
         s.roster[1].online = false;
         // Not sharing would be the answer if the desktop were online; being offline hides it.
         s.roster[1].desktop_ai = false;
       },
       desktop("d1", "e1"), Availability::Offline},
      {"not sharing", [](Roster& s) { s.roster[1].desktop_ai = false; }, desktop("d1", "e1"),
       Availability::NotSharing},
      {"ready", [](Roster&) {}, desktop("d1", "e1"), Availability::NeedsConnection},
      {"first of two entries decides",
       [](Roster& s) { s.roster.insert(s.roster.begin(), device("d1", "e-old", "linux")); }, desktop("d1", "e1"),
       Availability::IdentityChanged},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so no change carries over to the next.
    Roster setup;
    c.change(setup);
    // Comparing the texts makes a failure show the reason by name instead of a bare number.
    EXPECT_EQ(availability_text(target_availability(setup.view(), c.target)),
              availability_text(c.expected))
        << c.name;
  }
}

TEST(ProcessingTargets, SelectableLooksAtAccountApprovalAndEveryMatchingDevice) {
  struct Case {
    const char* name;
    std::function<void(Roster&)> change;
    ProcessingTarget target;
    bool expected;
  };
  // The refusing cases leave as few other grounds as they can. "another account" and "this device"
  // add a fitting approval, so the account test and the own-id test are what refuse them. "case
  // changed id" approves D1, but the roster lists d1, so nothing qualifies.
  const Case cases[] = {
      {"local signed out", [](Roster& s) { s.context.account_id.reset(); }, ProcessingTarget{}, true},
      {"approved desktop", [](Roster&) {}, desktop("d1", "e1"), true},
      {"offline, not sharing, capturing, kept, background",
       [](Roster& s) {
         // The six settings changed here all bear on availability and none on selection:
         // target_availability would answer KeepOnDevice for the same context, while the choice
         // still stands.
         s.roster[1].online = false;
         s.roster[1].desktop_ai = false;
         s.context.capturing = true;
         s.context.keep_on_device = true;
         s.context.foreground = false;
         s.context.active = false;
       },
       desktop("d1", "e1"), true},
      {"signed out", [](Roster& s) { s.context.account_id.reset(); }, desktop("d1", "e1"), false},
      {"another account", [](Roster& s) { s.approvals.push_back({"other", "d1", "e1"}); },
       desktop("d1", "e1", "other"), false},
      {"this device", [](Roster& s) { s.approvals.push_back({kAccount, kOwnId, "e-own"}); },
       desktop(kOwnId, "e-own"), false},
      {"unapproved", [](Roster& s) { s.approvals.clear(); }, desktop("d1", "e1"), false},
      {"case changed id", [](Roster& s) { s.approvals.push_back({kAccount, "D1", "e1"}); }, desktop("D1", "e1"),
       false},
      {"revoked", [](Roster& s) { s.roster[1].revoked = true; }, desktop("d1", "e1"), false},
      {"not a desktop platform", [](Roster& s) { s.roster[1].platform = "Windows"; }, desktop("d1", "e1"), false},
      {"a later entry qualifies",
       [](Roster& s) {
         s.roster[1].revoked = true;
         // The search must go on past the revoked entry: the second d1 has the same endpoint, a
         // desktop platform and no revocation, so it qualifies.
         s.roster.push_back(device("d1", "e1", "windows"));
       },
       desktop("d1", "e1"), true},
      {"unlisted", [](Roster& s) { s.approvals.push_back({kAccount, "d9", "e9"}); }, desktop("d9", "e9"), false},
  };
  for (const Case& c : cases) {
    Roster setup;
    c.change(setup);
    EXPECT_EQ(is_selectable(setup.view(), c.target), c.expected) << c.name;
  }
}

// Gives the written text, so the tests pin the order of members as well as their values.
std::string status_text(const DecisionContext& context, const ProcessingTarget& target) {
  return *json::write(processing_status(context, target));
}

TEST(ProcessingTargets, StatusListsTheAccountsOtherDesktopsInRosterOrder) {
  Roster setup;
  // A phone, so it must not appear among the desktops.
  setup.roster.push_back(device("p1", "ep", "ios"));
  setup.roster.push_back(device("d2", "e2", "windows"));
  // back() is d2 only until the next push_back, so this has to come before d3 is added.
  setup.roster.back().revoked = true;
  // Platform names are matched by exact case, so "Linux" keeps d3 out of the list.
  setup.roster.push_back(device("d3", "e3", "Linux"));
  // Of five devices d1 and d2 remain: this device, the phone and d3 drop out. d2 has no approval
  // either, but shows as revoked because that test comes first. A revoked desktop is still listed,
  // only not selectable.
  EXPECT_EQ(status_text(setup.view(), desktop("d1", "e1")),
            R"({"availability":"needs_connection","desktops":[)"
            R"({"availability":"needs_connection","name":"Desk d1","platform":"linux","selectable":true,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acct-1","device_id":"d1","endpoint_id":"e1"}}},)"
            R"({"availability":"revoked","name":"Desk d2","platform":"windows","selectable":false,)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acct-1","device_id":"d2","endpoint_id":"e2"}}}],)"
            R"("target":{"kind":"desktop","peer":{"account_id":"acct-1","device_id":"d1","endpoint_id":"e1"}}})");

  // The roster still holds all five devices; without an account there is no scope to build for
  // them, so the list is empty.
  setup.context.account_id.reset();
  EXPECT_EQ(status_text(setup.view(), ProcessingTarget{}),
            R"({"availability":"on_device","desktops":[],"target":{"kind":"local"}})");
}

TEST(ProcessingTargets, TargetRecordIsClosedForDesktops) {
  struct Case {
    const char* text;
    bool reads;
  };
  // "local" lets any other member pass, even a peer that is a number. For "desktop" the outer
  // object is closed, so a stray "device_id" is refused, while the peer inside tolerates an extra
  // "name" but must be an object with all three ids.
  const Case cases[] = {
      {R"({"kind":"local"})", true},
      {R"({"kind":"local","peer":7,"x":null})", true},
      {R"({"kind":"desktop","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"}})", true},
      {R"({"kind":"desktop","peer":{"account_id":"a","device_id":"d","endpoint_id":"e","name":"x"}})", true},
      {R"({"kind":"desktop","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},"device_id":"d"})", false},
      {R"({"kind":"desktop"})", false},
      {R"({"kind":"peer"})", false},
      {R"({"kind":"desktop","peer":["a","d","e"]})", false},
      {R"({"kind":"desktop","peer":{"account_id":"a","device_id":"d"}})", false},
      {R"({"kind":"Desktop","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"}})", false},
  };
  for (const Case& c : cases) {
    // Each text has to parse first, so that a false below comes from the target reader and not
    // from broken JSON.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(bool(read_processing_target(*value)), c.reads) << c.text;
  }
  auto repeated = json::parse(
      R"({"kind":"desktop","peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},"peer":{"account_id":"a","device_id":"d","endpoint_id":"e"}})");
  // Either outcome is accepted from the parser: it may refuse the repeated "peer" itself, but if
  // it yields a value, the reader must refuse it.
  if (repeated) {
    EXPECT_FALSE(read_processing_target(*repeated));
  }
}

TEST(AccountDeviceRecord, OptionalMembersAreLeftOutNotNull) {
  AccountDevice d = device("d1", "e1", "linux");
  // Neither revocation_generation nor sync_token has been set, and neither appears, not even as
  // null.
  EXPECT_EQ(*json::write(account_trust::account_device_value(d)),
            R"({"id":"d1","endpoint_id":"e1","name":"Desk d1","platform":"linux","revoked":false,)"
            R"("online":true,"sync_enabled":false,"desktop_ai":true})");
  // Zero is a value like any other: once set, the member is written, so presence decides and not
  // whether the number is zero.
  d.revocation_generation = 0;
  d.sync_token = "";
  const auto written = account_trust::account_device_value(d);
  EXPECT_EQ(*json::write(written),
            R"({"id":"d1","endpoint_id":"e1","name":"Desk d1","platform":"linux","revoked":false,)"
            R"("revocation_generation":0,"online":true,"sync_enabled":false,"desktop_ai":true,"sync_token":""})");
  // Reading the written value back must give an equal device, so an optional member that is set
  // survives the round trip.
  EXPECT_EQ(*account_trust::read_account_device(written), d);
}

// Samples positions 0, 11 and 14, the last. A name added to the text list ahead of "unpaired"
// without its enumerator would shift the later two and fail here.
TEST(AvailabilityText, FollowsTheOrderOfTheValues) {
  EXPECT_EQ(availability_text(Availability::OnDevice), "on_device");
  EXPECT_EQ(availability_text(Availability::Unpaired), "unpaired");
  EXPECT_EQ(availability_text(Availability::NeedsConnection), "needs_connection");
}

}  // namespace
}  // namespace core::processing_devices
