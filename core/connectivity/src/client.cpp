/*
 * Keeps the state of one client and changes it on commands, replies and the results of session
 * work. reset_session ends a session and raises the generation; work started for a session carries
 * that number, and the mutators drop its results once the number is stale. Session state lies
 * under the main lock, while queues, the trust offer, cloud data and the maintenance counter have
 * locks of their own. Requests to the host go out through build_status_snapshot; its answers come
 * back by id and reach a reply slot, which is called after its lock is released.
 */
#include "client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "client_browser.h"
#include "client_login.h"
#include "domain/endpoint_key.h"
#include "platform/clock.h"

namespace quadrel::client {

using core::json::Value;
namespace pd = core::processing_devices;

namespace {

Value phase_only(std::string_view phase) {
  Value status = Value::object();
  status.append("phase", Value(phase));
  return status;
}

// A function-local static, as is the executor below: one starter serves every client in the
// process. There is no lock around either, so they have to be set before other threads start using
// clients.
std::function<void(std::function<void()>, std::int64_t)>& task_starter() {
  static std::function<void(std::function<void()>, std::int64_t)> starter;
  return starter;
}

std::optional<asio::any_io_executor>& executor_slot() {
  static std::optional<asio::any_io_executor> executor;
  return executor;
}

// Asks cloud maintenance for a run; a forced one counts even while a run is
// in progress.
void request_maintenance_run(ClientState& client) {
  const std::lock_guard lock(client.maintenance_mutex);
  // Stops at the maximum rather than wrapping, so the count never goes down. Some callers hold the
  // main lock here, so code holding this mutex must not take the main lock.
  if (client.maintenance_requests != std::numeric_limits<std::uint64_t>::max()) ++client.maintenance_requests;
}

// Covers what is tied to one account rather than one session. A reset clears it only when told to
// forget the account, and mark_session_online when the account differs from the remembered owner.
void clear_account_bookkeeping(ClientState::State& state) {
  state.account_owner.reset();
  state.account_details.reset();
  state.account_refresh_at_ms.reset();
  state.account_refresh_requested = false;
  state.account_inactive_seen = false;
  state.inactive_count = 0;
}

// The id of an operation entry as an unsigned JSON integer.
std::optional<std::uint64_t> entry_id(const Value& entry) {
  const Value* id = entry.find("id");
  if (id == nullptr) return std::nullopt;
  return id->to_u64();
}

// An acknowledgement forgets a finished operation of that id; a running one
// ("phase" the string "pending") stays.
void forget_finished(std::optional<Value>& operation, std::uint64_t id) {
  // An entry without a readable id compares unequal to any id and stays.
  if (!operation || entry_id(*operation) != id) return;
  const Value* phase = operation->find("phase");
  if (phase != nullptr && phase->is_string() && phase->as_string() == "pending") return;
  operation.reset();
}

Value pending_operation(std::uint64_t id) {
  Value entry = Value::object();
  entry.append("id", Value(id));
  entry.append("phase", Value("pending"));
  return entry;
}

// Mutators act only for work of the client's current generation.
bool current(const ClientState& client, std::uint64_t generation) { return client.generation.load() == generation; }

// Counts up a number in the status: an absent or unreadable one becomes 1, 7 becomes 8, and the
// maximum stays. A status replaced as a whole starts again without the member.
void bump_revision(ClientState& client, std::uint64_t generation, std::string_view key) {
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return;
  Value& status = client.state.status;
  const Value* previous = status.find(key);
  std::uint64_t value = 0;
  if (previous != nullptr) value = previous->to_u64().value_or(0);
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
  status.set(key, Value(value));
}

std::optional<std::string> status_text(const Value& status, std::string_view key) {
  const Value* value = status.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

ClientState::ClientState() : jobs(std::make_shared<jobs::JobChannels>()) {
  state.status = phase_only("signed_out");
  cloud_transfers = Value::object();
}

void set_task_starter(std::function<void(std::function<void()>, std::int64_t)> starter) {
  task_starter() = std::move(starter);
}

void set_runtime_executor(asio::any_io_executor executor) { executor_slot() = std::move(executor); }
std::optional<asio::any_io_executor> runtime_executor() { return executor_slot(); }

void start_task(std::function<void()> task, std::int64_t delay_ms) {
  // Without a starter the task is dropped and never runs.
  if (task_starter()) task_starter()(std::move(task), delay_ms);
}

// ---- Reset ------------------------------------------------------------------

ResetResult reset_session(ClientState& client, bool forget_account, bool only_if_current,
                          std::uint64_t generation) {
  // These outlive the lock below, so the dropped save with its waiter and this function's hold on
  // the ended session go after the main lock is released.
  std::uint64_t next = 0;
  std::shared_ptr<SessionContext> ended;
  std::optional<PendingSessionSave> dropped_save;
  {
    const std::lock_guard lock(client.main);
    // A caller that acts for an older generation changes nothing and learns the present one.
    if (only_if_current && client.generation.load() != generation) return {false, client.generation.load()};
    next = client.generation.load() + 1;
    // Raised under the main lock, where the mutators also compare it: a late result either lands
    // before the clearing below or finds its number stale and is dropped.
    client.generation.store(next);
    client.network_changed.notify();
    auto& state = client.state;
    state.session_active = false;
    state.background_until_ms.reset();
    dropped_save = std::move(state.pending_save);
    state.pending_save.reset();
    state.device_access.reset();
    state.pairing_operation.reset();
    state.sharing_operation.reset();
    state.processing_open_pending = false;
    if (forget_account) clear_account_bookkeeping(state);
    state.status = phase_only("signed_out");
    ended = std::move(state.session);
    state.session.reset();
  }
  // The parts with locks of their own are cleared after the main lock is released, one at a time,
  // so none of those locks nests inside it here.
  client.jobs->close_all_channels();
  client.access_changed.notify();

  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
  {
    const std::lock_guard lock(client.cloud_operation_mutex);
    client.cloud_operation.reset();
  }
  client.cloud_requests.drop_all();
  {
    const std::lock_guard lock(client.cloud_transfers_mutex);
    client.cloud_transfers = Value::object();
  }
  std::optional<PendingTrust> trust;
  {
    const std::lock_guard lock(client.trust_mutex);
    trust = std::move(client.trust);
    client.trust.reset();
  }
  // The waiting side gets an empty answer instead of none at all. It is called outside the trust
  // lock, so that lock is free if it offers or withdraws trust itself.
  if (trust && trust->slot) trust->slot(std::nullopt);
  client.records.drop_all();
  {
    const std::lock_guard lock(client.browser_mutex);
    client.browser_sign_in.reset();
  }
  std::optional<account_browser::WorkspaceSignIn> parked;
  {
    const std::lock_guard lock(client.workspace_mutex);
    parked = std::move(client.workspace_sign_in);
    client.workspace_sign_in.reset();
  }
  if (parked) client_browser::log_out_abandoned(std::move(*parked));
  if (ended && ended->transport) {
    // Nothing of the session may reach a peer any more; the endpoint shuts
    // down in a task of its own.
    lib::set_network_flags(*ended->transport, 1);
    if (const auto executor = runtime_executor()) {
      asio::co_spawn(asio::make_strand(*executor), lib::shutdown_endpoint(ended->transport), asio::detached);
    }
  }
  if (ended && ended->account) {
    // The ended session's clock goes now; its tokens are signed out at the
    // service by a task of their own.
    account::clear_session(*ended->account);
    start_logout(*ended->account);
  }
  return {true, next};
}

// ---- Snapshot ---------------------------------------------------------------

pd::DecisionContext current_identity(const ClientState::State& state, std::span<const pd::AccountDevice> roster) {
  // Ids are taken from the published status, not from the session, so a status without them gives
  // an identity without them. `active` needs both the session flag and the phase "online": a
  // session that is "waiting" does not count.
  pd::DecisionContext context;
  context.account_id = status_text(state.status, "account_id");
  context.device_id = status_text(state.status, "device_id");
  context.active = state.session_active && status_text(state.status, "phase") == "online";
  context.keep_on_device = state.preferences.keep_on_device;
  context.foreground = state.preferences.foreground;
  context.capturing = state.preferences.capturing;
  context.approved_peers = state.approved_peers;
  context.roster = roster;
  return context;
}

namespace {

// The session's clock window, shown only while the session is online and
// active in the foreground without a capture. The caller holds the main
// lock.
Value account_clock(const ClientState& client) {
  const auto& state = client.state;
  const Value* active = state.status.find("active");
  // A session of an older generation shows no clock, and neither does one whose status lacks
  // "active" as a true boolean; null stands for no clock in each case.
  if (!state.session || !state.session->account || state.session->generation != client.generation.load() ||
      !state.session_active || status_text(state.status, "phase") != "online" || active == nullptr ||
      !active->is_bool() || !active->as_bool() || !state.preferences.foreground || state.preferences.capturing) {
    return Value(nullptr);
  }
  const auto window = account::session_window(*state.session->account);
  return window ? account::clock_window_value(*window) : Value(nullptr);
}

}  // namespace

// A poll is not a pure read: it takes requests out of two queues, so a request is shown to the
// host in one snapshot only. The pending save and the trust offer are copied and come back in
// later snapshots until they are confirmed, replaced or dropped.
Value build_status_snapshot(ClientState& client) {
  Value status;
  Value session = nullptr;
  {
    const std::lock_guard lock(client.main);
    const auto& state = client.state;
    status = state.status;
    status.as_object().reserve(status.as_object().size() + 10);  // the keys added below
    status.append("account_clock", account_clock(client));
    status.append("connectivity", phase_only("paused"));
    const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
    status.append("processing", pd::processing_status(current_identity(state, roster),
                                                   state.preferences.processing_target));
    // Details kept from an earlier account are left out unless their owner is the account in the
    // status.
    if (state.account_owner && state.account_details && status_text(state.status, "account_id") == state.account_owner) {
      status.append("account", *state.account_details);
    }
    if (state.pairing_operation) status.append("pairing_operation", *state.pairing_operation);
    if (state.sharing_operation) status.append("sharing_operation", *state.sharing_operation);
    if (state.device_access) status.append("device_access", *state.device_access);
    if (state.pending_save) {
      session = Value::object();
      session.append("id", Value(state.pending_save->id));
      session.append("value", core::account_session::account_session_value(state.pending_save->session));
    }
  }

  // Held until the function returns, so the cloud and trust locks below are taken inside it. Code
  // that holds one of those must not wait for this one.
  const std::lock_guard requests_lock(client.records.mutex);
  Value requests = Value::array();
  // At most two leave per poll, so five queued requests take three polls: 2, 2 and 1. Just the
  // queue entry goes; the pending map, where deliver looks for the reply slot by id, is not
  // touched.
  for (std::size_t taken = 0; taken < 2 && !client.records.queue.empty(); ++taken) {
    RecordHostRequest request = std::move(client.records.queue.front());
    client.records.queue.pop_front();
    Value entry = Value::object();
    entry.append("command", std::move(request.command));
    entry.append("id", Value(request.id));
    entry.append("peer", core::account_trust::peer_scope_to_value(request.peer));
    requests.push(std::move(entry));
  }

  Value jobs = client.jobs->jobs_status();
  const Value* channels = jobs.find("channels");
  status.append("processing_channels", channels != nullptr ? *channels : Value(nullptr));

  Value cloud = Value::object();
  cloud.as_object().reserve(3);
  {
    const std::lock_guard lock(client.cloud_requests.mutex);
    Value cloud_requests = Value::array();
    auto& queue = client.cloud_requests.queue;
    for (std::size_t taken = 0; taken < 2 && !queue.empty(); ++taken) {
      CloudHostRequest request = std::move(queue.front());
      queue.pop_front();
      Value entry = Value::object();
      entry.append("command", std::move(request.command));
      entry.append("id", Value(request.id));
      cloud_requests.push(std::move(entry));
    }
    {
      // The lock order here is requests, then operation, then transfers.
      const std::lock_guard operation_lock(client.cloud_operation_mutex);
      cloud.append("operation", client.cloud_operation ? *client.cloud_operation : Value(nullptr));
    }
    cloud.append("requests", std::move(cloud_requests));
    const std::lock_guard transfers_lock(client.cloud_transfers_mutex);
    cloud.append("transfers", client.cloud_transfers);
    // The status repeats the transfers alone; operation and requests appear only in the snapshot's
    // own "cloud" member.
    status.append("cloud", client.cloud_transfers);
  }

  Value trust = nullptr;
  {
    const std::lock_guard lock(client.trust_mutex);
    if (client.trust) {
      trust = Value::object();
      trust.append("id", Value(client.trust->id));
      trust.append("snapshot", client.trust->snapshot);
    }
  }

  Value snapshot = Value::object();
  snapshot.as_object().reserve(6);
  snapshot.append("cloud", std::move(cloud));
  snapshot.append("jobs", std::move(jobs));
  snapshot.append("requests", std::move(requests));
  snapshot.append("session", std::move(session));
  snapshot.append("status", std::move(status));
  snapshot.append("trust", std::move(trust));
  return snapshot;
}

// ---- Session commands ------------------------------------------------------

void handle_login(ClientState& client, account::LoginOptions options) {
  // Forgets the account, as the login may be for another one.
  const ResetResult reset = reset_session(client, true, false, 0);
  {
    const std::lock_guard lock(client.main);
    // The lock was free since the reset, so another command may have reset again; its generation
    // then wins and this login never starts.
    if (!current(client, reset.generation)) return;
    client.state.status = phase_only("signing_in");
  }
  start_login(client.shared_from_this(), reset.generation, std::move(options));
}

void handle_resume(ClientState& client, const AccountSession& session) {
  // Keeps the account bookkeeping; mark_session_online clears it if the account turns out to
  // differ. The ids go into the status at once, but "active" stays false until trust is adopted.
  const ResetResult reset = reset_session(client, false, false, 0);
  {
    const std::lock_guard lock(client.main);
    if (!current(client, reset.generation)) return;
    Value status = phase_only("restoring");
    status.append("account_id", Value(session.account_id));
    status.append("device_id", Value(session.device_id));
    status.append("active", Value(false));
    client.state.status = std::move(status);
  }
  start_resume(client.shared_from_this(), reset.generation, session);
}

void handle_session_saved(ClientState& client, std::uint64_t id) {
  std::function<void()> waiter;
  const std::lock_guard lock(client.main);
  auto& save = client.state.pending_save;
  // An id that does not match belongs to a save already replaced or dropped; confirming it must
  // not clear the newer one.
  if (!save || save->id != id) return;
  waiter = std::move(save->waiter);
  save.reset();
  if (waiter) waiter();
}

void handle_preferences(ClientState& client, const Preferences& next) {
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  // A reference to the stored preferences, so every comparison has to come before they are
  // overwritten below.
  const Preferences& previous = state.preferences;
  // The same conditions under which handle_background_sync opens a window; when the new
  // preferences break one, an open window closes at once.
  const bool window_allowed = !next.foreground && !next.capturing && next.sync_enabled && !next.keep_on_device;
  const bool network_inputs = previous.sync_enabled != next.sync_enabled ||
                              previous.keep_on_device != next.keep_on_device ||
                              previous.foreground != next.foreground || previous.capturing != next.capturing;
  const bool target_changed = previous.processing_target != next.processing_target;
  if (network_inputs || target_changed || previous.desktop_available != next.desktop_available) {
    client.access_changed.notify();
  }
  // A changed target or desktop availability signals access_changed but not network_changed.
  // Changes that decide whether the network may be used also raise the cloud generation and ask
  // for a maintenance run.
  if (network_inputs) {
    client.network_changed.notify();
    client.cloud_generation.fetch_add(1);
    request_maintenance_run(client);
  }
  if (target_changed) ++state.processing_target_counter;
  client.jobs->close_channels(next, next.desktop_available);
  state.preferences = next;
  if (!window_allowed) state.background_until_ms.reset();
}

void end_background_window(ClientState& client, std::int64_t until_ms) {
  {
    const std::lock_guard lock(client.main);
    // The end time identifies the window. If one ending at 5000 was replaced by one ending at
    // 9000, the first timer finds 9000 here and leaves it open; a window already closed is passed
    // over as well.
    if (client.state.background_until_ms != until_ms) return;
    client.state.background_until_ms.reset();
    client.access_changed.notify();
  }
  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
}

void handle_background_sync(ClientState& client, std::uint64_t duration_ms) {
  std::optional<std::int64_t> window;
  {
    const std::lock_guard lock(client.main);
    const Preferences& preferences = client.state.preferences;
    // A duration of zero closes an open window, as does any preference that forbids one.
    if (duration_ms != 0 && !preferences.foreground && !preferences.capturing && preferences.sync_enabled &&
        !preferences.keep_on_device) {
      // Capped while still unsigned, so a huge duration becomes the cap and not a negative length.
      const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(duration_ms, kMaxBackgroundWindowMs));
      window = core::platform::monotonic_ms() + length;
    }
    client.state.background_until_ms = window;
    client.cloud_generation.fetch_add(1);
    request_maintenance_run(client);
    client.access_changed.notify();
  }
  if (!window) return;
  // The timer holds a weak pointer so that it does not keep a closed client alive.
  const std::weak_ptr<ClientState> weak = client.weak_from_this();
  const std::int64_t until = *window;
  start_task(
      [weak, until] {
        if (const auto held = weak.lock()) end_background_window(*held, until);
      },
      until - core::platform::monotonic_ms());
}

void handle_refresh(ClientState& client) {
  std::shared_ptr<lib::PeerTransport> transport;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    // Only an account last seen inactive gets the refresh request, with its count started over;
    // for others a refresh just reports a network change.
    if (state.account_inactive_seen) {
      state.account_refresh_requested = true;
      state.inactive_count = 0;
    }
    // The copied pointer keeps the transport alive for the call below, made after the lock is
    // released.
    if (state.session) transport = state.session->transport;
  }
  if (transport) lib::notify_network_change(*transport);
  client.network_changed.notify();
}

Outcome handle_validate_processing_target(ClientState& client, const ProcessingTarget& target) {
  const std::lock_guard lock(client.main);
  const auto roster = core::account_trust::read_account_devices(client.state.status.find("devices"));
  if (pd::is_selectable(current_identity(client.state, roster), target)) return {};
  return refuse(FailureKind::Authorization);
}

Outcome handle_approvals(ClientState& client, const std::vector<PeerScope>& peers) {
  // The whole list is checked before anything changes, so one bad key or one peer too many leaves
  // the old approvals in place.
  if (peers.size() > kMaxApprovedPeers) return refuse(FailureKind::Configuration);
  for (const PeerScope& peer : peers) {
    if (!core::domain::parse_endpoint_key(peer.endpoint_id, core::text::HexCase::Either)) {
      return refuse(FailureKind::Configuration);
    }
  }
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  ++state.approvals_counter;
  client.access_changed.notify();
  if (!state.session) {
    state.approved_peers = peers;
    return {};
  }
  // With a session the list is confirmed again by the host in the next
  // session round, which installs it; until then nothing is approved.
  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
  // adopt_trust is what makes the session active again and fills the list.
  state.session_active = false;
  state.trusted_snapshot.reset();
  state.approved_peers.clear();
  return {};
}

Outcome handle_device_access(ClientState& client, const PeerScope& peer, bool revoked) {
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (!state.session) return refuse(FailureKind::Authorization);
    // The peer must be another device of the same account; a device cannot change its own access
    // here.
    if (peer.account_id != state.session->account_id || peer.device_id == state.session->device_id) {
      return refuse(FailureKind::Authorization);
    }
    if (state.device_access) {
      const Value* phase = state.device_access->find("phase");
      // A request still pending blocks the next; an entry in another phase is simply overwritten.
      if (phase != nullptr && phase->is_string() && phase->as_string() == "pending") {
        return refuse(FailureKind::Authorization);
      }
    }
    const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
    const bool listed = std::any_of(roster.begin(), roster.end(), [&](const pd::AccountDevice& device) {
      return device.id == peer.device_id && device.endpoint_id == peer.endpoint_id;
    });
    if (!listed) return refuse(FailureKind::Authorization);
    if (revoked) {
      client.access_changed.notify();
      // The approval goes before the key check, so even a refusal here leaves the peer unapproved.
      std::erase(state.approved_peers, peer);
      if (!core::domain::parse_endpoint_key(peer.endpoint_id, core::text::HexCase::Either)) {
        return refuse(FailureKind::Identity);
      }
    }
    Value entry = Value::object();
    entry.append("peer", core::account_trust::peer_scope_to_value(peer));
    entry.append("phase", Value("pending"));
    entry.append("revoked", Value(revoked));
    state.device_access = std::move(entry);
  }
  if (revoked) {
    // Requests of that peer are no longer the host's to answer.
    const std::lock_guard lock(client.records.mutex);
    // This removes requests the host has not polled yet; reply slots in the pending map are left
    // alone.
    std::erase_if(client.records.queue, [&](const RecordHostRequest& request) { return request.peer == peer; });
  }
  return {};
}

