#include "cloud_sync/integrations_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/testing/integrations.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "json/write.h"
#include "settings/settings_store.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

namespace fs = std::filesystem;
using test_support::kApiToken;
using test_support::kGrantId;
using test_support::kRefreshToken;
using test_support::kWebAuthToken;

constexpr std::string_view kDrive = "0a8c7b6a-5f4e-4d3c-8b2a-190817161514";
constexpr std::string_view kCloud = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
constexpr std::string_view kUnknown = "1d8c7b6a-5f4e-4d3c-8b2a-190817161514";

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string scope_of(const account_session::AccountSession& s, std::string_view endpoint) {
  return R"({"account_id":)" + in_quotes(s.account_id) + R"(,"device_id":)" + in_quotes(s.device_id) +
         R"(,"endpoint_id":)" + in_quotes(endpoint) + "}";
}

std::string integration(std::string_view id, std::string_view provider, bool enabled = true) {
  return R"({"id":)" + in_quotes(id) + R"(,"provider":)" + in_quotes(provider) + R"(,"grant_id":)" + in_quotes(kGrantId) +
         R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
}

std::string drive_credential(int version, std::string_view refresh = kRefreshToken) {
  return R"({"grant_id":)" + in_quotes(kGrantId) + R"(,"provider":"google_drive","registration_id":"registration-1",)" +
         R"("credential_version":)" + std::to_string(version) + R"(,"refresh_token":)" + in_quotes(refresh) + "}";
}

std::string cloud_credential(int version, std::string_view api = kApiToken, std::string_view web = kWebAuthToken) {
  return R"({"grant_id":)" + in_quotes(kGrantId) + R"(,"provider":"icloud","registration_id":"registration-1",)" +
         R"("credential_version":)" + std::to_string(version) + R"(,"refresh_token":"","cloudkit":{"container":)" +
         in_quotes(core::cloud_sync::kCloudKitContainer) + R"(,"environment":"production","api_token":)" + in_quotes(api) +
         R"(,"web_auth_token":)" + in_quotes(web) + "}}";
}

class IntegrationsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = test_support::session_of(*store_);
    scope_ = scope_of(session_, session_.endpoint_id);
  }
  void TearDown() override { capture_priority::set(false); }

  // The answer's text, or "error <code>".
  std::string run(std::string_view action, const std::string& members = {}) {
    const std::string text = R"({"op":"cloud_integrations","command":{"action":)" + in_quotes(action) +
                             R"(,"scope":)" + scope_ + members + "}}";
    return run_text(text);
  }
  std::string run_text(const std::string& text) {
    auto command = zelvan::decode_command(text);
    if (!command) return "error invalid_request";
    auto reply = dispatch_command(*store_, std::move(*command));
    if (!reply) return "error " + std::string(error_code(reply.error()));
    return *core::json::write(*reply);
  }
  std::string configure(std::string_view id, std::string_view provider, const std::string& credential,
                        bool enabled = true) {
    return run("configure", R"(,"integration":)" + integration(id, provider, enabled) + R"(,"credential":)" +
                                credential);
  }
  std::string on(std::string_view action, std::string_view id, const std::string& more = {}) {
    return run(action, R"(,"integration_id":)" + in_quotes(id) + more);
  }
  std::string reserve(int version, int request, std::uint64_t now_ms) {
    return on("cloudkit_reserve", kCloud,
              R"(,"grant_id":)" + in_quotes(kGrantId) + R"(,"credential_version":)" + std::to_string(version) +
                  R"(,"request_id":"00000000-0000-4000-8000-00000000000)" + std::to_string(request) +
                  R"(","container":)" + in_quotes(core::cloud_sync::kCloudKitContainer) +
                  R"(,"environment":"production","api_token_sha256":)" + in_quotes(core::text::sha256_hex(kApiToken)) +
                  R"(,"now_ms":)" + std::to_string(now_ms));
  }
  std::string settle(int version, int request, int generation, std::string_view outcome) {
    return on("cloudkit_settle", kCloud,
              R"(,"generation":)" + std::to_string(generation) +
                  R"(,"request_id":"00000000-0000-4000-8000-00000000000)" + std::to_string(request) +
                  R"(","grant_id":)" + in_quotes(kGrantId) + R"(,"credential_version":)" + std::to_string(version) +
                  R"(,"outcome":)" + std::string(outcome));
  }
  void set_direct(const char* direct) {
    auto settings = store::load_settings(*store_);
    ASSERT_TRUE(settings);
    settings->direct.reset();
    if (direct) settings->direct = *core::json::parse(direct);
    ASSERT_TRUE(store::save_settings(*store_, *settings));
  }
  fs::path own_file() const { return folder_ / test_support::integrations_file_of(session_); }

  test_support::TempFolder folder_{"integrations-command"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  account_session::AccountSession session_;
  std::string scope_;
};

