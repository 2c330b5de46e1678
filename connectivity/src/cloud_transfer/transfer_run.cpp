/*
 * Carries out one bounded transfer run. run_transfer takes the lease, opens the provider, receives
 * over the chosen links and hands over to engine_steps, which mixes questions to the host with the
 * provider steps it was given. Results gather in one RunState: a step's failure is noted, later
 * steps still run, and the outcome is the first failure or the merged flags. Lease and access live
 * in run_transfer's frame and the scope passed to the steps only refers to them, so no step may
 * outlive the run.
 */
#include "cloud_transfer/transfer_run.h"

#include <algorithm>

namespace quadrel::cloud_transfer {

using run_state::RunState;

namespace {

namespace run_commands = core::cloud_sync::cloud_actions;
namespace run_replies = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudObject;
using core::cloud_sync::CloudReply;
using HostReply = std::variant<CloudReply, cloud::TransferFailure>;

cloud::TransferFailure unexpected_reply() { return cloud::failure(cloud::kind::kProtocol); }
cloud::TransferFailure lease_lost() { return cloud::failure(cloud::kind::kNotWanted); }

// An id that does not parse becomes the default Uuid instead of an error, and the command is still
// sent.
core::domain::Uuid integration_uuid(const CloudIntegration& integration) {
  return core::domain::parse_uuid(integration.id).value_or(core::domain::Uuid{});
}

core::cloud_sync::CloudCommand apply_command(const CloudIntegration& i) { return run_commands::Apply{integration_uuid(i)}; }
core::cloud_sync::CloudCommand collect_command(const CloudIntegration& i) {
  return run_commands::CollectReady{integration_uuid(i)};
}
core::cloud_sync::CloudCommand prepare_command(const CloudIntegration& i) {
  return run_commands::Prepare{integration_uuid(i)};
}
core::cloud_sync::CloudCommand outgoing_command(const CloudIntegration& i) {
  return run_commands::Outgoing{integration_uuid(i)};
}

// An outgoing link is read for the peer's receipts, an incoming one for its data.
const std::string& received_namespace(const CloudLinkView& link) {
  return link.outgoing ? link.receipt_namespace : link.data_namespace;
}

// A reply "step": its `more`; any other reply or failure is kept.
std::optional<bool> step_more(RunState& state, const HostReply& reply) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) {
    state.keep(*failure);
    return std::nullopt;
  }
  const auto* step = std::get_if<run_replies::Step>(&std::get<CloudReply>(reply));
  if (step == nullptr) {
    state.keep(unexpected_reply());
    return std::nullopt;
  }
  // The flag only ever turns on: a later step with nothing left must not hide an earlier one that
  // had more.
  state.more = state.more || step->more;
  return step->more;
}

void take_prepared(RunState& state, const HostReply& reply) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return state.keep(*failure);
  const auto* prepared = std::get_if<run_replies::Prepared>(&std::get<CloudReply>(reply));
  if (prepared == nullptr) return state.keep(unexpected_reply());
  state.more = state.more || prepared->more;
}

// The objects of an "outgoing" reply in upload order, or none with the
// failure kept.
std::optional<std::vector<CloudObject>> outgoing_objects(RunState& state, HostReply& reply) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) {
    state.keep(*failure);
    return std::nullopt;
  }
  auto* objects = std::get_if<run_replies::Objects>(&std::get<CloudReply>(reply));
  // A listing over the limit is refused whole, not cut: 33 objects give a protocol failure and
  // nothing is uploaded.
  if (objects == nullptr || objects->objects.size() > kMaxOutgoingObjects) {
    state.keep(unexpected_reply());
    return std::nullopt;
  }
  order_receipts_first(objects->objects);
  return std::move(objects->objects);
}

std::vector<CloudObject> first_uploads(const std::vector<CloudObject>& ordered) {
  const auto count = static_cast<std::ptrdiff_t>(std::min(ordered.size(), kUploadsPerRun));
  return std::vector<CloudObject>(ordered.begin(), ordered.begin() + count);
}

// `waiting` is the full length of the host's listing, not of the batch: with 4 objects listed and
// 2 uploaded, more work is reported. The uploader's own `more` is not read. After a failure
// neither flag moves.
void take_upload(RunState& state, const TransferOutcome& outcome, std::size_t waiting) {
  if (const Done* done = std::get_if<Done>(&outcome)) {
    state.changed = state.changed || done->changed;
    if (waiting > kUploadsPerRun) state.more = true;
    return;
  }
  state.keep(std::get<cloud::TransferFailure>(outcome));
}

