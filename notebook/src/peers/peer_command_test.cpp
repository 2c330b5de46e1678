/*
 * Checks the command reader on JSON texts, then runs the commands on a notebook in a temporary
 * folder. The fixtures build on each other: the first has the store and helpers that flatten rows
 * and files into text, so that "nothing changed" is one comparison; the next adds a signed-in
 * session and a list of two devices; the last adds trust files of the older form. Rows and files
 * that the commands would not write themselves are put in place directly. The recording flag
 * outlives a test, so it is reset after each one.
 */
#include "peers/peer_command.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/write.h"
#include "pairing/pairing_state.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "trust/revocations.h"
#include "trust/testing/peer_rows.h"
#include "trust/testing/trust_fixture.h"
#include "vault/vault.h"

namespace zelvan::peers {
namespace {

namespace fs = std::filesystem;
using account_trust::AccountTrustSnapshot;
using core::json::Value;
using test_support::endpoint_of;
using test_support::own_endpoint;
using test_support::read_file;

constexpr std::string_view kOtherDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Overwrites the first two characters with the digits of n, lowest first: 7 starts the id with
// "70" and 12 with "21". Ids are distinct for 0 to 99 and repeat from 100. None equals
// kOtherDevice, whose second character is a letter.
std::string device_id(int n) {
  std::string id(kOtherDevice);
  id[0] = static_cast<char>('0' + n % 10);
  id[1] = static_cast<char>('0' + n / 10 % 10);
  return id;
}

TEST(PeerCommandReader, ReadsTheShapesAndLeavesFormsToTheHandler) {
  // The ids "a", "d" and "e" and the empty name would not pass as a real decision, yet they read:
  // the reader looks at members and types and leaves the content to the handler.
  const std::string peer = R"({"account_id":"a","device_id":"d","endpoint_id":"e","name":"","approved":true})";
  const std::string own = R"({"device_id":"d","endpoint_id":"e","generation":1})";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"op":"identity"})", true},
      {R"({"x":[1],"op":"list","peer":7})", true},
      {R"({"op":"List"})", false},
      {R"({"op":"list","op":"list"})", false},
      {R"({"action":"list"})", false},
      {R"(["list"])", false},
      {R"({"op":"decide"})", false},
      {R"({"op":"decide","peer":)" + peer + "}", true},
      {R"({"op":"decide","other":1,"peer":{"extra":null,"account_id":"a","device_id":"d","endpoint_id":"e","name":"n","approved":false}})",
       true},
      {R"({"op":"decide","peer":)" + peer + R"(,"peer":)" + peer + "}", false},
      {R"({"op":"decide","peer":{"account_id":"a","device_id":"d","endpoint_id":"e","approved":true}})", false},
      {R"({"op":"decide","peer":{"account_id":"a","device_id":"d","endpoint_id":"e","name":"n","approved":"true"}})",
       false},
      {R"({"op":"decide","peer":{"account_id":"a","account_id":"a","device_id":"d","endpoint_id":"e","name":"n","approved":true}})",
       false},
      {R"({"op":"decide_from_roster","peer":)" + peer + R"(,"service":"s","own":)" + own + R"(,"peer_generation":2})",
       true},
      {R"({"op":"decide_from_roster","peer":)" + peer + R"(,"service":"s","own":)" + own + R"(,"peer_generation":-2})",
       false},
      {R"({"op":"decide_from_roster","peer":)" + peer +
           R"(,"service":"s","own":{"device_id":"d","endpoint_id":"e","generation":1,"x":0},"peer_generation":2})",
       false},
      {R"({"op":"reconcile"})", false},
      {R"({"op":"reconcile","snapshot":{}})", false},
  };
  for (const auto& c : cases) {
    auto value = core::json::parse(c.text);
    // The text must parse first, so a refusal comes from read_peer_command and not from the JSON
    // parser. That includes the repeated members, which the parser has to keep for the reader to
    // see.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(read_peer_command(*value).has_value(), c.ok) << c.text;
  }
}

