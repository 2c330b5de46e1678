// The state one transport handle keeps for the device's account, the
// handlers of the host's commands that steer it, and the poll answer built
// from it.
//
// Locks, in the order they may be taken: the handle table's (ffi), the main
// lock, the host request lock; the snapshot takes the jobs lock, the cloud
// locks and the trust lock one after another under the host request lock,
// never under the main lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "account.h"
#include "account_browser.h"
#include "account_session/account_session.h"
#include "account_trust/peer_scope.h"
#include "account_trust/trust_snapshot.h"
#include "client_idle.h"
#include "cloud_transfer/task_slot.h"
#include "cloud_transfer/transfer_state.h"
#include "failure.h"
#include "jobs/job_channels.h"
#include "lib/clock_wait.h"
#include "lib/watch.h"
#include "platform/clock.h"
#include "lib/peer_transport.h"
#include "json/value.h"
#include "processing_devices/targets.h"
#include "text/secure.h"

namespace quadrel::cloud_client {
struct PendingLinks;
}
namespace quadrel::client_connectivity {
struct ConnectivityState;
}

namespace quadrel::client {

using core::account_session::AccountSession;
using core::account_trust::PeerScope;
using core::processing_devices::Preferences;
using core::processing_devices::ProcessingTarget;

inline constexpr std::size_t kMaxApprovedPeers = 64;
// A failed account-details fetch waits this long before the next.
inline constexpr std::int64_t kAccountRetryMs = 300000;
inline constexpr std::int64_t kMaxBackgroundWindowMs = 60000;

// A counter that wakes whoever watches it when it moves on.
class ChangeNotifier {
 public:
  void notify() { version_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> version_{0};
};

// Where the answer of a host request goes: called once with the answer, or
// with none when the request is dropped unanswered (the waiter's slot
// closes).
template <class T>
using ReplySlot = std::function<void(std::optional<T>)>;

// The host's answer to a record or cloud request.
struct HostAnswer {
  enum class Kind : std::uint8_t { Answered, Deferred, Rejected };
  Kind kind = Kind::Rejected;
  core::json::Value reply;  // the decoded record's value, when answered
  HostAnswer() = default;
  HostAnswer(Kind k, core::json::Value r) : kind(k), reply(std::move(r)) {}
  HostAnswer(HostAnswer&&) noexcept = default;
  HostAnswer& operator=(HostAnswer&&) noexcept = default;
  // A reply may hold credentials.
  ~HostAnswer() { core::json::wipe_strings(reply); }
};

// Where a waiting task's answer lands: the slot fills the box once, with
// the answer or with none when the slot closes unanswered, and wakes the
// waiter at once.
template <class T>
struct AnswerBox {
  std::mutex mutex;
  bool filled = false;
  std::optional<T> answer;
  lib::Watch<bool> filled_watch;  // set once the box is filled

  ReplySlot<T> slot(const std::shared_ptr<AnswerBox>& self) const {
    return [self](std::optional<T> value) {
      {
        const std::lock_guard lock(self->mutex);
        if (self->filled) return;
        self->filled = true;
        self->answer = std::move(value);
      }
      self->filled_watch.set(true);
    };
  }
  // The answer once the box is filled: the outer none while it is empty.
  std::optional<std::optional<T>> take() {
    const std::lock_guard lock(mutex);
    if (!filled) return std::nullopt;
    return std::move(answer);
  }
};

// Waits until the box is filled or the monotonic clock reaches the
// deadline; the box's answer, or none for a deadline passed or a slot
// closed unanswered.
template <class T>
asio::awaitable<std::optional<T>> wait_for_answer(std::shared_ptr<AnswerBox<T>> box, std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    const std::uint64_t seen = box->filled_watch.version();
    if (auto taken = box->take()) co_return std::move(*taken);
    if (core::platform::monotonic_ms() >= deadline_ms) co_return std::nullopt;
    co_await (box->filled_watch.changed(seen) || lib::sleep_until_ms(deadline_ms));
  }
}

// What the copies of one permit share: whether a hold is out, whether it
// is closed, and a count that moves on whenever a hold is given back or the
// permit closes, for whoever waits for the unit.
struct PermitState {
  std::atomic<bool> taken{false};
  std::atomic<bool> closed{false};
  lib::CounterWatch returned;
};

// One permit that a task takes without waiting and gives back by letting
// its hold go.
class PermitHold {
 public:
  PermitHold() = default;
  explicit PermitHold(std::shared_ptr<PermitState> state) : state_(std::move(state)) {}
  PermitHold(PermitHold&&) noexcept = default;
  PermitHold& operator=(PermitHold&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() { release(); }
  void release() {
    if (!state_) return;
    state_->taken.store(false);
    state_->returned.advance();
    state_.reset();
  }

 private:
  std::shared_ptr<PermitState> state_;
};

// Copies share one permit. Once closed it gives no more holds; a hold
// that is out stays valid until it goes.
class Permit {
 public:
  std::optional<PermitHold> try_take() {
    if (state_->closed.load()) return std::nullopt;
    bool expected = false;
    if (!state_->taken.compare_exchange_strong(expected, true)) return std::nullopt;
    return PermitHold(state_);
  }
  // Whether a hold is out now.
  bool taken() const { return state_->taken.load(); }
  void close() {
    state_->closed.store(true);
    state_->returned.advance();
  }
  bool closed() const { return state_->closed.load(); }
  // For a wait on the unit: the count of returns and closings seen now, and
  // the wait until it moves on from `seen`.
  std::uint64_t returns_seen() const { return state_->returned.version(); }
  asio::awaitable<void> returned_since(std::uint64_t seen) const { return state_->returned.changed(seen); }

