// Test support: a client signed in for cloud work, held in the test.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account_trust/account_device.h"
#include "client.h"

namespace quadrel::testing {

// The devices as the status lists them: each id with its endpoint id,
// unrevoked, sync on.
inline core::json::Value listed_devices(const std::vector<std::pair<std::string, std::string>>& devices) {
  core::json::Value listed = core::json::Value::array();
  for (const auto& [id, endpoint] : devices) {
    core::account_trust::AccountDevice device;
    device.id = id;
    device.endpoint_id = endpoint;
    device.sync_enabled = true;
    listed.push(core::account_trust::account_device_value(device));
  }
  return listed;
}

// The session current and active for `account_id`, in front with sync on,
// `approved` allowed and `devices` listed.
inline void sign_in_for_cloud(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                              const std::string& account_id, std::vector<client::PeerScope> approved,
                              core::json::Value devices) {
  session->account_id = account_id;
  session->generation = client.generation.load();
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  state.session = session;
  state.session_active = true;
  state.preferences.sync_enabled = true;
  state.preferences.foreground = true;
  state.approved_peers = std::move(approved);
  state.status = core::json::Value::object();
  state.status.append("devices", std::move(devices));
}

}  // namespace quadrel::testing
