#include "account_session/session_store.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <functional>

#include "account_session/testing/session_fixture.h"
#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "pairing/pairing_state.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::account_session {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using pairing::kPairingStateFileName;
using pairing::kPairingStatePendingName;
using test_support::read_file;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Value parse_text(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

class SessionStoreTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"session"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());

  fs::path session_file() const { return folder_ / kSessionFileName; }

  JsonResult load() { return run_command(*store_, actions::Load{}); }
  JsonResult save(const AccountSession& session) { return run_command(*store_, actions::Save{session}); }
  JsonResult clear() { return run_command(*store_, actions::Clear{}); }

  // Seals `plaintext` as the session file under `associated_data`.
  void put_session_file(std::string_view plaintext, const std::string& associated_data) {
    auto sealed = vault::seal_payload(*store_->vault, associated_data,
                                      {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    ASSERT_TRUE(sealed);
    write_file(session_file(), std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  }
  std::string own_data() { return "local-account-session:" + test_support::own_endpoint(*store_); }

  // The stored plaintext, opened as this device's session file.
  std::string stored_plaintext() {
    const std::string bytes = read_file(session_file());
    auto plain = vault::open_payload(*store_->vault, own_data(),
                                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }
};

TEST_F(SessionStoreTest, LoadWithoutASessionAnswersNullAndLeavesTheIdentityAlone) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->is_null());
  auto stored = load_session(*store_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  EXPECT_FALSE(fs::exists(folder_ / pairing::kIdentityFileName)) << "no identity is made for a load";

  // Clear with nothing stored still removes the pairing state.
  write_file(folder_ / kPairingStateFileName, "state");
  write_file(folder_ / kPairingStatePendingName, "half");
  auto cleared = clear();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(fs::exists(folder_ / kPairingStateFileName));
  EXPECT_FALSE(fs::exists(folder_ / kPairingStatePendingName));
}

TEST_F(SessionStoreTest, SaveStoresTheCompactRecordAndLoadGivesItBack) {
  AccountSession session = test_support::session_of(*store_);
  const std::string ids = R"("account_id":")" + session.account_id + R"(","device_id":")" + session.device_id +
                          R"(","endpoint_id":")" + session.endpoint_id + "\"";
  const std::string head = R"({"url":"https://accounts.example/v1","certificate":"-----BEGIN CERTIFICATE-----",)"
                           R"("token":")" + session.token + "\"," + ids;

  // Without refresh state: no "refresh" member, on disk nor in the answer.
  auto saved = save(session);
  ASSERT_TRUE(saved) << saved.error().detail;
  EXPECT_EQ(*core::json::write(*saved), R"({"saved":true})");
  EXPECT_EQ(stored_plaintext(), head + "}");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*core::json::write(*loaded), head + "}");

  // A spent refresh state with an empty token is kept in declared order.
  NativeRefresh refresh;
  refresh.access_expires_at_ms = 1'000;
  refresh.refresh_expires_at_ms = 1'000;
  refresh.spent = true;
  session.refresh = refresh;
  ASSERT_TRUE(save(session));
  const std::string with_refresh =
      head + R"(,"refresh":{"token":"","access_expires_at_ms":1000,"refresh_expires_at_ms":1000,"spent":true}})";
  EXPECT_EQ(stored_plaintext(), with_refresh);
  EXPECT_EQ(*core::json::write(*load()), with_refresh);
  EXPECT_FALSE(fs::exists(folder_ / kSessionPendingName));
}