 private:
  std::shared_ptr<PermitState> state_ = std::make_shared<PermitState>();
};

// The host's answer to a trust request.
struct TrustAnswer {
  enum class Kind : std::uint8_t { Approved, Failed, Unanswered };
  Kind kind = Kind::Unanswered;
  std::vector<PeerScope> approved;
};

// One signed-in session. Its generation is the client's at the moment it
// was installed; its account client is the one every task of the session
// copies.
struct SessionContext {
  std::uint64_t generation = 0;
  std::string account_id;
  std::string device_id;
  std::string endpoint_id;
  std::optional<account::AccountClient> account;
  // The session's bound peer endpoint and the state around it.
  std::shared_ptr<lib::PeerTransport> transport;
  // Whether the device is reachable, and when it is checked next.
  std::shared_ptr<client_connectivity::ConnectivityState> connectivity;
  // One round at a time. One sync at a time: a record-sync exchange or the
  // one cloud task of the session holds the sync permit while it works,
  // and the cloud tasks know it as their cloud permit (one pool). Closed
  // when the session is reset.
  Permit round_permit;
  Permit sync_permit;
  Permit cloud_permit = sync_permit;
  // A stored wake-up of the session loop: its next wait ends at once.
  std::atomic<bool> wake{false};
  std::mutex idle_mutex;
  client_idle::IdleTracker idle;  // under idle_mutex
  // When shared sync with other accounts is next due (monotonic; at once
  // when the session starts), whether it was made due again while a run
  // was going (that run's end leaves it due), and whether a run is going.
  std::mutex shared_sync_mutex;
  std::int64_t shared_sync_due_ms = 0;  // under shared_sync_mutex
  bool shared_sync_due_again = false;   // under shared_sync_mutex
  std::atomic<bool> shared_sync_running{false};
};

// A shared peer's last successful shared session: the sync token the
// peer had then, and when it ended (monotonic).
struct SharedSuccess {
  std::string sync_token;
  std::int64_t at_ms = 0;
};

// The session record the host must store.
struct PendingSessionSave {
  std::uint64_t id = 0;
  AccountSession session;
  std::function<void()> waiter;  // signalled when the host acknowledges it
};

// A request the host has not answered: whom it is for, where its answer
// goes.
template <class Answer>
struct PendingReply {
  PeerScope peer;
  ReplySlot<Answer> slot;
};

// A request queued for the host and the table of those it has not answered.
template <class Request, class Answer>
struct HostQueue {
  std::mutex mutex;
  std::deque<Request> queue;
  std::map<std::uint64_t, PendingReply<Answer>> pending;
  std::uint64_t last_id = 0;  // never reset while the transport lives

