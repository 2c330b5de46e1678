// The one road by which the user interface reads and changes the shares of
// notes and notebooks between accounts. Every request goes to the account
// service through the device connection; every reply that grants, accepts
// or ends access is mirrored into the engine's sharing grants, after it has
// been checked against what the user saw and agreed to on screen.
//
// A client is built for one call around the workspace's device connection
// and keeps no state. Two side tables per connection outlive a call: the
// metadata channel that publishes the last listed shares, and the shares
// whose ending has been mirrored during this run. Both go with the
// connection.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/lifetime.h"
#include "json/value.h"

namespace zelvan::ui {

// What the sharing screens see of the device connection: its state, its
// change signal, its sharing requests and the account's rules page.
class SharingDevices {
 public:
  SharingDevices() = default;
  SharingDevices(const SharingDevices&) = delete;
  SharingDevices& operator=(const SharingDevices&) = delete;
  // Drops the connection's side tables.
  virtual ~SharingDevices();

  // Told whenever any of the readings below may have changed.
  virtual ChangeNotifier& sharingChanges() = 0;
  // "account_id" (absent when signed out) and "device_id".
  virtual core::json::Value status() const = 0;
  // This device's transport endpoint; empty until known.
  virtual const QString& endpointId() const = 0;
  virtual bool signedIn() const = 0;
  virtual bool foreground() const = 0;
  virtual bool capturing() const = 0;
  virtual bool keepOnDevice() const = 0;
  // Raised by each completed request that changes sharing state.
  virtual std::int64_t sharingRevision() const = 0;
  // One account-service sharing request; its reply.
  virtual QCoro::Task<core::json::Value> requestSharing(core::json::Value request) = 0;
  // The account website's sharing rules in the system browser; never fails.
  virtual QCoro::Task<> openSharingRules() = 0;
  // The engine of the connection's notebook.
  virtual NotebookApi& sharingEngine() = 0;

  // Expires with the connection.
  Lifetime sharingLife() const { return life_.tie(); }

 private:
  LifetimeAnchor life_;
};

// A failure of a sharing request with one of the client's sentences.
class SharingStateError : public std::runtime_error {
 public:
  explicit SharingStateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The last list published for a connection: null, or {"account_id",
// "shares"}.
class SharingMetadata final : public ChangeNotifier {
 public:
  const core::json::Value& value() const { return value_; }
  void publish(core::json::Value value);

 private:
  core::json::Value value_;
};

// The share states that end access and those that grant it.
bool sharingStateEnded(const core::json::Value& share);
bool sharingStateAccepted(const core::json::Value& share);
// A field read as a boolean that only JSON true makes true.
bool sharingFieldTrue(const core::json::Value& share, std::string_view key);
// A text field, or empty when it is absent or not a text.
QString sharingText(const core::json::Value& share, std::string_view key);
// The owner's address of a share received from another account, else
// "Another Quadrel account".
QString shareOwnerText(const core::json::Value& share);
// The reply's "share" when it is a map, else the reply itself.
core::json::Value sharingReplyShare(const core::json::Value& reply);

class SharingClient {
 public:
  static inline const QString kUnavailable = QStringLiteral("Sharing unavailable");
  static inline const QString kAccountChanged = QStringLiteral("Account changed");
  static inline const QString kNoLongerAvailable = QStringLiteral("Sharing no longer available");
  static inline const QString kEnded = QStringLiteral("Sharing ended");
  static inline const QString kUsePublisher =
      QStringLiteral("Use the original publisher device or create a new invitation");
  static inline const QString kAcceptanceRequired = QStringLiteral("Acceptance required");
  static inline const QString kBlockNotConfirmed = QStringLiteral("Block was not confirmed");
  static inline const QString kReportNotConfirmed = QStringLiteral("Report was not confirmed");
  static inline const QString kInvitationMismatch =
      QStringLiteral("The returned invitation does not match your consent.");
  static inline const QString kAcceptanceMismatch = QStringLiteral("Acceptance does not match this account.");
  static inline const QString kSharingChanged = QStringLiteral("Sharing changed. Review the invitation again.");
  static inline const QString kMediaChanged =
      QStringLiteral("Audio/file consent changed. Review the invitation again.");

  explicit SharingClient(SharingDevices& devices) : devices_(&devices) {}

  // Signed in, in the foreground, not capturing, notes not kept on the
  // device.
  bool allowed() const;
  static bool allowed(const SharingDevices& devices);

  // One sharing action ({"action", ...}); `expectedShare` is the share as
  // the user last saw it. The reply of the account service ({"share"} for
  // "prepare_local"). Fails SharingStateError with one of the sentences
  // above, FormatError for a reply without what the action reads, or with
  // the connection's and the engine's own failures.
  QCoro::Task<core::json::Value> request(core::json::Value request,
                                         std::optional<core::json::Value> expectedShare = std::nullopt) const;

  // The connection's metadata channel, made on first use.
  static std::shared_ptr<SharingMetadata> channel(SharingDevices& devices);

  // Passes when `returned` is still the share the user saw as `expected`;
  // fails SharingStateError otherwise.
  static void validateDisplayed(const core::json::Value& expected, const core::json::Value& returned,
                                bool accepting);

 private:
  SharingDevices* devices_;
};

}  // namespace zelvan::ui