Outcome handle_pairing(ClientState& client, std::uint64_t id, bool cancel) {
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  // A cancel is accepted without an active session, a new pairing is not. A finished operation
  // blocks as well, until handle_pairing_done acknowledges it.
  if (!state.session || state.pairing_operation || !(cancel || state.session_active)) {
    return refuse(FailureKind::Authorization);
  }
  state.pairing_operation = pending_operation(id);
  return {};
}

void handle_pairing_done(ClientState& client, std::uint64_t id) {
  const std::lock_guard lock(client.main);
  forget_finished(client.state.pairing_operation, id);
}

Outcome handle_sharing(ClientState& client, std::uint64_t id, const std::string& account_id) {
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  const Preferences& preferences = state.preferences;
  // As with pairing, an unacknowledged operation blocks the next one. The account must be the
  // session's own, but the session need not be active.
  if (state.sharing_operation || preferences.keep_on_device || !preferences.foreground || preferences.capturing ||
      !state.session || state.session->account_id != account_id) {
    return refuse(FailureKind::Authorization);
  }
  state.sharing_operation = pending_operation(id);
  return {};
}

void handle_sharing_done(ClientState& client, std::uint64_t id) {
  const std::lock_guard lock(client.main);
  forget_finished(client.state.sharing_operation, id);
}

