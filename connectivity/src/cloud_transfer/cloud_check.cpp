/*
 * Finds a peer whose turn it is, asks the host for that peer's cloud links, runs a transfer for
 * the integration that is due and records when to try again. start_cloud_check claims the task
 * slot and the session's permit, shows a checking status and spawns the task it is handed, such as
 * run_check_task. That task records a back-off for the pair and a status for the peer, which later
 * checks go by. The shared tables sit behind the cloud state lock, held across no co_await. A
 * CheckingMark travels with the task and restores the earlier status if none was recorded.
 */
#include "cloud_transfer/cloud_check.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <algorithm>

#include "account_trust/account_device.h"
#include "cloud_sync/sync_command.h"
#include "cloud_sync/sync_reply.h"
#include "cloud_transfer/transfer_context.h"
#include "cloud_transfer/transfer_lease.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {

namespace {

// One function builds this value for both sides: start_cloud_check stores it and
// CheckingMark::take_back compares against it. A member added in one place alone would make the
// comparison fail and leave the mark showing.
core::json::Value checking_status() {
  core::json::Value checking = core::json::Value::object();
  checking.append("phase", core::json::Value("checking"));
  return checking;
}

// Whether the session is still the client's. Read under the cloud state
// lock, a yes holds until the lock goes: a session reset raises the
// generation before it clears the state under that lock.
bool session_current(const client::ClientState& client, std::uint64_t session_generation) {
  return client.generation.load() == session_generation;
}

// Whether a whole `seconds` lie between `since` and `now`.
bool seconds_passed(Instant since, Instant now, std::int64_t seconds) {
  // The division drops the fraction, so 19.9 s counts as 19 and does not satisfy a limit of 20.
  return (now - since) / kNanosPerSecond >= seconds;
}

// The round robin over the candidates; the chosen index, the cursor moved
// past it, or none.
std::optional<std::size_t> choose_check_peer(CloudTransferState& state, std::span<const CandidatePeer> candidates,
                                             Instant now) {
  // The caller must pass at least one candidate, since n is the divisor below; start_cloud_check
  // returns early on an empty list.
  const std::size_t n = candidates.size();
  // The cursor may lie past the end, when the list shrank or the last peer was chosen: 4 with
  // three candidates starts at index 1.
  const std::size_t start = static_cast<std::size_t>(state.check_cursor % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const CandidatePeer& candidate = candidates[i];
    // The lookup creates the entry, so a peer that is skipped still gets its first_seen and its
    // grace time starts to run.
    PeerSync& peer = state.sync_peers[candidate.scope.device_id];
    if (!peer.first_seen) peer.first_seen = now;
    if (peer.not_before && now < *peer.not_before) continue;
    if (candidate.online) {
      // A recent direct sync holds the cloud back even when the peer is waiting; waiting lifts the
      // first-seen grace below, not this one.
      if (peer.last_direct_sync && !seconds_passed(*peer.last_direct_sync, now, kDirectSyncGraceSeconds)) continue;
      if (!peer.waiting && !seconds_passed(*peer.first_seen, now, kDirectSyncGraceSeconds)) continue;
    }
    // The turn is used up here, before the slot and the permit are known to be free, so a start
    // refused later still moves on to the next peer.
    state.check_cursor = i + 1;
    return i;
  }
  return std::nullopt;
}

}  // namespace