class PeerCommandTest : public ::testing::Test {
 protected:
  // Declared before the store, because members are destroyed in reverse order and the store must
  // go before its folder.
  test_support::TempFolder folder_{"peer-command"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  // A peer in the session's own account, so that approvals and device lists can refer to it.
  PeerScope peer_{std::string(test_support::kSessionAccount), std::string(kOtherDevice), endpoint_of(3)};

  // Also runs after a failed assertion, which may have left the flag set; the tests that follow
  // would then be refused with CapturePriority.
  void TearDown() override { capture_priority::testing::clear(); capture_priority::set(false); }

  JsonResult run(PeerCommand command) { return run_command(*store_, command); }
  PeerDecision decision(const PeerScope& peer, bool approved, std::string name = "Desk") {
    return {peer.account_id, peer.device_id, peer.endpoint_id, std::move(name), approved};
  }
  JsonResult decide(const PeerScope& peer, bool approved) { return run(actions::Decide{decision(peer, approved)}); }
  // The listed decisions as compact text.
  std::string listed() {
    auto list = run(actions::List{});
    EXPECT_TRUE(list);
    std::string out;
    if (!list) return out;
    for (const Value& entry : list->as_array()) {
      // Each decision becomes the first four characters of its endpoint and a sign, "+" for
      // approved and "-" for declined.
      out += entry.find("endpoint_id")->as_string().substr(0, 4) + (entry.find("approved")->as_bool() ? "+" : "-");
    }
    return out;
  }
  // Includes the rowid and the raw payload, so a row that was deleted and inserted again, or
  // sealed anew with the same content, shows as a change.
  std::string table_state() {
    auto rows = sql::query_texts(store_->db, sql::Sql("SELECT rowid||':'||endpoint_id||':'||hex(payload) "
                                                      "FROM device_peers ORDER BY rowid"));
    EXPECT_TRUE(rows);
    std::string out;
    if (rows) for (const std::string& row : *rows) out += row + "\n";
    return out;
  }
  // Every file of the notebook root with its bytes.
  std::string side_files() {
    std::string out;
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      std::error_code error;
      // Passing an error code keeps a link that cannot be resolved from throwing; it merely counts
      // as no regular file. The database and the files SQLite keeps beside it share the prefix and
      // are left out, as table_state covers the rows.
      if (entry.is_regular_file(error) &&
          entry.path().filename().string().rfind("notebook.sqlite3", 0) != 0) {
        names.push_back(entry.path());
      }
    }
    // Directory order is unspecified, so the names are sorted to make two listings comparable.
    std::sort(names.begin(), names.end());
    for (const fs::path& name : names) out += name.filename().string() + "=" + read_file(name) + "\n";
    return out;
  }
  // On an unexpected success the test is marked failed and a default Variant is returned, because
  // result.error() may not be read then.
  EngineError::Variant failure(const JsonResult& result) {
    EXPECT_FALSE(result);
    return result ? EngineError::Variant{} : result.error().variant;
  }
};

TEST_F(PeerCommandTest, IdentityAnswersThisDevicesEndpointAcrossReopen) {
  auto first = run(actions::Identity{});
  ASSERT_TRUE(first);
  const std::string endpoint = first->find("endpoint_id")->as_string();
  EXPECT_EQ(endpoint, own_endpoint(*store_));
  EXPECT_EQ(endpoint.size(), 64u);
  EXPECT_TRUE(parse_endpoint_key(endpoint));
  // The first store is closed before the folder is opened again, so the second answer has to come
  // from what was kept on disk.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  EXPECT_EQ(run(actions::Identity{})->find("endpoint_id")->as_string(), endpoint);
}

