// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "cloud_transfer/maintenance_run.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cloud_transfer/link_receive.h"
#include "cloud_transfer/maintenance_step.h"
#include "cloud_transfer/object_upload.h"
#include "cloud_transfer/provider_access.h"
#include "cloud_transfer/provider_operations.h"
#include "cloud_transfer/transfer_lease.h"
#include "domain/ids.h"
#include "platform/clock.h"

namespace quadrel::cloud_maintenance {

namespace {

namespace upkeep_commands = core::cloud_sync::cloud_actions;
namespace upkeep_replies = core::cloud_sync::cloud_results;
using cloud_transfer::CloudLinkView;
using cloud_transfer::Done;
using cloud_transfer::GuardedTransferState;
using cloud_transfer::PairKey;
using cloud_transfer::run_state::RunState;
using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudObject;
using core::cloud_sync::CloudReply;
using UpkeepReply = std::variant<CloudReply, cloud::TransferFailure>;

// Stands for whatever answer of the host the run cannot accept: a reply of another type than the
// one asked for, or a receipts page that breaks its rules.
cloud::TransferFailure upkeep_unexpected() { return cloud::failure(cloud::kind::kProtocol); }
// Replaces what the run had gathered so far once its right to go on is gone: a failure kept
// earlier is not reported then.
cloud::TransferFailure upkeep_lost() { return cloud::failure(cloud::kind::kNotWanted); }

// The scope carries the id as text while the commands take a Uuid. Text that does not parse
// becomes a default Uuid here, with no failure raised.
core::domain::Uuid upkeep_integration(const RunScope& scope) {
  return core::domain::parse_uuid(scope.integration.id).value_or(core::domain::Uuid{});
}
// Receipt positions are kept per peer device and integration, so two integrations to the same peer
// page through their receipts independently.
PairKey upkeep_key(const RunScope& scope) {
  return PairKey{scope.lease.context().peer.device_id, scope.integration.id};
}
// The state has its own lock, which a caller takes before touching it. The two helpers below lock
// inside plain functions, so the lock is not held while the run is suspended on a host request.
GuardedTransferState& upkeep_state(const RunScope& scope) { return scope.lease.context().client->cloud_state; }

core::cloud_sync::CloudCommand reconcile_command(const RunScope& scope) {
  return upkeep_commands::ReconcileDirect{upkeep_integration(scope), kReconcileLimit};
}
// `after` is the position an earlier run stored; without one it goes out as null and the engine
// lists from the start.
core::cloud_sync::CloudCommand receipts_command(const RunScope& scope, std::optional<std::uint64_t> after) {
  return upkeep_commands::MaintenanceReceipts{upkeep_integration(scope), after, kReceiptsPage};
}
core::cloud_sync::CloudCommand collect_ready_command(const RunScope& scope) {
  return upkeep_commands::CollectReady{upkeep_integration(scope)};
}

// A "step" answer's `more`, or the failure (kind 20 for another answer).
std::variant<bool, cloud::TransferFailure> step_answer(const UpkeepReply& reply) {
  // The failure must be ruled out first: std::get<CloudReply> on the next line throws when the
  // variant holds the other alternative.
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  const auto* step = std::get_if<upkeep_replies::Step>(&std::get<CloudReply>(reply));
  if (step == nullptr) return upkeep_unexpected();
  return step->more;
}

// Whether the step answer was "step"; its `more` taken into the run, any
// failure kept.
void take_step(RunState& state, const UpkeepReply& reply) {
  const std::variant<bool, cloud::TransferFailure> step = step_answer(reply);
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&step)) return state.keep(*failure);
  // Earlier wishes for another run survive: when a sweep set `more` and the collection answers
  // false, it stays true.
  state.more = state.more || std::get<bool>(step);
}

std::optional<std::uint64_t> receipts_position(const RunScope& scope) {
  GuardedTransferState& guarded = upkeep_state(scope);
  const std::lock_guard lock(guarded.lock);
  const auto found = guarded.state.receipt_positions.find(upkeep_key(scope));
  // No entry yet and an entry that holds no position come back alike, so a first run and a run
  // after the last page both ask from the start.
  if (found == guarded.state.receipt_positions.end()) return std::nullopt;
  return found->second;
}