// The main lock is released before the cloud state lock is taken, but the slot lock is held while
// the cloud state lock is taken a second time. Code that takes the slot lock while holding the
// cloud state lock would reverse that order and could deadlock.
bool start_cloud_check(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                       const asio::any_io_executor& executor, const CloudCheckTask& task) {
  // Read before anything else, so that a generation change during the choice shows up as a
  // mismatch in the later comparisons.
  const std::uint64_t generation = client.cloud_generation.load();
  std::vector<CandidatePeer> candidates;
  {
    const std::lock_guard lock(client.main);
    const auto& state = client.state;
    if (!client::sync_allowed_now(state)) return false;
    const auto devices = core::account_trust::read_account_devices(state.status.find("devices"));
    candidates = cloud_candidates(session->account_id, devices, state.approved_peers);
  }
  if (candidates.empty()) return false;

  std::optional<PeerScope> chosen;
  {
    const std::lock_guard lock(client.cloud_state.lock);
    CloudTransferState& state = client.cloud_state.state;
    const Instant now = core::platform::monotonic_ns();
    std::vector<PeerScope> peers;
    peers.reserve(candidates.size());
    for (const CandidatePeer& candidate : candidates) peers.push_back(candidate.scope);
    // Pruning comes before the spacing test, so the entries of peers that are no longer candidates
    // go even on a turn that starts nothing.
    prune_by_peers(state, peers);
    if (state.check_not_before && now < *state.check_not_before) return false;
    if (const auto index = choose_check_peer(state, candidates, now)) chosen = candidates[*index].scope;
  }
  if (!chosen) return false;
  // Neither lock is held at this point, so the settings may have changed since the candidates were
  // read; the question is asked again for the chosen peer.
  if (!may_run(client, *session, *chosen, generation)) return false;

  CloudTaskSlot& slot = *client.cloud_tasks;
  const std::lock_guard slot_lock(slot.lock);
  if (slot.task || slot.foreground != 0) return false;
  // Tried once the slot is known to be free. No refusal follows, so the spacing and the status
  // below are written for a check that does start.
  auto permit = session->cloud_permit.try_take();
  if (!permit) return false;
  std::optional<core::json::Value> previous;
  {
    const std::lock_guard lock(client.cloud_state.lock);
    CloudTransferState& state = client.cloud_state.state;
    const Instant now = core::platform::monotonic_ns();
    // Both waits are provisional: record_peer_status replaces them when the check ends. After an
    // aborted check they stand, which leaves the peer out for 30 s.
    state.check_not_before = now + kCheckSpacingSeconds * kNanosPerSecond;
    state.sync_peers[chosen->device_id].not_before = now + kPeerCheckSpacingSeconds * kNanosPerSecond;
    core::json::Value& status = state.transfer_status[chosen->device_id];
    // A null here means the peer had no status. Previous then stays empty, and taking the mark
    // back erases the entry instead of restoring one.
    if (!status.is_null()) previous = std::move(status);
    status = checking_status();
  }
  const std::uint64_t slot_generation = ++slot.generation;
  slot.is_check = true;
  // Two counters go in: the start carries the cloud generation, while the mark carries the
  // session's generation. The mark is built after the cloud state lock is released, because its
  // destructor may take that lock.
  CloudCheckStart start{client.weak_from_this(),
                        TaskRegistration(client.cloud_tasks, slot_generation),
                        std::move(*permit),
                        client.shared_from_this(),
                        session,
                        *chosen,
                        generation,
                        CheckingMark(client.shared_from_this(), session->generation, chosen->device_id,
                                     std::move(previous))};
  // Spawning posts the task's first step: it never runs under the lock.
  slot.task = spawn_abortable(executor, task(std::move(start)));
  return true;
}