TEST_F(IntegrationsCommandTest, EveryActionNeedsTheSignedInScopeAndAReadableCommand) {
  const std::string actions[][2] = {
      {"cleanup_revoked", ""},
      {"list", ""},
      {"configure", R"(,"integration":)" + integration(kDrive, "google_drive") + R"(,"credential":)" +
                        drive_credential(1)},
      {"disable", R"(,"integration_id":)" + in_quotes(kDrive)},
      {"credentials", R"(,"integration_id":)" + in_quotes(kDrive)},
      {"update_credential", R"(,"integration_id":)" + in_quotes(kDrive) + R"(,"credential":)" + drive_credential(2)},
      {"cloudkit_reserve", R"(,"integration_id":)" + in_quotes(kCloud) + R"(,"grant_id":"g","credential_version":1,)" +
                               R"("request_id":)" + in_quotes(kUnknown) + R"(,"container":"c","environment":)" +
                               R"("production","api_token_sha256":"x","now_ms":1)"},
      {"cloudkit_settle", R"(,"generation":1,"integration_id":)" + in_quotes(kCloud) + R"(,"request_id":)" +
                              in_quotes(kUnknown) + R"(,"grant_id":"g","credential_version":1,"outcome":{"kind":"not_sent"})"},
      {"cloudkit_reject", R"(,"generation":1,"integration_id":)" + in_quotes(kCloud) + R"(,"request_id":)" +
                              in_quotes(kUnknown) + R"(,"grant_id":"g","credential_version":1)"},
  };
  for (const auto& action : actions) {
    EXPECT_EQ(run(action[0], action[1]), "error invalid_request") << "no session: " << action[0];
  }
  test_support::sign_in(*store_, session_);
  const std::string own_scope = scope_;
  std::string upper = session_.endpoint_id;
  const auto digit = upper.find_first_of("abcdef");
  ASSERT_NE(digit, std::string::npos);
  upper[digit] = static_cast<char>(upper[digit] - 'a' + 'A');
  scope_ = scope_of(session_, upper);
  for (const auto& action : actions) EXPECT_EQ(run(action[0], action[1]), "error authentication_failed") << action[0];
  scope_ = own_scope;

  const std::string unreadable[] = {
      R"(,"integration_id":)" + in_quotes(kDrive) + R"(,"extra":1)",
      R"(,"integration_id":12)",
      R"(,"integration_id":"not-a-uuid")",
      "",
  };
  for (const std::string& members : unreadable) EXPECT_EQ(run("disable", members), "error invalid_request") << members;
  EXPECT_EQ(run("list", R"(,"scope":)" + scope_), "error invalid_request") << "a member given twice";
  EXPECT_EQ(settle(1, 1, 1, R"({"kind":"refused"})"), "error invalid_request");
  EXPECT_EQ(configure(kDrive, "google_drive", drive_credential(1) + R"(,"extra":1)"), "error invalid_request");
  EXPECT_EQ(run_text(R"({"op":"cloud_integrations","command":{"action":1,"scope":)" + scope_ + "}}"),
            R"({"integrations":[],"result":"integrations"})")
      << "the action by position";
  EXPECT_FALSE(fs::exists(own_file())) << "list writes no file";
}