TEST_F(SessionStoreTest, TheCommandReaderIsStrictWhereTheRecordsAre) {
  const std::string endpoint = test_support::own_endpoint(*store_);
  const std::string token(40, 'k');
  const std::string refresh_ok = R"({"token":")" + token +
                                 R"(","access_expires_at_ms":1,"refresh_expires_at_ms":2,"spent":false})";
  auto session_with = [&](const std::string& extra) {
    return R"({"url":"https://a","certificate":"","token":")" + token + R"(","account_id":")" +
           std::string(test_support::kSessionAccount) + R"(","device_id":")" +
           std::string(test_support::kSessionDevice) + R"(","endpoint_id":")" + endpoint + "\"" + extra + "}";
  };
  auto save_of = [](const std::string& session) { return R"({"action":"save","session":)" + session + "}"; };
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"action":"load"})", true},
      {R"({"action":"load","session":5,"note":"x"})", true},
      {R"({"action":"clear","x":[1]})", true},
      {save_of(session_with("")), true},
      {save_of(session_with(R"(,"refresh":null)")), true},
      {save_of(session_with(R"(,"refresh":)" + refresh_ok)), true},
      {save_of(session_with(R"(,"label":"Laptop","label":"x")")), true},  // unknown members pass, repeated too
      {R"({"action":"save"})", false},
      {R"({"action":"save","session":null})", false},
      {R"({"action":"restore"})", false},
      {R"({"action":0})", false},
      {R"(["load"])", false},
      {R"({"action":"load","action":"load"})", false},
      {save_of(session_with(R"(,"token":"x")")), false},  // repeated member
      {save_of(R"({"url":"https://a","token":")" + token + R"("})"), false},
      {save_of(session_with(R"(,"refresh":{"token":"","access_expires_at_ms":1,"refresh_expires_at_ms":2,)"
                            R"("spent":true,"extra":1})")),
       false},  // the refresh state refuses unknown members
      {save_of(session_with(R"(,"refresh":{"token":"","token":"","access_expires_at_ms":1,)"
                            R"("refresh_expires_at_ms":2,"spent":true})")),
       false},
      {save_of(session_with(R"(,"refresh":{"token":"","access_expires_at_ms":-1,"refresh_expires_at_ms":2,)"
                            R"("spent":true})")),
       false},
      {save_of(session_with(R"(,"refresh":{"token":"","access_expires_at_ms":1.0,"refresh_expires_at_ms":2,)"
                            R"("spent":true})")),
       false},
      {save_of(session_with(R"(,"refresh":{"token":"","access_expires_at_ms":1,)"
                            R"("refresh_expires_at_ms":18446744073709551616,"spent":true})")),
       false},
      {save_of(session_with(R"(,"refresh":{"token":"","access_expires_at_ms":1,"refresh_expires_at_ms":2})")),
       false},
  };
  for (const Case& c : cases) {
    auto read = read_account_session_command(parse_text(c.text));
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
  }

  // An unknown member of the session is read over and not kept.
  auto read = read_account_session_command(parse_text(save_of(session_with(R"(,"label":"Laptop")"))));
  ASSERT_TRUE(read);
  const auto& command = std::any_cast<const AccountSessionCommand&>(*read);
  ASSERT_TRUE(run_command(*store_, command));
  EXPECT_EQ(stored_plaintext().find("label"), std::string::npos);
}

TEST_F(SessionStoreTest, SaveRefusesASessionThatIsNotThisDevicesAndWritesNothing) {
  const AccountSession good = test_support::session_of(*store_);
  std::string upper = good.endpoint_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, good.endpoint_id);
  const std::function<void(AccountSession&)> changes[] = {
      [&](AccountSession& s) { s.endpoint_id = upper; },  // well formed, but not equal
      [](AccountSession& s) { s.endpoint_id = test_support::endpoint_of(9); },
      [](AccountSession& s) { s.token = std::string(39, 't'); },
      [](AccountSession& s) { s.account_id = "not-a-uuid"; },
  };
  for (const auto& change : changes) {
    AccountSession bad = good;
    change(bad);
    auto saved = save(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().variant, EngineError::InvalidConfig);
    EXPECT_FALSE(fs::exists(session_file()));
  }

  // Over a stored session, a refused one leaves the file byte for byte.
  ASSERT_TRUE(save(good));
  const std::string before = read_file(session_file());
  AccountSession bad = good;
  bad.endpoint_id = upper;
  EXPECT_EQ(save(bad).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(read_file(session_file()), before);
}