void store_receipts_position(const RunScope& scope, std::optional<std::uint64_t> next) {
  GuardedTransferState& guarded = upkeep_state(scope);
  const std::lock_guard lock(guarded.lock);
  // An empty `next` is stored as well, which is how the listing starts over after its last page.
  guarded.state.receipt_positions[upkeep_key(scope)] = next;
}

// What a receipts answer asks of the run.
struct ReceiptsPage {
  // Failed is the default, so the early returns of read_receipts that fill in just `failure` are
  // kept by the run without ending it.
  enum class Verdict : std::uint8_t { Upload, Failed, Broken } verdict = Verdict::Failed;
  std::vector<CloudObject> objects;
  std::optional<std::uint64_t> next;
  cloud::TransferFailure failure;
};

// A failed request or another answer is a failure to keep; a page of more
// than 2 objects, of one that is no receipt, or whose next position does
// not pass the stored one is broken.
ReceiptsPage read_receipts(UpkeepReply& reply, std::optional<std::uint64_t> sent) {
  ReceiptsPage page;
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) {
    page.failure = *failure;
    return page;
  }
  auto* listed = std::get_if<upkeep_replies::ObjectsPage>(&std::get<CloudReply>(reply));
  if (listed == nullptr) {
    page.failure = upkeep_unexpected();
    return page;
  }
  // An empty page passes this check, since all_of is true for no elements.
  const bool receipts_only = std::all_of(listed->objects.begin(), listed->objects.end(),
                                         [](const CloudObject& object) { return object.channel == CloudChannel::Receipt; });
  // The position must grow strictly, or the next run would ask for the same page again: with 4
  // sent, a next of 4 breaks the rule and 5 passes. Without a next or a sent position there is
  // nothing to compare.
  const bool moves_on = !listed->next || !sent || *listed->next > *sent;
  if (listed->objects.size() > kReceiptsPage || !receipts_only || !moves_on) {
    page.verdict = ReceiptsPage::Verdict::Broken;
    page.failure = upkeep_unexpected();
    return page;
  }
  page.verdict = ReceiptsPage::Verdict::Upload;
  // The objects are moved out of the reply, which is why `reply` is taken by a reference that is
  // not const.
  page.objects = std::move(listed->objects);
  page.next = listed->next;
  return page;
}

// The receipts phase; false when a broken page ends the run.
asio::awaitable<bool> upkeep_receipts(RunState& state, const RunScope& scope, const cloud_transfer::RunSteps& steps) {
  // One reading serves both the request and the check, so the page is judged against the position
  // it was asked with, even if the stored one changes while the host answers.
  const std::optional<std::uint64_t> position = receipts_position(scope);
  UpkeepReply reply = co_await ask_host_under_lease(scope.lease.context(), receipts_command(scope, position));
  ReceiptsPage page = read_receipts(reply, position);
  if (page.verdict == ReceiptsPage::Verdict::Broken) co_return false;
  if (page.verdict == ReceiptsPage::Verdict::Failed) {
    // The stored position stays as it was, so the next run asks for the same page again.
    state.keep(page.failure);
    co_return true;
  }
  // The position moves on before the upload and stays moved when the upload fails; that failure is
  // kept as the run's, if it is the first.
  store_receipts_position(scope, page.next);
  if (page.next) state.more = true;
  if (!page.objects.empty()) {
    const TransferOutcome uploaded = co_await steps.upload_objects(scope, std::move(page.objects));
    // The upload's Done is dropped: a wish for another run comes from the page's `next` above, not
    // from the upload.
    if (const auto* failure = std::get_if<cloud::TransferFailure>(&uploaded)) state.keep(*failure);
  }
  co_return true;
}

const std::string& swept_namespace(const CloudLinkView& link) {
  // The reference points into `link`, so the link must outlive its use.
  return link.outgoing ? link.receipt_namespace : link.data_namespace;
}

// The steps are built outside the coroutines: GCC wants no temporaries in
// a co_await's arguments.
cloud_transfer::RunSteps steps_on_providers() { return maintenance_steps(cloud_transfer::provider_operations()); }