Outcome handle_cloud(ClientState& client, std::uint64_t id, bool) {
  {
    const std::lock_guard lock(client.main);
    // Deferred is for what can change while the session lasts, the background or an operation not
    // yet acknowledged; a missing session gives Authorization.
    if (!client.state.preferences.foreground) return refuse(FailureKind::Deferred);
    // Cloud integration work runs over the session's peer network.
    if (!client.state.session) return refuse(FailureKind::Authorization);
  }
  const std::lock_guard lock(client.cloud_operation_mutex);
  if (client.cloud_operation) return refuse(FailureKind::Deferred);
  client.cloud_operation = pending_operation(id);
  return {};
}

void handle_cloud_done(ClientState& client, std::uint64_t id) {
  const std::lock_guard lock(client.cloud_operation_mutex);
  forget_finished(client.cloud_operation, id);
}

namespace {

// Erasing the slot under the lock lets one answer through: a second reply with the same id finds
// nothing and gives false. The slot is called after the lock is released, so the queue is free if
// it leads to another request.
template <class Request>
bool deliver(HostQueue<Request, HostAnswer>& queue, std::uint64_t id, HostAnswer answer) {
  ReplySlot<HostAnswer> slot;
  {
    const std::lock_guard lock(queue.mutex);
    const auto found = queue.pending.find(id);
    if (found == queue.pending.end()) return false;
    slot = std::move(found->second);
    queue.pending.erase(found);
  }
  if (!slot) return false;
  slot(std::move(answer));
  return true;
}

}  // namespace

