/*
 * Holds the client's session state behind one main lock and carries out the host's commands, the
 * session's own status changes and the exchange of requests and replies with the host. Work
 * started for a session carries the generation it began under; a reset raises that number, so late
 * results find a different one and change nothing. Handlers check and change state under the main
 * lock, copy what they need, release it and then start the longer work, whose outcome comes back
 * through the finish, mark and apply functions. Results reach the host through the status
 * snapshot, which also hands out queued requests; replies find their waiter by id.
 */
#include "client.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "client_browser.h"
#include "client_connectivity.h"
#include "cloud_client.h"
#include "cloud_transfer/cloud_check.h"
#include "client_device_access.h"
#include "client_pairing.h"
#include "client_sharing.h"
#include "client_login.h"
#include "client_trust.h"
#include "domain/endpoint_key.h"
#include "platform/clock.h"
#include "rendezvous.h"
#include "text/digest.h"

namespace quadrel::client {

using core::json::Value;
namespace pd = core::processing_devices;

namespace {

// The phase goes in first and other keys are appended by the callers, so a status built here holds
// nothing from the one it replaces, such as an old error or device list.
Value phase_only(std::string_view phase) {
  Value status = Value::object();
  status.append("phase", Value(phase));
  return status;
}

// Never destroyed: the runtime's threads may still read them while the
// process exits.
std::function<void(std::function<void()>, std::int64_t)>& task_starter() {
  static auto* starter = new std::function<void(std::function<void()>, std::int64_t)>();
  return *starter;
}

// Allocated once and left alive for the same reason as the task starter above. It is empty until
// an executor is set, and the callers that spawn coroutines test for that first.
std::optional<asio::any_io_executor>& executor_slot() {
  static auto* executor = new std::optional<asio::any_io_executor>();
  return *executor;
}

// The caller holds the main lock. It runs when an account is forgotten and when a different
// account comes online, so details fetched for one account never stay behind for the next.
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
  // entry_id gives an empty optional for an entry without a usable id, and that is unequal to
  // every number, so such an entry is left in place.
  if (!operation || entry_id(*operation) != id) return;
  const Value* phase = operation->find("phase");
  if (phase != nullptr && phase->is_string() && phase->as_string() == "pending") return;
  operation.reset();
}

// Mutators act only for work of the client's current generation.
bool current(const ClientState& client, std::uint64_t generation) { return client.generation.load() == generation; }

// Counts up a revision key in the status so that the host can notice a change by comparing
// numbers. A key that is missing or not an unsigned integer counts as 0: absent becomes 1, 7
// becomes 8, and the largest value stays where it is instead of wrapping to 0.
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

// The peer's endpoint on the session's endpoint: authorized or withdrawn.
// The ids come from a roster or from approvals whose keys were checked when
// they arrived, in any of their texts.
void set_endpoint_access(const SessionContext& context, std::string_view endpoint_id, bool authorized) {
  // Without a transport there is no endpoint to change, and an id that doesn't parse names no key;
  // both cases return without a report to the caller.
  if (!context.transport) return;
  const auto parsed = core::domain::parse_endpoint_id(endpoint_id);
  if (!parsed) return;
  const lib::EndpointId key = *parsed;
  if (authorized) {
    lib::authorize_endpoint(*context.transport, key);
  } else {
    lib::revoke_endpoint(*context.transport, key);
  }
}

// Forgets which peers synced cleanly: their sync is looked at afresh.
void reset_idle_record(SessionContext& context) {
  // This mutex is taken while callers hold the main lock, so code that holds it must not go on to
  // take the main lock.
  const std::lock_guard lock(context.idle_mutex);
  client_idle::reset(context.idle);
}

}  // namespace

// The shape matters to the functions that look at it later: forget_finished keeps an entry whose
// phase is this exact string, and finish_host_operation replaces it only while the id matches.
Value pending_operation(std::uint64_t id) {
  Value entry = Value::object();
  entry.append("id", Value(id));
  entry.append("phase", Value("pending"));
  return entry;
}

// Callers reach this after they have released the main lock, because the lock of the cloud task
// slot must not be taken under it.
void request_maintenance_run(ClientState& client, bool forced) { cloud_transfer::request_run(*client.cloud_tasks, forced); }

ClientState::ClientState()
    : jobs(std::make_shared<jobs::JobChannels>()), pending_links(std::make_shared<cloud_client::PendingLinks>()) {
  // The status is an object with a phase from the start, so a snapshot can be built before the
  // first login.
  state.status = phase_only("signed_out");
}

void set_task_starter(std::function<void(std::function<void()>, std::int64_t)> starter) {
  task_starter() = std::move(starter);
}

void set_runtime_executor(asio::any_io_executor executor) { executor_slot() = std::move(executor); }
std::optional<asio::any_io_executor> runtime_executor() { return executor_slot(); }

void start_task(std::function<void()> task, std::int64_t delay_ms) {
  // With no starter set the task is dropped, not run in place, so a caller can't count on it
  // having run.
  if (task_starter()) task_starter()(std::move(task), delay_ms);
}

// ---- Reset ------------------------------------------------------------------

ResetResult reset_session(ClientState& client, bool forget_account, bool only_if_current,
                          std::uint64_t generation) {
  // The variables declared here outlive the locked block below. The ended session and the waiter
  // of a dropped save are therefore released after the main lock is gone, and their destructors
  // don't run under it.
  std::uint64_t next = 0;
  std::shared_ptr<SessionContext> ended;
  std::optional<PendingSessionSave> dropped_save;
  {
    const std::lock_guard lock(client.main);
    // A caller that acts for one particular session passes its generation. If another reset came
    // first, nothing is touched and the caller learns the generation that now holds.
    if (only_if_current && client.generation.load() != generation) return {false, client.generation.load()};
    next = client.generation.load() + 1;
    // From here on, work of the old session is stale: a task started under generation 4 now finds
    // 5 and its status changes are refused. Raising the number under the main lock means a mutator
    // holding that lock either finished before the reset or sees the new number.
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
    // A session refresh skips this and keeps the account's details, so they can be shown again
    // once the same account is back online.
    if (forget_account) clear_account_bookkeeping(state);
    state.status = phase_only("signed_out");
    // The context is moved out so that its endpoint and account can be shut down further below,
    // after the lock is released.
    ended = std::move(state.session);
    state.session.reset();
    if (ended) ended->sync_permit.close();
    if (ended && ended->connectivity) client_connectivity::pause(*ended->connectivity);
  }
  client.jobs->close_all_channels();
  client.access_changed.notify();

  // The cloud generation is counted apart from the session's, since preferences and approvals can
  // also overtake cloud work without ending the session.
  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
  {
    // The cloud operation has a mutex of its own, not the main lock. The steps from here on take
    // one lock at a time, so they add no lock order between these parts.
    const std::lock_guard lock(client.cloud_operation_mutex);
    client.cloud_operation.reset();
  }
  client.cloud_requests.drop_all();
  cloud_client::drop_pending_links(client);
  {
    // What the cloud runs kept belongs to the session: its peers' status,
    // back-offs, listings and cached access tokens go with it.
    const std::lock_guard lock(client.cloud_state.lock);
    client.cloud_state.state = cloud_transfer::CloudTransferState{};
  }
  client_trust::clear_pending_trust(client);
  client.records.drop_all();
  {
    const std::lock_guard lock(client.browser_mutex);
    client.browser_sign_in.reset();
  }
  // The sign-in is taken out under its mutex and logged out after the mutex is released, so that
  // step never holds up another user of the lock.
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
      // The shared transport is passed into the coroutine, and the strand is made for this
      // shutdown alone, so the reset returns without waiting for it.
      asio::co_spawn(asio::make_strand(*executor), lib::shutdown_endpoint(ended->transport), asio::detached);
    }
  }
  if (ended && ended->account) {
    // The ended session's clock goes now; when the account is forgotten
    // its tokens are signed out at the service by a task of their own (a
    // session refresh keeps them for the grant).
    account::clear_session(*ended->account);
    if (forget_account) start_logout(*ended->account);
  }
  // The caller uses this number for the work it starts next and must check it again under the
  // lock, as another reset may come in between.
  return {true, next};
}