// A failure from read_cloud_answer is passed on as it is. A readable reply of another type, or one
// with 129 links, becomes a protocol failure, so the caller never gets a shortened list.
std::variant<std::vector<CloudLinkView>, cloud::TransferFailure> read_links_answer(const client::HostAnswer& answer) {
  auto reply = read_cloud_answer(answer);
  if (auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  auto* links = std::get_if<core::cloud_sync::cloud_results::Links>(&std::get<core::cloud_sync::CloudReply>(reply));
  if (links == nullptr || links->links.size() > kMaxLinks) return cloud::failure(cloud::kind::kProtocol);
  return std::move(links->links);
}

namespace {

core::json::Value links_request() { return cloud_record_command(core::cloud_sync::cloud_actions::Links{}); }

// Steps 4 and 5 under one hold of the cloud state lock: the peer's entries
// pruned by the links and their candidates, then the next integration due.
std::optional<CloudIntegration> prune_and_choose(GuardedTransferState& guarded, const PeerScope& peer,
                                                 const std::vector<CloudLinkView>& links) {
  // Worked out before the lock is taken to keep the hold short. Pruning then comes ahead of the
  // choice, within one hold, so no other holder of the lock sees the tables in between. The sync
  // entries are measured against the candidates, the listings against all the links.
  const std::vector<CloudIntegration> candidates = candidate_integrations(links);
  const std::lock_guard lock(guarded.lock);
  CloudTransferState& state = guarded.state;
  prune_sync_by_candidates(state, peer.device_id, candidates);
  prune_listings_by_links(state, peer.device_id, links);
  return choose_integration(state, peer.device_id, candidates, core::platform::monotonic_ns());
}

// Unlike record_status, this compares no generation: the pair's back-off is kept even when the
// cloud generation moved during the run.
void record_pair(GuardedTransferState& guarded, const PairKey& pair, const TransferOutcome& outcome) {
  const std::lock_guard lock(guarded.lock);
  record_pair_outcome(guarded.state, pair, outcome, core::platform::monotonic_ns());
}

// The peer's status, only while the task's session and cloud generation
// are still the client's.
void record_status(CloudCheckStart& start, const TransferOutcome& outcome) {
  client::ClientState& client = *start.client;
  const std::lock_guard lock(client.cloud_state.lock);
  // Returning here leaves the mark unspent, so its destructor decides whether the earlier status
  // comes back. Comparing under the lock keeps a reset session from receiving an old status.
  if (!session_current(client, start.session->generation) || client.cloud_generation.load() != start.generation) {
    return;
  }
  record_peer_status(client.cloud_state.state, start.peer, outcome, core::platform::monotonic_ns());
  start.mark.settle();
}

TransferOutcome failed(const cloud::TransferFailure& failure) { return TransferOutcome(failure); }

// Built outside the coroutine, whose frame GCC wants free of braced lists.
TransferRun transfer_for(const CloudCheckStart& start, const CloudIntegration& integration,
                         std::vector<CloudLinkView> links) {
  return TransferRun{start.peer, start.client, start.session, start.generation, integration, std::move(links)};
}

PairKey pair_for(const PeerScope& peer, const CloudIntegration& integration) {
  return PairKey{peer.device_id, integration.id};
}

}  // namespace

// The start is taken by value, so the coroutine frame owns it across both waits. When an abort
// destroys the frame, the mark, the slot registration and the permit go with it.
asio::awaitable<void> run_check_task(CloudCheckStart start, RunTransfer run) {
  TransferOutcome outcome;  // done, nothing changed
  // The first step runs some time after start_cloud_check returned, and the approval or the
  // settings may have gone meanwhile. The refusal is recorded as an outcome, so the checking
  // status does not linger.
  if (!may_run(*start.client, *start.session, start.peer, start.generation)) {
    outcome = failed(cloud::failure(cloud::kind::kNotWanted));
    record_status(start, outcome);
    co_return;
  }
  core::json::Value command = links_request();
  const client::HostAnswer answer = co_await client::ask_host_record(start.client, start.session->generation,
                                                                     start.peer, std::move(command));
  auto links = read_links_answer(answer);
  if (auto* failure = std::get_if<cloud::TransferFailure>(&links)) {
    outcome = failed(*failure);
    record_status(start, outcome);
    co_return;
  }
  std::vector<CloudLinkView>& listed = std::get<std::vector<CloudLinkView>>(links);
  const std::optional<CloudIntegration> chosen = prune_and_choose(start.client->cloud_state, start.peer, listed);
  // With nothing due, the outcome keeps its default and the peer's status becomes waiting, with
  // the longer 30 s base.
  if (chosen) {
    const PairKey pair = pair_for(start.peer, *chosen);
    TransferRun transfer = transfer_for(start, *chosen, std::move(listed));
    outcome = co_await run(std::move(transfer));
    record_pair(start.client->cloud_state, pair, outcome);
  }
  record_status(start, outcome);
}

CheckingMark::CheckingMark(std::shared_ptr<client::ClientState> client, std::uint64_t session_generation,
                           std::string device_id, std::optional<core::json::Value> previous)
    : client_(std::move(client)),
      session_generation_(session_generation),
      device_id_(std::move(device_id)),
      previous_(std::move(previous)) {}

// Moving empties the source's client pointer, so the source's destructor finds nothing to take
// back and one mark acts at most once.
CheckingMark::CheckingMark(CheckingMark&& other) noexcept
    : client_(std::move(other.client_)),
      session_generation_(other.session_generation_),
      device_id_(std::move(other.device_id_)),
      previous_(std::move(other.previous_)) {}

CheckingMark& CheckingMark::operator=(CheckingMark&& other) noexcept {
  if (this != &other) {
    // The mark held so far is taken back before its fields are overwritten; otherwise its peer
    // would go on showing checking. The self-assignment test keeps a mark from spending itself.
    take_back();
    client_ = std::move(other.client_);
    session_generation_ = other.session_generation_;
    device_id_ = std::move(other.device_id_);
    previous_ = std::move(other.previous_);
  }
  return *this;
}

CheckingMark::~CheckingMark() { take_back(); }

void CheckingMark::take_back() {
  // Declared before the lock guard so that it is destroyed after it: this may be the last
  // reference, and the mutex must be unlocked before the client that holds it goes.
  const std::shared_ptr<client::ClientState> client = std::move(client_);  // spent from here on
  if (!client) return;
  const std::lock_guard lock(client->cloud_state.lock);
  if (!session_current(*client, session_generation_)) return;
  auto& statuses = client->cloud_state.state.transfer_status;
  const auto found = statuses.find(device_id_);
  if (found == statuses.end() || !(found->second == checking_status())) return;
  if (previous_) {
    found->second = std::move(*previous_);
  } else {
    statuses.erase(found);
  }
}

void record_pair_outcome(CloudTransferState& state, const PairKey& pair, const TransferOutcome& outcome,
                         Instant now) {
  // The index creates the pair's entry on its first outcome, so a first failure counts from zero.
  record_backoff(state, state.sync_backoff[pair], pair.integration_id, outcome, now, kPeerCheckSpacingSeconds);
}

void record_backoff(CloudTransferState& state, Backoff& backoff, const IntegrationId& integration_id,
                    const TransferOutcome& outcome, Instant now, std::int64_t idle_seconds) {
  if (const Done* done = std::get_if<Done>(&outcome)) {
    backoff.failures = 0;
    backoff.not_before = now + (done->more ? kCheckSpacingSeconds : idle_seconds) * kNanosPerSecond;
    return;
  }
  const cloud::TransferFailure& failure = std::get<cloud::TransferFailure>(outcome);
  // The count stops at its maximum, so it can neither overflow nor push the back-off further.
  backoff.failures = std::min(backoff.failures + 1, kMaxCountedFailures);
  // A delay is read from the kinds below alone; a retry_after_s on a protocol failure is ignored.
  std::int64_t hint = 0;
  if (failure.kind == cloud::kind::kProviderRetry || failure.kind == cloud::kind::kDriveBusy) {
    hint = failure.retry_after_s.value_or(0);
  } else if (failure.kind == cloud::kind::kAccountCloud &&
             failure.account.kind == cloud::AccountCloudKind::RetryAfter) {
    hint = failure.account.retry_after_s;
  }
  // The longer wait wins, then the cap applies. A first failure backs off 10 s: a hint of 120
  // gives 120, a hint of 5000 gives 3600. At the third failure 40 s outweighs a hint of 5.
  const std::int64_t delay = std::min<std::int64_t>(std::max(backoff_seconds(backoff.failures), hint), 3600);
  backoff.not_before = now + delay * kNanosPerSecond;
  note_retry_not_before(state, integration_id, failure, backoff.failures, now);
  if (failure.kind == cloud::kind::kReauthorization) state.access_tokens.erase(integration_id);
}

std::int64_t check_jitter_seconds(std::string_view endpoint_id) {
  std::uint64_t sum = 0;
  // The cast matters where char is signed: a byte above 127 would otherwise turn into a huge
  // unsigned number. For "ea" the sum is 101 + 97 = 198, which gives 3; the result lies between 0
  // and 4.
  for (const char c : endpoint_id) sum += static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(sum % 5);
}

void record_peer_status(CloudTransferState& state, const PeerScope& peer, const TransferOutcome& outcome,
                        Instant now) {
  // Counted from the end of the check, so a long transfer is still followed by a full pause before
  // the next peer.
  state.check_not_before = now + kCheckSpacingSeconds * kNanosPerSecond;
  PeerSync& sync = state.sync_peers[peer.device_id];
  std::string_view phase;
  std::int64_t base = kCheckSpacingSeconds;
  if (const Done* done = std::get_if<Done>(&outcome)) {
    sync.count = 0;
    // More work outranks a change: a run that changed something and has more to do shows
    // transferring, not synced.
    phase = done->more ? "transferring" : done->changed ? "synced" : "waiting";
    if (!done->more) base = kPeerCheckSpacingSeconds;
  } else {
    sync.count = std::min(sync.count + 1, kMaxCountedFailures);
    phase = cloud::error_code(std::get<cloud::TransferFailure>(outcome));
  }
  // With a jitter of 3, a finished run gives 33 s and a failed one 11 s. A provider's longer delay
  // does not enter here; it holds back the pair, not the peer.
  const std::int64_t after = base + check_jitter_seconds(peer.endpoint_id);
  sync.not_before = now + after * kNanosPerSecond;
  core::json::Value cleanup(nullptr);
  const auto first = state.garbage_phases.lower_bound(PairKey{peer.device_id, ""});
  // When this peer has no entry, lower_bound lands on the next peer's, so the device id must be
  // compared before the phase is used.
  if (first != state.garbage_phases.end() && first->first.device_id == peer.device_id) {
    cleanup = core::json::Value(first->second);
  }
  core::json::Value status = core::json::Value::object();
  status.append("cleanup", std::move(cleanup));
  status.append("phase", core::json::Value(std::string(phase)));
  status.append("retry_after_seconds", core::json::Value(static_cast<std::uint64_t>(after)));
  // This also replaces the checking mark.
  state.transfer_status.insert_or_assign(peer.device_id, std::move(status));
}

core::json::Value transfer_status_value(GuardedTransferState& guarded) {
  core::json::Value out = core::json::Value::object();
  const std::lock_guard lock(guarded.lock);
  for (const auto& [device_id, status] : guarded.state.transfer_status) out.append(device_id, status);
  return out;
}

}  // namespace quadrel::cloud_transfer
