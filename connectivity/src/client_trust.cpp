// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "client_trust.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "lib/clock_wait.h"
#include "platform/clock.h"

namespace quadrel::client_trust {

using core::account_trust::AccountTrustSnapshot;
using core::account_trust::PeerScope;

// What the trust step saw of the trusted roster. (Not file-local: it lives
// in a coroutine's frame.)
struct RosterSeen {
  // Stays false while no roster has been trusted yet, so the first roster goes to the host.
  bool unchanged = false;
  std::uint64_t approvals_counter = 0;
};

namespace {

// Both values are read under one lock, so the counter belongs to the same moment as the
// comparison. adopt_approval later checks that counter again.
RosterSeen compare_with_trusted(ClientState& client, const AccountTrustSnapshot& proposed) {
  const std::lock_guard lock(client.main);
  RosterSeen seen;
  seen.unchanged = client.state.trusted_snapshot && *client.state.trusted_snapshot == proposed;
  seen.approvals_counter = client.state.approvals_counter;
  return seen;
}

// Peer activity stops until the host has decided.
void stop_peer_activity(ClientState& client, const SessionContext& context) {
  client.cloud_generation.fetch_add(1);
  client::request_maintenance_run(client);
  client.access_changed.notify();
  client.jobs->close_all_channels();
  client::mark_trust_pending(client, context);
}

// Registers the request: its id, or why none was raised.
core::Expected<std::uint64_t, FailureKind> register_trust(ClientState& client, const AccountTrustSnapshot& snapshot,
                                                          client::ReplySlot<TrustAnswer> slot) {
  const std::lock_guard lock(client.trust_mutex);
  // One request can be pending at a time. A second caller gets Deferred, and the first request
  // keeps its slot.
  if (client.trust) return refuse(FailureKind::Deferred);
  // Refusing at the maximum keeps ids from wrapping round and repeating, which withdraw_trust
  // relies on to tell requests apart.
  if (client.last_trust_id == std::numeric_limits<std::uint64_t>::max()) return refuse(FailureKind::Protocol);
  const std::uint64_t id = ++client.last_trust_id;
  client::PendingTrust pending;
  pending.id = id;
  pending.snapshot = core::account_trust::account_trust_snapshot_value(snapshot);
  pending.slot = std::move(slot);
  client.trust = std::move(pending);
  return id;
}

// Removes the request only if it is still the caller's own. If request 5 was already cleared and 6
// registered since, withdrawing 5 finds id 6 and leaves it alone.
void withdraw_trust(ClientState& client, std::uint64_t id) {
  std::optional<client::PendingTrust> dropped;
  {
    const std::lock_guard lock(client.trust_mutex);
    if (!client.trust || client.trust->id != id) return;
    dropped = std::move(client.trust);
    // Moving from an optional leaves it engaged, so without this reset register_trust would still
    // see a pending request and refuse new ones.
    client.trust.reset();
  }
  // The slot is called after the lock is released, so whatever it runs does not hold trust_mutex.
  if (dropped->slot) dropped->slot(std::nullopt);
}

// The approval's tests, in order; success when every entry is a device of
// the snapshot other than this one.
Outcome check_approval(const ClientState& client, const SessionContext& context,
                       const AccountTrustSnapshot& snapshot, const std::vector<PeerScope>& approved) {
  // An early test made without client.main; adopt_approval repeats it under that lock before
  // changing anything.
  if (client.generation.load() != context.generation) return refuse(FailureKind::Authorization);
  if (approved.size() > client::kMaxApprovedPeers) return refuse(FailureKind::Protocol);
  // An empty list passes: the roster is then trusted with no approved peers.
  for (const PeerScope& peer : approved) {
    // Device id and endpoint id must match within the same unrevoked entry; a device id from one
    // entry with the endpoint of another is not listed.
    const bool listed = std::any_of(snapshot.devices.begin(), snapshot.devices.end(), [&](const auto& device) {
      return !device.revoked && device.binding.device_id == peer.device_id &&
             device.binding.endpoint_id == peer.endpoint_id;
    });
    if (peer.account_id != snapshot.account_id || peer.endpoint_id == snapshot.own.endpoint_id || !listed) {
      return refuse(FailureKind::Protocol);
    }
  }
  return {};
}

// Installs the approved roster unless a reset or an "approvals" command
// came while the host was asked.
Outcome adopt_approval(ClientState& client, const SessionContext& context, const AccountTrustSnapshot& snapshot,
                       std::vector<PeerScope> approved, std::uint64_t approvals_counter) {
  const std::lock_guard lock(client.main);
  auto& state = client.state;
  // If the counter was 7 when the roster was compared and is 8 now, the answer rests on old state,
  // so it is dropped with nothing changed.
  if (client.generation.load() != context.generation || state.approvals_counter != approvals_counter) {
    return refuse(FailureKind::Deferred);
  }
  if (context.account) account::set_roster(*context.account, snapshot);
  state.approved_peers = std::move(approved);
  // Later calls compare against this snapshot, so the same roster then passes without asking the
  // host. It changes under the same lock as approved_peers, which keeps the two in step.
  state.trusted_snapshot = snapshot;
  state.status.set("trust_pending", core::json::Value(false));
  return {};
}

}  // namespace

// Unlike withdraw_trust, this drops whichever request is pending, whatever its id, and answers its
// slot with nothing.
void clear_pending_trust(ClientState& client) {
  std::optional<client::PendingTrust> dropped;
  {
    const std::lock_guard lock(client.trust_mutex);
    dropped = std::move(client.trust);
    client.trust.reset();
  }
  if (dropped && dropped->slot) dropped->slot(std::nullopt);
}

asio::awaitable<core::Expected<std::optional<TrustAnswer>, FailureKind>> ask_host_trust(
    std::shared_ptr<ClientState> client, AccountTrustSnapshot snapshot) {
  const std::int64_t deadline = core::platform::monotonic_ms() + kTrustAnswerMs;  // from the ask
  auto box = std::make_shared<client::AnswerBox<TrustAnswer>>();
  const auto registered = register_trust(*client, snapshot, box->slot(box));
  if (!registered) co_return refuse(registered.error());
  std::optional<TrustAnswer> answer = co_await client::wait_for_answer(box, deadline);
  // Runs whether or not an answer came, to free the single pending place. If the request is
  // already gone, the id check makes this do nothing.
  withdraw_trust(*client, *registered);
  // An error means the request was never raised, an empty optional that no answer came, and a
  // value is the host's answer.
  co_return answer;
}

// The roster is held by reference and last read before the first co_await, so it must live until
// this coroutine has started and reached that point. context->account must be set.
asio::awaitable<Outcome> confirm_roster(std::shared_ptr<ClientState> client, std::shared_ptr<SessionContext> context,
                                        const account::Roster& roster) {
  const auto proposed = account::build_device_roster(*context->account, roster);
  if (!proposed) co_return refuse(proposed.error());
  const RosterSeen seen = compare_with_trusted(*client, *proposed);
  if (seen.unchanged) co_return Outcome{};
  // Done before asking, so peers are not served under the old roster during the wait.
  stop_peer_activity(*client, *context);
  auto answer = co_await ask_host_trust(client, *proposed);
  if (!answer) co_return refuse(answer.error());
  // No answer and any answer other than Approved end alike. trusted_snapshot is left as it was, so
  // a later call with this roster asks again.
  if (!*answer || (*answer)->kind != TrustAnswer::Kind::Approved) co_return refuse(FailureKind::Deferred);
  const Outcome checked = check_approval(*client, *context, *proposed, (*answer)->approved);
  if (!checked) co_return checked;
  co_return adopt_approval(*client, *context, *proposed, std::move((*answer)->approved), seen.approvals_counter);
}

}  // namespace quadrel::client_trust