// ---- Snapshot ---------------------------------------------------------------

pd::DecisionContext current_identity(const ClientState::State& state, std::span<const pd::AccountDevice> roster) {
  // The caller holds the main lock and keeps the roster in a local variable that lives as long as
  // the decision it is used for, since the roster arrives here as a span.
  pd::DecisionContext context;
  context.account_id = status_text(state.status, "account_id");
  context.device_id = status_text(state.status, "device_id");
  // Both conditions are needed: the status can still say "online" after the session has lost its
  // standing, as it does when the account is found inactive.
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
  // A status without a boolean "active" counts as not active. The generation test refuses a
  // session that is no longer the client's current one.
  if (!state.session || !state.session->account || state.session->generation != client.generation.load() ||
      !state.session_active || status_text(state.status, "phase") != "online" || active == nullptr ||
      !active->is_bool() || !active->as_bool() || !state.preferences.foreground || state.preferences.capturing) {
    return Value(nullptr);
  }
  const auto window = account::session_window(*state.session->account);
  return window ? account::clock_window_value(*window) : Value(nullptr);
}

}  // namespace

// Building a snapshot is not a plain read: it takes requests off the host queues, and a request
// handed out here isn't shown again. Its waiter stays in the pending table until a reply, a
// timeout or a reset. Each part is read under its own lock, so the result is not one single moment
// across all parts.
Value build_status_snapshot(ClientState& client) {
  Value status;
  Value session = nullptr;
  {
    const std::lock_guard lock(client.main);
    const auto& state = client.state;
    status = state.status;
    status.as_object().reserve(status.as_object().size() + 10);  // the keys added below
    status.append("account_clock", account_clock(client));
    auto* connectivity = state.session ? state.session->connectivity.get() : nullptr;
    status.append("connectivity", connectivity != nullptr ? client_connectivity::connectivity_status(*connectivity)
                                                          : phase_only("paused"));
    const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
    status.append("processing", pd::processing_status(current_identity(state, roster),
                                                   state.preferences.processing_target));
    // Details are shown only while their owner is the account named in the status. After a resume
    // under another account, the kept details stay hidden until mark_session_online clears them.
    if (state.account_owner && state.account_details && status_text(state.status, "account_id") == state.account_owner) {
      status.append("account", *state.account_details);
    }
    if (state.pairing_operation) status.append("pairing_operation", *state.pairing_operation);
    if (state.sharing_operation) status.append("sharing_operation", *state.sharing_operation);
    if (state.device_access) status.append("device_access", *state.device_access);
    // The save stays in the state, so each snapshot offers it again under the same id until
    // handle_session_saved acknowledges it or a newer save or a reset replaces it.
    if (state.pending_save) {
      session = Value::object();
      session.append("id", Value(state.pending_save->id));
      session.append("value", core::account_session::account_session_value(state.pending_save->session));
    }
  }

  // This lock is held until the function returns. Nothing below may take the main lock, because
  // register_record_request takes the main lock first and this one second, and the opposite order
  // could deadlock.
  const std::lock_guard requests_lock(client.records.mutex);
  Value requests = Value::array();
  // At most two requests leave per snapshot, oldest first. Five queued requests therefore need
  // three snapshots, which carry 2, 2 and 1.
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
  // The channels appear twice in the snapshot, within the jobs and in the status, and are null
  // here if the job status has none.
  status.append("processing_channels", channels != nullptr ? *channels : Value(nullptr));

  Value cloud = Value::object();
  cloud.as_object().reserve(3);
  {
    const std::lock_guard lock(client.cloud_requests.mutex);
    Value cloud_requests = Value::array();
    auto& queue = client.cloud_requests.queue;
    // The same limit of two applies to the cloud queue, counted separately, so one snapshot can
    // carry up to four requests in all.
    for (std::size_t taken = 0; taken < 2 && !queue.empty(); ++taken) {
      CloudHostRequest request = std::move(queue.front());
      queue.pop_front();
      Value entry = Value::object();
      entry.append("command", std::move(request.command));
      entry.append("id", Value(request.id));
      cloud_requests.push(std::move(entry));
    }
    {
      const std::lock_guard operation_lock(client.cloud_operation_mutex);
      cloud.append("operation", client.cloud_operation ? *client.cloud_operation : Value(nullptr));
    }
    cloud.append("requests", std::move(cloud_requests));
    // One value is read once and used in both places, so the transfers under the cloud part and
    // those under the status can't differ within a snapshot.
    const Value transfers = cloud_transfer::transfer_status_value(client.cloud_state);
    cloud.append("transfers", transfers);
    status.append("cloud", transfers);
  }

  Value trust = nullptr;
  {
    const std::lock_guard lock(client.trust_mutex);
    // The trust snapshot is shown again with the same id until handle_trust_reply answers that id
    // or it is cleared.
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
  // A login starts from nothing: the account is forgotten as well, and the reset happens whatever
  // generation is current. A session still running is ended by it.
  const ResetResult reset = reset_session(client, true, false, 0);
  {
    const std::lock_guard lock(client.main);
    // The main lock was free between the reset and this point. If another command reset the client
    // meanwhile, that one owns the status and this login is not started.
    if (!current(client, reset.generation)) return;
    client.state.status = phase_only("signing_in");
  }
  start_login(client.shared_from_this(), reset.generation, std::move(options));
}

void handle_resume(ClientState& client, const AccountSession& session) {
  // Unlike a login, a resume leaves the account bookkeeping alone. If another account turns out to
  // be resumed, mark_session_online clears it then.
  const ResetResult reset = reset_session(client, false, false, 0);
  {
    const std::lock_guard lock(client.main);
    if (!current(client, reset.generation)) return;
    // The ids are known from the stored session, so the status names account and device while the
    // session is still being restored. It isn't active until a roster says so.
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
  // Only the latest save can be acknowledged. If save 4 was replaced by save 5, a late
  // acknowledgement of 4 changes nothing and 5 is still offered.
  if (!save || save->id != id) return;
  waiter = std::move(save->waiter);
  save.reset();
  if (waiter) waiter();
}

void handle_preferences(ClientState& client, const Preferences& next) {
  // The cloud task slot's lock is never taken under the main lock.
  bool cloud_changed = false;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    // This is a reference into the state, not a copy. Every comparison with the old preferences
    // must come before the assignment further down, or old and new would always be equal.
    const Preferences& previous = state.preferences;
    const bool window_allowed = !next.foreground && !next.capturing && next.sync_enabled && !next.keep_on_device;
    // These four inputs decide whether sync is allowed at all, so a change of one of them also
    // overtakes cloud work. A change of only the processing target or desktop availability wakes
    // the access waiters but leaves the cloud runs alone.
    const bool network_inputs = previous.sync_enabled != next.sync_enabled ||
                                previous.keep_on_device != next.keep_on_device ||
                                previous.foreground != next.foreground || previous.capturing != next.capturing;
    const bool target_changed = previous.processing_target != next.processing_target;
    if (network_inputs || target_changed || previous.desktop_available != next.desktop_available) {
      client.access_changed.notify();
      if (state.session) reset_idle_record(*state.session);
    }
    if (network_inputs) {
      client.network_changed.notify();
      client.cloud_generation.fetch_add(1);
      cloud_changed = true;
    }
    // Comparing targets alone would miss a change away and back. If the user goes from A to B and
    // back to A, the counter moves from 3 to 5, and a connection begun at 3 is recognised as
    // outdated.
    if (target_changed) ++state.processing_target_counter;
    // A clock sample taken before a recording or a spell in the background
    // is not trusted after it.
    if ((previous.foreground != next.foreground || previous.capturing != next.capturing) && state.session &&
        state.session->account) {
      account::clear_session(*state.session->account);
    }
    client.jobs->close_channels(next, next.desktop_available);
    // The new preferences go in before the flags are worked out, because apply_network_flags reads
    // them from the state. The background window is cleared first for the same reason.
    state.preferences = next;
    if (!window_allowed) state.background_until_ms.reset();
    if (state.session) apply_network_flags(client, *state.session, false);
    // What the network may be used for changed: connectivity starts afresh.
    if (network_inputs && state.session && state.session->connectivity) {
      client_connectivity::pause(*state.session->connectivity);
    }
  }
  if (cloud_changed) request_maintenance_run(client);
}

// Runs when a window's timer is due. The end time identifies the window: if one ending at 60000
// was replaced by one ending at 90000, the first timer finds 90000 and returns. A window that was
// already cleared doesn't match either.
void end_background_window(ClientState& client, std::int64_t until_ms) {
  {
    const std::lock_guard lock(client.main);
    if (client.state.background_until_ms != until_ms) return;
    client.state.background_until_ms.reset();
    client.access_changed.notify();
    // Peers lose what the window allowed them at once.
    if (const auto& session = client.state.session) {
      apply_network_flags(client, *session, false);
      if (session->connectivity) client_connectivity::pause(*session->connectivity);
    }
  }
  client.cloud_generation.fetch_add(1);
  request_maintenance_run(client);
}

void handle_background_sync(ClientState& client, std::uint64_t duration_ms) {
  std::optional<std::int64_t> window;
  {
    const std::lock_guard lock(client.main);
    const Preferences& preferences = client.state.preferences;
    // A duration of 0 is the way to close a window. Preferences that don't allow background sync
    // have the same effect, because the empty result is stored over whatever window was open.
    if (duration_ms != 0 && !preferences.foreground && !preferences.capturing && preferences.sync_enabled &&
        !preferences.keep_on_device) {
      // The limit is applied while the number is still unsigned. A huge duration is cut to the
      // maximum before the cast, so it can't turn negative.
      const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(duration_ms, kMaxBackgroundWindowMs));
      window = core::platform::monotonic_ms() + length;
    }
    client.state.background_until_ms = window;
    client.cloud_generation.fetch_add(1);
    client.access_changed.notify();
    if (const auto& session = client.state.session) {
      // The window was stored a few lines up, so the flags already take it into account. Peers are
      // paused only when no window was granted.
      apply_network_flags(client, *session, false);
      if (!window && session->connectivity) client_connectivity::pause(*session->connectivity);
    }
  }
  request_maintenance_run(client);
  if (!window) return;
  // The timer holds only a weak reference, so a pending window doesn't keep the client alive; if
  // the client is gone, the task does nothing.
  const std::weak_ptr<ClientState> weak = client.weak_from_this();
  const std::int64_t until = *window;
  start_task(
      [weak, until] {
        if (const auto held = weak.lock()) end_background_window(*held, until);
      },
      until - core::platform::monotonic_ms());
}