TEST_F(IntegrationsCommandTest, ConfiguredIntegrationsAreSealedListedAndHandedOutWithoutTheWebToken) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kCloud, "icloud", cloud_credential(3)), R"({"result":"ack"})");
  ASSERT_EQ(configure(kDrive, "google_drive", drive_credential(1)), R"({"result":"ack"})");
  size_t files = 0;
  for (const auto& file : fs::directory_iterator(folder_.path())) {
    files += file.path().filename().string().starts_with("cloud-integrations") ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
  const std::string bytes = test_support::read_file(own_file());
  for (const std::string_view secret : {kRefreshToken, kApiToken, kWebAuthToken}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  const std::string listed = R"({"integrations":[{"enabled":true,"grant_id":)" + in_quotes(kGrantId) + R"(,"id":)" +
                             in_quotes(kDrive) + R"(,"provider":"google_drive"},{"enabled":true,"grant_id":)" +
                             in_quotes(kGrantId) + R"(,"id":)" + in_quotes(kCloud) +
                             R"(,"provider":"icloud"}],"result":"integrations"})";
  EXPECT_EQ(run("list"), listed);
  EXPECT_EQ(on("credentials", kCloud),
            R"({"credential":{"cloudkit":{"api_token":)" + in_quotes(kApiToken) + R"(,"container":)" +
                in_quotes(core::cloud_sync::kCloudKitContainer) +
                R"(,"environment":"production","web_auth_token":""},"credential_version":3,"grant_id":)" +
                in_quotes(kGrantId) + R"(,"provider":"icloud","refresh_token":"","registration_id":"registration-1"},)" +
                R"("integration":{"enabled":true,"grant_id":)" + in_quotes(kGrantId) + R"(,"id":)" + in_quotes(kCloud) +
                R"(,"provider":"icloud"},"result":"credential"})");
  EXPECT_NE(on("credentials", kDrive).find(in_quotes(kRefreshToken)), std::string::npos);

  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  EXPECT_EQ(run("list"), listed) << "after reopening";
}

TEST_F(IntegrationsCommandTest, ChangesFollowTheirRulesAndAFailedOneStoresNothing) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kDrive, "google_drive", drive_credential(2)), R"({"result":"ack"})");
  ASSERT_EQ(configure(kCloud, "icloud", cloud_credential(2)), R"({"result":"ack"})");
  const struct {
    std::string what;
    std::string answer;
    std::function<std::string()> command;
  } steps[] = {
      {"credential of another provider", "error invalid_config",
       [&] { return configure(kUnknown, "google_drive", cloud_credential(1)); }},
      {"older credential", "error conflict", [&] { return configure(kDrive, "google_drive", drive_credential(1)); }},
      {"same version, other token", "error conflict",
       [&] { return configure(kDrive, "google_drive", drive_credential(2, "another-refresh-token")); }},
      {"another provider for a known id", "error conflict",
       [&] { return configure(kDrive, "onedrive", R"({"grant_id":)" + in_quotes(kGrantId) +
                                                     R"(,"provider":"onedrive","registration_id":"r",)"
                                                     R"("credential_version":9,"refresh_token":"t"})"); }},
      {"same credential again", R"({"result":"ack"})",
       [&] { return configure(kDrive, "google_drive", drive_credential(2)); }},
      {"disable unknown", "error not_found", [&] { return on("disable", kUnknown); }},
      {"credentials unknown", "error authentication_failed", [&] { return on("credentials", kUnknown); }},
      {"update unknown", "error not_found",
       [&] { return on("update_credential", kUnknown, R"(,"credential":)" + drive_credential(3)); }},
      {"reserve unknown", "error authentication_failed",
       [&] {
         return run("cloudkit_reserve", R"(,"integration_id":)" + in_quotes(kUnknown) +
                                            R"(,"grant_id":"g","credential_version":1,"request_id":)" +
                                            in_quotes(kDrive) + R"(,"container":"c","environment":"production",)" +
                                            R"("api_token_sha256":"x","now_ms":1)");
       }},
      {"disable", R"({"result":"ack"})", [&] { return on("disable", kDrive); }},
      {"disable again", R"({"result":"ack"})", [&] { return on("disable", kDrive); }},
      {"credentials of a disabled one", "error authentication_failed", [&] { return on("credentials", kDrive); }},
      {"update older", "error authentication_failed",
       [&] { return on("update_credential", kDrive, R"(,"credential":)" + drive_credential(1)); }},
      {"update a disabled drive", R"({"result":"ack"})",
       [&] { return on("update_credential", kDrive, R"(,"credential":)" + drive_credential(3)); }},
      {"configure enables", R"({"result":"ack"})",
       [&] { return configure(kDrive, "google_drive", drive_credential(3)); }},
      {"disable iCloud", R"({"result":"ack"})", [&] { return on("disable", kCloud); }},
      {"CloudKit credential for a disabled one", "error authentication_failed",
       [&] { return on("update_credential", kCloud, R"(,"credential":)" + cloud_credential(3)); }},
  };
  for (const auto& step : steps) {
    const std::string before = test_support::read_file(own_file());
    EXPECT_EQ(step.command(), step.answer) << step.what;
    if (step.answer.starts_with("error")) {
      EXPECT_EQ(test_support::read_file(own_file()), before) << step.what;
    }
  }
  EXPECT_NE(on("credentials", kDrive).find(R"("credential_version":3)"), std::string::npos);

  // 32 integrations are allowed, a 33rd is not.
  for (int i = 0; i < 30; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-5f4e-4d3c-8b2a-190817161514", i + 0x10);
    ASSERT_EQ(configure(id, "google_drive", drive_credential(1)), R"({"result":"ack"})") << i;
  }
  EXPECT_EQ(configure(kUnknown, "google_drive", drive_credential(1)), "error invalid_config");
  EXPECT_EQ(configure(kDrive, "google_drive", drive_credential(4)), R"({"result":"ack"})");
}