  // Empties both under its lock, then closes every waiter's slot.
  void drop_all() {
    std::map<std::uint64_t, PendingReply<Answer>> waiting;
    {
      const std::lock_guard lock(mutex);
      queue.clear();
      waiting = std::move(pending);
      pending.clear();
    }
    for (auto& [id, entry] : waiting) {
      if (entry.slot) entry.slot(std::nullopt);
    }
  }
};

struct RecordHostRequest {
  std::uint64_t id = 0;
  PeerScope peer;
  core::json::Value command;
};

// A command may hold a credential: wiped when the request goes unlisted.
struct CloudHostRequest {
  std::uint64_t id = 0;
  core::json::Value command;
  CloudHostRequest(std::uint64_t n, core::json::Value c) : id(n), command(std::move(c)) {}
  CloudHostRequest(CloudHostRequest&&) noexcept = default;
  CloudHostRequest& operator=(CloudHostRequest&&) noexcept = default;
  ~CloudHostRequest() { core::json::wipe_strings(command); }
};

struct PendingTrust {
  std::uint64_t id = 0;
  core::json::Value snapshot;
  ReplySlot<TrustAnswer> slot;
};

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // The endpoint's signing key, derived from the device's identity secret,
  // and its public key, the endpoint id.
  core::text::SecureBytes signing_key;
  std::array<std::uint8_t, 32> endpoint_id{};

  const std::shared_ptr<jobs::JobChannels> jobs;
  ChangeNotifier access_changed;
  ChangeNotifier network_changed;
  std::atomic<std::uint64_t> generation{0};

  // Guards every member of `State`.
  std::mutex main;
  struct State {
    std::optional<PendingSessionSave> pending_save;
    std::uint64_t next_save_id = 0;
    std::optional<std::string> account_owner;
    std::optional<core::json::Value> account_details;
    std::optional<std::int64_t> account_refresh_at_ms;
    bool account_refresh_requested = false;
    bool account_inactive_seen = false;
    std::uint32_t inactive_count = 0;
    std::vector<PeerScope> approved_peers;
    Preferences preferences;
    std::optional<std::int64_t> background_until_ms;  // monotonic
    std::optional<core::account_trust::AccountTrustSnapshot> trusted_snapshot;
    core::json::Value status;
    std::optional<core::json::Value> device_access;
    std::optional<core::json::Value> pairing_operation;
    std::optional<core::json::Value> sharing_operation;
    std::shared_ptr<SessionContext> session;
    std::uint64_t approvals_counter = 0;
    std::uint64_t processing_target_counter = 0;
    bool session_active = false;
    bool processing_open_pending = false;
    std::uint64_t sync_peer_cursor = 0;  // picks the record-sync peer in turn
    // Where the next shared-sync pass starts in the shared-peer list, and
    // the recent successes by "share_id:device_id"; kept across sessions.
    std::uint64_t shared_peer_cursor = 0;
    std::map<std::string, SharedSuccess> shared_successes;
  } state;

  HostQueue<RecordHostRequest, HostAnswer> records;

  std::atomic<std::uint64_t> cloud_generation{0};
  HostQueue<CloudHostRequest, HostAnswer> cloud_requests;
  std::mutex cloud_operation_mutex;
  std::optional<core::json::Value> cloud_operation;
  // The begun cloud sign-in links, under their own lock.
  const std::shared_ptr<cloud_client::PendingLinks> pending_links;
  // What the cloud runs keep between runs, under the cloud state lock, and
  // the one cloud task slot under its own lock (taken first when both are).
  cloud_transfer::GuardedTransferState cloud_state;
  std::shared_ptr<cloud_transfer::CloudTaskSlot> cloud_tasks = std::make_shared<cloud_transfer::CloudTaskSlot>();

  std::mutex trust_mutex;
  std::optional<PendingTrust> trust;
  std::uint64_t last_trust_id = 0;  // under trust_mutex