bool any_outgoing(const std::vector<CloudLinkView>& links) {
  return std::any_of(links.begin(), links.end(), [](const CloudLinkView& link) { return link.outgoing; });
}

RunScope scope_of(const TransferLease& lease, ProviderAccess& access, const CloudIntegration& integration) {
  return RunScope{lease, access, integration};
}

// The steps after the links, each once but the applies.
asio::awaitable<void> engine_steps(RunState& state, const RunScope& scope, const RunSteps& steps,
                                   bool outgoing_link) {
  const TransferContext& context = scope.lease.context();
  const CloudIntegration& integration = scope.integration;
  // Stops early on a failure or on a step without more. When the fourth answer still says more,
  // state.more stays set and the rest is left to another run.
  for (int i = 0; i < kApplyRequests; ++i) {
    const HostReply applied = co_await ask_host_under_lease(context, apply_command(integration));
    const std::optional<bool> more = step_more(state, applied);
    if (!more || !*more) break;
  }
  const HostReply collected = co_await ask_host_under_lease(context, collect_command(integration));
  // The value is not needed: step_more has already merged the flag or kept the failure.
  static_cast<void>(step_more(state, collected));
  const TransferOutcome garbage = co_await steps.collect_garbage(scope);
  state.take(garbage);
  if (outgoing_link) {
    const HostReply prepared = co_await ask_host_under_lease(context, prepare_command(integration));
    take_prepared(state, prepared);
  }
  HostReply outgoing = co_await ask_host_under_lease(context, outgoing_command(integration));
  std::optional<std::vector<CloudObject>> ordered = outgoing_objects(state, outgoing);
  if (ordered && !ordered->empty()) {
    std::vector<CloudObject> uploads = first_uploads(*ordered);
    const TransferOutcome uploaded = co_await steps.upload_objects(scope, std::move(uploads));
    take_upload(state, uploaded, ordered->size());
  }
}

}  // namespace

void order_receipts_first(std::vector<CloudObject>& objects) {
  std::stable_partition(objects.begin(), objects.end(),
                        [](const CloudObject& object) { return object.channel == CloudChannel::Receipt; });
  const auto delta = std::find_if(objects.begin(), objects.end(),
                                  [](const CloudObject& object) { return object.channel == CloudChannel::Delta; });
  // The swap costs a receipt its place: r0 r1 r2 d3 becomes r0 d3 r2 r1. A delta already at index
  // 0 or 1 is left where it is.
  if (delta != objects.end() && delta - objects.begin() >= 2) std::iter_swap(objects.begin() + 1, delta);
}

std::vector<CloudLinkView> run_links(std::span<const CloudLinkView> links, const CloudIntegration& integration) {
  std::vector<CloudLinkView> chosen;
  for (const CloudLinkView& link : links) {
    if (link.active && link.integration == integration) chosen.push_back(link);
  }
  std::stable_partition(chosen.begin(), chosen.end(), [](const CloudLinkView& link) { return link.outgoing; });
  // Cut after the partition, so an outgoing link late in the list still displaces an incoming one.
  if (chosen.size() > kLinksPerRun) chosen.resize(kLinksPerRun);
  return chosen;
}

asio::awaitable<TransferOutcome> run_transfer(TransferRun run, RunSteps steps,
                                              cloud_provider::ProviderSettings settings) {
  LeaseResult leased =
      co_await acquire_transfer_lease(run.client, run.session, run.peer, run.integration, run.generation);
  if (auto* failure = std::get_if<cloud::TransferFailure>(&leased)) co_return *failure;
  const TransferLease& lease = std::get<TransferLease>(leased);
  AccessResult opened = co_await open_provider_access(lease.context(), run.integration, std::move(settings));
  if (auto* failure = std::get_if<cloud::TransferFailure>(&opened)) co_return *failure;
  ProviderAccess& access = std::get<ProviderAccess>(opened);
  const RunScope scope = scope_of(lease, access, run.integration);

  RunState state;
  const std::vector<CloudLinkView> links = run_links(run.links, run.integration);
  for (const CloudLinkView& link : links) {
    const TransferOutcome received = co_await steps.receive_link(scope, link, received_namespace(link));
    state.take(received);
    // Ends the run with lease_lost() whatever the state holds: an earlier failure is not reported
    // and the sync revision is not moved.
    if (!still_current(lease.context())) co_return lease_lost();
  }
  co_await engine_steps(state, scope, steps, any_outgoing(links));
  // Also reached when a failure was kept, so a change made before or after it still moves the
  // revision, once per run.
  if (state.changed) client::bump_sync_revision(*run.client, run.session->generation);
  co_return state.outcome();
}

}  // namespace quadrel::cloud_transfer
