// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "cloud_transfer/maintenance_step.h"

#include <utility>
#include <variant>
#include <vector>

#include "cloud_sync/sync_command.h"
#include "cloud_transfer/transfer_context.h"
#include "cloud_transfer/transfer_lease.h"
#include "platform/clock.h"

namespace quadrel::cloud_maintenance {

namespace {

using cloud_transfer::CloudIntegration;
using cloud_transfer::CloudLinkView;

// Asks the host for the peer's links, picks at most one integration among them, awaits the
// caller's run for it and stores the result as that pair's wait. The shared transfer state is
// touched twice, once to choose and once to record, each time under its lock in a plain function.
// No lock is therefore held while the coroutine is suspended on the host or on the run. The ways
// out before the run leave the back-off table as it was.
core::json::Value maintenance_links_request() {
  return cloud_transfer::cloud_record_command(core::cloud_sync::cloud_actions::Links{});
}

std::optional<CloudIntegration> choose_under_lock(cloud_transfer::GuardedTransferState& guarded,
                                                  const std::string& device_id,
                                                  const std::vector<CloudLinkView>& links) {
  // The guard ends with this plain function; in the coroutine itself it could live across a
  // suspension and be unlocked on another thread.
  const std::lock_guard lock(guarded.lock);
  return choose_integration(guarded.state, device_id, links, core::platform::monotonic_ns());
}

void record_under_lock(cloud_transfer::GuardedTransferState& guarded, const cloud_transfer::PairKey& pair,
                       const TransferOutcome& outcome) {
  const std::lock_guard lock(guarded.lock);
  // The clock is read after the run has ended, so the wait counts from the run's end and not from
  // the step's start.
  record_maintenance_outcome(guarded.state, pair, outcome, core::platform::monotonic_ns());
}

cloud_transfer::TransferRun maintenance_transfer(const StepStart& start, const CloudIntegration& integration,
                                                 std::vector<CloudLinkView> links) {
  return cloud_transfer::TransferRun{start.peer,       start.client, start.session,
                                     start.generation, integration,  std::move(links)};
}

cloud_transfer::PairKey maintenance_pair(const PeerScope& peer, const CloudIntegration& integration) {
  return cloud_transfer::PairKey{peer.device_id, integration.id};
}

}  // namespace

void record_maintenance_outcome(cloud_transfer::CloudTransferState& state, const cloud_transfer::PairKey& pair,
                                const TransferOutcome& outcome, Instant now) {
  // Indexing creates the pair's entry on its first outcome. The last argument is the wait after a
  // success that left nothing to do.
  cloud_transfer::record_backoff(state, state.maintenance_backoff[pair], pair.integration_id, outcome, now,
                                 kIdleMaintenanceSeconds);
}

asio::awaitable<TransferOutcome> run_step(StepStart start, cloud_transfer::RunTransfer run) {
  // Checked before the host is asked, so a peer the cloud may not serve costs no request.
  if (!cloud_transfer::may_run(*start.client, *start.session, start.peer, start.generation)) {
    co_return cloud::failure(cloud::kind::kNotWanted);
  }
  core::json::Value command = maintenance_links_request();
  const client::HostAnswer answer = co_await client::ask_host_record(start.client, start.session->generation,
                                                                     start.peer, std::move(command));
  auto links = cloud_transfer::read_links_answer(answer);
  // Returning on the failure here is what lets the next line take the list without a check.
  if (auto* failure = std::get_if<cloud::TransferFailure>(&links)) co_return *failure;
  std::vector<CloudLinkView>& listed = std::get<std::vector<CloudLinkView>>(links);
  const std::optional<CloudIntegration> chosen =
      choose_under_lock(start.client->cloud_state, start.peer.device_id, listed);
  // Nothing due still counts as a success, so run_task sets the peer's next maintenance 60 s
  // ahead.
  if (!chosen) co_return cloud_transfer::Done{};
  const cloud_transfer::PairKey pair = maintenance_pair(start.peer, *chosen);
  // The list is moved out here, so the choice above has to read it first.
  cloud_transfer::TransferRun transfer = maintenance_transfer(start, *chosen, std::move(listed));
  const TransferOutcome outcome = co_await run(std::move(transfer));
  // Reached only when the run gives an outcome; a run cut off by the task's deadline leaves the
  // pair's wait unchanged.
  record_under_lock(start.client->cloud_state, pair, outcome);
  co_return outcome;
}

}  // namespace quadrel::cloud_maintenance
