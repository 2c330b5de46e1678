#include "rendezvous.h"

#include <algorithm>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "domain/endpoint_key.h"
#include "lib/account_introduction.h"
#include "lib/clock_wait.h"
#include "lib/peer_transport.h"
#include "lib/relay_task.h"
#include "platform/clock.h"

namespace quadrel::rendezvous {

namespace {

bool slot_live(const std::weak_ptr<AttemptSlot>& slot, std::int64_t now_ms) {
  const auto held = slot.lock();
  return held && held->live(now_ms);
}

}  // namespace

void prune_admissions(AdmissionTable& table, std::int64_t now_ms) {
  AdmissionTable kept;
  kept.reserve(table.size());
  for (Admission& admission : table) {
    if (admission.deadline_ms > now_ms) {
      kept.push_back(std::move(admission));
    } else if (const auto slot = admission.slot.lock()) {
      end_connection_attempt(*slot);
    }
  }
  table = std::move(kept);
}

core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> register_admission(
    AdmissionTable& table, std::string_view introduction_id, std::string_view account_id, const EndpointId& peer,
    Purpose purpose, bool answering, std::int64_t deadline_ms) {
  const std::int64_t now = core::platform::monotonic_ms();
  prune_admissions(table, now);
  if (deadline_ms <= now) return refuse(FailureKind::Unreachable);
  if (table.size() >= kMaxAdmissions) return refuse(FailureKind::Deferred);
  std::size_t live_answering = 0;
  for (const Admission& admission : table) {
    if (admission.introduction_id == introduction_id && admission.account_id == account_id) {
      return refuse(FailureKind::Deferred);
    }
    const bool live = slot_live(admission.slot, now);
    if (admission.peer == peer && admission.purpose == purpose && live) return refuse(FailureKind::Deferred);
    if (admission.answering && live) ++live_answering;
  }
  if (answering && live_answering >= kMaxLiveAnswering) return refuse(FailureKind::Deferred);
  auto slot = std::make_shared<AttemptSlot>(deadline_ms);
  Admission admission;
  admission.introduction_id = std::string(introduction_id);
  admission.account_id = std::string(account_id);
  admission.deadline_ms = deadline_ms;
  admission.slot = slot;
  admission.peer = peer;
  admission.answering = answering;
  admission.purpose = purpose;
  table.push_back(std::move(admission));
  return slot;
}

bool match_admission(const AdmissionTable& table, std::string_view account_id, const EndpointId& peer,
                     const lib::Authorization& access, std::int64_t now_ms) {
  return std::any_of(table.begin(), table.end(), [&](const Admission& admission) {
    return admission.account_id == account_id && admission.peer == peer && !admission.answering &&
           access.permits_locked(admission.peer, admission.purpose) && slot_live(admission.slot, now_ms);
  });
}

Outcome store_connection_attempt(AttemptSlot& slot, std::shared_ptr<quic::Connection> connection) {
  std::shared_ptr<quic::Connection> replaced;  // let go once the lock is
  const std::lock_guard lock(slot.mutex);
  const bool expired = core::platform::monotonic_ms() >= slot.deadline_ms;
  if (!expired && !slot.finished.value()) {
    replaced = std::move(slot.attempt);
    slot.attempt = std::move(connection);
    return {};
  }
  if (connection) connection->close(0, kAttemptEndedReason);
  return refuse(expired ? FailureKind::Unreachable : FailureKind::Authorization);
}

std::shared_ptr<quic::Connection> release_connection(AttemptSlot& slot) {
  const std::lock_guard lock(slot.mutex);
  return std::move(slot.attempt);
}

void end_connection_attempt(AttemptSlot& slot) {
  slot.finished.set(true);
  std::shared_ptr<quic::Connection> held;
  {
    const std::lock_guard lock(slot.mutex);
    held = std::move(slot.attempt);
  }
  if (held) held->close(0, kAttemptEndedReason);
}

core::Expected<std::int64_t, FailureKind> merge_refreshed_introduction(const Introduction& current,
                                                                       const Introduction& refreshed,
                                                                       std::int64_t current_deadline_ms,
                                                                       std::int64_t refresh_start_ms) {
  const auto& was = current.peer;
  const auto& now = refreshed.peer;
  if (refreshed.id != current.id || refreshed.account_id != current.account_id ||
      refreshed.purpose != current.purpose || refreshed.shared_scope != current.shared_scope ||
      refreshed.local_revocation_generation != current.local_revocation_generation ||
      now.device_id != was.device_id || now.endpoint_id != was.endpoint_id ||
      now.revocation_generation != was.revocation_generation) {
    return refuse(FailureKind::Identity);
  }
  if (refreshed.connect_within_ms < 1 || refreshed.connect_within_ms > account_rendezvous::kMaxConnectWithinMs) {
    return refuse(FailureKind::Protocol);
  }
  return std::min(current_deadline_ms, refresh_start_ms + static_cast<std::int64_t>(refreshed.connect_within_ms));
}

std::string_view protocol_for(Purpose purpose) {
  return purpose == Purpose::SharedSync ? lib::kSharedProtocol : lib::kDirectProtocol;
}

quic::TransportSettings signal_settings() {
  quic::TransportSettings settings;
  settings.max_bidi_streams = 0;
  settings.max_uni_streams = 0;
  settings.connection_receive_window = 0;
  settings.connection_send_window = 0;
  return settings;
}

std::vector<asio::ip::udp::endpoint> direct_addresses(const std::vector<account_rendezvous::Candidate>& candidates) {
  std::vector<asio::ip::udp::endpoint> addresses;
  for (const auto& candidate : candidates) {
    asio::error_code failed;
    const auto address = asio::ip::make_address(candidate.ip, failed);
    if (failed) continue;
    const asio::ip::udp::endpoint endpoint(address, candidate.port);
    if (std::find(addresses.begin(), addresses.end(), endpoint) == addresses.end()) addresses.push_back(endpoint);
  }
  return addresses;
}

asio::awaitable<core::Expected<std::shared_ptr<quic::Connection>, FailureKind>> dial_peer(
    std::shared_ptr<quic::Endpoint> endpoint, EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses,
    Purpose purpose, bool signal, std::optional<std::string> relay) {
  std::string protocol(signal ? lib::kRendezvousProtocol : protocol_for(purpose));
  std::optional<quic::TransportSettings> settings;
  if (signal) settings = signal_settings();
  auto dialled = co_await endpoint->connect(peer, std::move(addresses), std::move(protocol), settings, std::move(relay));
  if (!dialled) co_return refuse(FailureKind::Unreachable);
  co_return std::move(*dialled);
}

asio::awaitable<Outcome> send_introduction_id(std::shared_ptr<quic::Connection> connection, std::string id) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return refuse(FailureKind::Closed);
  quic::StreamBytes bytes(id.begin(), id.end());
  const Outcome written = co_await connection->write_all(*stream, std::move(bytes));
  if (!written) co_return refuse(FailureKind::Closed);
  co_return Outcome{};
}