// A reply nobody waits for is dropped silently, unlike in handle_reply, which reports it.
void handle_cloud_reply(ClientState& client, std::uint64_t id, HostAnswer answer) {
  (void)deliver(client.cloud_requests, id, std::move(answer));
}

bool handle_reply(ClientState& client, std::uint64_t id, HostAnswer answer) {
  return deliver(client.records, id, std::move(answer));
}

void handle_trust_reply(ClientState& client, std::uint64_t id, TrustAnswer answer) {
  ReplySlot<TrustAnswer> slot;
  {
    const std::lock_guard lock(client.trust_mutex);
    // A reply to an offer since replaced or withdrawn has an old id and is ignored.
    if (!client.trust || client.trust->id != id) return;
    slot = std::move(client.trust->slot);
    client.trust.reset();
  }
  if (slot) slot(std::move(answer));
}

Outcome handle_processing_open(ClientState& client, std::uint64_t id, const PeerScope& peer) {
  // Read before the checks, so the answer carries the generation seen when the request arrived.
  const std::uint64_t generation = client.jobs->current_generation();
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (!state.session || state.processing_open_pending) return refuse(FailureKind::Authorization);
    // The peer has to be the chosen target, and its availability NeedsConnection; any other
    // availability is refused.
    if (state.preferences.processing_target != ProcessingTarget(peer)) return refuse(FailureKind::Authorization);
    const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
    if (pd::target_availability(current_identity(state, roster), peer) != pd::Availability::NeedsConnection) {
      return refuse(FailureKind::Authorization);
    }
    // No connection to another device can be opened from here yet: the
    // open ends at once, unreachable.
    state.processing_open_pending = false;
  }
  client.jobs->finish_open(id, generation, refuse(FailureKind::Unreachable),
                           runtime_executor().value_or(asio::any_io_executor{}));
  return {};
}