void handle_refresh(ClientState& client) {
  // Both are copied out under the lock as shared pointers, so the endpoint can be notified without
  // the main lock and still can't vanish if the session ends meanwhile.
  std::shared_ptr<lib::PeerTransport> transport;
  std::shared_ptr<client_connectivity::ConnectivityState> connectivity;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (state.session) reset_idle_record(*state.session);
    // The account is asked for again only if it was seen inactive; the count of inactive rounds
    // then starts over at 0.
    if (state.account_inactive_seen) {
      state.account_refresh_requested = true;
      state.inactive_count = 0;
    }
    if (state.session) {
      transport = state.session->transport;
      connectivity = state.session->connectivity;
      state.session->wake.store(true);
    }
  }
  // The endpoint hears of the change only while peer traffic is allowed;
  // the next check comes soon in any case.
  const bool told = transport && lib::notify_network_change(*transport);
  if (connectivity) {
    // The check is requested whether or not the endpoint was told, and it learns which of the two
    // happened. Without connectivity only the general network signal below is given.
    client_connectivity::request_check(*connectivity, told);
    connectivity->notifier.advance();
  }
  client.network_changed.notify();
}

// The choice is judged against the current roster and identity under one lock. An empty outcome
// means that the target can be selected; nothing is stored here.
Outcome handle_validate_processing_target(ClientState& client, const ProcessingTarget& target) {
  const std::lock_guard lock(client.main);
  const auto roster = core::account_trust::read_account_devices(client.state.status.find("devices"));
  if (pd::is_selectable(current_identity(client.state, roster), target)) return {};
  return refuse(FailureKind::Authorization);
}

