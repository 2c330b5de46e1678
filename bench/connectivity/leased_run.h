// What a cloud benchmark's rounds share: the run's transfer lease, its
// Drive access and the host answering, set up before the timed part.
// `Bench` holds the runtime, the client and its session, the peer, the
// integration and `drive_access()`.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "cloud_transfer/provider_access.h"
#include "cloud_transfer/transfer_lease.h"
#include "cloud_transfer/transfer_run.h"

namespace quadrel::bench_cloud {

template <class Bench>
std::optional<cloud_transfer::TransferLease> take_lease(Bench& b) {
  cloud_transfer::LeaseResult leased = b.runtime.run(cloud_transfer::acquire_transfer_lease(
      b.client, b.session, b.peer, b.integration, b.client->cloud_generation.load()));
  if (leased.index() != 0) return std::nullopt;
  return std::move(std::get<cloud_transfer::TransferLease>(leased));
}

template <class Host>
struct LeasedRun {
  // The host is made for the bench's client from `host_args`.
  template <class Bench, class... HostArgs>
  explicit LeasedRun(Bench& b, HostArgs&&... host_args)
      : lease(take_lease(b)), access(b.drive_access()), host(b.client, std::forward<HostArgs>(host_args)...) {}
  template <class Bench>
  cloud_transfer::RunScope scope(const Bench& b) const {
    return cloud_transfer::RunScope{*lease, access, b.integration};
  }

  std::optional<cloud_transfer::TransferLease> lease;
  mutable cloud_transfer::ProviderAccess access;
  Host host;
};

}  // namespace quadrel::bench_cloud