// Innermost of three adapters: task_on_providers hands run_task the step, step_on_providers hands
// run_step this run, and this run calls maintenance_run with the steps on the providers and
// default settings.
asio::awaitable<TransferOutcome> run_on_providers(cloud_transfer::TransferRun run) {
  cloud_transfer::RunSteps steps = steps_on_providers();
  cloud_provider::ProviderSettings settings;
  const TransferOutcome outcome = co_await maintenance_run(std::move(run), std::move(steps), std::move(settings));
  co_return outcome;
}
asio::awaitable<TransferOutcome> step_on_providers(StepStart start) {
  cloud_transfer::RunTransfer run = run_on_providers;
  const TransferOutcome outcome = co_await run_step(std::move(start), std::move(run));
  co_return outcome;
}
asio::awaitable<void> task_on_providers(MaintenanceStart start) {
  RunStep step = step_on_providers;
  co_await run_task(std::move(start), std::move(step));
}

bool garbage_lost(const RunScope& scope) { return !cloud_transfer::still_current(scope.lease.context()); }

cloud_transfer::RunScope upkeep_scope(const cloud_transfer::TransferLease& lease,
                                      cloud_transfer::ProviderAccess& access,
                                      const cloud_transfer::CloudIntegration& integration) {
  return cloud_transfer::RunScope{lease, access, integration};
}

}  // namespace

std::vector<CloudLinkView> maintenance_links(std::span<const CloudLinkView> links,
                                             const cloud_transfer::CloudIntegration& integration) {
  std::vector<CloudLinkView> chosen;
  for (const CloudLinkView& link : links) {
    if (link.integration == integration) chosen.push_back(link);
  }
  // The partition must be the stable one to keep the answer's order within both kinds: incoming a,
  // outgoing c, incoming e becomes c, a, e.
  std::stable_partition(chosen.begin(), chosen.end(), [](const CloudLinkView& link) { return link.outgoing; });
  return chosen;
}

asio::awaitable<TransferOutcome> maintenance_garbage(const RunScope& scope, cloud_transfer::DeleteGarbage remove) {
  // Two optionals with different meanings: an empty outer one says the pair still waits, and the
  // step ends as done without asking the host; an empty inner one is a listing position, the
  // start.
  const std::optional<std::optional<std::uint64_t>> position = cloud_transfer::garbage_due(scope);
  if (!position) co_return Done{};
  auto listed = co_await cloud_transfer::list_garbage(scope, *position);
  // Returning before settle_garbage_pause is what leaves the wait and the shown status untouched
  // when the listing fails.
  if (auto* failure = std::get_if<cloud::TransferFailure>(&listed)) co_return *failure;
  const cloud_transfer::GarbagePage& page = std::get<cloud_transfer::GarbagePage>(listed);
  bool more = page.more;
  std::optional<cloud::TransferFailure> first_failure;
  for (const core::cloud_sync::CloudGcObject& object : page.objects) {
    const TransferOutcome removed = co_await cloud_transfer::remove_garbage_object(scope, object, remove);
    if (const Done* done = std::get_if<Done>(&removed)) {
      more = more || done->more;
    } else if (!first_failure) {
      // Later failures are dropped and the loop goes on, so one bad object does not keep the rest
      // of the page from being tried.
      first_failure = std::get<cloud::TransferFailure>(removed);
    }
    // Checked after the last object too. Leaving here skips settle_garbage_pause, so a lost right
    // sets no wait and hides a failure met before it.
    if (garbage_lost(scope)) co_return upkeep_lost();
  }
  cloud_transfer::settle_garbage_pause(scope, first_failure);
  if (first_failure) co_return *first_failure;
  co_return Done{false, more};
}