Outcome handle_approvals(ClientState& client, const std::vector<PeerScope>& peers) {
  // The whole list is checked before any state changes, so one bad endpoint id refuses all of it
  // and the earlier approvals stay as they were.
  if (peers.size() > kMaxApprovedPeers) return refuse(FailureKind::Configuration);
  for (const PeerScope& peer : peers) {
    if (!core::domain::parse_endpoint_id(peer.endpoint_id)) return refuse(FailureKind::Configuration);
  }
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (state.session && peers != state.approved_peers) reset_idle_record(*state.session);
    ++state.approvals_counter;
    client.access_changed.notify();
    // Without a session there is no endpoint with access to withdraw, so the list can be installed
    // at once.
    if (!state.session) {
      state.approved_peers = peers;
      return {};
    }
    // With a session the list is confirmed again by the host in the next
    // session round, which installs it. Until then nothing is approved:
    // every peer approved so far, one the new list drops among them, loses
    // its endpoint's access now and with it its sessions, and the endpoint
    // keeps to itself. Each dropped peer moves the cloud work on once more.
    const auto dropped = std::count_if(state.approved_peers.begin(), state.approved_peers.end(),
                                       [&](const PeerScope& approved) {
                                         return std::find(peers.begin(), peers.end(), approved) == peers.end();
                                       });
    // With A, B and C approved and a new list of A and D, two peers are dropped and the generation
    // rises by 3. A list that drops nobody raises it by 1.
    client.cloud_generation.fetch_add(static_cast<std::uint64_t>(dropped) + 1);
    state.session_active = false;
    const SessionContext& context = *state.session;
    // The flags are cut down before the peers lose access one by one, so sync and processing are
    // already off while the loop runs.
    apply_network_flags(client, context, true);
    for (const PeerScope& approved : state.approved_peers) set_endpoint_access(context, approved.endpoint_id, false);
    // The snapshot that was trusted belongs to the old approvals, so it goes together with them.
    state.trusted_snapshot.reset();
    state.approved_peers.clear();
  }
  request_maintenance_run(client);
  return {};
}

Outcome handle_device_access(ClientState& client, const PeerScope& peer, bool revoked) {
  std::shared_ptr<SessionContext> context;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (!state.session) return refuse(FailureKind::Authorization);
    // The peer must be another device of the session's own account; a request about this device
    // itself is refused.
    if (peer.account_id != state.session->account_id || peer.device_id == state.session->device_id) {
      return refuse(FailureKind::Authorization);
    }
    // Only a pending change blocks a new one. An entry that is done or failed is simply replaced,
    // without an acknowledgement from the host.
    if (state.device_access) {
      const Value* phase = state.device_access->find("phase");
      if (phase != nullptr && phase->is_string() && phase->as_string() == "pending") {
        return refuse(FailureKind::Authorization);
      }
    }
    // Device id and endpoint id must match the same roster entry, so a device that has changed its
    // endpoint can't be addressed by its old one.
    const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
    const bool listed = std::any_of(roster.begin(), roster.end(), [&](const pd::AccountDevice& device) {
      return device.id == peer.device_id && device.endpoint_id == peer.endpoint_id;
    });
    if (!listed) return refuse(FailureKind::Authorization);
    // A revocation takes effect locally before the service is asked. Granting access again changes
    // nothing here beyond the pending entry and takes effect through later steps.
    if (revoked) {
      client.access_changed.notify();
      std::erase(state.approved_peers, peer);
      if (!core::domain::parse_endpoint_id(peer.endpoint_id)) return refuse(FailureKind::Identity);
      // Its sessions end now, not at the next roster round.
      set_endpoint_access(*state.session, peer.endpoint_id, false);
    }
    Value entry = Value::object();
    entry.append("peer", core::account_trust::peer_scope_to_value(peer));
    entry.append("phase", Value("pending"));
    entry.append("revoked", Value(revoked));
    state.device_access = std::move(entry);
    context = state.session;
  }
  if (revoked) {
    // Requests of that peer are no longer the host's to answer.
    const std::lock_guard lock(client.records.mutex);
    // The queue holds requests not yet handed to the host and the pending table holds the waiters.
    // Both are cleared, or the host would get a question whose asker is gone.
    std::erase_if(client.records.queue, [&](const RecordHostRequest& request) { return request.peer == peer; });
    drop_peer_requests(client.records.pending, peer);
  }
  start_device_access(client.shared_from_this(), context, peer, revoked);
  return {};
}

Outcome handle_pairing(ClientState& client, std::uint64_t id, const Value& request) {
  const Value* op = request.find("op");
  // A cancel is let through while the session isn't active, so a pairing can still be called off
  // after the session has lost its standing. Other steps need an active session.
  const bool cancel = op != nullptr && op->is_string() && op->as_string() == "cancel";
  std::shared_ptr<SessionContext> context;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    // Any existing entry refuses the request, a finished one too. The host has to acknowledge it
    // through handle_pairing_done before the next step can start.
    if (!state.session || state.pairing_operation || !(cancel || state.session_active)) {
      return refuse(FailureKind::Authorization);
    }
    state.pairing_operation = pending_operation(id);
    context = state.session;
  }
  start_pairing_step(client.shared_from_this(), context, id, request);
  return {};
}

void handle_pairing_done(ClientState& client, std::uint64_t id) {
  const std::lock_guard lock(client.main);
  forget_finished(client.state.pairing_operation, id);
}

Outcome handle_sharing(ClientState& client, std::uint64_t id, const std::string& account_id, Value request) {
  std::shared_ptr<SessionContext> context;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    const Preferences& preferences = state.preferences;
    // Sharing is accepted only in the foreground, with no capture running and keep_on_device off,
    // and for the account of the current session. As with pairing, a finished entry blocks the
    // next one until handle_sharing_done.
    if (state.sharing_operation || preferences.keep_on_device || !preferences.foreground || preferences.capturing ||
        !state.session || state.session->account_id != account_id) {
      return refuse(FailureKind::Authorization);
    }
    state.sharing_operation = pending_operation(id);
    context = state.session;
  }
  // The request is started after the lock is released, with the context captured under it, so the
  // outcome can later be matched to this very session.
  client_sharing::start_sharing_operation(client.shared_from_this(), context, id, std::move(request));
  return {};
}

void handle_sharing_done(ClientState& client, std::uint64_t id) {
  const std::lock_guard lock(client.main);
  forget_finished(client.state.sharing_operation, id);
}

void handle_cloud_done(ClientState& client, std::uint64_t id) {
  // The cloud operation is guarded by its own mutex, unlike the pairing and sharing entries, so
  // the main lock isn't needed here.
  const std::lock_guard lock(client.cloud_operation_mutex);
  forget_finished(client.cloud_operation, id);
}

namespace {

// Hands an answer to the waiter of that id, at most once. The entry leaves the table under the
// lock, so of two replies to the same id only one finds it and the other gets false. The slot is
// called after the lock is released, so what the waiter does next can't block the queue.
template <class Request>
bool deliver(HostQueue<Request, HostAnswer>& queue, std::uint64_t id, HostAnswer answer) {
  ReplySlot<HostAnswer> slot;
  {
    const std::lock_guard lock(queue.mutex);
    const auto found = queue.pending.find(id);
    if (found == queue.pending.end()) return false;
    slot = std::move(found->second.slot);
    queue.pending.erase(found);
  }
  if (!slot) return false;
  slot(std::move(answer));
  return true;
}

}  // namespace

void handle_cloud_reply(ClientState& client, std::uint64_t id, HostAnswer answer) {
  (void)deliver(client.cloud_requests, id, std::move(answer));
}

bool handle_reply(ClientState& client, std::uint64_t id, HostAnswer answer) {
  // False tells the caller that nobody was waiting under this id any more, for example after a
  // timeout or a reset.
  return deliver(client.records, id, std::move(answer));
}

