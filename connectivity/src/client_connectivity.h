// The connectivity of a signed-in session: whether the device is reachable
// by its peers, when the next connectivity check is due and how long the
// session loop may sleep. A check fetches the connectivity configuration
// from the account service, publishes the configured relay for the peer
// endpoint, probes the configured STUN servers through the endpoint's own
// socket and records what it learned here.
//
// Locks, in the order they may be taken: the client's main lock, the
// state's lock, then the locks of the transport (its authorization and its
// STUN store). None is held across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "account.h"
#include "account_connectivity.h"
#include "failure.h"
#include "json/value.h"
#include "lib/peer_transport.h"
#include "lib/watch.h"
#include "processing_devices/targets.h"
#include "stun.h"

namespace quadrel::client {
class ClientState;
}

namespace quadrel::client_connectivity {

inline constexpr std::int64_t kCheckIntervalMs = 12000;
inline constexpr std::int64_t kSoonAfterStartMs = 2000;
inline constexpr std::int64_t kIdleWaitMs = 4000;
inline constexpr std::int64_t kShortestWaitMs = 1000;
inline constexpr std::size_t kMaxConfigBytes = 8192;
inline constexpr std::size_t kMaxEntityTagBytes = 256;
inline constexpr std::uint32_t kMaxProbes = 2;
inline constexpr std::chrono::milliseconds kProbeTimeLimit{1800};
inline constexpr std::string_view kConfigPath = "v1/connectivity/config";

struct ConnectivityRecord {
  std::optional<account_connectivity::Config> config;  // the last accepted one
  std::optional<std::string> entity_tag;                // of the answer that gave `config`
  std::int64_t next_check_at_ms = 0;                    // monotonic; no check starts before it
  std::optional<std::int64_t> checking_since_ms;        // the start of the latest check
  std::string_view phase = "checking";                  // "checking", "ready", "unavailable", "paused"
  std::uint32_t failures = 0;                           // saturating
  bool check_running = false;
  // The network changed while the running check ran: what it observed is
  // stale and the sooner next check stands.
  bool network_changed_during_check = false;
};

// One per session, shared by the client, the session loop and the running
// check.
struct ConnectivityState {
  // The wake-up signal: ends the session loop's sleep at once. Made without
  // watchers.
  lib::CounterWatch notifier;
  // Moved on by every pause: a running check is abandoned, and its outcome
  // dropped, once it moves.
  lib::CounterWatch change;
  // The session's transport: its STUN store and relay watch. None without
  // an endpoint.
  std::shared_ptr<lib::PeerTransport> transport;
  std::mutex mutex;
  ConnectivityRecord record;  // under `mutex`
};

// A new session's state: phase "checking", no check running, the next
// check now. Reads the monotonic clock once and wakes nobody.
std::shared_ptr<ConnectivityState> new_connectivity_state(std::shared_ptr<lib::PeerTransport> transport = nullptr);

// The preferences' rule: the session runs, nothing is kept on the device,
// no capture runs, in the foreground or inside the background-sync window,
// and sync is on or (in the foreground) processing may reach a device.
bool connectivity_wanted(const core::processing_devices::Preferences& preferences, bool session_running,
                         std::optional<std::int64_t> background_until_ms, std::int64_t now_ms);
// The rule for this state: besides the preferences', it is the current
// session's and the status shows "online". The caller holds the main lock.
bool wanted_locked(const client::ClientState& client, const ConnectivityState& state);
bool still_wanted(client::ClientState& client, const ConnectivityState& state);

// Starts a check when it is wanted and due, or pauses when it is not
// wanted. Called by the session loop in each pass.
void update_for_phase(const std::shared_ptr<client::ClientState>& client, const std::shared_ptr<ConnectivityState>& state);

// How long the session loop may sleep: 4 s while paused or without a
// configuration; otherwise the heartbeat with its jitter, bounded by 4 s
// while a check runs, else by the time to the next check (at least 1 s).
std::chrono::milliseconds next_wait(ConnectivityState& state);

// Moves the change counter on (a running check is abandoned), drops the
// STUN observations and the relay, shows "paused" and makes the next check
// due at once; the configuration and the failures stay.
void pause(ConnectivityState& state);
// The next check comes 2 s after the latest start, or now when none
// started. When the endpoint was told the network changed, the STUN
// observations go too and a running check's findings are stale.
void request_check(ConnectivityState& state, bool network_changed);

// The delay after the failure count reached `failures`: the configuration's
// backoff (or 1 s and 30 s without one) doubled per failure up to ten
// times, at least 2 s, at most the cap (at most 300 s).
std::int64_t retry_delay_ms(std::uint32_t failures, const std::optional<account_connectivity::Config>& config);
// The backoff, under the state's lock: observations dropped, "unavailable",
// one more failure, the next check after the retry delay.
void mark_unavailable(ConnectivityRecord& record, lib::PeerTransport* transport);

// The "connectivity" member of poll's status: exactly "phase" and
// "retry_after_ms". "ready" shows only while a STUN observation is current
// or the published relay is connected on the endpoint; otherwise
// "unavailable".
core::json::Value connectivity_status(ConnectivityState& state);

// ---- One check ---------------------------------------------------------------

// A usable entity tag: 1 to 256 bytes of visible ASCII or tab, quoted at
// both ends.
bool valid_entity_tag(std::string_view tag);

struct FetchedConfig {
  account_connectivity::Config config;
  std::optional<std::string> entity_tag;
};
// The configuration GET with the bearer token and, with a held tag,
// "If-None-Match"; a 304 keeps the held configuration.
asio::awaitable<core::Expected<FetchedConfig, FailureKind>> fetch_config(
    account::AccountClient account, std::optional<account_connectivity::Config> held,
    std::optional<std::string> entity_tag);

// What probing needs besides the configuration: the transport, how names
// resolve, and whether connectivity is still wanted before each probe.
struct ProbeContext {
  std::shared_ptr<lib::PeerTransport> transport;
  stun::HostResolution resolution;
  std::function<bool()> wanted;
};
// The addresses the probes observed: from the entry at `failures` mod n on,
// each entry at its first usable IPv4 and IPv6 address, at most 2 probes;
// `deferred` once connectivity is no longer wanted, `configuration` for an
// entry that does not parse.
asio::awaitable<core::Expected<std::vector<asio::ip::udp::endpoint>, FailureKind>> probe_servers(
    ProbeContext context, std::vector<account_connectivity::StunServer> servers, std::uint32_t failures);

struct CheckResult {
  account_connectivity::Config config;
  std::optional<std::string> entity_tag;
  std::vector<asio::ip::udp::endpoint> observed;
  std::vector<asio::ip::udp::endpoint> start_local_addresses;
};
// The work of one check: fetch, the checks after it, the relay, the probes.
asio::awaitable<core::Expected<CheckResult, FailureKind>> run_connectivity(
    std::shared_ptr<client::ClientState> client, std::shared_ptr<ConnectivityState> state,
    account::AccountClient account, std::optional<account_connectivity::Config> config,
    std::optional<std::string> entity_tag);

// The spawned task of one check: the work raced against the change
// counter, then its outcome applied.
asio::awaitable<void> connectivity_cycle(std::shared_ptr<client::ClientState> client,
                                         std::shared_ptr<ConnectivityState> state, account::AccountClient account,
                                         std::optional<account_connectivity::Config> config,
                                         std::optional<std::string> entity_tag, std::uint64_t counter);

// Applies a check's outcome; `abandoned` when the change counter moved
// before it ended.
void apply_outcome(client::ClientState& client, ConnectivityState& state, std::uint64_t counter, bool abandoned,
                   const core::Expected<CheckResult, FailureKind>* result);

}  // namespace quadrel::client_connectivity
