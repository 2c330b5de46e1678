// What lets a cloud transfer for a peer go on: the session that started
// it, the peer still one to sync with, the cloud lease neither run out nor
// lost, and for provider operations the provider session's own expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "client.h"
#include "cloud_provider/provider.h"
#include "cloud_transfer/transfer_state.h"

namespace quadrel::cloud_transfer {

// Whether a cloud transfer for `peer` may run now: the session is the
// client's current one, `generation` is still the client's cloud
// generation, sync is allowed now, the peer is approved and listed
// unrevoked under its device and endpoint ids, and it belongs to the
// session's account. Takes the main lock for the reading; never waits.
bool may_run(client::ClientState& client, const client::SessionContext& session, const PeerScope& peer,
             std::uint64_t generation);

// The cloud lease's expiry, replaced by the lease keeper on each renewal.
class LeaseExpiry {
 public:
  explicit LeaseExpiry(Instant expires) : expires_(expires) {}
  Instant get() const {
    const std::lock_guard lock(mutex_);
    return expires_;
  }
  void set(Instant expires) {
    const std::lock_guard lock(mutex_);
    expires_ = expires;
  }

 private:
  mutable std::mutex mutex_;
  Instant expires_;
};

// The lease's loss is a cancel watch: the lease keeper cancels it when a
// renewal fails or does not check, and a keeper that went counts as lost.
using LeaseLoss = cloud_provider::CancelWatch;

struct TransferContext {
  PeerScope peer;
  std::shared_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  std::shared_ptr<LeaseExpiry> lease_expiry;
  std::shared_ptr<LeaseLoss> lease_loss;
  std::uint64_t generation = 0;  // the cloud generation the run started under
};

// The run's own check: the lease not lost, its expiry still ahead (an
// expiry equal to now has passed), then `may_run`.
bool still_current(const TransferContext& context);

// What the run hands to a provider operation: a callback that answers
// false once `deadline` or the lease expiry is reached, once the client is
// gone (it is held weakly) or once `may_run` says no, and the lease-loss
// watch as the operation's cancel watch.
cloud_provider::StopCheck provider_guard(const TransferContext& context, Instant deadline);

}  // namespace quadrel::cloud_transfer
