/*
 * Decides whether a transfer may go on, both for the run itself and for the provider operations it
 * awaits. Both ways end in may_run, which compares the generations and then reads the client's
 * state under its main lock. still_current tests the lease's loss and expiry first; provider_guard
 * packs deadline and expiry into a callback and hands the loss over separately, as the cancel
 * watch.
 */
#include "cloud_transfer/transfer_context.h"

#include <utility>

#include "platform/clock.h"

namespace quadrel::cloud_transfer {

namespace {

bool lease_lost(const LeaseLoss& loss) {
  const cloud_provider::CancelState state = loss.value();
  return state.cancelled || state.sender_gone;
}

// The provider operation's view of the run: copies, and the client weakly.
struct GoOnCheck {
  PeerScope peer;
  Instant deadline = 0;
  std::shared_ptr<LeaseExpiry> lease_expiry;
  std::weak_ptr<client::ClientState> client;
  std::shared_ptr<client::SessionContext> session;
  std::uint64_t generation = 0;

  bool operator()() const {
    const Instant now = core::platform::monotonic_ns();
    if (now >= deadline) return false;
    // Read from the shared object at every call, so a renewal made after the guard was built
    // counts.
    if (now >= lease_expiry->get()) return false;
    const std::shared_ptr<client::ClientState> held = client.lock();
    if (!held) return false;
    return may_run(*held, *session, peer, generation);
  }
};

}  // namespace

bool may_run(client::ClientState& client, const client::SessionContext& session, const PeerScope& peer,
             std::uint64_t generation) {
  // Compared before the lock is taken, so an outdated run is turned away without waiting for it.
  if (client.generation.load() != session.generation || client.cloud_generation.load() != generation) return false;
  const std::lock_guard lock(client.main);
  const auto& state = client.state;
  if (!state.session || state.session->generation != session.generation) return false;
  return client::peer_sync_allowed(state, peer) && peer.account_id == session.account_id;
}

bool still_current(const TransferContext& context) {
  if (lease_lost(*context.lease_loss)) return false;
  if (core::platform::monotonic_ns() >= context.lease_expiry->get()) return false;
  return may_run(*context.client, *context.session, context.peer, context.generation);
}

cloud_provider::StopCheck provider_guard(const TransferContext& context, Instant deadline) {
  GoOnCheck check{context.peer, deadline, context.lease_expiry, context.client, context.session, context.generation};
  return cloud_provider::StopCheck{std::make_shared<const std::function<bool()>>(std::move(check)),
                                   context.lease_loss};
}

}  // namespace quadrel::cloud_transfer