// ---- The initiator -------------------------------------------------------------

// The records the attempt tasks keep in their frames, in a named namespace:
// GCC warns of a coroutine frame that holds a type of internal linkage.
namespace attempt_tasks {

using Dialled = core::Expected<std::shared_ptr<quic::Connection>, FailureKind>;

// One dial running on its own: its result once it is there. A dial given
// up before it finished closes what it reaches.
struct RunningDial {
  lib::Watch<bool> done{false};
  std::mutex mutex;  // the two below
  std::optional<Dialled> result;
  bool dropped = false;
  // The peer address dialled.
  std::vector<asio::ip::udp::endpoint> addresses;
  std::optional<std::string> relay;
};

// Gives the dial up: a connection it brought and nobody took is closed.
void drop_dial(RunningDial& dial);

// Drops the current dial when the procedure ends without taking it.
struct DialHolder {
  std::shared_ptr<RunningDial> dial;
  ~DialHolder() {
    if (dial) drop_dial(*dial);
  }
};

// Ends the attempt whatever became of it.
struct AttemptEnder {
  std::shared_ptr<AttemptSlot> slot;
  ~AttemptEnder() {
    if (slot) end_connection_attempt(*slot);
  }
};

}  // namespace attempt_tasks

namespace {

using namespace attempt_tasks;

using namespace asio::experimental::awaitable_operators;
using Guarded = core::Expected<lib::SessionGuard, FailureKind>;
using Fetched = core::Expected<Introduction, FailureKind>;

asio::awaitable<void> run_dial(std::shared_ptr<quic::Endpoint> endpoint, EndpointId peer, Purpose purpose,
                               bool signal, std::shared_ptr<RunningDial> dial) {
  Dialled dialled = co_await dial_peer(std::move(endpoint), peer, dial->addresses, purpose, signal, dial->relay);
  bool dropped = false;
  {
    const std::lock_guard lock(dial->mutex);
    dropped = dial->dropped;
    if (!dropped) dial->result = dialled;
  }
  if (dropped && dialled) (*dialled)->close(0, kAttemptEndedReason);
  dial->done.set(true);
}

std::shared_ptr<RunningDial> start_dial(const asio::any_io_executor& executor, lib::PeerTransport& transport,
                                        const EndpointId& peer, Purpose purpose, bool signal,
                                        std::vector<asio::ip::udp::endpoint> addresses) {
  auto dial = std::make_shared<RunningDial>();
  dial->addresses = std::move(addresses);
  dial->relay = lib::active_relay(transport);
  asio::co_spawn(asio::make_strand(executor), run_dial(transport.endpoint, peer, purpose, signal, dial),
                 asio::detached);
  return dial;
}


// Returns once the owner's flag is set; the owner is kept alive meanwhile.
template <class Owner>
asio::awaitable<void> wait_set(std::shared_ptr<Owner> owner, lib::Watch<bool> Owner::*flag) {
  lib::Watch<bool>& watched = (*owner).*flag;
  for (;;) {
    const auto seen = watched.read();
    if (seen.value) co_return;
    co_await watched.changed(seen.version);
  }
}

asio::awaitable<void> wait_dial(std::shared_ptr<RunningDial> dial) {
  return wait_set(std::move(dial), &RunningDial::done);
}

asio::awaitable<void> refresh_into(account::AccountClient client, std::string id, bool shared,
                                   std::shared_ptr<Fetched> out) {
  *out = co_await account::fetch_checked_introduction(std::move(client), std::move(id), shared);
}

bool dial_done(const RunningDial& dial) { return dial.done.value(); }

// Whether two lists of distinct addresses hold the same set, in any order.
bool same_addresses(const std::vector<asio::ip::udp::endpoint>& one,
                    const std::vector<asio::ip::udp::endpoint>& other) {
  return one.size() == other.size() && std::is_permutation(one.begin(), one.end(), other.begin());
}

core::Expected<EndpointId, FailureKind> peer_key(std::string_view endpoint_id) {
  auto key = core::domain::parse_endpoint_id(endpoint_id);
  if (!key) return refuse(FailureKind::Identity);
  EndpointId id{};
  std::copy(key->begin(), key->end(), id.begin());
  return id;
}

// Dials the introduction's peer (its candidates and the relay in force)
// until a dial finishes, refreshing the introduction 2 s after the dial and
// after each refresh (at most 6) and dialling again when the set of its
// candidates' addresses or the relay changed; `unreachable` once the
// deadline passes or a dial fails.
asio::awaitable<Dialled> dial_with_refreshes(account::AccountClient client,
                                             std::shared_ptr<lib::PeerTransport> transport,
                                             Introduction introduction, EndpointId key, bool signal,
                                             std::int64_t deadline_ms) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const bool shared = introduction.purpose == Purpose::SharedSync && introduction.shared_scope.has_value();
  DialHolder holder;
  holder.dial = start_dial(executor, *transport, key, introduction.purpose, signal,
                           direct_addresses(introduction.peer.candidates));
  int refreshes = 0;
  std::int64_t timer_ms = core::platform::monotonic_ms() + kRefreshEveryMs;
  for (;;) {
    if (refreshes < kMaxRefreshes) {
      static_cast<void>(co_await (lib::sleep_until_ms(deadline_ms) || wait_dial(holder.dial) ||
                                  lib::sleep_until_ms(timer_ms)));
    } else {
      static_cast<void>(co_await (lib::sleep_until_ms(deadline_ms) || wait_dial(holder.dial)));
    }
    if (core::platform::monotonic_ms() >= deadline_ms) co_return refuse(FailureKind::Unreachable);
    if (dial_done(*holder.dial)) break;

    ++refreshes;
    const std::int64_t refresh_start = core::platform::monotonic_ms();
    auto refreshed = std::make_shared<Fetched>(refuse(FailureKind::Unreachable));
    const auto race = co_await (lib::sleep_until_ms(deadline_ms) || wait_dial(holder.dial) ||
                                refresh_into(client, introduction.id, shared, refreshed));
    if (core::platform::monotonic_ms() >= deadline_ms) co_return refuse(FailureKind::Unreachable);
    if (dial_done(*holder.dial)) break;
    if (race.index() != 2) continue;
    if (!*refreshed) co_return refuse(refreshed->error());
    auto merged = merge_refreshed_introduction(introduction, **refreshed, deadline_ms, refresh_start);
    if (!merged) co_return refuse(merged.error());
    deadline_ms = *merged;
    if (core::platform::monotonic_ms() >= deadline_ms) co_return refuse(FailureKind::Unreachable);
    if (Outcome allowed = lib::check_peer_authorization(*transport, client.endpoint_id, **refreshed, key); !allowed) {
      co_return refuse(allowed.error());
    }
    auto addresses = direct_addresses((*refreshed)->peer.candidates);
    if (!same_addresses(addresses, holder.dial->addresses) || lib::active_relay(*transport) != holder.dial->relay) {
      drop_dial(*holder.dial);
      holder.dial = start_dial(executor, *transport, key, introduction.purpose, signal, std::move(addresses));
    }
    timer_ms = core::platform::monotonic_ms() + kRefreshEveryMs;
  }
  std::optional<Dialled> result;
  {
    const std::lock_guard lock(holder.dial->mutex);
    result = std::move(holder.dial->result);
    holder.dial->result.reset();
  }
  if (!result || !*result) co_return refuse(FailureKind::Unreachable);
  Dialled connection = std::move(*result);
  co_return connection;
}

