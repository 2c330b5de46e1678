#include "cloud_transfer/cloud_check.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "account_trust/account_device.h"
#include "cloud_transfer/transfer_context.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {

namespace {

// Whether a whole `seconds` lie between `since` and `now`.
bool seconds_passed(Instant since, Instant now, std::int64_t seconds) {
  return (now - since) / kNanosPerSecond >= seconds;
}

// The round robin over the candidates; the chosen index, the cursor moved
// past it, or none.
std::optional<std::size_t> choose_check_peer(CloudTransferState& state, std::span<const CandidatePeer> candidates,
                                             Instant now) {
  const std::size_t n = candidates.size();
  const std::size_t start = static_cast<std::size_t>(state.check_cursor % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const CandidatePeer& candidate = candidates[i];
    PeerSync& peer = state.sync_peers[candidate.scope.device_id];
    if (!peer.first_seen) peer.first_seen = now;
    if (peer.not_before && now < *peer.not_before) continue;
    if (candidate.online) {
      if (peer.last_direct_sync && !seconds_passed(*peer.last_direct_sync, now, kDirectSyncGraceSeconds)) continue;
      if (!peer.waiting && !seconds_passed(*peer.first_seen, now, kDirectSyncGraceSeconds)) continue;
    }
    state.check_cursor = i + 1;
    return i;
  }
  return std::nullopt;
}

}  // namespace

bool start_cloud_check(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                       const asio::any_io_executor& executor, const CloudCheckTask& task) {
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
    prune_by_peers(state, peers);
    if (state.check_not_before && now < *state.check_not_before) return false;
    if (const auto index = choose_check_peer(state, candidates, now)) chosen = candidates[*index].scope;
  }
  if (!chosen) return false;
  if (!may_run(client, *session, *chosen, generation)) return false;

  CloudTaskSlot& slot = *client.cloud_tasks;
  const std::lock_guard slot_lock(slot.lock);
  if (slot.task || slot.foreground != 0) return false;
  auto permit = session->cloud_permit.try_take();
  if (!permit) return false;
  {
    const std::lock_guard lock(client.cloud_state.lock);
    CloudTransferState& state = client.cloud_state.state;
    const Instant now = core::platform::monotonic_ns();
    state.check_not_before = now + kCheckSpacingSeconds * kNanosPerSecond;
    state.sync_peers[chosen->device_id].not_before = now + kPeerCheckSpacingSeconds * kNanosPerSecond;
    core::json::Value checking = core::json::Value::object();
    checking.append("phase", core::json::Value("checking"));
    state.transfer_status.insert_or_assign(chosen->device_id, std::move(checking));
  }
  const std::uint64_t slot_generation = ++slot.generation;
  slot.is_check = true;
  CloudCheckStart start{client.weak_from_this(), TaskRegistration(client.cloud_tasks, slot_generation),
                        std::move(*permit),      client.shared_from_this(),
                        session,                 *chosen,
                        generation};
  // Spawning posts the task's first step: it never runs under the lock.
  slot.task = spawn_abortable(executor, task(std::move(start)));
  return true;
}

core::json::Value transfer_status_value(GuardedTransferState& guarded) {
  core::json::Value out = core::json::Value::object();
  const std::lock_guard lock(guarded.lock);
  for (const auto& [device_id, status] : guarded.state.transfer_status) out.append(device_id, status);
  return out;
}

}  // namespace quadrel::cloud_transfer