// The change is made on the loaded record and stored last: when the store
// fails, the action answers storage_failure, the file keeps what it held
// and nothing of the change is seen afterwards; a reservation whose store
// failed did not spend its request id and leaves no lease behind.
TEST_F(IntegrationsCommandTest, AStoreThatFailsAfterTheChangeKeepsTheFileAsItWas) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kDrive, "google_drive", drive_credential(1)), R"({"result":"ack"})");
  ASSERT_EQ(configure(kCloud, "icloud", cloud_credential(1)), R"({"result":"ack"})");
  const struct {
    std::string what;
    std::function<std::string()> command;
  } changes[] = {
      {"configure a new one", [&] { return configure(kUnknown, "google_drive", drive_credential(1)); }},
      {"configure a newer credential", [&] { return configure(kDrive, "google_drive", drive_credential(2)); }},
      {"disable", [&] { return on("disable", kDrive); }},
      {"update_credential", [&] { return on("update_credential", kDrive, R"(,"credential":)" + drive_credential(3)); }},
      {"cloudkit_reserve", [&] { return reserve(1, 1, 1000); }},
  };
  // A folder where the pending file goes makes every store fail.
  fs::path pending = own_file();
  pending += ".pending";
  for (const auto& change : changes) {
    const std::string bytes = test_support::read_file(own_file());
    const std::string listed = run("list");
    const std::string drive = on("credentials", kDrive);
    ASSERT_TRUE(fs::create_directory(pending));
    EXPECT_EQ(change.command(), "error storage_failure") << change.what;
    fs::remove(pending);
    EXPECT_EQ(test_support::read_file(own_file()), bytes) << change.what;
    EXPECT_EQ(run("list"), listed) << change.what;
    EXPECT_EQ(on("credentials", kDrive), drive) << change.what;
    EXPECT_EQ(change.command().find("error"), std::string::npos) << change.what << ": stored once it can be";
  }
  EXPECT_EQ(reserve(1, 2, 2000), R"({"result":"cloudkit_busy","retry_after_ms":89000})")
      << "the lease stored on the second try holds";
}

