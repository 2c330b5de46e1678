// Listing, linking and unlinking this device's drive connections: the
// state behind the drive connections page. It holds the connections and
// the providers the account service offers, and while a link is under way
// its id and the provider's sign-in page; grants and keys stay in the
// connectivity library. Work begun before `resetAccount` or before the
// flow went away drops its results.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "devices/device_sync.h"
#include "engine/lifetime.h"

namespace zelvan::ui {

struct CloudConnectionRecord {
  QString id;
  QString provider;
  bool enabled = false;
  bool operator==(const CloudConnectionRecord&) const = default;
};

class CloudConnectionFlow {
 public:
  struct Hooks {
    // The page is still shown; none: always.
    std::function<bool()> mounted;
    // The page is its stack's current page with no dialog above it; none:
    // always.
    std::function<bool()> currentRoute;
    // Called whenever the visible state changed.
    std::function<void()> redraw;
    // Opens a page in the system browser; none: the desktop's default.
    std::function<bool(const QUrl&)> openUrl;
  };

  // The providers in the order they are offered, with their names.
  struct Provider {
    const char* key;
    const char* name;
  };
  static constexpr Provider kProviders[] = {
      {"google_drive", "Google Drive"}, {"onedrive", "OneDrive"}, {"icloud", "iCloud"}};
  static bool knownProvider(const QString& key);
  static QString providerName(const QString& key);

  static constexpr std::int64_t kClaimDelayMs = 3'000;
  static constexpr std::int64_t kAutomaticClaims = 40;

  static inline const QString kCheckFailed = QStringLiteral("The drive connection could not be checked. Try again.");
  static inline const QString kBrowserFailed =
      QStringLiteral("The browser could not open. Use Open sign-in to try again.");
  static inline const QString kPreviousRemains =
      QStringLiteral("Your previous connection remains until you disconnect it on this device.");
  static inline const QString kConnected = QStringLiteral(
      "Connected on this device. Other approved devices receive the connection when they next connect directly.");
  static inline const QString kDisconnected = QStringLiteral(
      "Disconnected on this device. Other devices and the provider\u2019s permission are unchanged. You can remove "
      "permission in your drive account settings.");

  CloudConnectionFlow(DeviceSync& sync, channel::Clock& clock, Hooks hooks);
  ~CloudConnectionFlow();
  CloudConnectionFlow(const CloudConnectionFlow&) = delete;
  CloudConnectionFlow& operator=(const CloudConnectionFlow&) = delete;

  // Each never fails; the outcome lands in `error` or `notice`.
  QCoro::Task<> load();
  QCoro::Task<> begin(QString provider);
  QCoro::Task<> openAuthorization(std::int64_t generation);
  QCoro::Task<> claim(bool manual = false);
  QCoro::Task<> disconnect(CloudConnectionRecord connection);
  // Keeps one automatic claim scheduled while one can succeed.
  void arm();
  // Follows a change of the connection or of the app's lifecycle: resets
  // for another account or device, reloads once reading or linking is
  // possible again, and re-arms the automatic claim.
  void changed();
  // Forgets everything of the account the flow showed.
  void resetAccount();
  // Drops the link under way.
  void dismissLink();
  void setWorkAvailable(bool available) { workAvailable_ = available; }

  static QString safeError(std::exception_ptr failure);
  bool current(std::int64_t generation) const;
  bool canRead() const;
  bool canConnect() const;
  bool canClaim() const;
  QString currentIdentity() const;
  // Why drive work runs or waits now, in one sentence.
  QString pauseReason() const;
  // The sentence for a device's drive transfer phase.
  static QString transferStatus(const core::json::Value* phase);

  const std::map<QString, bool>& availability() const { return availability_; }
  const std::vector<CloudConnectionRecord>& connections() const { return connections_; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  bool claiming() const { return claiming_; }
  bool providersChecked() const { return providersChecked_; }
  bool workAvailable() const { return workAvailable_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<QString>& linkId() const { return linkId_; }
  const std::optional<QString>& linkProvider() const { return linkProvider_; }
  std::int64_t generation() const { return generation_; }
  std::int64_t claimAttempts() const { return claimAttempts_; }
  bool claimArmed() const { return claimTimer_.has_value(); }
  const QString& identity() const { return identity_; }

 private:
  bool mounted() const;
  void redraw();
  void stopClaimTimer();
  void clearLink();
  // Takes a failure while the work is current: the sentence, and for a
  // claim the end of the automatic checks.
  void failed(std::exception_ptr failure);
  QCoro::Task<> loadSteps(std::int64_t generation);
  QCoro::Task<> beginSteps(std::int64_t generation, QString provider);
  QCoro::Task<> claimSteps(std::int64_t generation, QString link);
  QCoro::Task<> disconnectSteps(std::int64_t generation, QString id);

  DeviceSync& sync_;
  channel::Clock& clock_;
  Hooks hooks_;
  LifetimeAnchor life_;

  std::map<QString, bool> availability_;
  std::vector<CloudConnectionRecord> connections_;
  bool busy_ = false;
  bool loaded_ = false;
  bool claiming_ = false;
  bool providersChecked_ = false;
  bool workAvailable_ = true;
  std::optional<QString> error_;
  std::optional<QString> notice_;
  std::optional<QString> linkId_;
  std::optional<QString> linkProvider_;
  std::optional<QUrl> authorizationUrl_;
  std::int64_t generation_ = 0;
  std::int64_t claimAttempts_ = 0;
  std::optional<channel::Clock::TimerId> claimTimer_;
  QString identity_;
  bool lastCanRead_ = false;
  bool lastCanConnect_ = false;
};

}  // namespace zelvan::ui
