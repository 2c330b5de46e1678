// Inviting another device of the same account: the engine keeps a private
// invitation whose QR text the pairing sheet shows; this service carries the
// exchange with the account service through the device connection until
// the engine reports both devices paired, watches a running invitation once
// a second, and restores a saved one. Every time-stamped pairing command
// carries the account service's clock, never this computer's.
#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "channel/src/clock.h"
#include "devices/device_sync.h"
#include "devices/pairing.h"
#include "engine/backend.h"
#include "engine/lifetime.h"
#include "json/value.h"

namespace zelvan::ui {

// Which account time a pairing command carries as "now_ms": none, the
// clock's earliest bound (to create something) or its latest.
enum class PairingTime { none, earliest, latest };

// One engine command {"op": op, "command": command} of the pairing
// families: the account clock is awaited when a time is due, and the gate
// (`current`, and the clock) is asked before, as the engine runs it (where
// it stamps "now_ms") and after the reply. A false gate before fails
// PairingClockUnavailable, after the reply "Pairing paused"; the reply is
// a map, null giving an empty one.
QCoro::Task<core::json::Value> pairingEngineCommand(NotebookApi& backend, DeviceSync& sync, std::string_view op,
                                                    core::json::Value command, PairingTime time,
                                                    std::function<bool()> current);

// The sentence of a failed pairing step: the clock's own for
// PairingClockUnavailable, else `otherwise`.
QString pairingFailureText(std::exception_ptr failure, const QString& otherwise);

// A peer reference equals another key by key.
bool samePeer(const core::json::Value& left, const core::json::Value& right);

class DevicePairing final : public Pairing {
 public:
  static inline const QString kClockUnavailable =
      QStringLiteral("Pairing is waiting for the account connection. Try again shortly.");
  static inline const QString kCreateFailed =
      QStringLiteral("Pairing could not finish. Check the invitation and account connection, then retry.");
  static inline const QString kRestoreFailed =
      QStringLiteral("Saved pairing could not be restored. Retry when the account connection is available.");
  static inline const QString kWatchFailed =
      QStringLiteral("Pairing is waiting for the account connection or a fresh invitation.");
  static inline const QString kPaused = QStringLiteral("Pairing paused");
  static inline const QString kUnnamedPeer = QStringLiteral("Paired device");
  static constexpr std::int64_t kWatchMs = 1000;
  static constexpr int kExchangeSteps = 2;

  DevicePairing(NotebookApi& backend, DeviceSync& sync, channel::Clock& clock);
  ~DevicePairing() override;
  DevicePairing(const DevicePairing&) = delete;
  DevicePairing& operator=(const DevicePairing&) = delete;

  // Starts a new invitation; true once its first exchange has run.
  QCoro::Task<bool> create();
  // Reloads the stored invitation; with `showCode` its QR text too.
  QCoro::Task<> restore(bool showCode = false);
  // One pass of the watch.
  QCoro::Task<> poll();
  // Drops the invitation here, in the engine and at the account service;
  // a failure of the engine's part reaches the caller.
  QCoro::Task<> cancel();
  void dispose() override;

  // "paired", "revoked" and "expired" end an invitation.
  static bool terminalPhase(const core::json::Value* phase);

  // The invitation as the engine last told it ("id", "phase",
  // "expires_at_ms", "issuer", "peer"); empty without one.
  const core::json::Value& invitation() const { return invitation_; }
  const std::optional<QString>& qr() const { return qr_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  DeviceSync& sync() const { return sync_; }
  bool watching() const { return watchTimer_.has_value(); }
  // Not disposed, the account active, in the foreground, no capture.
  bool allowed() const;
  // The invitation has an id and has not ended.
  bool running() const;

 private:
  bool current(std::int64_t generation) const;
  std::function<bool()> currentTest(std::int64_t generation) const;
  QCoro::Task<core::json::Value> local(core::json::Value command, std::int64_t generation);
  QCoro::Task<> exchange(std::int64_t generation);
  void update(const core::json::Value& reply);
  void watch();
  void stopWatch();
  void connectionChanged();
  void notifyUnlessDisposed();
  // The other device of a pairing view, or null; and the name it goes by.
  core::json::Value otherDevice(const core::json::Value& view) const;
  QString peerName(const core::json::Value& other) const;

  NotebookApi& backend_;
  DeviceSync& sync_;
  channel::Clock& clock_;
  core::json::Value invitation_ = core::json::Value::object();
  std::optional<QString> qr_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool disposed_ = false;
  std::int64_t generation_ = 0;
  std::optional<ConnectionKey> sessionKey_;
  std::optional<channel::Clock::TimerId> watchTimer_;
  std::optional<core::json::Value> nextRequest_;
  LifetimeAnchor life_;
  std::uint64_t syncListener_ = 0;
};

}  // namespace zelvan::ui
