// Cloud maintenance for one peer right after the two devices synced
// directly, and the claim through which a peer sync gets the session's
// sync permit, pushing a running cloud task aside when it may.
//
// The session has one pool: a record sync, a shared sync and the one cloud
// task each hold its unit while they work. A claim counts as a foreground
// operation in the task slot for as long as its holder keeps it, so that
// no cloud task starts meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client.h"
#include "cloud_transfer/cloud_check.h"
#include "cloud_transfer/task_slot.h"
#include "cloud_transfer/transfer_state.h"

namespace quadrel::cloud_maintenance {

using cloud_transfer::Instant;
using cloud_transfer::PeerScope;
using cloud_transfer::TransferOutcome;

// ---- The sync permit claim ---------------------------------------------------------

// The foreground hold, always; the unit, when the claim got one. A holder
// without a unit does not start its sync; dropping the claim leaves the
// slot and gives the unit back.
struct SyncClaim {
  cloud_transfer::ForegroundHold hold;
  std::optional<client::PermitHold> permit;
};

// Enters the slot as a foreground operation (pushing the running task
// aside unless it is a cloud check and the claim is not forced), then takes
// a unit of `pool` without waiting; when none is free and a task was
// pushed aside, waits at most 500 ms of the monotonic clock for the unit
// that task gives back. A closed pool gives none. No lock is held across
// the wait.
asio::awaitable<SyncClaim> claim_sync_permit(std::shared_ptr<cloud_transfer::CloudTaskSlot> slot, client::Permit pool,
                                             bool force);

// ---- The maintenance task -------------------------------------------------------------

// What one maintenance step for a peer is given.
struct StepStart {
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  PeerScope peer;
  std::uint64_t generation = 0;  // the cloud generation read when the start began
};
// One maintenance step: done (`more` when work is left for soon) or its
// failure.
using RunStep = std::function<asio::awaitable<TransferOutcome>(StepStart)>;

// A started maintenance task holds what a started check task holds.
using MaintenanceStart = cloud_transfer::CloudCheckStart;
using MaintenanceTask = std::function<asio::awaitable<void>(MaintenanceStart)>;

inline constexpr std::int64_t kStepBudgetMs = 8000;
inline constexpr std::int64_t kAgainSoonSeconds = 8;       // done, more left
inline constexpr std::int64_t kAgainLaterSeconds = 60;     // done, nothing left
inline constexpr std::int64_t kAgainAfterFailSeconds = 30;  // failed or cut short
inline constexpr std::int64_t kSyncedWithinSeconds = 20;

// When the peer is due again after a step's outcome, or after a step that
// ran out of its time (none).
std::int64_t next_maintenance_seconds(const std::optional<TransferOutcome>& outcome);

// The task: runs `step` for the peer for at most 8 s (a deadline beyond
// the clock's range never fires); then, while the client's session and
// cloud generation are still the task's and the task was not aborted,
// sets the peer's next maintenance. The unit and the registration go
// whenever and however the task ends.
asio::awaitable<void> run_task(MaintenanceStart start, RunStep step);

// ---- The start -----------------------------------------------------------------------

// At the end of a direct sync with device `device_id`: starts `task` on a
// strand of its own when the device is one of the account's, the cloud may
// serve it, no cloud task runs and no foreground operation is in
// progress, its next maintenance has come, it synced directly less than 20
// whole seconds ago and a unit of the session's pool is free; its next
// maintenance then lies 30 s ahead until the task says otherwise. True
// when a task started. Never waits.
bool start_after_direct_sync(client::ClientState& client, const std::shared_ptr<client::SessionContext>& session,
                             const std::string& device_id, const asio::any_io_executor& executor,
                             const MaintenanceTask& task);

// Run requests are `client::request_maintenance_run`, on the task slot's
// `cloud_transfer::request_run`.

}  // namespace quadrel::cloud_maintenance