TEST_F(PeerCommandTest, DecideAndListKeepOneRowPerEndpointInEndpointOrder) {
  EXPECT_EQ(listed(), "");
  PeerScope second = peer_;
  second.endpoint_id = endpoint_of(9);
  second.device_id = device_id(2);
  ASSERT_TRUE(decide(second, true));
  auto saved = decide(peer_, true);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->find("saved")->as_bool());
  // A second decision for the same endpoint replaces the first; the list below has two entries,
  // not three.
  ASSERT_TRUE(decide(peer_, false));
  const std::string a = peer_.endpoint_id.substr(0, 4), b = second.endpoint_id.substr(0, 4);
  // The list is sorted by endpoint text, and the expectation allows for either of the two
  // endpoints coming first.
  EXPECT_EQ(listed(), a < b ? a + "-" + b + "+" : b + "+" + a + "-");

  // Refusals leave the table and the side files as they were.
  const std::string table = table_state(), files = side_files();
  PeerScope own = peer_;
  // Each refusal below starts from a fresh copy of the good peer with one thing wrong, so the
  // error can be put down to that one thing.
  own.endpoint_id = own_endpoint(*store_);
  EXPECT_EQ(failure(decide(own, true)), EngineError::InvalidConfig);
  EXPECT_EQ(failure(run(actions::Decide{decision(peer_, false, std::string(257, 'n'))})), EngineError::InvalidConfig);
  PeerScope bad_id = peer_;
  bad_id.device_id = "7";
  // Declining is checked as strictly as approving: a malformed device id is refused though no
  // trust would be given.
  EXPECT_EQ(failure(decide(bad_id, false)), EngineError::InvalidIdentifier);
  PeerScope zero = peer_;
  // Sixty-four zeros have the length and the alphabet of an endpoint id, and are still not
  // accepted as a key.
  zero.endpoint_id = std::string(64, '0');
  EXPECT_EQ(failure(decide(zero, false)), EngineError::AuthenticationFailed);
  EXPECT_EQ(table_state(), table);
  EXPECT_EQ(side_files(), files);

  // One row that does not open fails the whole list.
  test_support::put_peer_row(*store_, peer_.endpoint_id, "{}", endpoint_of(4));
  EXPECT_EQ(failure(run(actions::List{})), EngineError::AuthenticationFailed);
}

TEST_F(PeerCommandTest, ASessionFileThatCannotBeStatedIsNoSignedOutDevice) {
  const auto session = test_support::session_of(*store_);
  test_support::sign_in(*store_, session);
  ASSERT_TRUE(decide(peer_, true));  // no snapshot stored: approved without trust facts
  fs::remove(folder_ / account_session::kSessionFileName);
  // The link points at itself, so looking it up fails with an error other than "not found". The
  // file cannot be taken as absent, which would mean signed out.
  fs::create_symlink(account_session::kSessionFileName, folder_ / account_session::kSessionFileName);
  const std::string table = table_state(), files = side_files();

  // Read as signed out, the approval would pass: no snapshot, listed.
  EXPECT_EQ(failure(decide(peer_, true)), EngineError::Io);
  EXPECT_EQ(failure(run(actions::List{})), EngineError::Io);
  EXPECT_EQ(failure(account_session::run_command(*store_, account_session::actions::Load{})), EngineError::Io);
  EXPECT_EQ(table_state(), table);
  EXPECT_EQ(side_files(), files);
  // Clearing has to remove the link itself without following it; is_symlink does not follow it
  // either.
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  EXPECT_FALSE(fs::is_symlink(folder_ / account_session::kSessionFileName));
}

class RosterTrustTest : public PeerCommandTest {
 protected:
  account_session::AccountSession session_;
  AccountTrustSnapshot snapshot_;