TEST_F(SessionStoreTest, DamagedAndForeignFilesFailToLoadAndAreReplacedOrRemoved) {
  const AccountSession session = test_support::session_of(*store_);
  const std::string own = own_data();
  const std::string text = *core::json::write(account_session_value(session));
  AccountSession other_endpoint = session;
  other_endpoint.endpoint_id = test_support::endpoint_of(9);
  AccountSession malformed = session;
  malformed.token = "short";
  const std::string magic = "ZVP1";

  struct Case {
    std::string name;
    std::function<void()> put;
    EngineError::Variant error;
  } cases[] = {
      {"empty", [&] { write_file(session_file(), ""); }, EngineError::ObjectTooLarge},
      {"32769 bytes", [&] { write_file(session_file(), magic + std::string(32765, 'x')); },
       EngineError::ObjectTooLarge},
      // Read whole and opened: it fails as a sealed payload, not on its size.
      {"32768 bytes", [&] { write_file(session_file(), magic + std::string(32764, 'x')); },
       EngineError::AuthenticationFailed},
      {"no magic", [&] { write_file(session_file(), std::string(100, 'x')); }, EngineError::UnsupportedVersion},
      {"another device's seal", [&] { put_session_file(text, "local-account-session:" + other_endpoint.endpoint_id); },
       EngineError::AuthenticationFailed},
      {"another notebook key",
       [&] {
         const vault::Vault other(test_support::key_of(8), 1 << 20, 3);
         auto sealed = vault::seal_payload(other, own, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
         write_file(session_file(), std::string(sealed->begin(), sealed->end()));
       },
       EngineError::AuthenticationFailed},
      {"not JSON", [&] { put_session_file("session", own); }, EngineError::Json},
      {"not a session", [&] { put_session_file(R"({"url":"https://a"})", own); }, EngineError::Json},
      {"another endpoint's session",
       [&] { put_session_file(*core::json::write(account_session_value(other_endpoint)), own); },
       EngineError::AuthenticationFailed},
      {"a session that fails the check",
       [&] { put_session_file(*core::json::write(account_session_value(malformed)), own); },
       EngineError::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    c.put();
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().variant, c.error) << c.name;

    // Save replaces it (no cleanup runs for a session that does not load).
    auto saved = save(session);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().detail;
    EXPECT_EQ(*core::json::write(*load()), text) << c.name;

    // Clear removes it.
    c.put();
    ASSERT_TRUE(clear()) << c.name;
    EXPECT_FALSE(fs::exists(session_file())) << c.name;
  }
}

// Before the session changes scope the cloud integrations file forgets its
// CloudKit journals; one that does not open refuses the change (the cloud
// sync tests cover the forgetting itself).
TEST_F(SessionStoreTest, ChangingTheScopeRefusesWhileTheIntegrationsFileDoesNotOpen) {
  AccountSession session = test_support::session_of(*store_);
  ASSERT_TRUE(save(session));
  const fs::path integrations = folder_ / test_support::integrations_file_of(session);
  write_file(integrations, std::string(100, 'x'));  // no sealed payload
  write_file(folder_ / kPairingStateFileName, "state");

  // Token and refresh state are no change of scope: no cleanup.
  AccountSession refreshed = session;
  refreshed.token = std::string(64, 'r');
  refreshed.refresh = NativeRefresh();
  refreshed.refresh->token = std::string(40, 'n');
  refreshed.refresh->access_expires_at_ms = 5;
  refreshed.refresh->refresh_expires_at_ms = 9;
  ASSERT_TRUE(save(refreshed));
  const std::string stored = read_file(session_file());

  const std::function<void(AccountSession&)> changes[] = {
      [](AccountSession& s) { s.account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a"; },
      [](AccountSession& s) { s.device_id = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"; },
      [](AccountSession& s) { s.url = "https://other.example"; },
      [](AccountSession& s) { s.certificate = ""; },
  };
  for (const auto& change : changes) {
    AccountSession next = refreshed;
    change(next);
    auto saved = save(next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().variant, EngineError::UnsupportedVersion);
    EXPECT_EQ(read_file(session_file()), stored) << "the old session stays";
  }
  auto cleared = clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().variant, EngineError::UnsupportedVersion);
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_TRUE(fs::exists(folder_ / kPairingStateFileName)) << "nothing is removed";

  // Files of other scopes, and the older unsuffixed name, are not this
  // session's: they do not block.
  fs::remove(integrations);
  AccountSession other = refreshed;
  other.account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  write_file(folder_ / test_support::integrations_file_of(other), "another scope");
  write_file(folder_ / "cloud-integrations.enc", "older name");
  ASSERT_TRUE(save(other));
  EXPECT_EQ(load()->find("account_id")->as_string(), other.account_id);
}

TEST_F(SessionStoreTest, ClearRemovesTheSessionEvenWhenItCannotBeLoaded) {
  const AccountSession session = test_support::session_of(*store_);
  ASSERT_TRUE(save(session));
  write_file(folder_ / kSessionPendingName, "leftover");
  write_file(folder_ / kPairingStateFileName, "state");
  const std::string identity = read_file(folder_ / pairing::kIdentityFileName);
  auto cleared = clear();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  for (const std::string_view name : {kSessionFileName, kSessionPendingName, kPairingStateFileName}) {
    EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  }
  EXPECT_EQ(read_file(folder_ / pairing::kIdentityFileName), identity) << "the identity outlives the session";

  // A damaged identity: the session cannot be loaded, the cleanup is skipped,
  // the file goes.
  ASSERT_TRUE(save(session));
  write_file(folder_ / pairing::kIdentityFileName, "damaged");
  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SessionStoreTest, AFailedRemovalKeepsTheSession) {
  const AccountSession session = test_support::session_of(*store_);
  ASSERT_TRUE(save(session));
  fs::create_directories(folder_ / kPairingStateFileName / "inside");
  auto cleared = clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().variant, EngineError::Io);
  ASSERT_TRUE(load());
  EXPECT_FALSE(load()->is_null()) << "the session is still stored";
}

TEST_F(SessionStoreTest, AFailedSaveLeavesTheStoredSession) {
  AccountSession first = test_support::session_of(*store_);
  ASSERT_TRUE(save(first));
  AccountSession second = first;
  second.token = std::string(50, 's');

  fs::create_directories(folder_ / kSessionPendingName / "inside");
  auto saved = save(second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().variant, EngineError::Io);
  EXPECT_EQ(load()->find("token")->as_string(), first.token);
  fs::remove_all(folder_ / kSessionPendingName);

  // A pending file left by an interrupted save is no session: load ignores
  // it and the next save overwrites it.
  write_file(folder_ / kSessionPendingName, "partial");
  EXPECT_EQ(load()->find("token")->as_string(), first.token);
  ASSERT_TRUE(save(second));
  EXPECT_FALSE(fs::exists(folder_ / kSessionPendingName));
  EXPECT_EQ(load()->find("token")->as_string(), second.token);
}

TEST_F(SessionStoreTest, ASessionFileThatCannotBeStatedFailsToLoadAndStillClears) {
  // A link loop: its attributes cannot be read, yet it is there. That must
  // never read as a signed-out device.
  fs::create_symlink(kSessionFileName, session_file());
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().variant, EngineError::Io);
  auto direct = load_session(*store_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().variant, EngineError::Io);

  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::is_symlink(session_file()));
  ASSERT_TRUE(load());
  EXPECT_TRUE(load()->is_null());
}

}  // namespace
}  // namespace zelvan::account_session
