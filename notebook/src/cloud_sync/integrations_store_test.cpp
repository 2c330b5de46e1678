/*
 * Exercises the sealed integrations file through a temporary notebook: how it is named, loaded,
 * saved, moved and refused, and how the sync gate answers. A fixture signs a session in before
 * each test, and scope, service and file name all follow from that session. Besides the returned
 * records, the tests look at the raw file bytes and at the token in direct_change, which show
 * whether a save wrote and whether it counted as a change. States that a save would refuse are
 * sealed by a helper and written straight to disk. The capture priority lies outside the notebook,
 * so it is given back after each test.
 */
#include "cloud_sync/integrations_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "settings/settings_store.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"
#include "trust/revocations.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::cloud_sync {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

constexpr std::string_view kIntegrationA = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
constexpr std::string_view kIntegrationB = "0a8c7b6a-5f4e-4d3c-8b2a-190817161514";

// A journal whose reservation `generation` is pending.
CloudKitJournal journal_at(std::uint64_t generation) {
  // The pending reservation and next_generation get the same number, so a test can drop the
  // reservation and still recognise the counter, for example 3 or 7.
  CloudKitJournal journal;
  journal.next_generation = generation;
  journal.pending.emplace();
  journal.pending->generation = generation;
  return journal;
}

// Binary mode keeps sealed bytes untranslated, and truncation replaces longer earlier content
// completely.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class IntegrationsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = test_support::session_of(*store_);
    test_support::sign_in(*store_, session_);
  }
  // A test that stops at a failed assertion may leave the priority set; without this, gate checks
  // in later tests would be refused.
  void TearDown() override { capture_priority::set(false); }

  // Follows `session_`, not the session now stored, so it still names the first account's file
  // after a test signs another account in.
  fs::path own_file() const { return folder_ / test_support::integrations_file_of(session_); }

  // A failed load is reported but does not end the test: the caller goes on with an empty record.
  // Tests that expect a refusal call load_integrations themselves.
  Secrets loaded() {
    auto record = load_integrations(*store_);
    EXPECT_TRUE(record) << (record ? "" : std::string(error_code(record.error())) + " " + record.error().detail);
    return record ? std::move(*record) : Secrets();
  }

  // A record of the current scope holding the integrations `ids`.
  Secrets record_with(std::initializer_list<std::string_view> ids) {
    // Built from nothing instead of loaded, so `read_from` is not filled in here. Scope and
    // service are dereferenced unchecked, which means a session must be signed in before the call.
    Secrets record;
    record.scope = *current_scope(*store_);
    record.service = *service_id(*store_);
    for (const std::string_view id : ids) record.integrations.emplace(std::string(id), test_support::drive_config(id));
    return record;
  }

  std::string change_token() {
    auto row = sql::query_row<std::string>(store_->db, sql::Sql("SELECT token FROM direct_change WHERE id=1"), {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : std::string();
  }

  // Seals `record` as an integrations file at `path` for this device.
  void put_record(const fs::path& path, const Secrets& record) {
    // Goes round save_integrations, so neither its checks nor the change token take part. The
    // associated data must be the prefix followed by this device's endpoint id, or the file would
    // not open. The assertion below leaves only this helper, not the calling test.
    const std::string text = *core::json::write(secrets_to_value(record));
    auto sealed = vault::seal_payload(*store_->vault,
                                      std::string(kIntegrationsAssociatedDataPrefix) +
                                          test_support::own_endpoint(*store_),
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(sealed);
    write_file(path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  }

  // The order of these members matters: store_ is opened inside folder_, and destruction runs in
  // reverse, so the notebook closes before its folder object goes.
  test_support::TempFolder folder_{"integrations"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  account_session::AccountSession session_;
};

TEST_F(IntegrationsStoreTest, TheFileIsNamedAfterTheScopeSealedForThisDeviceAndSurvivesReopen) {
  const Secrets empty = loaded();
  // With no file yet, the record still carries the signed-in scope, so it can be filled and saved
  // directly.
  EXPECT_EQ(empty.scope, (peers::PeerScope{session_.account_id, session_.device_id, session_.endpoint_id}));
  EXPECT_TRUE(empty.integrations.empty());
  EXPECT_FALSE(fs::exists(own_file())) << "loading writes nothing";

  ASSERT_TRUE(save_integrations(*store_, record_with({kIntegrationA})));
  ASSERT_TRUE(fs::exists(own_file()));
  EXPECT_FALSE(fs::exists(fs::path(own_file()) += ".pending"));
  EXPECT_EQ(read_file(own_file()).find(test_support::kRefreshToken), std::string::npos) << "no token in the clear";

  // The reset comes first because a plain assignment would open the second notebook while the
  // first one still had the folder open.
  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  const Secrets reopened = loaded();
  ASSERT_EQ(reopened.integrations.size(), 1u);
  EXPECT_EQ(reopened.integrations.begin()->second.credential.refresh_token, test_support::kRefreshToken);

  // The same file in another device's notebook, under that device's name.
  test_support::TempFolder other_folder{"integrations-other"};
  auto other = test_support::open_notebook(other_folder.path());
  const auto other_session = test_support::session_of(*other);
  test_support::sign_in(*other, other_session);
  // The copy takes the name that the other session looks for. Under its old name it would not be
  // found and the load would give an empty record instead of the refusal tested here.
  fs::copy_file(own_file(), other_folder / test_support::integrations_file_of(other_session));
  auto foreign = load_integrations(*other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(IntegrationsStoreTest, OnlyChangedContentRenewsTheChangeToken) {
  const Secrets record = record_with({kIntegrationA});
  std::string token = change_token();
  ASSERT_TRUE(save_integrations(*store_, record));
  EXPECT_NE(change_token(), token) << "a new file";
  token = change_token();
  // Sealing the same content twice gives different bytes, so a save cannot detect a change by
  // comparing files; it has to compare the opened content.
  const std::string bytes = read_file(own_file());
  ASSERT_TRUE(save_integrations(*store_, record));
  EXPECT_EQ(change_token(), token) << "the same content";
  EXPECT_NE(read_file(own_file()), bytes) << "still sealed anew";
  Secrets changed = record;
  changed.integrations.begin()->second.integration.enabled = false;
  ASSERT_TRUE(save_integrations(*store_, changed));
  EXPECT_NE(change_token(), token);
}

// A loaded record remembers the bytes it was read from; storing it compares
// against them only while the file still holds exactly those bytes.
TEST_F(IntegrationsStoreTest, ARecordReadEarlierIsComparedWithTheFileAsItIsNow) {
  ASSERT_TRUE(save_integrations(*store_, record_with({kIntegrationA})));
  const Secrets first = loaded();
  ASSERT_TRUE(first.read_from);
  std::string token = change_token();
  ASSERT_TRUE(save_integrations(*store_, first));
  EXPECT_EQ(change_token(), token) << "stored unchanged over the bytes it was read from";

  // The file changes after the record was read (here: stored anew with other
  // content, then the first record stored again over it).
  const Secrets second = loaded();
  // `changed` is a copy and shares what `second` was read from. Once it is saved, `second` still
  // equals its own remembered text but no longer the file. Trusting that memory would report no
  // change, so the token must move when `second` is stored.
  Secrets changed = second;
  changed.integrations.begin()->second.integration.enabled = false;
  ASSERT_TRUE(save_integrations(*store_, changed));
  token = change_token();
  ASSERT_TRUE(save_integrations(*store_, second));
  EXPECT_NE(change_token(), token) << "the file no longer holds what the record was read from";
  token = change_token();

  // The same bytes under another device's binding are not the same file.
  Secrets foreign = loaded();
  // A separate OpenedFile is made so that the loaded one stays as it was. Its plain text is set to
  // {} on purpose: if the save used this copy despite the different associated data, the content
  // would look changed and the token would move.
  auto opened = std::make_shared<OpenedFile>(*foreign.read_from);
  opened->associated_data += "x";
  opened->plain.assign({'{', '}'});
  foreign.read_from = opened;
  ASSERT_TRUE(save_integrations(*store_, foreign));
  EXPECT_EQ(change_token(), token) << "compared with the file opened again: unchanged";

  // A file replaced by a sealed text with other content is opened again.
  Secrets stale = loaded();
  Secrets other = stale;
  other.integrations.clear();
  // Writing the file by hand leaves the token alone, so a new token after the next save can come
  // only from that save. It puts back the integration that the file on disk no longer has.
  put_record(own_file(), other);
  ASSERT_TRUE(save_integrations(*store_, stale));
  EXPECT_NE(change_token(), token);
}

TEST_F(IntegrationsStoreTest, RecordsOfAnotherScopeNameOrSizeAreRefused) {
  ASSERT_TRUE(save_integrations(*store_, record_with({kIntegrationA})));
  // Kept to prove at the end that none of the three refused saves below touched the file.
  const std::string stored = read_file(own_file());

  Secrets foreign = loaded();
  foreign.scope->account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  auto saved = save_integrations(*store_, foreign);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().variant, EngineError::AuthenticationFailed);

  Secrets crowded = loaded();
  // The loop adds 33 ids, starting 00000000 to 00000020 in hex, to the integration already loaded,
  // so the record holds 34. The buffer fits 36 characters of UUID text and the closing zero.
  for (int i = 0; i <= 32; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-5f4e-4d3c-8b2a-190817161514", i);
    crowded.integrations.emplace(id, test_support::drive_config(id));
  }
  saved = save_integrations(*store_, crowded);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().variant, EngineError::AuthenticationFailed) << "a 33rd integration";

  Secrets large = record_with({kIntegrationA});
  // The token alone uses up the whole JSON allowance of 983040 bytes, so the text around it takes
  // the record over the limit.
  large.integrations.begin()->second.credential.refresh_token = std::string(kMaxIntegrationsJsonBytes, 'x');
  saved = save_integrations(*store_, large);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().variant, EngineError::ObjectTooLarge);
  EXPECT_EQ(read_file(own_file()), stored) << "a refused save leaves the file";

  // The record of this scope under the name of another key.
  const fs::path renamed = folder_ / ("cloud-integrations-" + std::string(64, 'a') + ".enc");
  fs::copy_file(own_file(), renamed);
  auto read = read_integrations_file(*store_, renamed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().variant, EngineError::AuthenticationFailed);
  fs::remove(renamed);

  // A stored file of 33 integrations does not read.
  put_record(own_file(), crowded);
  auto load = load_integrations(*store_);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().variant, EngineError::AuthenticationFailed);

  // A damaged file stops the scope's work and is never replaced.
  write_file(own_file(), "damaged");
  load = load_integrations(*store_);
  ASSERT_FALSE(load);
  // This record is valid for the signed-in scope, so the refusal can come only from the unreadable
  // file already in place.
  saved = save_integrations(*store_, record_with({}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(own_file()), "damaged");
}

TEST_F(IntegrationsStoreTest, AtMost32ScopeFilesShareTheRoot) {
  // Names run from 0 to 1f in hex, padded with zeros to 64 digits. Together they reach
  // kMaxIntegrationFiles, so the record's own file would be a 33rd. Their content is not sealed,
  // yet the error expected is the one for too many files.
  for (int i = 0; i < 32; ++i) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", i);
    write_file(folder_ / ("cloud-integrations-" + std::string(name) + ".enc"), "other account");
  }
  const Secrets record = record_with({kIntegrationA});
  write_file(folder_ / kOlderIntegrationsFileName, "older");
  fs::create_directory(folder_ / ("cloud-integrations-" + std::string(64, 'f') + ".enc"));
  auto saved = save_integrations(*store_, record);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().variant, EngineError::ObjectTooLarge);
  EXPECT_FALSE(fs::exists(own_file()));
}

TEST_F(IntegrationsStoreTest, TheOlderFileMovesToItsNameOnlyForItsOwnScope) {
  const fs::path older = folder_ / kOlderIntegrationsFileName;
  Secrets other_account = record_with({kIntegrationA});
  other_account.scope->account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  put_record(older, other_account);
  // An older file of another scope is not an error: the load answers with an empty record and
  // leaves the file for its own account.
  EXPECT_TRUE(loaded().integrations.empty());
  EXPECT_TRUE(fs::exists(older)) << "another account's older file stays";

  put_record(older, record_with({kIntegrationA, kIntegrationB}));
  EXPECT_EQ(loaded().integrations.size(), 2u);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(own_file()));
  // The older file is gone by now, so this second load proves that the moved file reads under its
  // new name.
  EXPECT_EQ(loaded().integrations.size(), 2u);
}