void report_processing_failure(ClientState& client, std::uint64_t id, FailureKind kind) {
  const std::uint64_t generation = client.jobs->current_generation();
  client.jobs->post_reply(generation, jobs::error_reply(id, kind));
}

// ---- Mutators -------------------------------------------------------------------

namespace {

Value signed_out_with(std::string_view code) {
  Value status = phase_only("signed_out");
  status.append("error", Value(code));
  return status;
}

// Whether the context is the client's current session; the caller holds
// the main lock.
bool is_current_session(const ClientState& client, const SessionContext& context) {
  // Comparing addresses tells a context from another one of the same account, whose ids would be
  // equal.
  return client.state.session.get() == &context && current(client, context.generation);
}

}  // namespace

void mark_signed_out(ClientState& client, std::uint64_t generation, FailureKind kind) {
  const std::lock_guard lock(client.main);
  // The whole status is replaced, so ids, roster and revisions go with the old one.
  if (current(client, generation)) client.state.status = signed_out_with(status_code(kind));
}

void mark_not_authorized(ClientState& client, std::uint64_t generation) {
  const std::lock_guard lock(client.main);
  if (current(client, generation)) client.state.status = signed_out_with("not_authorized");
}

void set_renewal_phase(ClientState& client, std::uint64_t generation, const AccountSession& session,
                       std::string_view phase, std::optional<std::string_view> error) {
  // The status is built without the lock; replace_status compares the generation and drops it when
  // stale.
  Value status = phase_only(phase);
  if (error) status.append("error", Value(std::string(*error)));
  status.append("account_id", Value(session.account_id));
  status.append("device_id", Value(session.device_id));
  status.append("active", Value(false));
  (void)replace_status(client, generation, std::move(status));
}

