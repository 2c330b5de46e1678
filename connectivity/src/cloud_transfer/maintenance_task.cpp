// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "cloud_transfer/maintenance_task.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "account_trust/account_device.h"
#include "cloud_transfer/transfer_context.h"
#include "lib/clock_wait.h"
#include "platform/clock.h"

namespace quadrel::cloud_maintenance {

namespace {

// The unit, or none once the pool is closed or the deadline has come;
// woken whenever a unit is given back.
asio::awaitable<std::optional<client::PermitHold>> wait_for_unit(client::Permit pool, std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    // Read before the attempt to take: a unit given back between a failed attempt and the wait
    // then ends the wait at once. Read afterwards, that return would be missed and the wait could
    // last until the deadline.
    const std::uint64_t seen = pool.returns_seen();
    std::optional<client::PermitHold> unit = pool.try_take();
    // The deadline is tested after the attempt, so a unit that comes back at the last moment is
    // still taken.
    if (unit || pool.closed() || core::platform::monotonic_ms() >= deadline_ms) co_return unit;
    // Either ending only leads to another turn of the loop, since somebody else may have taken the
    // returned unit first.
    co_await (pool.returned_since(seen) || lib::sleep_until_ms(deadline_ms));
  }
}

// Passes on what the step needs but neither the permit nor the registration, which stay with
// run_task until the step is over.
StepStart step_for(const MaintenanceStart& start) {
  return StepStart{start.client, start.session, start.peer, start.generation};
}

// The step raced against its deadline: its outcome, or none when the
// deadline came first.
asio::awaitable<std::optional<TransferOutcome>> step_within(RunStep step, StepStart input, std::int64_t deadline_ms) {
  using namespace asio::experimental::awaitable_operators;
  // The operator flattens the outcome's alternatives: the deadline's is last.
  std::variant<cloud_transfer::Done, cloud::TransferFailure, std::monostate> raced =
      co_await (step(std::move(input)) || lib::sleep_until_ms(deadline_ms));
  // Stays empty when the deadline wins. A step that throws does not win the race either, because
  // the operator waits for a success, so the deadline then ends it with none.
  std::optional<TransferOutcome> outcome;
  if (raced.index() == 0) outcome = std::get<0>(raced);
  if (raced.index() == 1) outcome = std::get<1>(raced);
  co_return outcome;
}

// A change of either generation means that the session or the cloud state has moved on, and a late
// task must not write its timing into the newer state.
bool still_the_tasks(const MaintenanceStart& start) {
  const client::ClientState& client = *start.client;
  return client.generation.load() == start.session->generation && client.cloud_generation.load() == start.generation;
}

void note_next_maintenance(const MaintenanceStart& start, std::int64_t seconds) {
  cloud_transfer::GuardedTransferState& guarded = start.client->cloud_state;
  const std::lock_guard lock(guarded.lock);
  // Counted from the end of the step: one cut off after 8 s makes the peer due 30 s after the cut,
  // 38 s after its start.
  guarded.state.next_maintenance[start.peer.device_id] =
      core::platform::monotonic_ns() + seconds * cloud_transfer::kNanosPerSecond;
}

// The first account device of that id, as a scope of the session's account.
std::optional<PeerScope> roster_scope(client::ClientState& client, const client::SessionContext& session,
                                      const std::string& device_id) {
  // The device list is part of the client's state and is read under its main lock, which is
  // released before the caller takes the slot's lock.
  const std::lock_guard lock(client.main);
  const auto devices = core::account_trust::read_account_devices(client.state.status.find("devices"));
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const core::account_trust::AccountDevice& d) { return d.id == device_id; });
  if (found == devices.end()) return std::nullopt;
  return PeerScope{session.account_id, found->id, found->endpoint_id};
}

// Under the slot's lock: the peer's next maintenance has come and its last
// direct sync lies less than 20 whole seconds back.
bool due_after_sync(cloud_transfer::GuardedTransferState& guarded, const std::string& device_id, Instant now) {
  const std::lock_guard lock(guarded.lock);
  const cloud_transfer::CloudTransferState& state = guarded.state;
  // A peer without an entry has no wait, and one whose time is exactly now is due.
  if (const auto next = state.next_maintenance.find(device_id);
      next != state.next_maintenance.end() && now < next->second) {
    return false;
  }
  const auto peer = state.sync_peers.find(device_id);
  // A peer with no direct sync on record is not maintained, even when nothing else holds it back.
  if (peer == state.sync_peers.end() || !peer->second.last_direct_sync) return false;
  // The division drops the fraction: 19.999 s counts as 19 and passes, 20 s does not.
  return (now - *peer->second.last_direct_sync) / cloud_transfer::kNanosPerSecond < kSyncedWithinSeconds;
}

}  // namespace