  // The browser sign-in that waits for its callback, and the finished
  // workspace sign-in that waits to be adopted; each slot's lock comes
  // before the main lock.
  std::mutex browser_mutex;
  std::optional<account_browser::PendingBrowserSignIn> browser_sign_in;
  std::mutex workspace_mutex;
  std::optional<account_browser::WorkspaceSignIn> workspace_sign_in;
};

// ---- Reset and snapshot --------------------------------------------------

struct ResetResult {
  bool done = false;
  std::uint64_t generation = 0;
};
// Ends the session and everything that waits on it, moving the generation
// on; with `only_if_current`, only while `generation` is still the client's.
ResetResult reset_session(ClientState& client, bool forget_account, bool only_if_current,
                          std::uint64_t generation);

// The poll answer: {"cloud", "jobs", "requests", "session", "status", "trust"}.
core::json::Value build_status_snapshot(ClientState& client);

// The processing decision context read from the state; the caller holds
// the main lock and keeps `roster` alive while it uses the context.
core::processing_devices::DecisionContext current_identity(
    const ClientState::State& state, std::span<const core::processing_devices::AccountDevice> roster);

// ---- Handlers ----------------------------------------------------------------

// {"id", "phase": "pending"}: an operation just taken.
core::json::Value pending_operation(std::uint64_t id);

// Resets forgetting the account, shows "signing_in" and starts the login
// task with the options.
void handle_login(ClientState& client, account::LoginOptions options);
// Resets keeping the account, shows "restoring" and starts the resume task
// with the record.
void handle_resume(ClientState& client, const AccountSession& session);
void handle_session_saved(ClientState& client, std::uint64_t id);
void handle_preferences(ClientState& client, const Preferences& preferences);
void handle_background_sync(ClientState& client, std::uint64_t duration_ms);
void handle_refresh(ClientState& client);
Outcome handle_validate_processing_target(ClientState& client, const ProcessingTarget& target);
Outcome handle_approvals(ClientState& client, const std::vector<PeerScope>& peers);
Outcome handle_device_access(ClientState& client, const PeerScope& peer, bool revoked);
// Records the pending operation and starts its step with the request as
// the host wrote it (its "op" already read).
Outcome handle_pairing(ClientState& client, std::uint64_t id, const core::json::Value& request);
void handle_pairing_done(ClientState& client, std::uint64_t id);
// A session, no unacknowledged operation, in front, not capturing, not
// kept on the device and the session's account byte for byte: the entry
// becomes pending and the request starts.
Outcome handle_sharing(ClientState& client, std::uint64_t id, const std::string& account_id,
                       core::json::Value request);
void handle_sharing_done(ClientState& client, std::uint64_t id);
void handle_cloud_done(ClientState& client, std::uint64_t id);
void handle_cloud_reply(ClientState& client, std::uint64_t id, HostAnswer answer);
Outcome handle_processing_open(ClientState& client, std::uint64_t id, const PeerScope& peer);
// Posts {"id", "error"} for a refused processing call.
void report_processing_failure(ClientState& client, std::uint64_t id, FailureKind kind);
// Whether a waiting task received the answer.
bool handle_reply(ClientState& client, std::uint64_t id, HostAnswer answer);
void handle_trust_reply(ClientState& client, std::uint64_t id, TrustAnswer answer);

// ---- Status mutators -----------------------------------------------------

void bump_sync_revision(ClientState& client, std::uint64_t generation);
void bump_records_revision(ClientState& client, std::uint64_t generation);
// The network flags the state allows: off, sync, processing, spare.
std::uint32_t network_flags(const ClientState::State& state, std::int64_t now_ms);

// The background-sync window's end: when it is still `until_ms`, the window
// closes (the task started for a window calls this at its end).
void end_background_window(ClientState& client, std::int64_t until_ms);

// ---- Sign-in and session mutators ------------------------------------------------
// Each acts only while `generation` is still the client's.

// {"phase": "signed_out", "error": the kind's status code}
void mark_signed_out(ClientState& client, std::uint64_t generation, FailureKind kind);
// {"phase": "signed_out", "error": "not_authorized"}
void mark_not_authorized(ClientState& client, std::uint64_t generation);
// "phase" "waiting", "error" "service_unavailable", the rest kept.
void set_waiting(ClientState& client, std::uint64_t generation);
// {"phase", "account_id", "device_id", "active": false}, with "error" when
// one is given: the status of a renewal under way.
void set_renewal_phase(ClientState& client, std::uint64_t generation, const AccountSession& session,
                       std::string_view phase, std::optional<std::string_view> error);
// Replaces the whole status; false when the generation moved on.
bool replace_status(ClientState& client, std::uint64_t generation, core::json::Value status);
// Offers the record to the host as the pending session save, replacing an
// earlier offer (whose waiter goes uncalled); its id, or none when the
// generation moved on. `waiter` is called once the host acknowledges it.
std::optional<std::uint64_t> store_session_save(ClientState& client, std::uint64_t generation,
                                                AccountSession session, std::function<void()> waiter);
// Installs the session: status {"phase": "online", "account_id",
// "device_id", "endpoint_id", "active": false, "devices": [], "peers": {}},
// the account bookkeeping re-keyed to its account, no trusted snapshot, and
// the session record offered to the host when one is given. False when the
// generation moved on.
bool mark_session_online(ClientState& client, std::shared_ptr<SessionContext> context,
                         std::optional<AccountSession> offer);
// Whether the host's settings and the account's standing allow sync now:
// sync on, not keeping everything on the device, in front or inside a background
// window, not capturing, the account active. The caller holds the main lock.
bool sync_allowed_now(const ClientState::State& state);
// And with this peer: approved, and listed in the roster under the scope's
// device and endpoint ids, not revoked.
bool peer_sync_allowed(const ClientState::State& state, const PeerScope& peer);

// The device list of the session's check: the session's standing, the
// network flags and the authorized endpoints follow it; "devices",
// "active", the phase online and no error. Fills `sync_peers` with the
// approved, listed, online syncing devices whose endpoint id sorts after
// this device's (this device starts their exchanges).
void apply_device_roster(ClientState& client, const SessionContext& context, bool active,
                         const std::vector<core::account_trust::AccountDevice>& devices,
                         std::vector<std::string>& sync_peers);
// A failed check: not authorized ends the session's standing; an inactive
// account stays online inactive; any other kind waits with its code.
void apply_roster_failure(ClientState& client, const SessionContext& context, FailureKind kind);
// A failed trust step: inactive with the kind's code, waiting only for an
// unavailable service.
void mark_session_down(ClientState& client, const SessionContext& context, FailureKind kind);
// A failed presence: inactive; an inactive account keeps its phase and
// asks for its details again, any other kind waits with its code.
void mark_presence_failed(ClientState& client, const SessionContext& context, bool inactive, FailureKind kind);
// Peer activity stops while the host is asked to confirm a roster: the
// approved peers' endpoints are withdrawn.
void mark_trust_pending(ClientState& client, const SessionContext& context);
// The host's sync state of a peer: "connecting" never replaces "syncing"
// or "synced".
void set_peer_state(ClientState& client, std::uint64_t generation, const std::string& peer, std::string_view state);
// New account details of the session's account, or none when the fetch
// failed (the next waits five minutes).
void apply_account_details(ClientState& client, const SessionContext& context,
                           std::optional<core::json::Value> details);
// Asks cloud maintenance for a run: a new generation of cloud tasks, the
// running one stopped unless it is a cloud check and the request is not
// forced.
void request_maintenance_run(ClientState& client, bool forced = true);
// Sets the flags the state allows on the session's endpoint, or the
// keep-only flags; the caller holds the main lock.
void apply_network_flags(ClientState& client, const SessionContext& context, bool keep_only);

// The device-access entry done (null error) or failed (the kind's code);
// on success each listed device of that id shows the state asked for,
// offline and not syncing. Nothing while the session is not current.
void finish_device_access(ClientState& client, const SessionContext& context, const PeerScope& peer, bool revoked,
                          Outcome outcome);

// The pairing operation done with its value or failed with the kind's
// code, when it is still the recorded one of that id and the session is
// still current.
void finish_pairing_operation(ClientState& client, const SessionContext& context, std::uint64_t id,
                              core::Expected<core::json::Value, FailureKind> result);
// The same for the sharing operation.
void finish_sharing_operation(ClientState& client, const SessionContext& context, std::uint64_t id,
                              core::Expected<core::json::Value, FailureKind> result);

// ---- Host record requests ------------------------------------------------------

inline constexpr std::size_t kMaxPendingRecordRequests = 8;
inline constexpr std::int64_t kHostRequestWaitMs = 20000;

// Hands a record command about `peer` to the host and waits for its
// answer, at most 20 seconds or `limit_ms` when that is shorter. The sync
// gate and the peer test come before an id is taken; every way out forgets
// the request. Refusals, time-outs and closed slots are deferred answers;
// ids exhausted a rejected one.
asio::awaitable<HostAnswer> ask_host_record(std::shared_ptr<ClientState> client, std::uint64_t generation,
                                            PeerScope peer, core::json::Value command,
                                            std::int64_t limit_ms = kHostRequestWaitMs);
// Removes the request of that id, queued or pending, closing its slot.
void forget_pending_request(ClientState& client, std::uint64_t id);
// Closes the slots of every pending request about `peer`; the caller holds
// the host request lock.
void drop_peer_requests(std::map<std::uint64_t, PendingReply<HostAnswer>>& pending, const PeerScope& peer);

// Starts a task on the library's runtime; the ffi layer installs the
// runtime's executor before any handler runs.
void start_task(std::function<void()> task, std::int64_t delay_ms = 0);
void set_task_starter(std::function<void(std::function<void()>, std::int64_t)> starter);
// The runtime's executor for the tasks that are coroutines; none before
// the ffi layer installs it.
void set_runtime_executor(asio::any_io_executor executor);
std::optional<asio::any_io_executor> runtime_executor();

}  // namespace quadrel::client