// The initiator's procedure: the dial, then the connection attached,
// proven, told the introduction and introduced at the account service.
asio::awaitable<Guarded> connect_procedure(account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport,
                                           Introduction introduction, std::shared_ptr<AttemptSlot> slot,
                                           std::int64_t deadline_ms) {
  auto key = peer_key(introduction.peer.endpoint_id);
  if (!key) co_return refuse(key.error());
  if (Outcome allowed = lib::check_peer_authorization(*transport, client.endpoint_id, introduction, *key); !allowed) {
    co_return refuse(allowed.error());
  }
  auto dialled = co_await dial_with_refreshes(client, transport, introduction, *key, false, deadline_ms);
  if (!dialled) co_return refuse(dialled.error());
  std::shared_ptr<quic::Connection> connection = std::move(*dialled);
  if (Outcome attached = store_connection_attempt(*slot, connection); !attached) co_return refuse(attached.error());
  if (connection->peer_id() != *key) co_return refuse(FailureKind::Identity);
  const Outcome sent = co_await send_introduction_id(connection, introduction.id);
  if (!sent) co_return refuse(FailureKind::Closed);
  co_return co_await lib::introduce_account(std::move(introduction), std::move(client), connection, transport);
}

// The permission of the peer the item named and of the one the
// introduction names (they are one unless the service changed it).
Outcome check_both_peers(lib::PeerTransport& transport, std::string_view own_endpoint_id,
                         const Introduction& introduction, const EndpointId& expected, const EndpointId& dialled) {
  if (Outcome allowed = lib::check_peer_authorization(transport, own_endpoint_id, introduction, expected); !allowed) {
    return allowed;
  }
  return lib::check_peer_authorization(transport, own_endpoint_id, introduction, dialled);
}

