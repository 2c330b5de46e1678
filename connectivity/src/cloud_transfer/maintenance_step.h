// One cloud maintenance step for a peer: the host's cloud links asked,
// the integration due chosen among them, the maintenance run for it, and
// the run's outcome recorded as the pair's back-off.
#pragma once

#include <asio/awaitable.hpp>

#include "cloud_transfer/cloud_check.h"
#include "cloud_transfer/maintenance_task.h"
#include "cloud_transfer/transfer_state.h"

namespace quadrel::cloud_maintenance {

// A done run comes again after 8 s with more to do, else after 60 s.
inline constexpr std::int64_t kIdleMaintenanceSeconds = 60;

// Kind 19 while the cloud may not serve the peer; the links answer's
// failure (kind 18 for a refusal, 20 for another answer or more than 128
// links); done without more when no integration is due; else `run`'s
// outcome for the chosen integration, which alone moves the pair's
// back-off (and, on failure, the integration-wide wait and for kind 1 the
// cached access token).
asio::awaitable<TransferOutcome> run_step(StepStart start, cloud_transfer::RunTransfer run);

// The pair's back-off after a maintenance run's outcome.
void record_maintenance_outcome(cloud_transfer::CloudTransferState& state, const cloud_transfer::PairKey& pair,
                                const TransferOutcome& outcome, Instant now);

}  // namespace quadrel::cloud_maintenance