bool replace_status(ClientState& client, std::uint64_t generation, Value status) {
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return false;
  client.state.status = std::move(status);
  return true;
}

std::optional<std::uint64_t> store_session_save(ClientState& client, std::uint64_t generation,
                                                AccountSession session, std::function<void()> waiter) {
  // Declared before the lock, so it is destroyed after the lock is released, along with the old
  // waiter, which is not called.
  std::optional<PendingSessionSave> replaced;
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return std::nullopt;
  auto& state = client.state;
  replaced = std::move(state.pending_save);
  // Each save gets a new id, so a late confirmation of the replaced one does not match this one.
  state.pending_save = PendingSessionSave{++state.next_save_id, std::move(session), std::move(waiter)};
  return state.pending_save->id;
}

void set_waiting(ClientState& client, std::uint64_t generation) {
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return;
  // Unlike replace_status this keeps the other members, so ids and roster stay visible while
  // waiting.
  client.state.status.set("phase", Value("waiting"));
  client.state.status.set("error", Value("service_unavailable"));
}

bool mark_session_online(ClientState& client, std::shared_ptr<SessionContext> context,
                         std::optional<AccountSession> offer) {
  const std::lock_guard lock(client.main);
  if (!current(client, context->generation)) return false;
  auto& state = client.state;
  // Online does not yet mean trusted: "active" starts false and the roster empty, to be filled in
  // by adopt_trust and apply_device_roster.
  Value status = phase_only("online");
  status.append("account_id", Value(context->account_id));
  status.append("device_id", Value(context->device_id));
  status.append("endpoint_id", Value(context->endpoint_id));
  status.append("active", Value(false));
  status.append("devices", Value::array());
  status.append("peers", Value::object());
  state.status = std::move(status);
  // After a resume of the same account the details survive and can be shown right away; another
  // account's are cleared.
  if (state.account_owner != context->account_id) {
    clear_account_bookkeeping(state);
    state.account_owner = context->account_id;
  }
  state.trusted_snapshot.reset();
  state.session = std::move(context);
  // An older save is dropped even when there is no new offer; an offered one has no waiter to
  // call.
  state.pending_save.reset();
  if (offer) {
    state.pending_save = PendingSessionSave{++state.next_save_id, std::move(*offer), nullptr};
  }
  client.access_changed.notify();
  client.network_changed.notify();
  return true;
}

