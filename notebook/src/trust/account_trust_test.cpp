/*
 * Exercises the account trust functions against a temporary notebook: snapshots are sealed into
 * the trust file, read back, and checked for form, succession, listed peers, approvals and
 * bindings. The fixture holds the folder, the store and a signed-in session; a test typically
 * builds a snapshot from that session, adds devices, stores it and then asks the query functions,
 * which read the file again. The session ties the parts together, since its ids select the file,
 * enter the associated data and must match the snapshot. Most rules are tables of cases that
 * change one thing in a valid value. The last test covers the account's device record reader
 * without a notebook.
 */
#include "trust/account_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "account_session/testing/session_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/testing/notebook_fixture.h"
#include "trust/testing/peer_rows.h"
#include "trust/testing/trust_fixture.h"
#include "vault/vault.h"

namespace zelvan::account_trust {
namespace {

namespace fs = std::filesystem;
using peers::ApprovalTrust;
using peers::PeerScope;
using test_support::add_device;
using test_support::endpoint_of;

// 2^53 - 1 = 9007199254740991, the end of the range in which a double holds each whole number
// exactly. The cases below accept this generation and refuse the next one.
constexpr std::uint64_t kLargestGeneration = (std::uint64_t{1} << 53) - 1;
// Has the form of a UUID, so a case that puts it in place of the session's account is refused for
// the mismatch and not for a malformed id.
constexpr std::string_view kOtherAccount = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";

// Replaces the whole file. Binary mode matters for sealed bytes: in text mode some platforms
// translate line ends and would alter the payload.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pads n to 12 digits, so 3 gives 00000000-0000-4000-8000-000000000003. The buffer holds the 36
// characters and the terminating zero.
std::string uuid_of(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Lets tests compare whole snapshots as JSON text, so a difference in any written member shows,
// the order of the devices included.
std::string text_of(const AccountTrustSnapshot& snapshot) {
  return *core::json::write(account_trust_snapshot_value(snapshot));
}

// A notebook with a signed-in session, no trust file yet.
class AccountTrustTest : public ::testing::Test {
 protected:
  // The order of these three members matters: the store opens inside the folder and the session is
  // made from the store. They are destroyed in reverse, so the store goes before its folder.
  test_support::TempFolder folder_{"trust"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  AccountSession session_ = signed_in();

  // Runs while session_ is still being initialised, so it may use store_ but not session_. sign_in
  // puts the session into the notebook, where load_trust finds it; the returned copy lets a test
  // derive paths, associated data and snapshots from the same values.
  AccountSession signed_in() {
    AccountSession session = test_support::session_of(*store_);
    test_support::sign_in(*store_, session);
    return session;
  }

  // Device n of the session's account.
  PeerScope peer(int n) const { return {session_.account_id, uuid_of(n), endpoint_of(static_cast<std::uint8_t>(n))}; }

  // A failed ASSERT here leaves this helper and not the calling test, which goes on with the
  // failure recorded.
  void store(const AccountTrustSnapshot& snapshot) {
    auto stored = store_snapshot(*store_, session_, snapshot);
    ASSERT_TRUE(stored) << stored.error().detail;
  }

  // Seals any text with the vault and associated data that load_trust uses, so the payload opens
  // and the result depends on the JSON inside. It goes around store_snapshot, which is how a test
  // can put the older form or a malformed one on disk.
  void put_trust_file(std::string_view plaintext) {
    auto sealed = vault::seal_payload(*store_->vault, trust_associated_data(session_),
                                      {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    ASSERT_TRUE(sealed);
    write_file(trust_file_path(*store_, session_),
               std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  }
};

TEST_F(AccountTrustTest, TheTrustFileBelongsToOneServiceAccountAndDevice) {
  // Pins the derived name. If the derivation changed, a snapshot stored under the old name would
  // no longer be found and the notebook would act as if it had none. The literal holds as long as
  // the session fixture keeps its values.
  EXPECT_EQ(trust_file_path(*store_, session_),
            folder_ / "account-trust-f6a549a2cf2ea07479e7538f1c53f13fc6bbdd986d3800d10f7515b8e5233aa8.enc");
  // A payload opens only under the string it was sealed with, so the order of endpoint, service
  // and account and the colons between them are part of the stored format.
  EXPECT_EQ(trust_associated_data(session_), "account-trust:" + session_.endpoint_id +
                                                 ":https://accounts.example/v1:" + session_.account_id);

  store(test_support::snapshot_of(session_, 4));
  // A successful store leaves no ".pending" file beside the trust file.
  // AFailedStoreLeavesThePreviousSnapshot blocks that same name to make a store fail.
  EXPECT_FALSE(fs::exists(folder_ / (trust_file_path(*store_, session_).filename().string() + ".pending")));
  auto loaded = load_trust(*store_);
  // Two questions in one: the load succeeded, and it found a snapshot. A load without a file also
  // succeeds, with an empty optional.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->older_form);
  EXPECT_EQ(text_of((*loaded)->snapshot), text_of(test_support::snapshot_of(session_, 4)));

  // Sealed for another account under this file's name: refused.
  AccountSession other = session_;
  other.account_id = std::string(kOtherAccount);
  // The body is a valid stored form for the signed-in session, so the associated data is the one
  // thing left that can cause the refusal.
  const std::string body = R"({"schema_version":2,"snapshot":)" + text_of(test_support::snapshot_of(session_)) + "}";
  auto sealed = vault::seal_payload(*store_->vault, trust_associated_data(other),
                                    {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  write_file(trust_file_path(*store_, session_), std::string(sealed->begin(), sealed->end()));
  EXPECT_EQ(load_trust(*store_).error().variant, EngineError::AuthenticationFailed);

  // Another service selects another file: none stored there.
  AccountSession moved = session_;
  moved.url = "https://accounts.example/v2";
  test_support::sign_in(*store_, moved);
  loaded = load_trust(*store_);
  // A missing file is a result and not an error, which is what the queries in the next test build
  // on.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(AccountTrustTest, WithoutASnapshotOnlyUnrecordedTrustHolds) {
  const PeerScope a = peer(3);
  const PeerScope b = peer(4);
  const std::vector<PeerScope> both = {a, b};
  // Names the right service, device and endpoint with both generations 0, and is still not current
  // below: without a snapshot, recorded facts have nothing to match.
  const ApprovalTrust recorded{session_.url, session_.device_id, session_.endpoint_id, 0, 0};
  // The same answers are expected in two states, signed in without a trust file and signed out, so
  // the checks run twice and the trace tells which run failed.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto loaded = load_trust(*store_);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // With no snapshot there is no list a peer could be missing from, so it counts as listed and
    // there are no facts to record for it.
    EXPECT_TRUE(peer_is_listed(*store_, a).value());
    EXPECT_FALSE(approval_trust(*store_, a).value().has_value());
    EXPECT_FALSE(peer_bindings(*store_, both).value().has_value());
    EXPECT_TRUE(approval_is_current(*store_, a, std::nullopt).value());
    EXPECT_FALSE(approval_is_current(*store_, a, recorded).value());

    // No recorded list and a list with generation 0 for each peer mean the same here.
    EXPECT_TRUE(bindings_are_current(*store_, both, std::nullopt));
    EXPECT_TRUE(bindings_are_current(*store_, both, std::vector<TrustBinding>{
                                                        {a.device_id, a.endpoint_id, 0}, {b.device_id, b.endpoint_id, 0}}));
    // One list for each way to fail: a generation other than 0, the right entries in another
    // order, and a peer left out.
    const std::vector<TrustBinding> refused[] = {
        {{a.device_id, a.endpoint_id, 1}, {b.device_id, b.endpoint_id, 0}},
        {{b.device_id, b.endpoint_id, 0}, {a.device_id, a.endpoint_id, 0}},
        {{a.device_id, a.endpoint_id, 0}},
    };
    for (const auto& list : refused) {
      EXPECT_EQ(bindings_are_current(*store_, both, list).error().variant, EngineError::AuthenticationFailed);
    }
  };
  check("signed in, no trust file");
  // Clearing the session must not turn the queries into errors; they fall back to the answers
  // given without a trust file.
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  check("signed out");
}

TEST_F(AccountTrustTest, TheFileIsReadUpTo65536Bytes) {
  const fs::path path = trust_file_path(*store_, session_);
  // Passes the size check and fails as a sealed payload.
  write_file(path, "ZVP1" + std::string(65532, 'x'));
  EXPECT_EQ(load_trust(*store_).error().variant, EngineError::AuthenticationFailed);
  // 4 + 65533 = 65537 bytes, one over the limit, where the file above has exactly 65536. The error
  // changes with that one byte, so the size is judged before the payload is opened.
  write_file(path, "ZVP1" + std::string(65533, 'x'));
  EXPECT_EQ(load_trust(*store_).error().variant, EngineError::ObjectTooLarge);
}

TEST_F(AccountTrustTest, TheStoredAndTheOlderFormAreReadStrictly) {
  AccountTrustSnapshot snapshot = test_support::snapshot_of(session_);
  add_device(snapshot, peer(3), 0);
  // Serves both as the older form, which is the snapshot without a wrapper, and as the text each
  // accepted case must give back.
  const std::string bare = text_of(snapshot);
  // Takes the version as text, so a case can write a number that the field cannot hold.
  auto stored = [](std::string_view version, const std::string& inner) {
    return R"({"schema_version":)" + std::string(version) + R"(,"snapshot":)" + inner + "}";
  };
  // Changes the first match only. The expectation comes before the replacement because replace
  // throws when the pattern was not found, and the message then still names it.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = bare;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // A case without an error must load. Schema 3 fits the version field and is reported as
  // unsupported, while 256 does not fit 8 bits and fails as JSON. The same holds for version 257,
  // which would pass as 1 if it were cut to its low 8 bits.
  struct Case {
    std::string name;
    std::string text;
    std::optional<EngineError::Variant> error;
    bool older_form = false;
  } cases[] = {
      {"stored form", stored("2", bare), std::nullopt},
      {"older form", bare, std::nullopt, true},
      {"schema 1", stored("1", bare), EngineError::UnsupportedVersion},
      {"schema 3", stored("3", bare), EngineError::UnsupportedVersion},
      {"unknown member, stored form", R"({"schema_version":2,"x":0,"snapshot":)" + bare + "}", EngineError::Json},
      {"unknown member, older form", with(R"({"version":1,)", R"({"version":1,"x":0,)"), EngineError::Json},
      {"unknown member of a device", with(R"("revoked":false})", R"("revoked":false,"x":0})"), EngineError::Json},
      {"unknown member of a binding", with(R"("generation":0})", R"("generation":0,"x":0})"), EngineError::Json},
      {"repeated member", with(R"({"version":1,)", R"({"version":1,"version":1,)"), EngineError::Json},
      {"missing member", with(R"(,"revoked":false})", "}"), EngineError::Json},
      {"schema version of 9 bits", stored("256", bare), EngineError::Json},
      {"version of 9 bits", with(R"({"version":1,)", R"({"version":257,)"), EngineError::Json},
      // "own" follows the scope record, which passes unknown members over.
      {"unknown member of own", with(R"("own":{)", R"("own":{"name":"Laptop",)"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    put_trust_file(c.text);
    auto loaded = load_trust(*store_);
    if (c.error) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().variant, *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded && *loaded) << c.name << ": " << (loaded ? "none" : loaded.error().detail);
    EXPECT_EQ((*loaded)->older_form, c.older_form) << c.name;
    // An ignored member is not kept: the "name" put into "own" is gone after the load, so the text
    // equals bare again.
    EXPECT_EQ(text_of((*loaded)->snapshot), bare) << c.name;
  }

  // A store replaces the older form by the stored one.
  put_trust_file(bare);
  store(snapshot);
  EXPECT_FALSE(load_trust(*store_).value()->older_form);
}

TEST_F(AccountTrustTest, ASnapshotMustBeTheSessionsAndWellFormed) {
  // The cases below rely on these positions: 0 is the own entry with generation 2, 1 is peer(3)
  // with generation 1, and 2 is peer(4), revoked.
  AccountTrustSnapshot valid = test_support::snapshot_of(session_, 2);
  add_device(valid, peer(3), 1);
  add_device(valid, peer(4), 0, /*revoked=*/true);
  // The refusals below prove something only if the unchanged snapshot passes.
  ASSERT_TRUE(check_snapshot(*store_, valid, session_));

  using Change = std::function<void(AccountTrustSnapshot&)>;
  const auto auth = EngineError::AuthenticationFailed;
  // A case without an error must be accepted. The expected variant tells malformed from
  // mismatched: a bad device id is InvalidIdentifier, a badly written endpoint InvalidConfig, and
  // a well-formed value that does not belong is AuthenticationFailed.
  struct Case {
    std::string name;
    Change change;
    std::optional<EngineError::Variant> error;
  } cases[] = {
      {"version 2", [](auto& s) { s.version = 2; }, auth},
      {"another service", [](auto& s) { s.service += "/"; }, auth},
      {"another account", [](auto& s) { s.account_id = kOtherAccount; }, auth},
      {"own account", [](auto& s) { s.own.account_id = kOtherAccount; }, auth},
      {"own device", [this](auto& s) { s.own.device_id = peer(3).device_id; }, auth},
      {"own endpoint", [this](auto& s) { s.own.endpoint_id = peer(3).endpoint_id; }, auth},
      {"no devices", [](auto& s) { s.devices.clear(); }, auth},
      {"64 devices",
       [this](auto& s) {
         // Starts at 5 because 3 and 4 are taken. From 3 entries, n = 5 to 65 adds 61 and reaches
         // 64, the largest number accepted.
         for (int n = 5; s.devices.size() < 64; ++n) add_device(s, peer(n), 0);
       },
       std::nullopt},
      {"65 devices",
       [this](auto& s) {
         // One more distinct device than the case above, n = 66, so nothing but the count is
         // wrong.
         for (int n = 5; s.devices.size() < 65; ++n) add_device(s, peer(n), 0);
       },
       auth},
      {"device listed twice", [this](auto& s) { s.devices[2].binding.device_id = peer(3).device_id; }, auth},
      {"endpoint listed twice", [this](auto& s) { s.devices[2].binding.endpoint_id = peer(3).endpoint_id; }, auth},
      {"largest generation", [](auto& s) { s.devices[1].binding.generation = kLargestGeneration; }, std::nullopt},
      {"generation 2^53", [](auto& s) { s.devices[1].binding.generation = kLargestGeneration + 1; }, auth},
      {"braced device id", [](auto& s) { s.devices[1].binding.device_id = "{" + s.devices[1].binding.device_id + "}"; },
       std::nullopt},
      {"device id no UUID", [](auto& s) { s.devices[1].binding.device_id = "desk"; }, EngineError::InvalidIdentifier},
      {"upper-case endpoint",
       [](auto& s) {
         // toupper changes the digits a to f and leaves 0 to 9 alone, so the case needs an
         // endpoint that holds at least one letter.
         for (char& c : s.devices[1].binding.endpoint_id) c = static_cast<char>(std::toupper(c));
       },
       EngineError::InvalidConfig},
      {"endpoint of 63 digits", [](auto& s) { s.devices[1].binding.endpoint_id.pop_back(); },
       EngineError::InvalidConfig},
      {"small-order endpoint", [](auto& s) { s.devices[1].binding.endpoint_id = std::string(64, '0'); }, auth},
      {"own entry revoked", [](auto& s) { s.devices[0].revoked = true; }, auth},
      {"own entry bound elsewhere", [](auto& s) { s.devices[0].binding.endpoint_id = endpoint_of(60); }, auth},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so a change does not carry over into the next one.
    AccountTrustSnapshot snapshot = valid;
    c.change(snapshot);
    auto checked = check_snapshot(*store_, snapshot, session_);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().detail);
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().variant, *c.error) << c.name;
  }

  // A session of another device, with a snapshot that matches it.
  AccountSession foreign = session_;
  foreign.endpoint_id = endpoint_of(61);
  AccountTrustSnapshot theirs = test_support::snapshot_of(foreign);
  // Session and snapshot agree with each other, so comparing the two is not enough: the endpoint
  // must also be the one of this notebook's device.
  EXPECT_EQ(check_snapshot(*store_, theirs, foreign).error().variant, auth);
}

TEST_F(AccountTrustTest, AStoredSnapshotWithThisDeviceRevokedFailsEveryQuery) {
  AccountTrustSnapshot snapshot = test_support::snapshot_of(session_);
  add_device(snapshot, peer(3), 0);
  // Entry 0 is this device. The store below still takes the snapshot, and the refusal comes when
  // it is loaded.
  snapshot.devices[0].revoked = true;
  store(snapshot);
  EXPECT_EQ(load_trust(*store_).error().variant, EngineError::AuthenticationFailed);
  // peer(3) is listed and not revoked, yet the answer is an error and not false: no query gives an
  // answer from a snapshot that fails its check.
  EXPECT_EQ(peer_is_listed(*store_, peer(3)).error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(approval_is_current(*store_, peer(3), std::nullopt).error().variant, EngineError::AuthenticationFailed);
}

TEST_F(AccountTrustTest, SuccessionNeverDropsRebindsOrSetsBackADevice) {
  // The own entry and peer(3) stand at generation 5, and peer(4) is revoked at generation 2. The
  // cases address them by these positions, 0 to 2.
  AccountTrustSnapshot before = test_support::snapshot_of(session_, 5);
  add_device(before, peer(3), 5);
  add_device(before, peer(4), 2, /*revoked=*/true);
  using Change = std::function<void(AccountTrustSnapshot&)>;
  // Devices are matched by id and not by position, so a swap passes. From generation 5, going to 6
  // is accepted and 4 refused, while the revoked flag may change either way without a new
  // generation.
  struct Case {
    std::string name;
    Change change;
    bool accepted;
  } cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"generation set back", [](auto& s) { s.devices[1].binding.generation = 4; }, false},
      {"device dropped", [](auto& s) { s.devices.erase(s.devices.begin() + 1); }, false},
      {"revoked device dropped", [](auto& s) { s.devices.pop_back(); }, false},
      {"rebound", [](auto& s) { s.devices[1].binding.endpoint_id = endpoint_of(9); }, false},
      {"no devices", [](auto& s) { s.devices.clear(); }, false},
      {"revoked at the same generation", [](auto& s) { s.devices[1].revoked = true; }, true},
      {"revocation lifted", [](auto& s) { s.devices[2].revoked = false; }, true},
      {"generation raised", [](auto& s) { s.devices[1].binding.generation = 6; }, true},
      {"device added", [this](auto& s) { add_device(s, peer(7), 0); }, true},
      {"order changed", [](auto& s) { std::swap(s.devices[1], s.devices[2]); }, true},
  };
  for (const Case& c : cases) {
    AccountTrustSnapshot after = before;
    c.change(after);
    // The order of the arguments matters: the first snapshot sets the demands and the second must
    // meet them.
    auto checked = check_succession(before, after);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().variant, EngineError::AuthenticationFailed) << c.name;
    }
  }
  // Demands come from the entries of the earlier snapshot, so one without entries accepts the
  // three devices of the later one.
  AccountTrustSnapshot empty = before;
  empty.devices.clear();
  EXPECT_TRUE(check_succession(empty, before));
}

TEST_F(AccountTrustTest, AnApprovalIsCurrentWhileItsFactsMatchTheSnapshot) {
  AccountTrustSnapshot snapshot = test_support::snapshot_of(session_, 1);
  add_device(snapshot, peer(3), 2);
  add_device(snapshot, peer(4), 0, /*revoked=*/true);
  store(snapshot);

  // Written out by hand from the session and the snapshot above, with own generation 1 and peer
  // generation 2, so that approval_trust is compared with values it did not produce.
  const ApprovalTrust facts{session_.url, session_.device_id, session_.endpoint_id, 1, 2};
  auto trust = approval_trust(*store_, peer(3));
  ASSERT_TRUE(trust && *trust);
  EXPECT_EQ((*trust)->service, facts.service);
  EXPECT_EQ((*trust)->own_device_id, facts.own_device_id);
  EXPECT_EQ((*trust)->own_endpoint_id, facts.own_endpoint_id);
  EXPECT_EQ((*trust)->own_generation, 1u);
  EXPECT_EQ((*trust)->peer_generation, 2u);

  // Keeps the device and endpoint of the listed peer(3) and changes the account, which alone must
  // make it unlisted.
  PeerScope other_account = peer(3);
  other_account.account_id = kOtherAccount;
  // A revoked device, one that was never added and one of another account are treated alike.
  // Asking about them gives false, but approval_trust gives an error, because there are no facts
  // to record for a new approval.
  for (const PeerScope& unlisted : {peer(4), peer(5), other_account}) {
    EXPECT_FALSE(peer_is_listed(*store_, unlisted).value()) << unlisted.device_id;
    EXPECT_EQ(approval_trust(*store_, unlisted).error().variant, EngineError::AuthenticationFailed);
    EXPECT_FALSE(approval_is_current(*store_, unlisted, facts).value()) << unlisted.device_id;
  }

  using Change = std::function<void(ApprovalTrust&)>;
  // Each entry spoils one fact. Peer generation 3 is above the stored 2 and is refused too, so the
  // comparison is for equality and not for a minimum.
  const std::pair<const char*, Change> mismatches[] = {
      {"own generation", [](ApprovalTrust& t) { t.own_generation = 0; }},
      {"peer generation", [](ApprovalTrust& t) { t.peer_generation = 3; }},
      {"service", [](ApprovalTrust& t) { t.service = "https://other.example"; }},
      {"own device", [](ApprovalTrust& t) { t.own_device_id = ""; }},
      {"own endpoint", [](ApprovalTrust& t) { t.own_endpoint_id = ""; }},
  };
  EXPECT_TRUE(approval_is_current(*store_, peer(3), facts).value());
  for (const auto& [name, change] : mismatches) {
    ApprovalTrust recorded = facts;
    change(recorded);
    EXPECT_FALSE(approval_is_current(*store_, peer(3), recorded).value()) << name;
  }
  EXPECT_FALSE(approval_is_current(*store_, peer(3), std::nullopt).value()) << "generations are not 0";

  // Nothing recorded holds only while both generations stay 0.
  AccountTrustSnapshot zero = test_support::snapshot_of(session_, 0);
  add_device(zero, peer(3), 0);
  // This snapshot drops peer(4) and lowers the own generation from 1 to 0, and the store takes it:
  // store_snapshot does not apply check_succession by itself.
  store(zero);
  EXPECT_TRUE(approval_is_current(*store_, peer(3), std::nullopt).value());
  // Raises the peer's generation alone. The own one stays 0, and that one step is enough to end an
  // approval without recorded facts.
  zero.devices[1].binding.generation = 1;
  store(zero);
  EXPECT_FALSE(approval_is_current(*store_, peer(3), std::nullopt).value());
}

TEST_F(AccountTrustTest, BindingsAreRecordedOnlyWhenSomeGenerationCounts) {
  AccountTrustSnapshot snapshot = test_support::snapshot_of(session_);
  add_device(snapshot, peer(3), 0);
  add_device(snapshot, peer(4), 1);
  add_device(snapshot, peer(5), 0, /*revoked=*/true);
  store(snapshot);
  const PeerScope a = peer(3);
  const PeerScope b = peer(4);
  // The bindings as they should be recorded, named by peer and generation.
  const TrustBinding a0{a.device_id, a.endpoint_id, 0};
  const TrustBinding b1{b.device_id, b.endpoint_id, 1};

  // With generation 0 throughout there is nothing to record, and the same goes for an empty list
  // of peers.
  EXPECT_FALSE(peer_bindings(*store_, std::vector<PeerScope>{a}).value().has_value()) << "all 0";
  EXPECT_FALSE(peer_bindings(*store_, std::vector<PeerScope>{}).value().has_value());
  // One generation other than 0 brings in the whole list, with the entry at 0 included, in the
  // order of the peers asked for.
  EXPECT_EQ(peer_bindings(*store_, std::vector<PeerScope>{a, b}).value(), (std::vector<TrustBinding>{a0, b1}));
  PeerScope other_account = a;
  other_account.account_id = kOtherAccount;
  for (const PeerScope& unlisted : {peer(5), peer(6), other_account}) {
    // One unlisted peer fails the whole query, although the peer beside it is listed.
    EXPECT_EQ(peer_bindings(*store_, std::vector<PeerScope>{a, unlisted}).error().variant,
              EngineError::AuthenticationFailed);
  }

  using List = std::optional<std::vector<TrustBinding>>;
  // No list is accepted only while the peers' generations are 0, and an empty list is not the same
  // as no list. Entries are compared by position: for {a, b}, {b1, a0} holds the right bindings
  // and is still refused.
  struct Case {
    std::vector<PeerScope> peers;
    List recorded;
    bool current;
  } cases[] = {
      {{a}, std::nullopt, true},
      {{a}, List({a0}), true},
      {{a}, List({{a.device_id, a.endpoint_id, 1}}), false},
      {{a}, List({{b.device_id, b.endpoint_id, 0}}), false},
      {{a}, List(std::vector<TrustBinding>{}), false},
      {{a, b}, List({a0, b1}), true},
      {{a, b}, std::nullopt, false},
      {{a, b}, List({a0, {b.device_id, b.endpoint_id, 2}}), false},
      {{a, b}, List({b1, a0}), false},
      {{a, b}, List({a0}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto checked = bindings_are_current(*store_, cases[i].peers, cases[i].recorded);
    // Unlike approval_is_current, this check has no false: success means current, and anything
    // else is an error.
    EXPECT_EQ(checked.has_value(), cases[i].current) << "case " << i;
    if (!checked) {
      EXPECT_EQ(checked.error().variant, EngineError::AuthenticationFailed) << "case " << i;
    }
  }
}

TEST_F(AccountTrustTest, AFailedStoreLeavesThePreviousSnapshot) {
  store(test_support::snapshot_of(session_, 1));
  fs::path pending = trust_file_path(*store_, session_);
  pending += ".pending";
  // A directory in the place of the pending file cannot be opened for writing, and the one inside
  // keeps a plain remove from clearing it away.
  fs::create_directories(pending / "inside");
  auto stored = store_snapshot(*store_, session_, test_support::snapshot_of(session_, 2));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().variant, EngineError::Io);
  // Still generation 1 and not 2: a store that fails at the pending file must leave the trust file
  // as it was.
  EXPECT_EQ(load_trust(*store_).value()->snapshot.devices[0].binding.generation, 1u);
}

TEST(AccountDeviceRecord, UnknownMembersPassAndOptionalOnesMayBeMissingOrNull) {
  // Holds the required members without braces, so a case can append members to it. The last case
  // below spells the record out to leave out "desktop_ai".
  const std::string base = R"("id":"d","endpoint_id":"e","name":"Desk","platform":"linux","revoked":false,)"
                           R"("online":true,"sync_enabled":false,"desktop_ai":true)";
  // Unlike the stored snapshot, this record lets unknown members pass. A repeated member, a
  // negative generation or a token that is a number still fails.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"revocation_generation":null,"sync_token":null,"extra":[1]})", true},
      {"{" + base + R"(,"revocation_generation":3,"sync_token":"t"})", true},
      {"{" + base + R"(,"revocation_generation":-1})", false},
      {"{" + base + R"(,"sync_token":7})", false},
      {"{" + base + R"(,"name":"again"})", false},
      {R"({"id":"d","endpoint_id":"e","name":"Desk","platform":"linux","revoked":false,"online":true,"sync_enabled":false})",
       false},
  };
  for (const auto& c : cases) {
    auto value = core::json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto device = read_account_device(*value);
    EXPECT_EQ(device.has_value(), c.ok) << c.text;
    // Picks the one case that gives both optional members a value, so that the values are checked
    // and not just the acceptance.
    if (device && c.text.find("\"sync_token\":\"t\"") != std::string::npos) {
      EXPECT_EQ(device->revocation_generation, 3u);
      EXPECT_EQ(device->sync_token, "t");
    }
  }
}

}  // namespace
}  // namespace zelvan::account_trust
