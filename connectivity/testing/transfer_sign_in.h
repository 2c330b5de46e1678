// A client signed in for cloud work without the session loop: the session
// current, in front, sync on, its peers approved and listed; for the
// transfers also its account client built against the scripted service
// for device 1. For the tests and benchmarks of the cloud runs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account_trust/account_device.h"
#include "client.h"
#include "json/parse.h"
#include "testing/account_fixture.h"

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
// `approved` allowed and `devices` listed; no account client.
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

// False when the account client cannot be built.
inline bool sign_in_for_transfers(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                                  const AccountService& service, asio::any_io_executor executor,
                                  const core::account_trust::PeerScope& peer) {
  auto built = account::build_client(service.url(), service.ca_pem(), endpoint_of(1), std::move(executor));
  if (!built) return false;
  built->token.assign(43, 't');
  built->account_id = kAccountId;
  built->device_id = device_uuid(1);
  session->account = std::move(*built);
  session->device_id = device_uuid(1);
  session->endpoint_id = endpoint_of(1);
  core::json::Value devices = core::json::parse(R"([{"id":")" + peer.device_id + R"(","endpoint_id":")" +
                                                peer.endpoint_id + R"(","revoked":false}])")
                                  .value();
  sign_in_for_cloud(client, session, kAccountId, {peer}, std::move(devices));
  return true;
}

// The service's cloud lease for device 1 and `peer_device` under
// `grant_id`, with `tail` (its validity, or anything else) at the end.
inline std::string cloud_lease_answer(const std::string& peer_device, const std::string& grant_id,
                                      const std::string& tail = R"("valid_for_ms":30000)",
                                      const std::string& purpose = "cloud_sync",
                                      const std::string& provider = "google_drive") {
  return R"({"local_revocation_generation":0,"peer_revocation_generation":0,"ready":true,"purpose":")" + purpose +
         R"(","account_id":")" + kAccountId + R"(","local_device_id":")" + device_uuid(1) +
         R"(","local_endpoint_id":")" + endpoint_of(1) + R"(","peer_device_id":")" + peer_device +
         R"(","peer_endpoint_id":")" + endpoint_of(2) + R"(","provider":")" + provider + R"(","grant_id":")" +
         grant_id + "\"," + tail + "}";
}

}  // namespace quadrel::testing