// The responder's procedure: the item's introduction fetched and checked,
// the signal connection dialled, attached and proven.
asio::awaitable<Outcome> answer_procedure(account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport,
                                          InboxItem item, EndpointId key, std::shared_ptr<AttemptSlot> slot) {
  auto fetched = co_await account::fetch_item_introduction(client, std::move(item));
  if (!fetched) co_return refuse(fetched.error());
  auto dialled_key = peer_key(fetched->introduction.peer.endpoint_id);
  if (!dialled_key) co_return refuse(dialled_key.error());
  if (Outcome allowed = check_both_peers(*transport, client.endpoint_id, fetched->introduction, key, *dialled_key);
      !allowed) {
    co_return allowed;
  }
  auto dialled = co_await dial_with_refreshes(client, transport, fetched->introduction, key, true,
                                              fetched->connect_deadline_ms);
  if (!dialled) co_return refuse(dialled.error());
  std::shared_ptr<quic::Connection> connection = std::move(*dialled);
  if (Outcome attached = store_connection_attempt(*slot, connection); !attached) co_return attached;
  if (connection->peer_id() != key || connection->protocol() != lib::kRendezvousProtocol) {
    co_return refuse(FailureKind::Identity);
  }
  co_return Outcome{};
}

template <class Result>
asio::awaitable<void> store_into(asio::awaitable<Result> work, std::shared_ptr<Result> out) {
  *out = co_await std::move(work);
}

