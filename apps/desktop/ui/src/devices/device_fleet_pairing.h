// Letting the user's other devices trust a newly paired one: after this
// device has paired a new device, a proposal asks the user which devices of
// the account may connect to it; the choice becomes signed pair grants in
// the engine, which passes every five seconds publish to the account
// service, and grants that other devices published for this one are
// applied here.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channel/src/clock.h"
#include "devices/device_pairing.h"
#include "devices/device_sync.h"
#include "devices/pairing.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "json/value.h"

namespace zelvan::ui {

class DeviceFleetPairing final : public FleetPairing {
 public:
  static inline const QString kClockUnavailable = DevicePairing::kClockUnavailable;
  static inline const QString kPassFailed =
      QStringLiteral("Device pairing is waiting for the account connection. Saved approvals will retry.");
  static inline const QString kChoiceFailed =
      QStringLiteral("Pairing selection could not be saved. Review the device list and try again.");
  static inline const QString kNotQueued = QStringLiteral("Approval not queued");
  static constexpr std::int64_t kPassMs = 5000;
  static constexpr std::size_t kPublishedPerPass = 4;

  DeviceFleetPairing(NotebookApi& backend, DeviceSync& sync, DevicePairing& pairing, channel::Clock& clock);
  ~DeviceFleetPairing() override;
  DeviceFleetPairing(const DeviceFleetPairing&) = delete;
  DeviceFleetPairing& operator=(const DeviceFleetPairing&) = delete;

  // One pass.
  QCoro::Task<> poll();
  // Saves the user's answer to the waiting proposal: every eligible device
  // (`all`), the given peers, or none (the new device stays paired with
  // this one only). False when nothing was saved.
  QCoro::Task<bool> choose(bool all, core::json::Value peers);
  void dispose() override;

  bool allowed() const override;
  std::optional<core::json::Value> pendingOffer() const override { return proposal_; }
  // {"id", "peer", "devices"}, or none.
  const std::optional<core::json::Value>& proposal() const { return proposal_; }
  const std::optional<QString>& error() const { return error_; }
  bool choosing() const { return choosing_; }
  bool polling() const { return polling_; }
  // A peer of this account that the device list holds unrevoked.
  bool listed(const core::json::Value& peer) const;

 private:
  bool current(std::int64_t generation) const;
  std::function<bool()> currentTest(std::int64_t generation) const;
  QCoro::Task<core::json::Value> local(core::json::Value command, PairingTime time, std::int64_t generation);
  QCoro::Task<core::json::Value> service(core::json::Value request, std::int64_t generation);
  // Steps of a pass; false when it ended quietly.
  QCoro::Task<bool> passSteps(std::int64_t generation);
  QCoro::Task<> propose(core::json::Value invitation, std::int64_t generation);
  QCoro::Task<> publish(core::json::Value approvals, std::int64_t generation);
  QCoro::Task<> receive(std::int64_t generation);
  void changedSession();
  void changed();
  bool awaitsProposal() const;
  void notifyUnlessDisposed();
  QString deviceName(const core::json::Value& peer) const;

  NotebookApi& backend_;
  DeviceSync& sync_;
  DevicePairing& pairing_;
  channel::Clock& clock_;
  std::optional<channel::Clock::TimerId> pollTimer_;
  std::optional<core::json::Value> proposal_;
  std::optional<QString> error_;
  bool choosing_ = false;
  bool disposed_ = false;
  bool polling_ = false;
  std::optional<ConnectionKey> sessionKey_;
  std::optional<core::json::Value> handledPairingId_;
  std::optional<ConnectionKey> restoredSessionKey_;
  // The paired invitation for which a change last started a pass at once.
  std::optional<core::json::Value> hastenedPairingId_;
  std::int64_t generation_ = 0;
  LifetimeAnchor life_;
  std::uint64_t syncListener_ = 0;
  std::uint64_t pairingListener_ = 0;
};

}  // namespace zelvan::ui
