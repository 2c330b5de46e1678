// The pairing operations of the device connection: waiting for the account
// clock, one account-service pairing request at a time, and handing the
// stored approvals to the connection again after a pairing.
#include <chrono>
#include <utility>

#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The shortest time between two refresh commands while pairing waits for the clock. After one at
// 5000 ms, a pass at 5400 sends none and a pass at 6000 sends the next.
constexpr std::int64_t kClockRefreshGapMs = 1000;

}  // namespace

// Returns the bounds as soon as they exist, otherwise polls and waits up to kPairingClockWaits
// times. A changed session, a closed connection or a false answer from `wanted` ends the wait with
// PairingClockUnavailable.
QCoro::Task<AccountClockBounds> DeviceSync::pairingClock(std::function<bool()> wanted) {
  const ConnectionKey key = pairingSession();
  const Lifetime life = life_.tie();
  int waits = 0;
  while (!closed_ && active() && foreground_ && !capturing_ && pairingSession() == key && (!wanted || wanted())) {
    const std::optional<AccountClockBounds> bounds = accountClock();
    if (bounds) co_return AccountClockBounds(*bounds);
    const std::int64_t now = monotonicMs();
    // A clock reading below the last one also allows a refresh, so a clock that went back cannot
    // block it.
    if (!clockRefreshMs_ || now < *clockRefreshMs_ || now - *clockRefreshMs_ >= kClockRefreshGapMs) {
      clockRefreshMs_ = now;
      if (transport_) {
        try {
          send(*transport_, syncAction("refresh"));
        } catch (...) {
          // The wait goes on; a connection that stays unusable ends it.
          logCaught();
        }
      }
      wakePoll();
    }
    if (waits >= kPairingClockWaits) break;
    co_await afterDelay(clock_, std::chrono::milliseconds(kPairingClockWaitMs));
    // The object may be gone after the delay, so the lifetime is tested before any member is read.
    if (!life || closed_ || (wanted && !wanted())) break;
    if (!(pairingSession() == key) || capturing_ || !foreground_) break;
    runDetached(poll());
    waits += 1;
  }
  throw PairingClockUnavailable();
}

// Needs an active account except for "cancel", yet even a cancel is refused while another request
// is pending.
QCoro::Task<Value> DeviceSync::requestPairing(Value request) {
  const bool cancelling = syncTextIs(recordMember(request, "op"), "cancel");
  if (!transport_ || pairingRequest_ || (!cancelling && !active())) {
    throw NativeStateError(kPairingRequiresAccount.toStdString());
  }
  pairingRequestCount_ += 1;
  const std::int64_t id = pairingRequestCount_;
  OneShot<Value> result;
  pairingRequest_ = PendingPairing{id, result};
  Value command = syncAction("pairing");
  command.set("id", id);
  command.set("request", std::move(request));
  try {
    send(*transport_, command);
  } catch (...) {
    pairingRequest_.reset();
    throw;
  }
  wakePoll();
  Waited waited = co_await awaitResult(result, kPairingTimeoutMs, kPairingTimedOut);
  // The id is compared so that a newer request is not cleared by an older wait.
  if (pairingRequest_ && pairingRequest_->id == id) pairingRequest_.reset();
  if (waited.failure) std::rethrow_exception(waited.failure);
  co_return std::move(*waited.answer);
}

QCoro::Task<> DeviceSync::reloadPairingApprovals() {
  const Lifetime life = life_.tie();
  // The stored approvals are loaded before they are sent, so the connection receives the current
  // ones.
  co_await life(loadApprovals());
  sendApprovals();
  refresh();
  notify();
}

}  // namespace zelvan::ui