TEST_F(IntegrationsStoreTest, EveryOperationNeedsASession) {
  ASSERT_TRUE(account_session::run_command(*store_, account_session::actions::Clear{}));
  const auto expect_no_session = [](const EngineError& error) { EXPECT_EQ(error.variant, EngineError::Json); };
  auto load = load_integrations(*store_);
  ASSERT_FALSE(load);
  expect_no_session(load.error());
  auto forget = forget_cloudkit_journals(*store_);
  ASSERT_FALSE(forget);
  expect_no_session(forget.error());
  // The empty record has no scope, which would be refused on its own account. Getting Json shows
  // that the missing session is reported first.
  auto saved = save_integrations(*store_, Secrets());
  ASSERT_FALSE(saved);
  expect_no_session(saved.error());
}

TEST_F(IntegrationsStoreTest, TheSyncGateFollowsTheDeviceSyncPreferencesBeforeTheCapturePriority) {
  // Each row pairs the stored preferences with the refusal expected from them alone.
  // keep_on_device wins when both refuse, and only real booleans count: "yes" and 0 refuse
  // nothing.
  const struct {
    const char* direct;
    std::optional<EngineError::Variant> refusal;
  } cases[] = {
      {nullptr, std::nullopt},
      {R"({"keep_on_device":true,"sync_enabled":false})", EngineError::LocalOnly},
      {R"({"sync_enabled":false})", EngineError::AuthenticationFailed},
      {R"({"keep_on_device":"yes","sync_enabled":0})", std::nullopt},
      {R"({"keep_on_device":false,"sync_enabled":true})", std::nullopt},
  };
  for (const bool recording : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.direct ? c.direct : "none") + (recording ? " while recording" : "");
      auto settings = store::load_settings(*store_);
      ASSERT_TRUE(settings);
      // Clears the preferences of the previous row, which would otherwise carry over into the row
      // without any.
      settings->direct.reset();
      if (c.direct) settings->direct = *core::json::parse(c.direct);
      ASSERT_TRUE(store::save_settings(*store_, *settings));
      // The priority is held only around the gate, so that loading and saving the settings run
      // without it.
      capture_priority::set(recording);
      auto gate = check_sync_allowed(*store_);
      capture_priority::set(false);
      // A refusal from the preferences comes before the priority. With keep_on_device set while
      // recording, LocalOnly is expected, and CapturePriority appears only in rows that otherwise
      // pass.
      const auto refusal = c.refusal ? c.refusal : recording ? std::optional(EngineError::CapturePriority) : std::nullopt;
      if (!refusal) {
        EXPECT_TRUE(gate) << label;
      } else {
        ASSERT_FALSE(gate) << label;
        EXPECT_EQ(gate.error().variant, *refusal) << label;
      }
    }
  }
  // A recording that takes and gives back the priority while the gate runs stops it too.
  capture_priority::testing::run_at_check(2, [] {
    // The flag is false again when the callback returns, so looking at its present state would
    // miss the recording. The gate must notice that the priority changed in between.
    capture_priority::set(true);
    capture_priority::set(false);
  });
  auto gate = check_sync_allowed(*store_);
  capture_priority::testing::clear();
  capture_priority::set(false);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().variant, EngineError::CapturePriority);
}