void handle_trust_reply(ClientState& client, std::uint64_t id, TrustAnswer answer) {
  ReplySlot<TrustAnswer> slot;
  {
    const std::lock_guard lock(client.trust_mutex);
    // There is room for one trust question at a time. A reply to an earlier one carries an old id
    // and is dropped instead of answering the current one.
    if (!client.trust || client.trust->id != id) return;
    slot = std::move(client.trust->slot);
    client.trust.reset();
  }
  if (slot) slot(std::move(answer));
}

namespace {

// The open is given up once the session or the channel table moved on.
asio::awaitable<void> wait_open_abandoned(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                          std::uint64_t generation) {
  // Returning is the signal: this coroutine runs against the connection attempt and ends it by
  // finishing first. It checks once per slice, so giving up can take up to about one slice.
  while (client->generation.load() == context->generation && client->jobs->current_generation() == generation) {
    co_await lib::sleep_one_slice();
  }
}

// Whether the target is a desktop a processing channel can be opened to
// now; the caller holds the main lock.
bool needs_connection(const ClientState::State& state, const ProcessingTarget& target) {
  // The roster is a local variable because the decision context refers to it during the call.
  // Availability is judged afresh each time, so the same test serves before connecting and after.
  const auto roster = core::account_trust::read_account_devices(state.status.find("devices"));
  return pd::target_availability(current_identity(state, roster), target) == pd::Availability::NeedsConnection;
}

// Connects to the desktop through an introduction for desktop processing
// and hands the outcome to the channel table. A connection made while the
// user chose another target, or while the chosen one stopped taking jobs,
// is ended: it is not the channel the user asked for.
asio::awaitable<void> run_processing_open(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                          std::uint64_t id, std::uint64_t generation, PeerScope peer,
                                          std::uint64_t target_counter) {
  using namespace asio::experimental::awaitable_operators;
  auto connect = rendezvous::connect_to_peer(*context->account, context->transport, peer.device_id,
                                             account_rendezvous::Purpose::DesktopAi);
  // Whichever side finishes first ends the wait and the other is cancelled. Index 0 is the
  // connection attempt, failed or not; index 1 means the open was abandoned.
  auto raced = co_await (std::move(connect) || wait_open_abandoned(client, context, generation));
  // This is the outcome when the attempt was abandoned, since no result was produced then; only a
  // finished attempt overwrites it.
  core::Expected<lib::SessionGuard, FailureKind> opened = refuse(FailureKind::Closed);
  if (raced.index() == 0) opened = std::move(std::get<0>(raced));
  const std::lock_guard lock(client->main);
  const auto& state = client->state;
  const bool same_session = client->generation.load() == context->generation && state.session == context;
  // After a reset the flag may already belong to an open of the next session, so it is cleared
  // only if this context is still the current one.
  if (same_session) client->state.processing_open_pending = false;
  // All of this was true when the open began, but connecting takes time. The counter also catches
  // a target that was changed and then changed back, which the comparison of targets alone would
  // let pass.
  const bool still_wanted = same_session && state.processing_target_counter == target_counter &&
                            state.preferences.processing_target == ProcessingTarget(peer) &&
                            needs_connection(state, peer);
  if (opened && !still_wanted) {
    lib::end_session(*(*opened)->session(), lib::kEndedUnauthorized);
    opened = refuse(FailureKind::Authorization);
  }
  // A success, a failed attempt, an abandoned one and an unwanted connection all arrive here. The
  // id and generation let the channel table match the outcome to its request.
  client->jobs->finish_open(id, generation, std::move(opened), runtime_executor().value_or(asio::any_io_executor{}));
}

}  // namespace

Outcome handle_processing_open(ClientState& client, std::uint64_t id, const PeerScope& peer) {
  // The table's generation is read before the checks. If the table moves on afterwards,
  // wait_open_abandoned sees a different number and gives the open up.
  const std::uint64_t generation = client.jobs->current_generation();
  const auto executor = runtime_executor();
  std::shared_ptr<SessionContext> context;
  std::uint64_t target_counter = 0;
  {
    const std::lock_guard lock(client.main);
    auto& state = client.state;
    if (!state.session || state.processing_open_pending) return refuse(FailureKind::Authorization);
    if (state.preferences.processing_target != ProcessingTarget(peer)) return refuse(FailureKind::Authorization);
    if (!needs_connection(state, peer)) return refuse(FailureKind::Authorization);
    if (!executor || !state.session->account || !state.session->transport) return refuse(FailureKind::Authorization);
    // The flag is set in the same locked section that tested it, so two opens can't both pass. It
    // is cleared when the attempt ends or by a reset.
    state.processing_open_pending = true;
    context = state.session;
    target_counter = state.processing_target_counter;
  }
  // The attempt and its watcher run side by side within one coroutine; the strand keeps their
  // steps from running at the same time on different threads.
  asio::co_spawn(asio::make_strand(*executor),
                 run_processing_open(client.shared_from_this(), std::move(context), id, generation, peer,
                                     target_counter),
                 asio::detached);
  return {};
}

void report_processing_failure(ClientState& client, std::uint64_t id, FailureKind kind) {
  const std::uint64_t generation = client.jobs->current_generation();
  // A failure is reported as a reply to the request id through the job channels, so the host gets
  // it the same way as other job replies.
  client.jobs->post_reply(generation, jobs::error_reply(id, kind));
}

// ---- Mutators -------------------------------------------------------------------

namespace {

// The status is built anew, so account, device ids, devices and peers disappear together with the
// phase.
Value signed_out_with(std::string_view code) {
  Value status = phase_only("signed_out");
  status.append("error", Value(code));
  return status;
}

// Whether the context is the client's current session; the caller holds
// the main lock.
bool is_current_session(const ClientState& client, const SessionContext& context) {
  // The address is compared as well as the generation, so a context that was never installed as
  // the session is refused even if its generation is current.
  return client.state.session.get() == &context && current(client, context.generation);
}

}  // namespace

void mark_signed_out(ClientState& client, std::uint64_t generation, FailureKind kind) {
  const std::lock_guard lock(client.main);
  // Only the status changes. The generation isn't raised and other state isn't cleared; ending a
  // session fully is the work of reset_session.
  if (current(client, generation)) client.state.status = signed_out_with(status_code(kind));
}

void mark_not_authorized(ClientState& client, std::uint64_t generation) {
  const std::lock_guard lock(client.main);
  if (current(client, generation)) client.state.status = signed_out_with("not_authorized");
}

void set_renewal_phase(ClientState& client, std::uint64_t generation, const AccountSession& session,
                       std::string_view phase, std::optional<std::string_view> error) {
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
  // Declared before the lock so that it is destroyed after it: the waiter of the replaced save is
  // then released without the main lock held.
  std::optional<PendingSessionSave> replaced;
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return std::nullopt;
  auto& state = client.state;
  replaced = std::move(state.pending_save);
  // Ids only go up, so an acknowledgement can be told apart from one for an earlier save. The
  // replaced save's waiter is not called.
  state.pending_save = PendingSessionSave{++state.next_save_id, std::move(session), std::move(waiter)};
  return state.pending_save->id;
}