void apply_device_roster(ClientState& client, const SessionContext& context, bool active,
                         const std::vector<core::account_trust::AccountDevice>& devices) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.account_inactive_seen = !active;
  // Counts inactive rosters since the last active one or refresh, stopping at the maximum.
  if (active) {
    state.inactive_count = 0;
  } else if (state.inactive_count != std::numeric_limits<std::uint32_t>::max()) {
    ++state.inactive_count;
  }
  // A roster can take activity away but not give it; adopt_trust is where the flag is set.
  state.session_active = state.session_active && active;
  Value list = Value::array();
  for (const auto& device : devices) list.push(core::account_trust::account_device_value(device));
  state.status.set("phase", Value("online"));
  state.status.set("error", Value(nullptr));
  state.status.set("devices", std::move(list));
  if (!active) state.status.set("active", Value(false));
  client.access_changed.notify();
}

void apply_roster_failure(ClientState& client, const SessionContext& context, FailureKind kind) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.session_active = false;
  client.network_changed.notify();
  // An inactive account still has a working session, so the phase is "online" and a refresh is
  // requested. A refusal signs the client out and drops the pending save, so the host is no longer
  // asked to store it. Anything else counts as passing trouble: ids and roster stay and the phase
  // is "waiting".
  if (kind == FailureKind::AccountInactive) {
    state.status.set("phase", Value("online"));
    state.status.set("active", Value(false));
    state.status.set("error", Value(nullptr));
    state.account_inactive_seen = true;
    state.account_refresh_requested = true;
  } else if (kind == FailureKind::Authorization) {
    state.status = signed_out_with("not_authorized");
    state.pending_save.reset();
  } else {
    state.status.set("phase", Value("waiting"));
    state.status.set("active", Value(false));
    state.status.set("error", Value(status_code(kind)));
  }
}