  void SetUp() override {
    session_ = test_support::session_of(*store_);
    test_support::sign_in(*store_, session_);
    // Puts this device in devices[0] at generation 2, and the next line puts the peer in
    // devices[1] at generation 5. The tests below rely on these positions and numbers.
    snapshot_ = test_support::snapshot_of(session_, 2);
    test_support::add_device(snapshot_, peer_, 5);
  }
  fs::path trust_file() { return account_trust::trust_file_path(*store_, session_); }
  // An approval that agrees with snapshot_ in every fact, 2 for this device and 5 for the peer.
  // Tests spoil one member at a time.
  actions::DecideFromRoster roster_approval() {
    return {decision(peer_, true), session_.url, {session_.device_id, session_.endpoint_id, 2}, 5};
  }
  JsonResult reconcile_with(const AccountTrustSnapshot& snapshot) { return run(actions::Reconcile{snapshot}); }
  // "failed" keeps a refused command apart from an empty text, which means success with no trusted
  // peer.
  std::string approved_of(const JsonResult& answer) {
    std::string out;
    if (!answer) return "failed";
    for (const Value& scope : answer->find("approved")->as_array()) out += scope.find("endpoint_id")->as_string().substr(0, 4) + ";";
    return out;
  }
  std::uint64_t revocations(const std::string& endpoint) { return test_support::revocation_count(*store_, endpoint); }
  // The content is arbitrary, as the tests look only at whether the file still exists.
  void put_pairing_state() { std::ofstream(folder_ / pairing::kPairingStateFileName) << "state"; }
};

TEST_F(RosterTrustTest, DecideFromRosterNeedsTheStoredGenerationsExactly) {
  actions::DecideFromRoster declined = roster_approval();
  // No snapshot is stored yet, so InvalidConfig here shows that the command's own values are
  // judged before the trust is loaded.
  declined.peer.approved = false;
  EXPECT_EQ(failure(run(declined)), EngineError::InvalidConfig);
  actions::DecideFromRoster too_high = roster_approval();
  // 2^53 falls outside the permitted range. The value 2^53 - 1 in the list below is inside it and
  // fails later, with AuthenticationFailed, for not being the stored 5.
  too_high.peer_generation = std::uint64_t{1} << 53;
  EXPECT_EQ(failure(run(too_high)), EngineError::InvalidConfig);
  EXPECT_EQ(failure(run(roster_approval())), EngineError::AuthenticationFailed) << "no snapshot stored";

  ASSERT_TRUE(reconcile_with(snapshot_));
  const std::string table = table_state();
  // Lambdas without captures convert to plain function pointers, which lets each case be one small
  // edit. The stored own generation is 2, so 1 and 3 try an older and a newer one.
  for (auto change : std::initializer_list<void (*)(actions::DecideFromRoster&)>{
           [](actions::DecideFromRoster& c) { c.own.generation = 1; },
           [](actions::DecideFromRoster& c) { c.own.generation = 3; },
           [](actions::DecideFromRoster& c) { c.peer_generation = 4; },
           [](actions::DecideFromRoster& c) { c.peer_generation = (std::uint64_t{1} << 53) - 1; },
           [](actions::DecideFromRoster& c) { c.service += "/"; },
           [](actions::DecideFromRoster& c) { c.peer.account_id[0] = '6'; },
       }) {
    actions::DecideFromRoster command = roster_approval();
    change(command);
    EXPECT_EQ(failure(run(command)), EngineError::AuthenticationFailed);
  }
  EXPECT_EQ(table_state(), table);
  ASSERT_TRUE(run(roster_approval()));
  EXPECT_EQ(listed(), peer_.endpoint_id.substr(0, 4) + "+");
}

