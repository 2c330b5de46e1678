/*
 * Decides which peers may connect after an introduction and tracks the connection attempt made for
 * each. The admission table holds attempt slots weakly: the caller that registered an admission
 * owns the slot, and dropping it makes the admission no longer live. A slot carries one connection
 * until it is released to its user or the attempt ends. Where both are needed, the authorization
 * mutex is taken before the attempts mutex, and new code must keep that order. Incoming signalling
 * connections are matched against the table and closed with a reason that gives the answer.
 */
#include "rendezvous.h"

#include <algorithm>

#include "lib/peer_transport.h"
#include "platform/clock.h"

namespace quadrel::rendezvous {

namespace {

// A slot whose owner has let go counts as not live, whatever its deadline.
bool slot_live(const std::weak_ptr<AttemptSlot>& slot, std::int64_t now_ms) {
  const auto held = slot.lock();
  return held && held->live(now_ms);
}

}  // namespace

void prune_admissions(AdmissionTable& table, std::int64_t now_ms) {
  AdmissionTable kept;
  kept.reserve(table.size());
  for (Admission& admission : table) {
    // A deadline equal to now has passed. Only the deadline decides here: an admission whose slot
    // is gone stays in the table until then, still counting towards kMaxAdmissions and still
    // blocking its introduction id.
    if (admission.deadline_ms > now_ms) {
      kept.push_back(std::move(admission));
    } else if (const auto slot = admission.slot.lock()) {
      end_connection_attempt(*slot);
    }
  }
  table = std::move(kept);
}

// The caller must hold the table's lock, as admit_peer does, and must keep the returned slot,
// since the table does not keep it alive. Expired rows are pruned even when the new admission is
// then refused.
core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> register_admission(
    AdmissionTable& table, std::string_view introduction_id, std::string_view account_id, const EndpointId& peer,
    Purpose purpose, bool answering, std::int64_t deadline_ms) {
  const std::int64_t now = core::platform::monotonic_ms();
  prune_admissions(table, now);
  if (deadline_ms <= now) return refuse(FailureKind::Unreachable);
  if (table.size() >= kMaxAdmissions) return refuse(FailureKind::Deferred);
  std::size_t live_answering = 0;
  for (const Admission& admission : table) {
    // The same introduction for the same account is refused until its deadline, even if its slot
    // is gone. The peer and purpose test below needs a live slot, so a new introduction can follow
    // a dropped attempt.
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

// Answering admissions are passed over, so a signal matches only an admission registered with
// `answering` false. Permission is asked again here because it may have changed since
// registration; the caller holds the authorization mutex.
bool match_admission(const AdmissionTable& table, std::string_view account_id, const EndpointId& peer,
                     const lib::Authorization& access, std::int64_t now_ms) {
  return std::any_of(table.begin(), table.end(), [&](const Admission& admission) {
    return admission.account_id == account_id && admission.peer == peer && !admission.answering &&
           access.permits_locked(admission.peer, admission.purpose) && slot_live(admission.slot, now_ms);
  });
}

// On success the slot takes the connection and lets go of one stored earlier. On refusal the
// connection is closed here, so the caller has nothing left to close. With a deadline of 5000, a
// store at 4999 can succeed and one at 5000 is refused as "unreachable", even if the attempt has
// also finished.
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

// Moves the connection out, so a later end_connection_attempt finds nothing to close. Gives null
// when none is stored.
std::shared_ptr<quic::Connection> release_connection(AttemptSlot& slot) {
  const std::lock_guard lock(slot.mutex);
  return std::move(slot.attempt);
}

void end_connection_attempt(AttemptSlot& slot) {
  // Set before the lock is taken: a concurrent store either sees the flag and closes its
  // connection, or has stored it already and the move below finds it. The other order would let a
  // connection slip in after the move.
  slot.finished.set(true);
  std::shared_ptr<quic::Connection> held;
  {
    const std::lock_guard lock(slot.mutex);
    held = std::move(slot.attempt);
  }
  if (held) held->close(0, kAttemptEndedReason);
}

// A refresh can shorten the deadline but never extend it. With a current deadline of 10000, a
// window of 3000 ms from a refresh begun at 4000 gives 7000; the same window from 8000 gives
// 11000, so 10000 stays.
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
  // Counted from the start of the refresh, so the time the refresh took is spent from the window.
  return std::min(current_deadline_ms, refresh_start_ms + static_cast<std::int64_t>(refreshed.connect_within_ms));
}

std::string_view protocol_for(Purpose purpose) {
  return purpose == Purpose::SharedSync ? lib::kSharedProtocol : lib::kDirectProtocol;
}

// With no streams and zero windows, a signalling connection carries no stream data; the close
// reason is its answer.
quic::TransportSettings signal_settings() {
  quic::TransportSettings settings;
  settings.max_bidi_streams = 0;
  settings.max_uni_streams = 0;
  settings.connection_receive_window = 0;
  settings.connection_send_window = 0;
  return settings;
}

// Unreadable addresses are skipped and repeats dropped, keeping first-seen order: A, unreadable,
// B, A gives A, B.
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

// For a signal the purpose does not affect the protocol, and only a signal passes settings of its
// own.
asio::awaitable<core::Expected<std::shared_ptr<quic::Connection>, FailureKind>> dial_peer(
    std::shared_ptr<quic::Endpoint> endpoint, EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses,
    Purpose purpose, bool signal) {
  std::string protocol(signal ? lib::kRendezvousProtocol : protocol_for(purpose));
  std::optional<quic::TransportSettings> settings;
  if (signal) settings = signal_settings();
  auto dialled = co_await endpoint->connect(peer, std::move(addresses), std::move(protocol), settings);
  if (!dialled) co_return refuse(FailureKind::Unreachable);
  co_return std::move(*dialled);
}

asio::awaitable<Outcome> send_introduction_id(std::shared_ptr<quic::Connection> connection, std::string id) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return refuse(FailureKind::Closed);
  std::vector<std::uint8_t> bytes(id.begin(), id.end());
  const Outcome written = co_await connection->write_all(*stream, std::move(bytes));
  if (!written) co_return refuse(FailureKind::Closed);
  co_return Outcome{};
}

core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> admit_peer(lib::PeerTransport& transport,
                                                                     std::string_view account_id,
                                                                     std::string_view endpoint_id,
                                                                     std::string_view introduction_id,
                                                                     const EndpointId& peer, Purpose purpose,
                                                                     bool answering, std::int64_t deadline_ms) {
  lib::Authorization& access = *transport.authorization;
  // Held through the registration, so a change made under this mutex cannot fall between the
  // permission check and the new table entry.
  const std::lock_guard access_lock(access.mutex);
  if (lib::endpoint_id_text(transport.endpoint->id()) != endpoint_id || !access.permits_locked(peer, purpose)) {
    return refuse(FailureKind::Authorization);
  }
  const std::lock_guard table_lock(transport.attempts_mutex);
  return register_admission(transport.admissions, introduction_id, account_id, peer, purpose, answering, deadline_ms);
}

// False leaves the connection untouched for the caller; true means it was a signal and has been
// closed here. An endpoint id that no longer matches skips the table and is answered as denied.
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