TEST_F(IntegrationsStoreTest, LoadingAppliesTheRevocations) {
  const peers::PeerScope peer{session_.account_id, "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                              test_support::endpoint_of(9)};
  Secrets record = record_with({kIntegrationA, kIntegrationB});
  // Two links to the same peer differ only in key id and epoch. The peer has no revocations yet,
  // so epoch 0 agrees with its count and epoch 1 does not.
  for (const auto& [key_id, epoch] : {std::pair{"00000000-0000-4000-8000-000000000001", 0ull},
                                      std::pair{"00000000-0000-4000-8000-000000000002", 1ull}}) {
    Link link;
    link.revocation_epoch = epoch;
    link.offer.integration = record.integrations.begin()->second.integration;
    link.offer.key_id = test_support::uuid_of(key_id);
    link.offer.sender = *record.scope;
    link.offer.recipient = peer;
    link.offer.credential = record.integrations.begin()->second.credential;
    link.outgoing = link.active = true;
    record.links.emplace(key_id, link);
  }
  Config& granted = record.integrations.at(std::string(kIntegrationB));
  // The second integration names the same peer as its grantor, so one revocation has to end the
  // link and disable this integration too.
  granted.cloudkit_grantor = CloudKitGrantor{peer, 0};
  granted.cloudkit_journal = journal_at(3);
  ASSERT_TRUE(save_integrations(*store_, record));

  Secrets before = loaded();
  EXPECT_TRUE(before.links.at("00000000-0000-4000-8000-000000000001").active) << "epoch 0, never revoked";
  EXPECT_TRUE(before.links.at("00000000-0000-4000-8000-000000000002").revoked) << "epoch 1 of a device at 0";
  EXPECT_TRUE(before.integrations.at(std::string(kIntegrationB)).integration.enabled);
  // This save is needed to store the second link as revoked. The revocation below raises the
  // peer's count from 0 to 1, which equals that link's epoch, so an unsaved state would make it
  // look valid again.
  ASSERT_TRUE(save_integrations(*store_, before));

  ASSERT_TRUE(record_revocation(*store_, peer.endpoint_id));
  Secrets after = loaded();
  const Link& first = after.links.at("00000000-0000-4000-8000-000000000001");
  EXPECT_TRUE(first.revoked && !first.active);
  EXPECT_TRUE(after.links.at("00000000-0000-4000-8000-000000000002").revoked)
      << "stored as revoked, it stays revoked though the counts now match";
  const Config& disabled = after.integrations.at(std::string(kIntegrationB));
  EXPECT_FALSE(disabled.integration.enabled);
  // Disabling drops the pending reservation but keeps the counter at 3, so the numbering does not
  // start over.
  EXPECT_FALSE(disabled.cloudkit_journal->pending);
  EXPECT_EQ(disabled.cloudkit_journal->next_generation, 3u);
  // This integration has no grantor and is therefore untouched by the peer's revocation.
  EXPECT_TRUE(after.integrations.at(std::string(kIntegrationA)).integration.enabled);
}

TEST_F(IntegrationsStoreTest, ANewAccountKeepsTheOldFileAndStartsEmptyWithItsJournalsForgotten) {
  Secrets record = record_with({kIntegrationA});
  record.integrations.begin()->second.cloudkit_journal = journal_at(7);
  record.integrations.begin()->second.cloudkit_journal->completed.emplace_back();
  ASSERT_TRUE(save_integrations(*store_, record));
  const fs::path old_file = own_file();

  account_session::AccountSession next = session_;
  next.account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  // Signing in another account must empty the journals while the first session is still stored,
  // because forgetting works on the file of the current scope. The effect becomes visible only
  // after signing back in below.
  test_support::sign_in(*store_, next);
  EXPECT_TRUE(loaded().integrations.empty());

  test_support::sign_in(*store_, session_);
  const Secrets back = loaded();
  ASSERT_EQ(back.integrations.size(), 1u);
  const CloudKitJournal& journal = *back.integrations.begin()->second.cloudkit_journal;
  EXPECT_FALSE(journal.pending);
  EXPECT_TRUE(journal.completed.empty());
  // The integration itself and its counter survive; only the pending and completed reservations
  // are gone.
  EXPECT_EQ(journal.next_generation, 7u);
  EXPECT_TRUE(fs::exists(old_file));
}

}  // namespace
}  // namespace zelvan::cloud_sync