TEST_F(RosterTrustTest, ReconcileRevokesReboundAndRevokedDevicesAndForgetsThePairing) {
  // This first run also stores the snapshot, without which the roster approval that follows would
  // be refused.
  EXPECT_EQ(approved_of(reconcile_with(snapshot_)), "") << "nothing approved yet";
  ASSERT_TRUE(run(roster_approval()));
  put_pairing_state();
  EXPECT_EQ(approved_of(reconcile_with(snapshot_)), peer_.endpoint_id.substr(0, 4) + ";");
  EXPECT_TRUE(fs::exists(folder_ / pairing::kPairingStateFileName)) << "nothing changed";
  const std::uint64_t counted = revocations(peer_.endpoint_id);

  AccountTrustSnapshot rebound = snapshot_;
  // The peer goes from 5 to 6 while this device stays at 2, so only the peer's approval is
  // affected.
  rebound.devices[1].binding.generation = 6;
  EXPECT_EQ(approved_of(reconcile_with(rebound)), "");
  EXPECT_FALSE(fs::exists(folder_ / pairing::kPairingStateFileName));
  EXPECT_EQ(listed(), peer_.endpoint_id.substr(0, 4) + "-");
  EXPECT_EQ(revocations(peer_.endpoint_id), counted + 2) << "the device and its rewritten record";

  // Refused candidates leave the trust file byte-identical.
  const std::string trust = read_file(trust_file());
  AccountTrustSnapshot dropped = rebound;
  dropped.devices.pop_back();
  AccountTrustSnapshot lower = rebound;
  // The stored list has 6 by now, so 5 would take the binding back to the one just revoked.
  lower.devices[1].binding.generation = 5;
  AccountTrustSnapshot empty = rebound;
  empty.devices.clear();
  AccountTrustSnapshot crowded = rebound;
  // Fills up to 65 devices: the two present and 63 more, with i from 0 to 62. The ids use 10 to 72
  // and the endpoints 40 to 102, so no entry repeats another and the count is what is refused.
  for (int i = 0; crowded.devices.size() < 65; ++i) {
    crowded.devices.push_back({{device_id(10 + i), endpoint_of(static_cast<std::uint8_t>(40 + i)), 0}, false});
  }
  for (const AccountTrustSnapshot* refused : {&dropped, &lower, &empty, &crowded}) {
    EXPECT_EQ(failure(reconcile_with(*refused)), EngineError::AuthenticationFailed);
    EXPECT_EQ(read_file(trust_file()), trust);
  }

  AccountTrustSnapshot revoked = rebound;
  // The generation stays at 6 as stored; the revoked mark alone must be enough to drop the
  // pairing.
  revoked.devices[1].revoked = true;
  put_pairing_state();
  EXPECT_EQ(approved_of(reconcile_with(revoked)), "");
  EXPECT_FALSE(fs::exists(folder_ / pairing::kPairingStateFileName));
}

TEST_F(RosterTrustTest, ReconcileNeedsASessionAndYieldsToARecording) {
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  EXPECT_EQ(failure(reconcile_with(snapshot_)), EngineError::AuthenticationFailed);
  test_support::sign_in(*store_, session_);

  capture_priority::set(true);
  // The session is back, so this refusal comes from the recording and not from being signed out.
  EXPECT_EQ(failure(reconcile_with(snapshot_)), EngineError::CapturePriority);
  capture_priority::set(false);

  // 33 approvals of another owner: pages of 32 and 1, each row revoked
  // before the recording stops the walk at the next page.
  for (int i = 0; i < 33; ++i) {
    PeerScope other = peer_;
    other.endpoint_id = endpoint_of(static_cast<std::uint8_t>(100 + i));
    // The owner is another endpoint and no trust facts are given, so each row is an incomplete
    // approval. With no snapshot stored nothing can complete it, and the walk revokes it.
    const std::string record = R"({"account_id":")" + other.account_id + R"(","device_id":")" + device_id(i) +
                               R"(","endpoint_id":")" + other.endpoint_id +
                               R"(","name":"n","approved":true,"owner_endpoint_id":")" + endpoint_of(1) + R"("})";
    test_support::put_peer_row(*store_, other.endpoint_id, record);
  }
  // Check 1 is the start, 2 the first page and 3 to 34 its rows. The 35th comes before the second
  // page is read, so the 33rd row is still untouched.
  capture_priority::testing::flip_at_check(35, true);  // start, page, 32 rows, then the second page
  EXPECT_EQ(failure(reconcile_with(snapshot_)), EngineError::CapturePriority);
  // The snapshot is written after the walk, so an interrupted run leaves no trust file that would
  // make the work look finished.
  EXPECT_FALSE(fs::exists(trust_file()));
  auto counted = cloud_sync::load_revocations(*store_);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->size(), 32u) << "the first page was revoked and stays so";
  capture_priority::testing::clear();
  capture_priority::set(false);
  // The repeated run passes the 32 rows already declined, revokes the last one and gets as far as
  // storing the snapshot.
  ASSERT_TRUE(reconcile_with(snapshot_));
  EXPECT_TRUE(fs::exists(trust_file()));
}