void set_waiting(ClientState& client, std::uint64_t generation) {
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return;
  // The two keys are set in place, so ids, devices and peers stay visible while the service can't
  // be reached.
  client.state.status.set("phase", Value("waiting"));
  client.state.status.set("error", Value("service_unavailable"));
}

// Installs the context as the client's session. It starts inactive with no devices and no peers;
// apply_device_roster fills these in and gives it its standing. False means that the generation
// has passed and the context wasn't installed.
bool mark_session_online(ClientState& client, std::shared_ptr<SessionContext> context,
                         std::optional<AccountSession> offer) {
  const std::lock_guard lock(client.main);
  if (!current(client, context->generation)) return false;
  auto& state = client.state;
  Value status = phase_only("online");
  status.append("account_id", Value(context->account_id));
  status.append("device_id", Value(context->device_id));
  status.append("endpoint_id", Value(context->endpoint_id));
  status.append("active", Value(false));
  status.append("devices", Value::array());
  status.append("peers", Value::object());
  state.status = std::move(status);
  // Details survive a reconnect of the same account. For a different account they are cleared
  // before the new owner is recorded.
  if (state.account_owner != context->account_id) {
    clear_account_bookkeeping(state);
    state.account_owner = context->account_id;
  }
  state.trusted_snapshot.reset();
  // The context is moved here, so everything that reads it has to come before this line.
  state.session = std::move(context);
  state.pending_save.reset();
  if (offer) {
    // This save has no waiter, which is why handle_session_saved tests for one before calling it.
    state.pending_save = PendingSessionSave{++state.next_save_id, std::move(*offer), nullptr};
  }
  client.access_changed.notify();
  client.network_changed.notify();
  return true;
}

void apply_network_flags(ClientState& client, const SessionContext& context, bool keep_only) {
  if (!context.transport) return;
  // With keep_only set, just the lowest bit can be set, and sync and processing are off whatever
  // the preferences say. The other case works out the full set from the state. The caller holds
  // the main lock, since both read the preferences.
  std::uint32_t flags = static_cast<std::uint32_t>(client.state.preferences.keep_on_device);
  if (!keep_only) flags = network_flags(client.state, core::platform::monotonic_ms());
  lib::set_network_flags(*context.transport, flags);
}

namespace {

bool is_approved(const ClientState::State& state, const PeerScope& peer) {
  return std::find(state.approved_peers.begin(), state.approved_peers.end(), peer) != state.approved_peers.end();
}

}  // namespace

void apply_device_roster(ClientState& client, const SessionContext& context, bool active,
                         const std::vector<core::account_trust::AccountDevice>& devices,
                         std::vector<std::string>& sync_peers) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  const bool standing_changed = state.session_active != active;
  // The count of inactive rounds in a row goes back to 0 with one active round and stops at its
  // maximum instead of wrapping, which would look like a fresh start.
  state.account_inactive_seen = !active;
  if (active) {
    state.inactive_count = 0;
  } else if (state.inactive_count != std::numeric_limits<std::uint32_t>::max()) {
    ++state.inactive_count;
  }
  // The standing must be stored before the flags are applied, because network_flags reads it; the
  // other way round the endpoint would get the flags of the round before.
  state.session_active = active;
  apply_network_flags(client, context, false);
  Value list = Value::array();
  for (const auto& device : devices) list.push(core::account_trust::account_device_value(device));
  state.status.set("phase", Value("online"));
  state.status.set("error", Value(nullptr));
  state.status.set("active", Value(active));
  state.status.set("devices", std::move(list));
  for (const auto& device : devices) {
    const PeerScope scope{context.account_id, device.id, device.endpoint_id};
    const bool approved = is_approved(state, scope);
    // Every listed device is set one way or the other on each round, so a device that is revoked
    // or no longer approved loses access here, and an approved one gains it.
    set_endpoint_access(context, device.endpoint_id, approved && !device.revoked);
    // Of two devices, the one whose endpoint id sorts first starts.
    if (approved && !device.revoked && device.online && device.sync_enabled && device.endpoint_id > context.endpoint_id) {
      sync_peers.push_back(device.id);
    }
  }
  // Every round applies the roster; only a new standing is a change.
  if (standing_changed) client.access_changed.notify();
}

void finish_device_access(ClientState& client, const SessionContext& context, const PeerScope& peer, bool revoked,
                          Outcome outcome) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  Value entry = Value::object();
  entry.append("peer", core::account_trust::peer_scope_to_value(peer));
  entry.append("revoked", Value(revoked));
  entry.append("phase", Value(outcome ? "done" : "failed"));
  entry.append("error", outcome ? Value(nullptr) : Value(status_code(outcome.error())));
  state.device_access = std::move(entry);
  // After a failure the device list stays as it was; the entry with its error is the only change.
  if (!outcome) return;
  Value* devices = state.status.find("devices");
  if (devices == nullptr || !devices->is_array()) return;
  for (Value& device : devices->as_array()) {
    const Value* id = device.find("id");
    if (id == nullptr || !id->is_string() || id->as_string() != peer.device_id) continue;
    device.set("revoked", Value(revoked));
    // Both a revocation and a restored access show the device as offline and not syncing, until
    // the next roster tells its real state.
    device.set("online", Value(false));
    device.set("sync_enabled", Value(false));
  }
}

namespace {

// The entry done or failed, while it is still the one of that id in the
// current session. The caller holds the main lock.
void finish_host_operation(ClientState& client, const SessionContext& context, std::optional<Value>& operation,
                           std::uint64_t id, core::Expected<Value, FailureKind> result) {
  if (!is_current_session(client, context) || !operation || entry_id(*operation) != id) return;
  // The entry is rebuilt with the same id and carries either a value or an error, never both. It
  // stays in the snapshot until the host acknowledges that id.
  Value entry = Value::object();
  entry.append("id", Value(id));
  if (result) {
    entry.append("phase", Value("done"));
    entry.append("value", std::move(*result));
  } else {
    entry.append("phase", Value("failed"));
    entry.append("error", Value(status_code(result.error())));
  }
  operation = std::move(entry);
}

}  // namespace

void finish_pairing_operation(ClientState& client, const SessionContext& context, std::uint64_t id,
                              core::Expected<Value, FailureKind> result) {
  const std::lock_guard lock(client.main);
  finish_host_operation(client, context, client.state.pairing_operation, id, std::move(result));
}

void finish_sharing_operation(ClientState& client, const SessionContext& context, std::uint64_t id,
                              core::Expected<Value, FailureKind> result) {
  const std::lock_guard lock(client.main);
  finish_host_operation(client, context, client.state.sharing_operation, id, std::move(result));
}

void apply_roster_failure(ClientState& client, const SessionContext& context, FailureKind kind) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  // The standing goes first and the flags follow, so sync and processing stop on the endpoint for
  // every kind of failure, whatever the status then says.
  state.session_active = false;
  apply_network_flags(client, context, true);
  client.network_changed.notify();
  // An inactive account is a state and not an error: the phase stays "online" with no error, and a
  // fresh look at the account is requested.
  if (kind == FailureKind::AccountInactive) {
    state.status.set("phase", Value("online"));
    state.status.set("active", Value(false));
    state.status.set("error", Value(nullptr));
    state.account_inactive_seen = true;
    state.account_refresh_requested = true;
  } else if (kind == FailureKind::Authorization) {
    // The service no longer accepts this session, so the whole status is replaced and the save
    // still on offer is dropped with it. Other failures keep ids and devices and only show as
    // waiting.
    state.status = signed_out_with("not_authorized");
    state.pending_save.reset();
  } else {
    state.status.set("phase", Value("waiting"));
    state.status.set("active", Value(false));
    state.status.set("error", Value(status_code(kind)));
  }
}

