// The rendezvous connections this device expects or is making: the
// transport's table of admissions, each naming an introduction, its
// account, the peer and purpose, its deadline, and a slot for the
// connection its task dialled. The table bounds how many may be pending,
// refuses duplicates and tells the accept loop whether a signal connection
// was expected.
//
// Locks: the transport's access state first, then its admissions lock,
// then a slot's lock; nothing takes the admissions lock while holding a
// slot's lock, and no lock is held across a wait on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "account.h"
#include "account_rendezvous.h"
#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "lib/quic_endpoint.h"
#include "lib/watch.h"

namespace quadrel::lib {
struct PeerTransport;
}  // namespace quadrel::lib

namespace quadrel::rendezvous {

using account_rendezvous::Introduction;
using account_rendezvous::Purpose;
namespace quic = lib::quic;
using quic::EndpointId;

inline constexpr std::size_t kMaxAdmissions = 32;
// An answering admission is refused while this many answering ones are live.
inline constexpr std::size_t kMaxLiveAnswering = 4;
inline constexpr std::string_view kAttemptEndedReason = "connection attempt ended";

// The slot of one admission. The task that made the admission holds the
// only strong reference; the table holds a weak one.
struct AttemptSlot {
  explicit AttemptSlot(std::int64_t deadline) : deadline_ms(deadline) {}

  const std::int64_t deadline_ms;  // monotonic
  // Set once and for good when the attempt ends; waiters are woken.
  lib::Watch<bool> finished{false};
  std::mutex mutex;  // the attempt's
  std::shared_ptr<quic::Connection> attempt;