TEST_F(RosterTrustTest, ABadRowNeverKeepsTheAccountsRevocationsFromTakingEffect) {
  ASSERT_TRUE(reconcile_with(snapshot_));
  ASSERT_TRUE(run(roster_approval()));
  // A row that does not open, and an approved row with an empty name that a
  // new decision would refuse.
  test_support::put_peer_row(*store_, endpoint_of(20), "{}", endpoint_of(21));
  PeerScope nameless{peer_.account_id, device_id(7), endpoint_of(22)};
  // Added after the first reconcile, so the stored list does not know this device. Its generation
  // 0 matters for the count checked below.
  test_support::add_device(snapshot_, nameless, 0);
  // The owner "x" is not this device, which makes the row incomplete and brings it to the walk's
  // revocation.
  const std::string record = R"({"account_id":")" + nameless.account_id + R"(","device_id":")" + nameless.device_id +
                             R"(","endpoint_id":")" + nameless.endpoint_id +
                             R"(","name":"","approved":true,"owner_endpoint_id":"x"})";
  test_support::put_peer_row(*store_, nameless.endpoint_id, record);

  AccountTrustSnapshot revoked = snapshot_;
  revoked.devices[1].revoked = true;
  const std::string trust = read_file(trust_file());
  EXPECT_EQ(approved_of(reconcile_with(revoked)), "");
  EXPECT_NE(read_file(trust_file()), trust) << "the snapshot moved on";
  // The peer is revoked although another row of the table does not open.
  EXPECT_FALSE(load_peer(*store_, peer_.endpoint_id).value()->approved);
  auto nameless_row = load_peer(*store_, nameless.endpoint_id);
  ASSERT_TRUE(nameless_row && *nameless_row);
  EXPECT_FALSE((*nameless_row)->approved);
  EXPECT_EQ((*nameless_row)->name, "");
  // One, not two: a new device at generation 0 compares as unchanged and is skipped in the device
  // loop, so the walk's rewrite in place is the sole source.
  EXPECT_EQ(revocations(nameless.endpoint_id), 1u);
  EXPECT_FALSE(load_peer(*store_, endpoint_of(20))) << "still refused, never trusted";
}

TEST_F(RosterTrustTest, TheSameCandidateTwiceChangesNothingButRevokedDevices) {
  PeerScope declined{peer_.account_id, device_id(7), endpoint_of(7)};
  // Takes devices[2], after this device and the peer.
  test_support::add_device(snapshot_, declined, 1);
  ASSERT_TRUE(reconcile_with(snapshot_));
  ASSERT_TRUE(run(roster_approval()));
  ASSERT_TRUE(decide(declined, false));
  const std::string answer = approved_of(reconcile_with(snapshot_));
  EXPECT_EQ(answer, peer_.endpoint_id.substr(0, 4) + ";");

  put_pairing_state();
  // Taken after a second reconcile of the same list, so the run below starts from a settled state
  // and differences can only come from it.
  const std::string table = table_state(), trust = read_file(trust_file());
  const std::uint64_t peer_count = revocations(peer_.endpoint_id), declined_count = revocations(declined.endpoint_id);
  EXPECT_EQ(approved_of(reconcile_with(snapshot_)), answer);
  EXPECT_EQ(table_state(), table);
  EXPECT_EQ(revocations(peer_.endpoint_id), peer_count);
  EXPECT_EQ(revocations(declined.endpoint_id), declined_count);
  EXPECT_TRUE(fs::exists(folder_ / pairing::kPairingStateFileName));
  EXPECT_NE(read_file(trust_file()), trust) << "the snapshot is sealed and stored again";

  // A device marked revoked is handled again on every run.
  AccountTrustSnapshot revoked = snapshot_;
  revoked.devices[2].revoked = true;
  // The second round meets a stored list that already marks the device revoked, and must still
  // count it. The expected total is two above the start after round one and four above after round
  // two.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    put_pairing_state();
    // The peer's binding has not changed, so its approval outlives the revocation of the other
    // device.
    EXPECT_EQ(approved_of(reconcile_with(revoked)), answer);
    EXPECT_FALSE(fs::exists(folder_ / pairing::kPairingStateFileName));
    // The device, then its record rewritten as declined.
    EXPECT_EQ(revocations(declined.endpoint_id), declined_count + 2 * static_cast<std::uint64_t>(run));
  }
}