void mark_session_down(ClientState& client, const SessionContext& context, FailureKind kind) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.session_active = false;
  apply_network_flags(client, context, true);
  // Only an unavailable account moves the phase to "waiting". For other kinds the phase stays as
  // it is, and the error and the inactive flag tell the difference.
  if (kind == FailureKind::AccountUnavailable) state.status.set("phase", Value("waiting"));
  state.status.set("active", Value(false));
  state.status.set("error", Value(status_code(kind)));
}

void mark_presence_failed(ClientState& client, const SessionContext& context, bool inactive, FailureKind kind) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.session_active = false;
  apply_network_flags(client, context, true);
  state.status.set("active", Value(false));
  // As with a failed roster, an inactive account leaves no error behind and asks for a refresh.
  // Here the phase isn't touched in that case.
  if (inactive) {
    state.status.set("error", Value(nullptr));
    state.account_inactive_seen = true;
    state.account_refresh_requested = true;
  } else {
    state.status.set("phase", Value("waiting"));
    state.status.set("error", Value(status_code(kind)));
  }
}

void mark_trust_pending(ClientState& client, const SessionContext& context) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  state.session_active = false;
  apply_network_flags(client, context, true);
  state.status.set("active", Value(false));
  state.status.set("trust_pending", Value(true));
  // Peers lose access at the endpoint, but the approval list itself is kept, so a later roster
  // round can authorize the same peers again.
  for (const PeerScope& peer : state.approved_peers) set_endpoint_access(context, peer.endpoint_id, false);
  client.network_changed.notify();
}

void set_peer_state(ClientState& client, std::uint64_t generation, const std::string& peer, std::string_view state) {
  // This first look needs no lock and saves stale work the steps below. It doesn't replace the
  // second check under the main lock, since a reset may come in between.
  if (!current(client, generation)) return;
  // A direct sync pushes cloud work aside: a connection being set up lets
  // a cloud check finish, a sync does not. The cloud runs keep when the
  // peer last synced directly and whether its direct sync waits.
  if (state == "syncing" || state == "connecting") request_maintenance_run(client, state == "syncing");
  {
    const std::lock_guard lock(client.cloud_state.lock);
    // A "synced" peer is no longer waiting and its time is noted. "waiting" only sets the flag,
    // and other states leave both values alone. This lock is released before the main lock is
    // taken, so the two are never held together here.
    cloud_transfer::PeerSync& sync = client.cloud_state.state.sync_peers[peer];
    if (state == "waiting") sync.waiting = true;
    if (state == "synced") {
      sync.waiting = false;
      sync.last_direct_sync = core::platform::monotonic_ns();
    }
  }
  const std::lock_guard lock(client.main);
  if (!current(client, generation)) return;
  Value& status = client.state.status;
  // The object is created if it is missing or of another type, so the lookup right after always
  // finds one.
  if (const Value* peers = status.find("peers"); peers == nullptr || !peers->is_object()) {
    status.set("peers", Value::object());
  }
  Value& peers = *status.find("peers");
  // A new connection attempt must not hide better news: a peer shown as "syncing" or "synced"
  // stays that way, while one shown as "waiting" changes to "connecting".
  if (state == "connecting") {
    if (const Value* now = peers.find(peer); now != nullptr && now->is_string() &&
                                             (now->as_string() == "syncing" || now->as_string() == "synced")) {
      return;
    }
  }
  peers.set(peer, Value(state));
}

void apply_account_details(ClientState& client, const SessionContext& context, std::optional<Value> details) {
  const std::lock_guard lock(client.main);
  if (!is_current_session(client, context)) return;
  auto& state = client.state;
  // The details were fetched for the context's account; if the bookkeeping has another owner by
  // now, they are dropped.
  if (state.account_owner != context.account_id) return;
  if (details) {
    state.account_details = std::move(*details);
  } else {
    // No details means that the fetch failed. The old ones stay on show and a new try is due after
    // the retry time.
    state.account_refresh_at_ms = core::platform::monotonic_ms() + kAccountRetryMs;
  }
}

// ---- Host record requests ------------------------------------------------------

namespace {

std::string_view action_of(const Value& command) {
  const Value* action = command.find("action");
  // The view points into the command and is valid only as long as that lives. A missing or
  // non-string action gives an empty view, which equals none of the names tested for.
  return action != nullptr && action->is_string() ? std::string_view(action->as_string()) : std::string_view();
}

// The device must be listed under both ids and be marked as not revoked. An entry without a
// boolean "revoked" doesn't count, so incomplete data refuses the peer.
bool status_lists_peer(const Value& status, const PeerScope& peer) {
  const Value* devices = status.find("devices");
  if (devices == nullptr || !devices->is_array()) return false;
  return std::any_of(devices->as_array().begin(), devices->as_array().end(), [&](const Value& device) {
    const Value* id = device.find("id");
    const Value* endpoint = device.find("endpoint_id");
    const Value* revoked = device.find("revoked");
    return id != nullptr && id->is_string() && id->as_string() == peer.device_id && endpoint != nullptr &&
           endpoint->is_string() && endpoint->as_string() == peer.endpoint_id && revoked != nullptr &&
           revoked->is_bool() && !revoked->as_bool();
  });
}

// Whether the state lets a record command about `peer` go to the host;
// the caller holds the main lock.
bool record_request_allowed(const ClientState::State& state, const PeerScope& peer, std::string_view action) {
  // A cross-account request is proven by its own transport, and only in
  // the foreground.
  if (action == "shared") return sync_allowed_now(state) && state.preferences.foreground;
  return peer_sync_allowed(state, peer);
}

// Whether the host's answer may have changed the records it keeps.
bool changes_records(const Value& command, const HostAnswer& answer) {
  if (answer.kind != HostAnswer::Kind::Answered) return false;
  const Value* result = answer.reply.find("result");
  if (result == nullptr || !result->is_string()) return false;
  const std::string_view action = action_of(command);
  // A step counts as a change only if more is to come; one with "more" false or missing doesn't
  // raise the revision.
  if (action == "project" && result->as_string() == "step") {
    const Value* more = answer.reply.find("more");
    return more != nullptr && more->is_bool() && more->as_bool();
  }
  if (action == "cloud" && result->as_string() == "cloud") {
    // For the cloud the deciding action sits one level deeper, in the command wrapped inside this
    // one; only "apply" counts as a change.
    const Value* inner = command.find("command");
    return inner != nullptr && action_of(*inner) == "apply";
  }
  return false;
}

}  // namespace

