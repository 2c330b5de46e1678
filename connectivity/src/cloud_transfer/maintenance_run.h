// The cloud maintenance run for a peer through one integration, after the
// two devices synced directly: the lease and the provider access, the
// engine's reconciliation of what arrived directly, the peer's receipts
// handed to the engine (outgoing links) and its data objects named to the
// engine (incoming links), the receipts the engine prepared uploaded, the
// engine's collection, and the stale objects it permits deleted.
//
// From the reconciliation on the run keeps its first failure and goes on;
// a failed reconciliation, a receipts page that breaks its rules and the
// loss of the right to run after a link end it at once.
#pragma once

#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_transfer/garbage_pass.h"
#include "cloud_transfer/maintenance_task.h"
#include "cloud_transfer/run_steps.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::cloud_maintenance {

using cloud_transfer::RunScope;
using cloud_transfer::TransferOutcome;

inline constexpr std::uint64_t kReconcileLimit = 32;
inline constexpr std::uint64_t kReceiptsPage = 2;

// The integration's links, the outgoing ones first, each kind in the
// answer's order.
std::vector<cloud_transfer::CloudLinkView> maintenance_links(std::span<const cloud_transfer::CloudLinkView> links,
                                                             const cloud_transfer::CloudIntegration& integration);

// The garbage step: skipped while the pair's garbage waits; else the
// engine's next page, each object deleted under its permit, the run's
// right to go on checked after each (kind 19, nothing else touched, when
// it is lost). A clean step lifts the wait; a failure of the kinds that
// make garbage wait sets it for 60 s shown "waiting" and is still the
// step's outcome; a failed or broken page touches neither.
asio::awaitable<TransferOutcome> maintenance_garbage(const RunScope& scope, cloud_transfer::DeleteGarbage remove);

// The phases after the provider access, with the run's steps: the link
// sweep (`receive_link`), the receipts' upload (`upload_objects`) and the
// garbage step (`collect_garbage`).
asio::awaitable<TransferOutcome> maintenance_phases(const RunScope& scope,
                                                    std::vector<cloud_transfer::CloudLinkView> links,
                                                    cloud_transfer::RunSteps steps);

// The whole run: kind 19 while it may not run, the lease's and the
// access's failures, then the phases.
asio::awaitable<TransferOutcome> maintenance_run(cloud_transfer::TransferRun run, cloud_transfer::RunSteps steps,
                                                 cloud_provider::ProviderSettings settings = {});

// The run's steps on the provider operations: an outgoing link's receipts
// received, an incoming link's data objects replayed as known, the
// receipts uploaded together, the maintenance garbage step.
cloud_transfer::RunSteps maintenance_steps(cloud_transfer::ProviderOperations operations);

// The task a direct sync's end starts: one maintenance step whose run moves
// objects through the provider operations.
MaintenanceTask maintenance_task();

}  // namespace quadrel::cloud_maintenance
