// One transfer run for a peer through one integration, in a bounded
// amount of work: the lease and the provider access first, then the
// peer's objects received over at most two links, the engine's apply and
// collect, the stale objects, and at most two outgoing objects uploaded.
// A step's failure is kept when it is the first and the run goes on,
// except a lost lease after a link, which ends it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_sync/cloud_objects.h"
#include "cloud_transfer/cloud_check.h"
#include "cloud_transfer/provider_access.h"
#include "cloud_transfer/transfer_lease.h"

namespace quadrel::cloud_transfer {

inline constexpr std::size_t kLinksPerRun = 2;
inline constexpr int kApplyRequests = 4;
inline constexpr std::size_t kMaxOutgoingObjects = 32;
inline constexpr std::size_t kUploadsPerRun = 2;

// What the run's steps share: its lease (the context every host question
// and provider operation checks) and its provider access.
struct RunScope {
  const TransferLease& lease;
  ProviderAccess& access;
  const CloudIntegration& integration;
};

// The steps that move objects through the provider, each a bounded piece
// of work answering done (with whether something changed and whether more
// is left) or its failure.
struct RunSteps {
  std::function<asio::awaitable<TransferOutcome>(const RunScope&, const CloudLinkView&, std::string name_space)>
      receive_link;
  std::function<asio::awaitable<TransferOutcome>(const RunScope&)> collect_garbage;
  // Uploads the given objects in order; `changed` when one was uploaded.
  std::function<asio::awaitable<TransferOutcome>(const RunScope&, std::vector<core::cloud_sync::CloudObject>)>
      upload_objects;
};

// Held by the runs' coroutine frames: a type of a named namespace.
namespace run_state {

// The run's flags and its first failure.
struct RunState {
  bool changed = false;
  bool more = false;
  std::optional<cloud::TransferFailure> first_failure;

  void keep(const cloud::TransferFailure& failure) {
    if (!first_failure) first_failure = failure;
  }
  void take(const TransferOutcome& outcome) {
    if (const Done* done = std::get_if<Done>(&outcome)) {
      changed = changed || done->changed;
      more = more || done->more;
    } else {
      keep(std::get<cloud::TransferFailure>(outcome));
    }
  }
  TransferOutcome outcome() const {
    if (first_failure) return *first_failure;
    return Done{changed, more};
  }
};

}  // namespace run_state


// The upload order: receipts before deltas, each kept in its order; then
// the first delta moved up to the second place, so that with both
// channels present the first two are the first receipt and the first
// delta.
void order_receipts_first(std::vector<core::cloud_sync::CloudObject>& objects);

// The run's links: the active ones of exactly the run's integration, the
// outgoing first, at most two.
std::vector<CloudLinkView> run_links(std::span<const CloudLinkView> links, const CloudIntegration& integration);

asio::awaitable<TransferOutcome> run_transfer(TransferRun run, RunSteps steps,
                                              cloud_provider::ProviderSettings settings = {});

}  // namespace quadrel::cloud_transfer
