// A client signed in for cloud transfers without the session loop: its
// account client built against the scripted service for device 1, the
// session current, in front, sync on, and one approved peer listed
// unrevoked. For the tests and benchmarks of the cloud runs.
#pragma once

#include <memory>

#include "client.h"
#include "json/parse.h"
#include "testing/account_fixture.h"

namespace quadrel::testing {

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
  session->account_id = kAccountId;
  session->device_id = device_uuid(1);
  session->endpoint_id = endpoint_of(1);
  session->generation = client.generation.load();
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  state.session = session;
  state.session_active = true;
  state.preferences.sync_enabled = true;
  state.preferences.foreground = true;
  state.approved_peers = {peer};
  state.status = core::json::parse(R"({"devices":[{"id":")" + peer.device_id + R"(","endpoint_id":")" +
                                   peer.endpoint_id + R"(","revoked":false}]})")
                     .value();
  return true;
}

}  // namespace quadrel::testing