bool sync_allowed_now(const ClientState::State& state) {
  const Preferences& p = state.preferences;
  // The end is exclusive: with a window until 60000, sync is allowed at 59999 and no longer at
  // 60000. network_flags applies the same conditions for its sync bit, so a change to one belongs
  // in the other too.
  const bool window = state.background_until_ms && core::platform::monotonic_ms() < *state.background_until_ms;
  return p.sync_enabled && !p.keep_on_device && !p.capturing && state.session_active && (p.foreground || window);
}

bool peer_sync_allowed(const ClientState::State& state, const PeerScope& peer) {
  // All three must hold: sync is allowed at all, this exact peer is approved, and the current
  // status lists it as not revoked.
  return sync_allowed_now(state) && is_approved(state, peer) && status_lists_peer(state.status, peer);
}

// Forgets the request when its waiter goes, whichever way. (Not file-local:
// it lives in a coroutine's frame.)
struct PendingRequestGuard {
  std::shared_ptr<ClientState> client;
  std::uint64_t id = 0;
  PendingRequestGuard(std::shared_ptr<ClientState> c, std::uint64_t i) : client(std::move(c)), id(i) {}
  PendingRequestGuard(const PendingRequestGuard&) = delete;
  PendingRequestGuard& operator=(const PendingRequestGuard&) = delete;
  // Also runs after a normal answer. The pending entry is gone by then, so only a queued copy is
  // left to remove, if there is one. The shared pointer keeps the client alive until this has run.
  ~PendingRequestGuard() { forget_pending_request(*client, id); }
};

namespace {

// Queues the request under a new id, or answers why it may not go out.
std::variant<std::uint64_t, HostAnswer::Kind> register_record_request(ClientState& client, std::uint64_t generation,
                                                                      const PeerScope& peer, const Value& command,
                                                                      ReplySlot<HostAnswer> slot) {
  // The main lock stays held while the request is queued, so a change of preferences or approvals
  // can't slip in between the check and the queue. The order is main lock first, then the queue's
  // mutex.
  const std::lock_guard lock(client.main);
  if (!record_request_allowed(client.state, peer, action_of(command))) return HostAnswer::Kind::Deferred;
  const std::lock_guard requests_lock(client.records.mutex);
  auto& records = client.records;
  // The limit counts requests still waiting for an answer, also those already handed to the host.
  // Deferred tells the asker that a later try may succeed.
  if (!current(client, generation) || records.pending.size() >= kMaxPendingRecordRequests) {
    return HostAnswer::Kind::Deferred;
  }
  // Ids are never reused, since a late reply could then reach the wrong waiter. Once they run out
  // no later try can help, hence a rejection and not a deferral.
  if (records.last_id == std::numeric_limits<std::uint64_t>::max()) return HostAnswer::Kind::Rejected;
  const std::uint64_t id = ++records.last_id;
  records.pending.emplace(id, PendingReply<HostAnswer>{peer, std::move(slot)});
  records.queue.push_back(RecordHostRequest{id, peer, command});
  return id;
}

std::int64_t deadline_after(std::int64_t wait_ms) {
  const std::int64_t now = core::platform::monotonic_ms();
  // The comparison is arranged so that the sum is never formed when it would overflow. If the
  // maximum were 100, a time of 95 and a wait of 10 would compare 95 with 90 and give 100. The
  // wait must not be negative, or the subtraction itself would overflow.
  return now > std::numeric_limits<std::int64_t>::max() - wait_ms ? std::numeric_limits<std::int64_t>::max()
                                                                  : now + wait_ms;
}

}  // namespace

asio::awaitable<HostAnswer> ask_host_record(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                            PeerScope peer, Value command, std::int64_t limit_ms) {
  // The limit counts from the ask: once the request shows as pending, a
  // waiter whose thread runs late must not take a later clock as its start.
  const std::int64_t deadline = deadline_after(std::min(limit_ms, kHostRequestWaitMs));
  auto box = std::make_shared<AnswerBox<HostAnswer>>();
  const auto registered = register_record_request(*client, generation, peer, command, box->slot(box));
  if (const auto* refusal = std::get_if<HostAnswer::Kind>(&registered)) co_return HostAnswer(*refusal, Value());
  // The guard is created as soon as the id exists, so a timeout, or the destruction of this
  // coroutine while it waits, removes the request as well.
  const PendingRequestGuard guard(client, std::get<std::uint64_t>(registered));
  std::optional<HostAnswer> answer = co_await wait_for_answer(box, deadline);
  // No answer covers both a passed deadline and a slot that was closed without one, as happens
  // when the peer's access is revoked.
  if (!answer) co_return HostAnswer(HostAnswer::Kind::Deferred, Value());
  if (changes_records(command, *answer)) bump_records_revision(*client, generation);
  co_return std::move(*answer);
}

// Removes the waiter and any queued copy of the request, so the host isn't asked for something
// nobody waits for. Calling it for an id that is already gone does nothing. The slot is called
// with no answer after the lock is released.
void forget_pending_request(ClientState& client, std::uint64_t id) {
  ReplySlot<HostAnswer> slot;
  {
    const std::lock_guard lock(client.records.mutex);
    const auto found = client.records.pending.find(id);
    if (found != client.records.pending.end()) {
      slot = std::move(found->second.slot);
      client.records.pending.erase(found);
    }
    std::erase_if(client.records.queue, [id](const RecordHostRequest& request) { return request.id == id; });
  }
  if (slot) slot(std::nullopt);
}

void drop_peer_requests(std::map<std::uint64_t, PendingReply<HostAnswer>>& pending, const PeerScope& peer) {
  for (auto it = pending.begin(); it != pending.end();) {
    // Erasing returns the next entry, so the iterator moves on by itself only when nothing was
    // erased. The caller holds the mutex that guards this table.
    if (it->second.peer == peer) {
      if (it->second.slot) it->second.slot(std::nullopt);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

void bump_sync_revision(ClientState& client, std::uint64_t generation) {
  bump_revision(client, generation, "sync_revision");
}

void bump_records_revision(ClientState& client, std::uint64_t generation) {
  bump_revision(client, generation, "records_revision");
}

// Packs three switches into one number: keep_on_device in bit 0, sync in bit 8 and processing in
// bit 16. An active session in the foreground with sync on gives 256, and with a processing target
// as well 256 + 65536 = 65792. With keep_on_device set the other two are off and the result is 1.
std::uint32_t network_flags(const ClientState::State& state, std::int64_t now_ms) {
  const Preferences& p = state.preferences;
  const bool window = state.background_until_ms && now_ms < *state.background_until_ms;
  const bool off = p.keep_on_device;
  const bool sync =
      state.session_active && p.sync_enabled && !p.keep_on_device && (p.foreground || window) && !p.capturing;
  // Processing needs the foreground; a background window lets sync continue but not this. It is
  // wanted if this device offers itself as a desktop or has chosen a target.
  const bool processing = state.session_active && p.foreground && !p.capturing && !p.keep_on_device &&
                          (p.desktop_available || p.processing_target.has_value());
  return static_cast<std::uint32_t>(off) | (static_cast<std::uint32_t>(sync) << 8) |
         (static_cast<std::uint32_t>(processing) << 16);
}

}  // namespace quadrel::client