TEST_F(RosterTrustTest, AStoredSnapshotWithThisDeviceRevokedIsNeverReplaced) {
  AccountTrustSnapshot own_revoked = snapshot_;
  own_revoked.devices[0].revoked = true;
  // Written straight to the trust file, without the checks reconcile would make first.
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session_, own_revoked));
  const std::string trust = read_file(trust_file()), table = table_state();
  // The candidate itself is good, as other tests store it without trouble. The refusal is due to
  // the stored list, in which this device is revoked.
  EXPECT_EQ(failure(reconcile_with(snapshot_)), EngineError::AuthenticationFailed);
  EXPECT_EQ(read_file(trust_file()), trust);
  EXPECT_EQ(table_state(), table);
}

// A trust file written before the stored form had a schema version: the bare
// snapshot, sealed as the trust file.
class OlderFormTest : public RosterTrustTest {
 protected:
  // The ASSERTs leave this helper alone and not the calling test, which goes on with the failure
  // recorded.
  void put_older_form(const AccountTrustSnapshot& snapshot) {
    const std::string body = *core::json::write(account_trust::account_trust_snapshot_value(snapshot));
    // Sealed with the same associated data as a current trust file, so it opens normally and
    // differs only in what is inside.
    auto sealed = vault::seal_payload(*store_->vault, account_trust::trust_associated_data(session_),
                                      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    ASSERT_TRUE(sealed);
    // The stream is a temporary that closes at the end of the statement, so load_trust below reads
    // a complete file. Truncating matters because the cases write the file again and again.
    std::ofstream(trust_file(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    auto loaded = account_trust::load_trust(*store_);
    ASSERT_TRUE(loaded && *loaded);
    ASSERT_TRUE((*loaded)->older_form);
  }
  // The approved record of the peer with `tail` (its owner and trust members).
  void put_approval(const std::string& tail) {
    // The tail goes in before the closing brace and must bring its own leading comma. An empty
    // tail gives a record without owner and trust.
    test_support::put_peer_row(*store_, peer_.endpoint_id,
                               R"({"account_id":")" + peer_.account_id + R"(","device_id":")" + peer_.device_id +
                                   R"(","endpoint_id":")" + peer_.endpoint_id +
                                   R"(","name":"Desk","approved":true)" + tail + "}");
  }
  // Opens the payload directly, since "list" answers neither the owner nor the trust facts.
  StoredPeerDecision stored_peer() {
    auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM device_peers WHERE endpoint_id=?1"),
                                          {peer_.endpoint_id});
    EXPECT_TRUE(row);
    auto stored = open_stored_peer(*store_, peer_.endpoint_id, std::get<0>(*row));
    EXPECT_TRUE(stored);
    return stored ? *stored : StoredPeerDecision{};
  }
};