// The counterpart of adopt_trust: activity stops while the question of trust is open, and
// adopt_trust turns both status members round again.
void mark_trust_pending(ClientState& client, const SessionContext& context) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  client.state.session_active = false;
  client.state.status.set("active", Value(false));
  client.state.status.set("trust_pending", Value(true));
  client.network_changed.notify();
}

void adopt_trust(ClientState& client, const SessionContext& context, Value snapshot, std::vector<PeerScope> approved) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.trusted_snapshot = std::move(snapshot);
  // Peers beyond the limit are cut from the end, whereas handle_approvals refuses such a list
  // outright.
  if (approved.size() > kMaxApprovedPeers) approved.resize(kMaxApprovedPeers);
  state.approved_peers = std::move(approved);
  state.session_active = true;
  state.status.set("active", Value(true));
  state.status.set("trust_pending", Value(false));
  client.access_changed.notify();
  client.network_changed.notify();
}

void apply_account_details(ClientState& client, const SessionContext& context, Value details) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  // Details are taken only while their account is still the remembered owner.
  if (client.state.account_owner == context.account_id) client.state.account_details = std::move(details);
}

std::uint64_t offer_trust(ClientState& client, Value snapshot, ReplySlot<TrustAnswer> slot) {
  std::optional<PendingTrust> replaced;
  std::uint64_t id = 0;
  {
    // There is room for one offer. The new one takes the place under the lock, and the one
    // replaced gets an empty answer afterwards, so its waiter is not left hanging.
    const std::lock_guard lock(client.trust_mutex);
    id = ++client.last_trust_id;
    replaced = std::move(client.trust);
    client.trust = PendingTrust{id, std::move(snapshot), std::move(slot)};
  }
  if (replaced && replaced->slot) replaced->slot(std::nullopt);
  return id;
}

void withdraw_trust(ClientState& client, std::uint64_t id) {
  std::optional<PendingTrust> dropped;
  {
    const std::lock_guard lock(client.trust_mutex);
    // An offer already answered or replaced is left alone, so withdrawing late or twice has no
    // effect.
    if (!client.trust || client.trust->id != id) return;
    dropped = std::move(client.trust);
    client.trust.reset();
  }
  if (dropped->slot) dropped->slot(std::nullopt);
}

void bump_sync_revision(ClientState& client, std::uint64_t generation) {
  bump_revision(client, generation, "sync_revision");
}

void bump_records_revision(ClientState& client, std::uint64_t generation) {
  bump_revision(client, generation, "records_revision");
}

// Packs three switches into one number: bit 0 for keep_on_device, bit 8 for sync, bit 16 for
// processing. An active foreground session without a capture, with sync on and the desktop
// available, gives 256 + 65536 = 65792; keep_on_device clears the other two and gives 1, the value
// reset_session sends.
std::uint32_t network_flags(const ClientState::State& state, std::int64_t now_ms) {
  const Preferences& p = state.preferences;
  // The window ends at its stated time even if the timer has not run yet; when now_ms equals the
  // end it is closed. It extends sync alone, as processing needs the foreground.
  const bool window = state.background_until_ms && now_ms < *state.background_until_ms;
  const bool off = p.keep_on_device;
  const bool sync =
      state.session_active && p.sync_enabled && !p.keep_on_device && (p.foreground || window) && !p.capturing;
  const bool processing = state.session_active && p.foreground && !p.capturing && !p.keep_on_device &&
                          (p.desktop_available || p.processing_target.has_value());
  return static_cast<std::uint32_t>(off) | (static_cast<std::uint32_t>(sync) << 8) |
         (static_cast<std::uint32_t>(processing) << 16);
}

}  // namespace quadrel::client