asio::awaitable<SyncClaim> claim_sync_permit(std::shared_ptr<cloud_transfer::CloudTaskSlot> slot, client::Permit pool,
                                             bool force) {
  // Entered before the unit is tried for: the foreground count keeps start_after_direct_sync from
  // starting a task that would take the unit in between.
  cloud_transfer::ForegroundEntry entry = cloud_transfer::enter_foreground(slot, force);
  SyncClaim claim;
  claim.hold = std::move(entry.hold);
  claim.permit = pool.try_take();
  // Waits only if a task was pushed aside, since only then is a unit expected back shortly. A unit
  // held by another sync gives an immediate claim without a permit.
  if (!claim.permit && entry.aborted) {
    const std::int64_t deadline = core::platform::monotonic_ms() + cloud_transfer::kAbortWaitMs;
    claim.permit = co_await wait_for_unit(pool, deadline);
  }
  co_return claim;
}

std::int64_t next_maintenance_seconds(const std::optional<TransferOutcome>& outcome) {
  if (!outcome) return kAgainAfterFailSeconds;
  const cloud_transfer::Done* done = std::get_if<cloud_transfer::Done>(&*outcome);
  // A failure of whatever kind waits the same time here; the finer back-off for each integration
  // is kept by the step itself.
  if (done == nullptr) return kAgainAfterFailSeconds;
  return done->more ? kAgainSoonSeconds : kAgainLaterSeconds;
}

asio::awaitable<void> run_task(MaintenanceStart start, RunStep step) {
  const std::int64_t now_ms = core::platform::monotonic_ms();
  std::optional<TransferOutcome> outcome;
  // A copy for the step; the task needs its own client, session and generation again after the
  // step has ended.
  StepStart input = step_for(start);
  // Adding the budget to a clock value near the type's maximum would overflow, which is undefined
  // for signed integers. In that range the step runs without a deadline.
  if (now_ms <= std::numeric_limits<std::int64_t>::max() - kStepBudgetMs) {
    outcome = co_await step_within(std::move(step), std::move(input), now_ms + kStepBudgetMs);
  } else {
    outcome = co_await step(std::move(input));
  }
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const bool aborted = cancellation.cancelled() != asio::cancellation_type::none;
  // An aborted or outdated task writes nothing, so the 30 s set by start_after_direct_sync stay in
  // force.
  if (!aborted && still_the_tasks(start)) note_next_maintenance(start, next_maintenance_seconds(outcome));
  // Both are given back after the next maintenance is written, so whoever sees the unit free also
  // finds the new time.
  start.permit.release();
  start.registration.release();
}

bool start_after_direct_sync(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                             const std::string& device_id, const asio::any_io_executor& executor,
                             const MaintenanceTask& task) {
  // Read before the checks and carried by the task, so a change during the start is noticed when
  // the task ends.
  const std::uint64_t generation = client.cloud_generation.load();
  const std::optional<PeerScope> peer = roster_scope(client, *session, device_id);
  if (!peer) return false;
  if (!cloud_transfer::may_run(client, *session, *peer, generation)) return false;

  cloud_transfer::CloudTaskSlot& slot = *client.cloud_tasks;
  // Held from the look at the slot until the new task is stored, so two callers cannot both find
  // it empty. The transfer state's lock is taken inside this one, an order other code has to keep.
  const std::lock_guard slot_lock(slot.lock);
  if (slot.task || slot.foreground != 0) return false;
  // One reading serves both the test for being due and the new time, so the two agree.
  const Instant now = core::platform::monotonic_ns();
  if (!due_after_sync(client.cloud_state, device_id, now)) return false;
  // Taken after the other conditions, so none of the refusals above has a unit to give back.
  std::optional<client::PermitHold> permit = session->cloud_permit.try_take();
  if (!permit) return false;
  {
    const std::lock_guard lock(client.cloud_state.lock);
    // Set before the task exists: if it is aborted and writes no time of its own, the peer is
    // still not started again by the next sync within 30 s.
    client.cloud_state.state.next_maintenance[device_id] = now + kAgainAfterFailSeconds * cloud_transfer::kNanosPerSecond;
  }
  // Gives this task a number of its own, which its registration carries.
  const std::uint64_t slot_generation = ++slot.generation;
  // Marks the task as one that any foreground claim may push aside; a check gives way only to a
  // forced claim.
  slot.is_check = false;
  // The client must already be owned by a shared pointer, as shared_from_this throws otherwise.
  // The permit moves into the task, which holds it from here on.
  MaintenanceStart start{client.weak_from_this(),
                         cloud_transfer::TaskRegistration(client.cloud_tasks, slot_generation),
                         std::move(*permit),
                         client.shared_from_this(),
                         session,
                         *peer,
                         generation};
  // Spawning posts the task's first step: it never runs under the lock.
  slot.task = cloud_transfer::spawn_abortable(executor, task(std::move(start)));
  return true;
}

}  // namespace quadrel::cloud_maintenance