TEST_F(OlderFormTest, ReconcileCompletesAnOlderApprovalOnlyWhenItsFactsAgree) {
  const std::string own = own_endpoint(*store_);
  // Both devices are at generation 0, the one value at which an approval without recorded facts
  // can be completed.
  AccountTrustSnapshot older = test_support::snapshot_of(session_, 0);
  test_support::add_device(older, peer_, 0);
  auto trust_of = [&](std::string service, std::string own_device, std::string own_endpoint, int peer_generation) {
    return R"(,"trust":{"service":")" + service + R"(","own_device_id":")" + own_device +
           R"(","own_endpoint_id":")" + own_endpoint + R"(","own_generation":0,"peer_generation":)" +
           std::to_string(peer_generation) + "}";
  };
  struct Case {
    const char* name;
    std::string tail;
    // What the new list says of the peer: 0 leaves its binding as it was, 1 means it was bound
    // again.
    std::uint64_t candidate_peer_generation;
    bool completed;
  };
  // Each refused case departs from a completed one in a single fact: the owner, the service, the
  // recorded peer generation, or the candidate's.
  const Case cases[] = {
      {"no owner, no trust facts", "", 0, true},
      {"own owner, trust without this device", R"(,"owner_endpoint_id":")" + own + "\"" + trust_of(session_.url, "", "", 0),
       0, true},
      {"no owner, trust naming this device", trust_of(session_.url, session_.device_id, own, 0), 0, true},
      {"another device's record", R"(,"owner_endpoint_id":")" + endpoint_of(1) + "\"", 0, false},
      {"trust of another service", trust_of(session_.url + "/", "", "", 0), 0, false},
      {"trust of another peer generation", trust_of(session_.url, "", "", 1), 0, false},
      {"peer rebound since", "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are put back for each case, because the reconcile of the case before replaced the trust
    // file and rewrote the row.
    put_older_form(older);
    put_approval(c.tail);
    // The record says approved, yet the list shows "-": an approval that lacks its owner or its
    // facts is not reported as one.
    EXPECT_EQ(listed(), peer_.endpoint_id.substr(0, 4) + "-") << "incomplete: not trusted before";
    // The table has one row, so the text up to the first colon is its rowid. The walk continues by
    // rowid and depends on a rewrite keeping it.
    const std::string rowid_before = table_state().substr(0, table_state().find(':'));

    AccountTrustSnapshot candidate = older;
    candidate.devices[1].binding.generation = c.candidate_peer_generation;
    const JsonResult answer = reconcile_with(candidate);
    ASSERT_TRUE(answer);
    EXPECT_EQ(table_state().substr(0, table_state().find(':')), rowid_before) << "rewritten in place";
    const StoredPeerDecision stored = stored_peer();
    if (c.completed) {
      EXPECT_EQ(approved_of(answer), peer_.endpoint_id.substr(0, 4) + ";");
      EXPECT_EQ(listed(), peer_.endpoint_id.substr(0, 4) + "+");
      EXPECT_EQ(stored.owner_endpoint_id, own);
      ASSERT_TRUE(stored.trust);
      EXPECT_EQ(stored.trust->service, session_.url);
      EXPECT_EQ(stored.trust->own_device_id, session_.device_id);
      EXPECT_EQ(stored.trust->own_endpoint_id, own);
      EXPECT_EQ(stored.trust->own_generation, 0u);
      EXPECT_EQ(stored.trust->peer_generation, 0u);
    } else {
      EXPECT_EQ(approved_of(answer), "");
      EXPECT_EQ(listed(), peer_.endpoint_id.substr(0, 4) + "-");
      EXPECT_FALSE(stored.decision.approved);
      // The revoked row is taken over by this device even where the record named another owner,
      // and its trust facts are dropped.
      EXPECT_EQ(stored.owner_endpoint_id, own);
      EXPECT_FALSE(stored.trust);
    }
    // Holds for the refused cases too: an approval that cannot be completed is revoked and does
    // not hold up the new list.
    EXPECT_FALSE(account_trust::load_trust(*store_).value()->older_form) << "the candidate replaced the older form";
  }
}

}  // namespace
}  // namespace zelvan::peers