asio::awaitable<TransferOutcome> maintenance_phases(const RunScope& scope, std::vector<CloudLinkView> links,
                                                    cloud_transfer::RunSteps steps) {
  const cloud_transfer::TransferContext& context = scope.lease.context();
  const UpkeepReply reconciled = co_await ask_host_under_lease(context, reconcile_command(scope));
  const std::variant<bool, cloud::TransferFailure> reconcile = step_answer(reconciled);
  // Nothing has been swept yet, so a failed reconciliation ends the run instead of being kept.
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reconcile)) co_return *failure;
  RunState state;
  state.more = std::get<bool>(reconcile);
  for (const CloudLinkView& link : links) {
    const TransferOutcome swept = co_await steps.receive_link(scope, link, swept_namespace(link));
    // A failed sweep is kept and the next link is still tried; the check below is what can stop
    // the loop.
    state.take(swept);
    if (!cloud_transfer::still_current(context)) co_return upkeep_lost();
  }
  const bool whole = co_await upkeep_receipts(state, scope, steps);
  if (!whole) co_return upkeep_unexpected();
  const UpkeepReply collected = co_await ask_host_under_lease(context, collect_ready_command(scope));
  // Collection is asked for even after a failed sweep or upload, and its own failure counts only
  // if none was kept before.
  take_step(state, collected);
  const TransferOutcome garbage = co_await steps.collect_garbage(scope);
  state.take(garbage);
  // Cleared whatever the sweeps and the garbage step reported, so the outcome of a maintenance run
  // never says something changed.
  state.changed = false;
  co_return state.outcome();
}


asio::awaitable<TransferOutcome> maintenance_run(cloud_transfer::TransferRun run, cloud_transfer::RunSteps steps,
                                                 cloud_provider::ProviderSettings settings) {
  // Asked before the lease, so a run that may not start does not request one.
  if (!cloud_transfer::may_run(*run.client, *run.session, run.peer, run.generation)) co_return upkeep_lost();
  cloud_transfer::LeaseResult leased =
      co_await cloud_transfer::acquire_transfer_lease(run.client, run.session, run.peer, run.integration,
                                                      run.generation);
  if (auto* failure = std::get_if<cloud::TransferFailure>(&leased)) co_return *failure;
  // `lease` and `access` refer into `leased` and `opened`. Both variants stay in this coroutine's
  // frame until the phases have ended; narrowing their scope would leave the run scope dangling.
  const cloud_transfer::TransferLease& lease = std::get<cloud_transfer::TransferLease>(leased);
  cloud_transfer::AccessResult opened =
      co_await cloud_transfer::open_provider_access(lease.context(), run.integration, std::move(settings));
  if (auto* failure = std::get_if<cloud::TransferFailure>(&opened)) co_return *failure;
  cloud_transfer::ProviderAccess& access = std::get<cloud_transfer::ProviderAccess>(opened);
  const RunScope scope = upkeep_scope(lease, access, run.integration);
  std::vector<CloudLinkView> links = maintenance_links(run.links, run.integration);
  const TransferOutcome outcome = co_await maintenance_phases(scope, std::move(links), std::move(steps));
  co_return outcome;
}

cloud_transfer::RunSteps maintenance_steps(cloud_transfer::ProviderOperations operations) {
  // The three steps share one set of operations, and the lambdas keep it alive for as long as any
  // copy of the steps exists.
  auto shared = std::make_shared<const cloud_transfer::ProviderOperations>(std::move(operations));
  cloud_transfer::RunSteps steps;
  steps.receive_link = [shared](const RunScope& scope, const CloudLinkView& link, std::string name_space) {
    // An outgoing link's receipts are taken in with their content, while an incoming link's data
    // objects are only named to the engine.
    const auto mode = link.outgoing ? cloud_transfer::LinkMode::Receive : cloud_transfer::LinkMode::ReplayKnown;
    return cloud_transfer::receive_link(scope, link, std::move(name_space), shared->receive, mode);
  };
  steps.collect_garbage = [shared](const RunScope& scope) { return maintenance_garbage(scope, shared->remove); };
  steps.upload_objects = [shared](const RunScope& scope, std::vector<CloudObject> objects) {
    // The size is read before the move: C++ does not fix the order in which arguments are
    // evaluated, so objects.size() written in the call could see an emptied vector. As the limit
    // is the whole page, all its objects go in one upload.
    const std::size_t limit = objects.size();
    return cloud_transfer::upload_outgoing_objects(scope, std::move(objects), limit, shared->store);
  };
  return steps;
}

MaintenanceTask maintenance_task() { return task_on_providers; }

}  // namespace quadrel::cloud_maintenance
