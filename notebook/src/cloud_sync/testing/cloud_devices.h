// Test support: two of the user's devices, each with its own notebook signed
// in to one account, trusting each other, and the cloud commands one runs
// for the other.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "account_session/testing/session_fixture.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/cloud_handler.h"
#include "cloud_sync/integrations_store.h"
#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "peers/testing/peer_rows.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::test_support {

inline constexpr std::string_view kCloudIntegration = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
inline constexpr std::string_view kDeviceB = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

inline core::json::Value parse_json(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

// Keys in byte order, as replies are written.
inline std::string written(const core::json::Value& value) {
  return *core::json::write(value, core::json::MemberOrder::Sorted);
}

// One of the user's devices: its own notebook, signed in to the account.
struct CloudDevice {
  explicit CloudDevice(std::string_view name, std::string_view device_id) : folder(name) {
    store = open_notebook(folder.path());
    session = session_of(*store);
    session.device_id = std::string(device_id);
    sign_in(*store, session);
    scope = peers::PeerScope{session.account_id, session.device_id, session.endpoint_id};
  }
  std::filesystem::path integrations_file() {
    cloud_sync::Secrets record;
    record.scope = scope;
    record.service = *cloud_sync::service_id(*store);
    return folder / (std::string(cloud_sync::kIntegrationsFilePrefix) + *cloud_sync::integrations_key(record) + ".enc");
  }
  std::string file_bytes() {
    const std::filesystem::path path = integrations_file();
    return std::filesystem::exists(path) ? read_file(path) : std::string("none");
  }
  // Runs the cloud command `command` for the requesting `peer`.
  JsonResult run(const peers::PeerScope& peer, const core::json::Value& command) {
    auto decoded = cloud_sync::read_cloud_command(command);
    if (!decoded) return engine_failure(EngineError::Json, "does not read");
    return cloud_sync::run_cloud_command(*store, peer, *decoded);
  }
  JsonResult run(const peers::PeerScope& peer, std::string_view command) { return run(peer, parse_json(command)); }
  JsonResult run(const peers::PeerScope& peer, const std::string& command) {
    return run(peer, std::string_view(command));
  }
  JsonResult run(const peers::PeerScope& peer, const char* command) { return run(peer, std::string_view(command)); }

  TempFolder folder;
  std::unique_ptr<NotebookStore> store;
  account_session::AccountSession session;
  peers::PeerScope scope;
};

}  // namespace zelvan::test_support
