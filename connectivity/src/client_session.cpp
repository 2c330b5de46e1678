// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information. Every task is spawned on a strand of its own.
#include "client_session.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "client_browser.h"
#include "client_connectivity.h"
#include "client_sharing.h"
#include "client_trust.h"
#include "cloud_transfer/maintenance_run.h"
#include "cloud_transfer/provider_operations.h"
#include "direct_records/record_command.h"
#include "lib/clock_wait.h"
#include "platform/clock.h"
#include "records/exchange.h"
#include "rendezvous.h"

namespace quadrel::client {

using core::account_trust::AccountDevice;
using core::json::Value;

namespace {

bool is_current(const ClientState& client, const SessionContext& context) {
  return client.generation.load() == context.generation;
}

// The next peer's cloud check, when one is due; true when it started.
bool start_cloud_transfer_if_due(ClientState& client, const std::shared_ptr<SessionContext>& context) {
  const auto executor = runtime_executor();
  if (!executor) return false;
  return cloud_transfer::start_cloud_check(client, context, *executor, cloud_transfer::transfer_check_task());
}

// Right after a direct sync that did not fail, the peer's cloud storage
// may be tidied; the sync has given its permit back.
void start_maintenance_after(ClientState& client, const std::shared_ptr<SessionContext>& context,
                             const std::string& peer_device_id) {
  const auto executor = runtime_executor();
  if (!executor) return;
  cloud_maintenance::start_after_direct_sync(client, context, peer_device_id, *executor,
                                             cloud_maintenance::maintenance_task());
}

// ---- The exchange this device starts ---------------------------------------------------

using SyncConnection = core::Expected<lib::SessionGuard, FailureKind>;

// A sync connection toward the peer: refused at once while the endpoint's
// flags forbid sync, otherwise opened through rendezvous, given up
// ("closed") once the session is no longer the client's. The peer must
// prove the endpoint the roster lists for it ("identity").
asio::awaitable<SyncConnection> connect_for_sync(std::shared_ptr<ClientState> client,
                                                 std::shared_ptr<SessionContext> context, std::string peer_device_id,
                                                 std::string peer_endpoint_id) {
  using namespace asio::experimental::awaitable_operators;
  if (!context->transport || !context->account) co_return refuse(FailureKind::Closed);
  {
    const std::lock_guard lock(context->transport->authorization->mutex);
    if (!lib::purpose_enabled(context->transport->authorization->flags, lib::Purpose::Sync)) {
      co_return refuse(FailureKind::Authorization);
    }
  }
  auto connect = rendezvous::connect_to_peer(*context->account, context->transport, std::move(peer_device_id),
                                             account_rendezvous::Purpose::Sync);
  auto raced = co_await (std::move(connect) || wait_session_gone(client, context));
  if (raced.index() != 0) co_return refuse(FailureKind::Closed);
  SyncConnection connected = std::move(std::get<0>(raced));
  if (!connected) co_return connected;
  const std::shared_ptr<lib::PeerSession> session = (*connected)->session();
  if (lib::endpoint_id_text(session->peer_id()) != peer_endpoint_id) {
    lib::end_session(*session, lib::kEndedUnauthorized);
    co_return refuse(FailureKind::Identity);
  }
  co_return connected;
}

records::RecordHost exchange_host(const std::shared_ptr<ClientState>& client, std::uint64_t generation,
                                  const lib::PeerSession& session) {
  PeerScope peer{session.identity().account_id, session.identity().peer_device_id,
                 lib::endpoint_id_text(session.peer_id())};
  return peer_record_host(client, generation, std::move(peer));
}

SyncOutcome sync_outcome(const core::Expected<records::ExchangeProgress, FailureKind>& exchanged) {
  if (!exchanged) return SyncOutcome{refuse(exchanged.error()), false};
  return SyncOutcome{Outcome(), !exchanged->host_work_left && !exchanged->cloud_incomplete};
}

// The exchange on a connection this device opened: it pulls first.
asio::awaitable<SyncOutcome> run_sync_exchange(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                               std::shared_ptr<lib::PeerSession> session) {
  records::RecordHost host = exchange_host(client, generation, *session);
  const auto exchanged = co_await records::run_sync_exchange(std::move(session), std::move(host), true);
  co_return sync_outcome(exchanged);
}

// ---- The round's pieces ------------------------------------------------------------------

}  // namespace

// What the round reads of the state once, under the main lock. (Not
// file-local: it lives in a coroutine's frame.)
struct RoundView {
  bool off = false;
  bool sync = false;
  bool processing = false;
  bool desktop_available = false;
  std::vector<AccountDevice> approved_devices;  // roster order
  std::optional<PeerScope> first_peer;
};

namespace {

RoundView read_round_view(ClientState& client, const SessionContext& context,
                          const std::vector<AccountDevice>& roster) {
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  const std::uint32_t flags = network_flags(state, core::platform::monotonic_ms());
  RoundView view;
  view.off = (flags & 0xff) != 0;
  view.sync = ((flags >> 8) & 0xff) != 0;
  view.processing = ((flags >> 16) & 0xff) != 0;
  view.desktop_available = state.preferences.desktop_available;
  for (const AccountDevice& device : roster) {
    const PeerScope scope{context.account_id, device.id, device.endpoint_id};
    if (device.revoked) continue;
    if (std::find(state.approved_peers.begin(), state.approved_peers.end(), scope) == state.approved_peers.end()) {
      continue;
    }
    if (!view.first_peer) view.first_peer = scope;
    view.approved_devices.push_back(device);
  }
  return view;
}

// Bump the watchers, pause connectivity, start the idle store afresh.
void pause_session(ClientState& client, SessionContext& context) {
  client.access_changed.notify();
  if (context.connectivity) client_connectivity::pause(*context.connectivity);
  const std::lock_guard lock(context.idle_mutex);
  client_idle::reset(context.idle);
}

void note_access_lost(ClientState& client) {
  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
}

bool refresh_due(const account::AccountClient& account) {
  if (!account.refresh || account.refresh->spent) return false;
  const std::int64_t now = core::platform::now_unix_ms();
  if (now < 0) return false;
  const auto unsigned_now = static_cast<std::uint64_t>(now);
  const std::uint64_t lead = unsigned_now > std::numeric_limits<std::uint64_t>::max() - kRefreshLeadMs
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : unsigned_now + kRefreshLeadMs;
  return lead >= account.refresh->access_expires_at_ms;
}

// The account step's decision, under the main lock: whether the details
// are fetched now.
bool account_details_due(ClientState& client, const SessionContext& context) {
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  if (state.account_owner != context.account_id) {
    state.account_owner = context.account_id;
    state.account_details.reset();
    state.account_refresh_at_ms.reset();
    state.account_refresh_requested = false;
    state.account_inactive_seen = false;
    state.inactive_count = 0;
  }
  const std::int64_t now = core::platform::monotonic_ms();
  const bool due = !state.account_details && (state.account_refresh_requested || !state.account_refresh_at_ms ||
                                              now >= *state.account_refresh_at_ms);
  if (due || state.account_refresh_requested) {
    state.account_refresh_requested = false;
    state.account_refresh_at_ms = now + kAccountRecheckMs;
  }
  return due;
}

asio::awaitable<void> account_step(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context) {
  if (!account_details_due(*client, *context)) co_return;
  const account::AccountClient& account = *context->account;
  auto answer = co_await account::request_json(account, "v1/account", std::nullopt);
  std::optional<Value> details;
  if (answer) {
    auto email = account::read_account_details(*answer, account.account_id);
    if (email) details = account::account_details_value(*email);
  }
  apply_account_details(*client, *context, std::move(details));
}

void note_inactive_answer(ClientState& client, const SessionContext& context) {
  client.access_changed.notify();
  note_access_lost(client);
  bool active = false;
  {
    const std::lock_guard lock(client.main);
    active = client.state.session_active && client.generation.load() == context.generation;
  }
  if (active) client.jobs->close_all_channels();
}

Value change_hint_command() {
  Value command = Value::object();
  command.append("action", Value(core::direct_records::kRecordActions[1]));
  return command;
}

// This device's change token from the host's "change_hint" reply.
std::optional<client_idle::LocalToken> read_change_hint(const HostAnswer& answer) {
  if (answer.kind != HostAnswer::Kind::Answered) return std::nullopt;
  const Value* result = answer.reply.find("result");
  const Value* hint = answer.reply.find("hint");
  if (result == nullptr || !result->is_string() || result->as_string() != "change_hint" || hint == nullptr) {
    return std::nullopt;
  }
  const Value* token = hint->find("token");
  const Value* pending = hint->find("pending");
  if (token == nullptr || !token->is_string() || !client_idle::is_valid_token(token->as_string())) return std::nullopt;
  client_idle::LocalToken local;
  local.token = token->as_string();
  local.pending = pending != nullptr && pending->is_bool() && pending->as_bool();
  return local;
}

void keep_idle_store(SessionContext& context, const RoundView& view) {
  const std::lock_guard lock(context.idle_mutex);
  if (!view.sync) {
    client_idle::reset(context.idle);
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(view.approved_devices.size());
  for (const AccountDevice& device : view.approved_devices) keys.push_back(device.endpoint_id);
  client_idle::retain_peers(context.idle, keys);
}

// The change token presence may carry: none while the hint is held or a
// peer is unsettled.
std::optional<std::string> presence_token(SessionContext& context, const std::optional<client_idle::LocalToken>& hint) {
  if (!hint || hint->pending) return std::nullopt;
  const std::lock_guard lock(context.idle_mutex);
  if (!context.idle.unsettled.empty()) return std::nullopt;
  return hint->token;
}

core::Expected<Value, FailureKind> presence_body(SessionContext& context, const RoundView& view,
                                                 const std::optional<std::string>& token) {
  std::vector<account::Candidate> candidates;
  if (context.transport) candidates = lib::local_candidates(*context.transport);
  if (candidates.size() > lib::kMaxLocalCandidates) return refuse(FailureKind::Configuration);
  Value list = Value::array();
  for (const account::Candidate& candidate : candidates) list.push(account::candidate_json(candidate));
  Value body = Value::object();
  body.append("candidates", std::move(list));
  body.append("sync_enabled", Value(view.sync));
  body.append("desktop_ai", Value(view.desktop_available && view.processing));
  if (token) body.append("sync_token", Value(*token));
  return body;
}

bool understands_change_tokens(const Value& answer) {
  const Value* version = answer.find("sync_change_version");
  return version != nullptr && version->is_integer() && version->to_u64() == std::uint64_t{1};
}

asio::awaitable<Outcome> send_presence(std::shared_ptr<SessionContext> context, RoundView view,
                                       std::optional<client_idle::LocalToken> hint) {
  const account::AccountClient& account = *context->account;
  std::atomic<bool>& change_version = account.shared->change_version;
  std::optional<std::string> token;
  if (change_version.load() && view.sync) token = presence_token(*context, hint);
  auto body = presence_body(*context, view, token);
  if (!body) co_return refuse(body.error());
  auto answer = co_await account::request_json(account, "v1/presence", *body);
  if (!answer && answer.error() == FailureKind::Authorization && token) {
    change_version.store(false);
    token.reset();
    body = presence_body(*context, view, token);
    if (!body) co_return refuse(body.error());
    answer = co_await account::request_json(account, "v1/presence", *body);
  }
  if (!answer) co_return refuse(answer.error());
  change_version.store(understands_change_tokens(*answer));
  co_return Outcome{};
}

void presence_failed(ClientState& client, SessionContext& context, FailureKind kind) {
  pause_session(client, context);
  const bool inactive = kind == FailureKind::AccountInactive;
  if (inactive) {
    note_access_lost(client);
    client.jobs->close_all_channels();
  }
  mark_presence_failed(client, context, inactive, kind);
}

// The next record-sync peer in turn: the cursor is the client's, so a new
// session goes on counting.
std::size_t take_cursor(ClientState& client, std::size_t peers) {
  const std::lock_guard lock(client.main);
  const std::uint64_t cursor = client.state.sync_peer_cursor++;
  return static_cast<std::size_t>(cursor % peers);
}

const AccountDevice* find_device(const std::vector<AccountDevice>& roster, const std::string& id) {
  const auto found = std::find_if(roster.begin(), roster.end(), [&](const AccountDevice& d) { return d.id == id; });
  return found == roster.end() ? nullptr : &*found;
}

// Starts the exchange with the next peer in turn, when one needs it and
// the permit is free. The permit comes first: a round that finds it taken
// leaves the turn to the peer whose turn it was.
asio::awaitable<void> start_record_sync(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        std::vector<std::string> sync_peers, std::vector<AccountDevice> roster,
                                        std::optional<client_idle::LocalToken> hint) {
  if (start_cloud_transfer_if_due(*client, context)) co_return;
  const bool change_version = context->account->shared->change_version.load();
  std::vector<std::string> peers;
  {
    const std::lock_guard lock(context->idle_mutex);
    peers = filter_sync_peers(context->idle, sync_peers, roster, hint, change_version, core::platform::monotonic_ms());
  }
  if (peers.empty()) co_return;
  std::shared_ptr<cloud_transfer::CloudTaskSlot> slot = client->cloud_tasks;
  cloud_maintenance::SyncClaim claim =
      co_await cloud_maintenance::claim_sync_permit(std::move(slot), context->sync_permit, false);
  if (!claim.permit) co_return;
  const std::size_t index = take_cursor(*client, peers.size());
  const AccountDevice* device = find_device(roster, peers[index]);
  if (device == nullptr) co_return;
  std::optional<client_idle::SyncKey> key;
  if (change_version) {
    const std::lock_guard lock(context->idle_mutex);
    key = client_idle::sync_key(context->idle, hint, device->sync_token);
  }
  const auto executor = runtime_executor();
  if (!executor) co_return;
  asio::co_spawn(asio::make_strand(*executor),
                 run_outgoing_sync(client, context, device->id, device->endpoint_id, std::move(key), std::move(claim)),
                 asio::detached);
}

std::uint64_t connectivity_wakes(const SessionContext& context) {
  return context.connectivity ? context.connectivity->notifier.version() : 0;
}

// Waits until the deadline, a stored wake-up, a change of the observed
// addresses or the session's end.
asio::awaitable<void> wait_for_next_round(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                          std::int64_t deadline_ms) {
  const std::uint64_t wakes = connectivity_wakes(*context);
  while (is_current(*client, *context) && !context->wake.exchange(false) && connectivity_wakes(*context) == wakes) {
    if (core::platform::monotonic_ms() >= deadline_ms) co_return;
    co_await lib::sleep_one_slice();
  }
}

// ---- Record sync -----------------------------------------------------------------

std::string_view state_after(const SyncOutcome& outcome) {
  if (outcome.result) return "synced";
  return outcome.result.error() == FailureKind::Deferred ? "paused" : "waiting";
}

void settle_idle(SessionContext& context, const std::string& peer_key, const SyncOutcome& outcome,
                 const std::optional<client_idle::SyncKey>* record_key) {
  const std::lock_guard lock(context.idle_mutex);
  if (!outcome.result || !outcome.clean) {
    client_idle::mark_unsettled(context.idle, peer_key);
    return;
  }
  client_idle::clear_unsettled(context.idle, peer_key);
  if (record_key != nullptr) {
    client_idle::record_synced(context.idle, peer_key, *record_key, core::platform::monotonic_ms());
  }
}

bool session_ended(const lib::PeerSession& session) { return session.readiness.value() >= lib::kEndedUnauthorized; }

}  // namespace

asio::awaitable<void> wait_session_gone(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context) {
  while (is_current(*client, *context)) co_await lib::sleep_one_slice();
}

std::int64_t round_wait_ms(const ClientState::State& state) {
  if (!state.account_inactive_seen) return kPresenceDelayMs;
  const std::uint32_t n = state.inactive_count == 0 ? 0 : state.inactive_count - 1;
  return std::min(kInactiveWaitMs << std::min<std::uint32_t>(n, 5), kLongestWaitMs);
}

std::vector<std::string> filter_sync_peers(const client_idle::IdleTracker& store,
                                           const std::vector<std::string>& peers,
                                           const std::vector<AccountDevice>& roster,
                                           const std::optional<client_idle::LocalToken>& local, bool change_version,
                                           std::int64_t now_ms) {
  std::vector<std::string> kept;
  for (const std::string& id : peers) {
    const AccountDevice* device = find_device(roster, id);
    if (device == nullptr) continue;
    if (change_version && client_idle::is_idle(store, device->endpoint_id, local, device->sync_token, now_ms)) continue;
    kept.push_back(id);
  }
  return kept;
}

asio::awaitable<void> run_session(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context) {
  while (is_current(*client, *context)) {
    co_await session_round(client, context);
    client_sharing::start_shared_pass_if_due(client, context);
    std::int64_t wait = kPresenceDelayMs;
    bool retrying = false;
    {
      const std::lock_guard lock(client->main);
      wait = round_wait_ms(client->state);
      retrying = client->state.account_inactive_seen;
    }
    // Outside its own retry state the loop sleeps as connectivity asks:
    // 4 s without a configuration, else by its heartbeat and next check.
    if (!retrying && context->connectivity) wait = client_connectivity::next_wait(*context->connectivity).count();
    co_await wait_for_next_round(client, context, core::platform::monotonic_ms() + wait);
  }
}

asio::awaitable<void> session_round(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context) {
  const auto permit = context->round_permit.try_take();
  if (!permit || !is_current(*client, *context) || !context->account) co_return;
  const account::AccountClient account = *context->account;
  if (refresh_due(account)) {
    client_browser::start_refresh(client, context->generation, account);
    co_return;
  }

  const auto roster = co_await account::sync_devices(account);
  if (!roster) {
    pause_session(*client, *context);
    note_access_lost(*client);
    apply_roster_failure(*client, *context, roster.error());
    co_return;
  }
  const Outcome trusted = co_await client_trust::confirm_roster(client, context, *roster);
  if (!trusted) {
    pause_session(*client, *context);
    note_access_lost(*client);
    client->jobs->close_all_channels();
    mark_session_down(*client, *context, trusted.error());
    co_return;
  }
  co_await account_step(client, context);

  std::vector<std::string> sync_peers;
  if (!roster->active) note_inactive_answer(*client, *context);
  apply_device_roster(*client, *context, roster->active, roster->devices, sync_peers);
  if (!is_current(*client, *context)) co_return;
  // The roster set the endpoint's network flags that a check needs.
  if (context->connectivity) client_connectivity::update_for_phase(client, context->connectivity);
  const RoundView view = read_round_view(*client, *context, roster->devices);

  std::optional<client_idle::LocalToken> hint;
  if (view.sync && account.shared->change_version.load() && view.first_peer) {
    const PeerScope peer = *view.first_peer;
    Value command = change_hint_command();
    const HostAnswer answer =
        co_await ask_host_record(client, context->generation, peer, std::move(command), kChangeHintLimitMs);
    hint = read_change_hint(answer);
  }
  keep_idle_store(*context, view);

  if (roster->active) {
    const Outcome presence = co_await send_presence(context, view, hint);
    if (!presence) {
      presence_failed(*client, *context, presence.error());
      co_return;
    }
  }
  if (view.sync && !view.off) co_await start_record_sync(client, context, std::move(sync_peers), roster->devices, hint);
}

namespace {

// A refused or unanswered request is "deferred", one the host failed
// "storage".
asio::awaitable<records::HostReply> ask_host_for_peer(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                                      PeerScope peer, Value command) {
  HostAnswer answer = co_await ask_host_record(client, generation, std::move(peer), std::move(command));
  if (answer.kind == HostAnswer::Kind::Answered) co_return Value(answer.reply);
  FailureKind kind = FailureKind::Storage;
  if (answer.kind == HostAnswer::Kind::Deferred) kind = FailureKind::Deferred;
  co_return refuse(kind);
}

}  // namespace

records::RecordHost peer_record_host(std::shared_ptr<ClientState> client, std::uint64_t generation, PeerScope peer) {
  return [client = std::move(client), generation, peer = std::move(peer)](const Value& command) {
    return ask_host_for_peer(client, generation, peer, command);
  };
}

asio::awaitable<void> run_outgoing_sync(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        std::string peer_device_id, std::string peer_endpoint_id,
                                        std::optional<client_idle::SyncKey> idle_key,
                                        cloud_maintenance::SyncClaim claim) {
  const std::uint64_t generation = context->generation;
  set_peer_state(*client, generation, peer_device_id, "connecting");
  const SyncConnection connected = co_await connect_for_sync(client, context, peer_device_id, peer_endpoint_id);
  if (!connected) {
    set_peer_state(*client, generation, peer_device_id, "waiting");
    co_return;
  }
  set_peer_state(*client, generation, peer_device_id, "syncing");
  const std::shared_ptr<lib::PeerSession> session = (*connected)->session();
  const SyncOutcome outcome = co_await run_sync_exchange(client, generation, session);
  settle_idle(*context, peer_endpoint_id, outcome, &idle_key);
  if (outcome.result) bump_sync_revision(*client, generation);
  set_peer_state(*client, generation, peer_device_id, state_after(outcome));
  lib::end_session(*session, lib::kEndedClosed);
  claim = cloud_maintenance::SyncClaim();
  if (outcome.result) start_maintenance_after(*client, context, peer_device_id);
}

asio::awaitable<void> run_incoming_sync(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        lib::SessionGuard connection) {
  const std::shared_ptr<lib::PeerSession> session = connection->session();
  std::shared_ptr<cloud_transfer::CloudTaskSlot> slot = client->cloud_tasks;
  cloud_maintenance::SyncClaim claim =
      co_await cloud_maintenance::claim_sync_permit(std::move(slot), context->sync_permit, true);
  if (!claim.permit) {
    lib::end_session(*session, lib::kEndedClosed);
    co_return;
  }
  const std::uint64_t generation = context->generation;
  const std::string peer = session->identity().peer_device_id;
  set_peer_state(*client, generation, peer, "syncing");
  // The peer opened the connection: it pulls first.
  records::RecordHost host = exchange_host(client, generation, *session);
  const auto exchanged = co_await records::run_sync_exchange(session, std::move(host), false);
  const SyncOutcome outcome = sync_outcome(exchanged);
  // An incoming exchange settles the peer but never records it idle.
  settle_idle(*context, lib::endpoint_id_text(session->peer_id()), outcome, nullptr);
  if (outcome.result) bump_sync_revision(*client, generation);
  set_peer_state(*client, generation, peer, state_after(outcome));
  // The peer ends the session when it is done; five seconds at most.
  const std::int64_t deadline = core::platform::monotonic_ms() + kIncomingLingerMs;
  while (!session_ended(*session) && core::platform::monotonic_ms() < deadline) co_await lib::sleep_one_slice();
  lib::end_session(*session, lib::kEndedClosed);
  claim = cloud_maintenance::SyncClaim();
  if (outcome.result) start_maintenance_after(*client, context, peer);
}

}  // namespace quadrel::client