// What the attempt says of itself: ended, or past its deadline.
std::optional<FailureKind> attempt_over(const AttemptSlot& slot) {
  if (slot.finished.value()) return FailureKind::Authorization;
  if (core::platform::monotonic_ms() >= slot.deadline_ms) return FailureKind::Unreachable;
  return std::nullopt;
}

// Runs the procedure until the attempt ends (`authorization`) or its
// deadline passes (`unreachable`), looked at in that order before and
// after; the procedure's result otherwise.
template <class Result>
asio::awaitable<Result> within_attempt(std::shared_ptr<AttemptSlot> slot, asio::awaitable<Result> procedure) {
  if (auto over = attempt_over(*slot)) co_return refuse(*over);
  auto outcome = std::make_shared<Result>(refuse(FailureKind::Unreachable));
  static_cast<void>(co_await (wait_set(slot, &AttemptSlot::finished) || lib::sleep_until_ms(slot->deadline_ms) ||
                              store_into(std::move(procedure), outcome)));
  if (auto over = attempt_over(*slot)) co_return refuse(*over);
  Result result = std::move(*outcome);
  co_return result;
}

}  // namespace

void attempt_tasks::drop_dial(RunningDial& dial) {
  std::optional<Dialled> unused;
  {
    const std::lock_guard lock(dial.mutex);
    dial.dropped = true;
    unused = std::move(dial.result);
    dial.result.reset();
  }
  if (unused && *unused) (**unused)->close(0, kAttemptEndedReason);
}

namespace {

// The initiator's steps once the introduction it asked for is checked and
// matched: the peer's key and permission, the admission, the procedure
// within the attempt.
asio::awaitable<Guarded> run_initiator(account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport,
                                       Introduction introduction, std::int64_t start) {
  auto key = peer_key(introduction.peer.endpoint_id);
  if (!key) co_return refuse(key.error());
  if (Outcome allowed = lib::check_peer_authorization(*transport, client.endpoint_id, introduction, *key); !allowed) {
    co_return refuse(allowed.error());
  }
  const std::int64_t deadline_ms = start + static_cast<std::int64_t>(introduction.connect_within_ms);
  auto admitted = admit_peer(*transport, client.account_id, client.endpoint_id, introduction.id, *key,
                             introduction.purpose, false, deadline_ms);
  if (!admitted) co_return refuse(admitted.error());
  AttemptEnder ender;
  ender.slot = *admitted;
  auto procedure =
      connect_procedure(std::move(client), std::move(transport), std::move(introduction), ender.slot, deadline_ms);
  Guarded result = co_await within_attempt(ender.slot, std::move(procedure));
  if (result) static_cast<void>(release_connection(*ender.slot));
  co_return result;
}

}  // namespace

asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> connect_to_peer(
    account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport, std::string peer_id,
    Purpose purpose) {
  const std::int64_t start = core::platform::monotonic_ms();
  core::json::Value body = core::json::Value::object();
  body.set("peer_id", core::json::Value(peer_id));
  body.set("purpose", core::json::Value(std::string(account_rendezvous::purpose_name(purpose))));
  auto answer = co_await account::request_json(client, "v1/introductions", std::move(body));
  if (!answer) co_return refuse(answer.error());
  auto introduction = account_rendezvous::read_introduction(*answer);
  if (!introduction) co_return refuse(FailureKind::Protocol);
  if (Outcome valid = account::validate_introduction(client, *introduction); !valid) co_return refuse(valid.error());
  if (introduction->purpose != purpose || introduction->peer.device_id != peer_id) {
    co_return refuse(FailureKind::Identity);
  }
  co_return co_await run_initiator(std::move(client), std::move(transport), std::move(*introduction), start);
}

asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> connect_to_shared_peer(
    account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport, std::string share_id,
    std::string peer_id) {
  if (!account::is_uuid_text(share_id) || !account::is_uuid_text(peer_id)) co_return refuse(FailureKind::Protocol);
  const std::int64_t start = core::platform::monotonic_ms();
  core::json::Value body = core::json::Value::object();
  body.set("share_id", core::json::Value(share_id));
  body.set("peer_id", core::json::Value(peer_id));
  auto answer = co_await account::request_json(client, "v1/shared-introductions", std::move(body));
  if (!answer) co_return refuse(answer.error());
  auto introduction = account_rendezvous::read_introduction(*answer);
  if (!introduction) co_return refuse(FailureKind::Protocol);
  const core::account_trust::PeerScope own{client.account_id, client.device_id, client.endpoint_id};
  if (Outcome valid = account_rendezvous::validate_shared_introduction(own, *introduction); !valid) {
    co_return refuse(valid.error());
  }
  if (introduction->peer.device_id != peer_id || !introduction->shared_scope ||
      introduction->shared_scope->share_id != share_id) {
    co_return refuse(FailureKind::Identity);
  }
  co_return co_await run_initiator(std::move(client), std::move(transport), std::move(*introduction), start);
}

asio::awaitable<Outcome> respond_to_introduction(account::AccountClient client,
                                                 std::shared_ptr<lib::PeerTransport> transport, InboxItem item) {
  const auto peer = peer_key(item.peer.endpoint_id);
  if (!peer) co_return refuse(peer.error());
  auto admitted = admit_peer(*transport, client.account_id, client.endpoint_id, item.id, *peer, item.purpose, true,
                             item.deadline_ms);
  if (!admitted) co_return refuse(admitted.error());
  AttemptEnder ender;
  ender.slot = *admitted;
  auto procedure = answer_procedure(std::move(client), std::move(transport), std::move(item), *peer, ender.slot);
  co_return co_await within_attempt(ender.slot, std::move(procedure));
}

core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> admit_peer(lib::PeerTransport& transport,
                                                                     std::string_view account_id,
                                                                     std::string_view endpoint_id,
                                                                     std::string_view introduction_id,
                                                                     const EndpointId& peer, Purpose purpose,
                                                                     bool answering, std::int64_t deadline_ms) {
  lib::Authorization& access = *transport.authorization;
  const std::lock_guard access_lock(access.mutex);
  if (lib::endpoint_id_text(transport.endpoint->id()) != endpoint_id || !access.permits_locked(peer, purpose)) {
    return refuse(FailureKind::Authorization);
  }
  const std::lock_guard table_lock(transport.attempts_mutex);
  return register_admission(transport.admissions, introduction_id, account_id, peer, purpose, answering, deadline_ms);
}

bool finish_rendezvous(lib::PeerTransport& transport, std::string_view account_id, std::string_view endpoint_id,
                       quic::Connection& connection) {
  if (connection.protocol() != lib::kRendezvousProtocol) return false;
  lib::Authorization& access = *transport.authorization;
  const std::lock_guard access_lock(access.mutex);
  bool expected = false;
  if (lib::endpoint_id_text(transport.endpoint->id()) == endpoint_id) {
    const std::lock_guard table_lock(transport.attempts_mutex);
    expected = match_admission(transport.admissions, account_id, connection.peer_id(), access,
                               core::platform::monotonic_ms());
  }
  connection.close(0, expected ? kRendezvousComplete : kRendezvousDenied);
  return true;
}

}  // namespace quadrel::rendezvous
