// The signed-in session's loop and the record-sync tasks it drives.
//
// Each round checks the device roster, runs the trust step, fetches
// missing account details, tells the service how this device is reached
// (presence) and starts at most one outgoing record-sync exchange; a peer's
// exchange arrives through the accept loop. What they learn reaches the
// host only through the status mutators of `client`.
//
// After each round the loop starts a shared-sync pass when one is due.
//
// Between rounds the loop sleeps as the session's connectivity asks (every
// 4 s without a connectivity configuration, else by its heartbeat).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account.h"
#include "client.h"
#include "client_idle.h"
#include "cloud_transfer/maintenance_task.h"
#include "lib/peer_session.h"
#include "records/channel.h"

namespace quadrel::client {

inline constexpr std::int64_t kPresenceDelayMs = 4000;
inline constexpr std::int64_t kInactiveWaitMs = 15000;
inline constexpr std::int64_t kLongestWaitMs = 300000;
inline constexpr std::int64_t kChangeHintLimitMs = 1000;
inline constexpr std::int64_t kAccountRecheckMs = 60000;
inline constexpr std::int64_t kRefreshLeadMs = 60000;
inline constexpr std::int64_t kIncomingLingerMs = 5000;

// Ends once the session is no longer the client's: the account-session
// watch that the session's tasks race.
asio::awaitable<void> wait_session_gone(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context);

// The loop of one session: rounds until the session is no longer the
// client's, waiting between them (or less after a "refresh").
asio::awaitable<void> run_session(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context);
// One round; returns at once while another round of the session runs.
asio::awaitable<void> session_round(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context);
// The wait after a round: the inactive back-off (15 s doubling to 300 s)
// or the presence delay.
std::int64_t round_wait_ms(const ClientState::State& state);

// How one record-sync exchange ended: failed with a kind, or done, clean
// unless marked incomplete.
struct SyncOutcome {
  Outcome result;
  bool clean = false;
};

// One exchange toward a peer this device chose, on a connection opened
// through rendezvous (the peer proving the endpoint the roster lists), this
// device pulling first, under the sync permit that the round claimed
// (pushing a cloud task aside unless it is a cloud check) and that it holds
// until it ends. An exchange a peer started claims it forced.
asio::awaitable<void> run_outgoing_sync(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        std::string peer_device_id, std::string peer_endpoint_id,
                                        std::optional<client_idle::SyncKey> idle_key,
                                        cloud_maintenance::SyncClaim claim);
// The host's record requests on behalf of `peer` while the session of
// `generation` is the client's: a refused or unanswered request is
// "deferred", one the host failed "storage".
records::RecordHost peer_record_host(std::shared_ptr<ClientState> client, std::uint64_t generation, PeerScope peer);
// One exchange a peer started on this device's endpoint.
asio::awaitable<void> run_incoming_sync(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        lib::SessionGuard connection);

// The record-sync peers that need an exchange, in order: listed in the
// roster and, while the service understands change tokens, not idle.
std::vector<std::string> filter_sync_peers(const client_idle::IdleTracker& store,
                                           const std::vector<std::string>& peers,
                                           const std::vector<core::account_trust::AccountDevice>& roster,
                                           const std::optional<client_idle::LocalToken>& local, bool change_version,
                                           std::int64_t now_ms);

}  // namespace quadrel::client