  // Before its deadline and not finished.
  bool live(std::int64_t now_ms) const { return now_ms < deadline_ms && !finished.value(); }
};

struct Admission {
  std::string introduction_id;
  std::string account_id;
  std::int64_t deadline_ms = 0;
  std::weak_ptr<AttemptSlot> slot;
  EndpointId peer{};
  bool answering = false;  // made by this device's answer to an inbox item
  Purpose purpose = Purpose::Sync;
};

// In registration order; read and changed only under the admissions lock.
using AdmissionTable = std::vector<Admission>;

// With the admissions lock held: removes every admission whose deadline is
// not after `now_ms`, ending the attempt of each whose slot still exists;
// the others keep their order.
void prune_admissions(AdmissionTable& table, std::int64_t now_ms);
// With the admissions lock held: prunes, then refuses in order a deadline
// not after now (`unreachable`), a full table, the same introduction and
// account again (live or not), a live admission for the same peer and
// purpose, and an answering one while four answering ones are live
// (`deferred`); else appends the admission and answers its fresh slot.
core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> register_admission(
    AdmissionTable& table, std::string_view introduction_id, std::string_view account_id, const EndpointId& peer,
    Purpose purpose, bool answering, std::int64_t deadline_ms);
// With the access state's lock and the admissions lock held: whether a live,
// permitted admission of this account and peer that this device did not
// make as the answering side exists.
bool match_admission(const AdmissionTable& table, std::string_view account_id, const EndpointId& peer,
                     const lib::Authorization& access, std::int64_t now_ms);

// Keeps the dialled connection in the slot (one held before is released,
// not closed). A slot past its deadline (`unreachable`) or finished
// (`authorization`) keeps nothing and closes the offered connection with
// "connection attempt ended".
Outcome store_connection_attempt(AttemptSlot& slot, std::shared_ptr<quic::Connection> connection);
// Hands the held connection over, open, to whoever takes it; none when the
// slot is empty.
std::shared_ptr<quic::Connection> release_connection(AttemptSlot& slot);
// Marks the slot finished (waking its waiters), then closes and drops the
// connection it holds with "connection attempt ended". Once is enough.
void end_connection_attempt(AttemptSlot& slot);

// A refreshed introduction of a running attempt: the same id, account,
// purpose, scope, generations and peer device and endpoint (`identity`),
// any candidates, a time allowed of 1 to 15000 ms (`protocol`). Answers the
// earlier of the current deadline and the refresh's start plus that time.
core::Expected<std::int64_t, FailureKind> merge_refreshed_introduction(const Introduction& current,
                                                                       const Introduction& refreshed,
                                                                       std::int64_t current_deadline_ms,
                                                                       std::int64_t refresh_start_ms);

// ---- Dialling ----------------------------------------------------------------------

// "quadrel/shared/1" for shared sync, "quadrel/direct/1" for the rest.
std::string_view protocol_for(Purpose purpose);
// The settings of a signal connection: no stream the peer may open, no
// window to receive or send in.
quic::TransportSettings signal_settings();
// One address for each distinct candidate whose address reads.
std::vector<asio::ip::udp::endpoint> direct_addresses(const std::vector<account_rendezvous::Candidate>& candidates);
// Dials the peer at its direct addresses and through the relay, when one
// is given, on the protocol of its purpose under the endpoint's settings,
// or with `signal` on "quadrel/rendezvous/1" under the signal settings; any
// failure is `unreachable`.
asio::awaitable<core::Expected<std::shared_ptr<quic::Connection>, FailureKind>> dial_peer(
    std::shared_ptr<quic::Endpoint> endpoint, EndpointId peer, std::vector<asio::ip::udp::endpoint> addresses,
    Purpose purpose, bool signal, std::optional<std::string> relay = std::nullopt);
// The introduction's id, the bytes as the service wrote them, alone on a
// stream this end opens and finishes; `closed` when the stream fails.
asio::awaitable<Outcome> send_introduction_id(std::shared_ptr<quic::Connection> connection, std::string id);

// ---- The initiator -------------------------------------------------------------

inline constexpr std::int64_t kRefreshEveryMs = 2000;
inline constexpr int kMaxRefreshes = 6;

// A connection to another device of the account for the purpose, through
// a fresh introduction: asked for with POST "v1/introductions"
// {"peer_id", "purpose"} and checked; matched against what was asked
// (`identity`), the peer's key and permission checked, the attempt
// admitted with the deadline the introduction allows. Then, until the
// attempt ends (`authorization`) or its deadline passes (`unreachable`),
// the peer is dialled, the introduction refreshed 2 s after the dial and
// after each refresh (at most 6), redialled when the addresses change; the
// connection is attached to the attempt, must prove the peer's key
// (`identity`), carries the introduction id and the account introduction.
// The attempt is always ended; a proven connection is handed on open.
asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> connect_to_peer(
    account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport, std::string peer_id,
    Purpose purpose);

// The same with a device of another account that shares with this one:
// the share and device ids in UUID form (`protocol`, nothing sent), POST
// "v1/shared-introductions" {"share_id", "peer_id"}, the answer checked as
// a shared introduction of that device under that share (`identity`).
asio::awaitable<core::Expected<lib::SessionGuard, FailureKind>> connect_to_shared_peer(
    account::AccountClient client, std::shared_ptr<lib::PeerTransport> transport, std::string share_id,
    std::string peer_id);

// ---- The responder -------------------------------------------------------------

using account_rendezvous::InboxItem;

// The answer to an introduction found in an inbox: the initiator admitted
// as the answering side for the item's id and deadline, the item's
// introduction fetched and checked, the initiator dialled with the signal
// flag under the same refreshes as the initiator's dial, the connection
// attached, proving the initiator's key on the rendezvous protocol
// (`identity`). The attempt is always ended.
asio::awaitable<Outcome> respond_to_introduction(account::AccountClient client,
                                                 std::shared_ptr<lib::PeerTransport> transport, InboxItem item);

// ---- The transport's side ----------------------------------------------------

inline constexpr std::string_view kRendezvousComplete = "rendezvous complete";
inline constexpr std::string_view kRendezvousDenied = "rendezvous denied";

// Admits the peer for an introduction of the session's account: the
// transport's own endpoint id must be the session's and the permission rule
// must allow the peer for the purpose (`authorization`), then the admission
// is registered. Takes the access state's lock, then the admissions lock.
core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> admit_peer(lib::PeerTransport& transport,
                                                                     std::string_view account_id,
                                                                     std::string_view endpoint_id,
                                                                     std::string_view introduction_id,
                                                                     const EndpointId& peer, Purpose purpose,
                                                                     bool answering, std::int64_t deadline_ms);
// An incoming connection of the rendezvous protocol is closed at once with
// code 0: "rendezvous complete" when this transport is the session's and a
// matching admission is live, "rendezvous denied" otherwise; true then.
// False, the connection untouched, for any other protocol.
bool finish_rendezvous(lib::PeerTransport& transport, std::string_view account_id, std::string_view endpoint_id,
                       quic::Connection& connection);

}  // namespace quadrel::rendezvous