TEST_F(IntegrationsCommandTest, KeepingNotesOnTheDeviceStopsOnlyTheGatedActions) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kCloud, "icloud", cloud_credential(1)), R"({"result":"ack"})");
  set_direct(R"({"keep_on_device":true})");
  EXPECT_EQ(configure(kDrive, "google_drive", drive_credential(1)), "error local_only");
  EXPECT_EQ(on("credentials", kCloud), "error local_only");
  EXPECT_EQ(on("update_credential", kCloud, R"(,"credential":)" + cloud_credential(2)), "error local_only");
  EXPECT_EQ(reserve(1, 1, 0), "error local_only");
  EXPECT_EQ(run("cleanup_revoked"), R"({"more":false,"result":"step"})");
  EXPECT_NE(run("list"), "error local_only");
  EXPECT_EQ(settle(1, 1, 1, R"({"kind":"not_sent"})"), "error authentication_failed") << "no journal yet";
  EXPECT_EQ(on("disable", kCloud), R"({"result":"ack"})");
  set_direct(nullptr);
  capture_priority::set(true);
  EXPECT_EQ(on("credentials", kCloud), "error capture_priority");
}

TEST_F(IntegrationsCommandTest, ReservationsAreStoredAfterEveryAnswer) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kCloud, "icloud", cloud_credential(1)), R"({"result":"ack"})");
  const std::string granted = reserve(1, 1, 1000);
  EXPECT_NE(granted.find(R"("credential_version":1,"generation":1,"lease_until_ms":91000)"), std::string::npos)
      << granted;
  EXPECT_NE(granted.find(in_quotes(kWebAuthToken)), std::string::npos);
  EXPECT_EQ(reserve(1, 2, 2000), R"({"result":"cloudkit_busy","retry_after_ms":89000})");

  store_.reset();
  store_ = test_support::open_notebook(folder_.path());
  EXPECT_EQ(settle(1, 1, 1, R"({"kind":"response","successor":"successor-token"})"),
            R"({"available":true,"credential_version":2,"result":"cloudkit_settled"})");
  const std::string next = reserve(2, 2, 3000);
  EXPECT_NE(next.find(R"("generation":2)"), std::string::npos) << next;
  EXPECT_NE(next.find(R"("web_auth_token":"successor-token")"), std::string::npos) << next;
  EXPECT_EQ(settle(2, 2, 2, R"({"kind":"authentication_rejected"})"),
            R"({"available":false,"credential_version":3,"result":"cloudkit_settled"})");
  EXPECT_EQ(reserve(3, 3, 4000), R"({"available":false,"credential_version":3,"result":"cloudkit_settled"})");
  EXPECT_EQ(test_support::read_file(own_file()).find("successor-token"), std::string::npos);
}

TEST_F(IntegrationsCommandTest, IntegrationsBelongToOneAccountOnThisDevice) {
  test_support::sign_in(*store_, session_);
  ASSERT_EQ(configure(kDrive, "google_drive", drive_credential(1)), R"({"result":"ack"})");
  const std::string listed = run("list");

  account_session::AccountSession other = session_;
  other.account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  test_support::sign_in(*store_, other);
  const std::string own_scope = scope_;
  scope_ = scope_of(other, other.endpoint_id);
  EXPECT_EQ(run("list"), R"({"integrations":[],"result":"integrations"})");

  // The first account's file under the second account's name never opens.
  fs::copy_file(own_file(), folder_ / test_support::integrations_file_of(other));
  EXPECT_EQ(run("list"), "error authentication_failed");
  fs::remove(folder_ / test_support::integrations_file_of(other));

  test_support::sign_in(*store_, session_);
  scope_ = own_scope;
  EXPECT_EQ(run("list"), listed);
}

}  // namespace
}  // namespace zelvan::cloud_sync
