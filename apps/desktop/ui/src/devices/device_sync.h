// The open notebook's one connection to the user's account and other
// devices. It keeps this device's sync configuration (the engine settings'
// "direct"), holds at most one transport of the connectivity library, tells
// it how this device may sync, polls it on a timer that follows the traffic,
// mirrors its status, completes the requests that wait for results in the
// poll, and keeps the account service's clock.
//
// Everything runs on the main event loop. After every wait a step checks
// again that the service is open, that no disconnect happened
// (`connectionEpoch`) and that the transport it used is still held, and
// drops its result otherwise.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "account/account_browser.h"
#include "channel/src/clock.h"
#include "devices/pairing.h"
#include "engine/backend.h"
#include "engine/change_notifier.h"
#include "engine/connectivity_bindings.h"
#include "engine/device_sync_service.h"
#include "engine/lifetime.h"
#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "sharing/sharing_client.h"

namespace zelvan::ui {

// The account service's time now: the earliest and the latest Unix
// millisecond its clock can show.
struct AccountClockBounds {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  bool operator==(const AccountClockBounds&) const = default;
};

// Which connection a reading of the account clock or a pairing belongs to.
struct ConnectionKey {
  std::int64_t epoch = 0;
  core::json::Value accountId;
  core::json::Value deviceId;
  QString endpointId;
  bool operator==(const ConnectionKey&) const = default;
};

// No account clock could be had while a time-stamped pairing command was
// due.
class PairingClockUnavailable : public std::runtime_error {
 public:
  PairingClockUnavailable() : std::runtime_error("Pairing clock unavailable") {}
};

enum class DeviceConnectionPhase { Checking, Ready, Unavailable, Paused };

// "DeviceConnectionPhase." and the phase's name as the connection spells
// it ("checking", "ready", "unavailable", "paused").
QString toString(DeviceConnectionPhase phase);

// What an approval of one device rests on: the connection, the transport,
// the consent generation, both devices' revocation generations and the
// peer as the user saw it. A grant completes only while it stays equal.
struct SharingContext {
  ConnectionKey session;
  std::shared_ptr<DeviceTransport> transport;
  std::int64_t consentGeneration = 0;
  std::int64_t ownGeneration = 0;
  std::int64_t peerGeneration = 0;
  core::json::Value id;
  core::json::Value endpointId;
  core::json::Value name;
  core::json::Value platform;
  bool operator==(const SharingContext&) const = default;
};

// Answers the processing requests that paired devices send to this
// desktop; the desktop jobs service installs one.
class IncomingProcessing {
 public:
  virtual ~IncomingProcessing() = default;
  // The job reply to one request {"id", "channel", "peer", "command"};
  // `allowed` answers whether the work may still run now.
  virtual QCoro::Task<core::json::Value> answer(core::json::Value request, std::function<bool()> allowed) = 0;
};

class DeviceSync final : public DeviceSyncService, public SharingDevices {
 public:
  using TransportOpener = std::function<QCoro::Task<std::unique_ptr<DeviceTransport>>()>;
  // Told the whole engine settings after each configuration save.
  using Saved = std::function<void(const core::json::Value& settings)>;
  // Told keep-on-device when the configuration is put in place or changes.
  using LocalPolicyChanged = std::function<void(bool keepOnDevice)>;

  struct Callbacks {
    Saved saved;
    LocalPolicyChanged localPolicyChanged;
    std::function<void()> synced;
  };

  // The sentences this service shows.
  static inline const QString kRestoreFailed =
      QStringLiteral("Device connection could not be restored. Sign in again; local notes remain available.");
  static inline const QString kPaused = QStringLiteral("Device connection paused. Local notes remain available.");
  static inline const QString kSessionRevoked =
      QStringLiteral("Your session expired or device access was revoked. Sign in again.");
  static inline const QString kWorkspaceFailed = QStringLiteral(
      "This account\u2019s local workspace could not be opened. Your previous notes are preserved. Please try again.");
  static inline const QString kSignInNotAvailable = QStringLiteral(
      "Account sign-in is not available in this build yet. You can keep using your notes on this device.");
  static inline const QString kSignInIncomplete =
      QStringLiteral("Sign-in wasn\u2019t completed. Try again when you\u2019re ready. Your local notes are safe.");
  static inline const QString kAccountPageFailed = QStringLiteral("The account page couldn\u2019t open. Try again shortly.");
  static inline const QString kSignInChanged = QStringLiteral("Sign-in changed");
  static inline const QString kBrowserSignInUnavailable = QStringLiteral("Sign-in unavailable");
  static inline const QString kInvalidAuthorization = QStringLiteral("Invalid authorization response");
  static inline const QString kSignOutIncomplete = QStringLiteral(
      "The connection is closed, but saved sign-in could not be removed. Retry signing out before closing the app.");
  // State failures.
  static inline const QString kNotebookClosed = QStringLiteral("Notebook is closed");
  static inline const QString kConnectionClosed = QStringLiteral("Device connection closed");
  static inline const QString kAccountNotReady = QStringLiteral("Account connection is not ready. Try again shortly.");
  static inline const QString kAccountChanged = QStringLiteral("Account connection changed. Please try again.");
  static inline const QString kAccountClosed = QStringLiteral("Account connection closed");
  static inline const QString kAccountRequestFailed = QStringLiteral("Account request failed");
  static inline const QString kAccountRequestTimedOut = QStringLiteral("Account request timed out");
  static inline const QString kSignInUnavailable = QStringLiteral("Account sign-in unavailable");
  static inline const QString kSignInCancelled = QStringLiteral("Account sign-in cancelled");
  static inline const QString kPairingFailed =
      QStringLiteral("Pairing request was not authorized or service unavailable");
  static inline const QString kPairingRequiresAccount =
      QStringLiteral("Pairing requires the active account connection");
  static inline const QString kPairingTimedOut = QStringLiteral("Pairing request timed out");

  // Device approvals and access.
  static inline const QString kApprovalChanged = QStringLiteral("Device approval changed.");
  static inline const QString kSessionNotReady = QStringLiteral("Account connection is not ready.");
  static inline const QString kSharingFailed =
      QStringLiteral("Sharing could not be allowed. Refresh devices and try again.");
  static inline const QString kPermissionNotSaved =
      QStringLiteral("Device permission could not be saved. Retry before closing the app.");
  static inline const QString kAccessFailed =
      QStringLiteral("Device access could not be changed. Check the account connection and retry.");
  // Processing channels.
  static inline const QString kProcessingUnavailable = QStringLiteral("Desktop processing is unavailable");
  static inline const QString kProcessingTimedOut = QStringLiteral("Desktop processing timed out");
  static inline const QString kChooseDesktop = QStringLiteral("Choose a desktop first");
  // Sync preferences.
  static inline const QString kPreferenceNotSaved = QStringLiteral(
      "This preference could not be saved. The current restriction remains until the app closes.");

  static constexpr std::int64_t kAccountRequestTimeoutMs = 60'000;
  static constexpr std::int64_t kCloudRequestTimeoutMs = 45'000;
  static inline const QString kCloudRequestTimedOut = QStringLiteral("Drive request timed out");
  static constexpr std::int64_t kProcessingTimeoutMs = 25'000;
  static constexpr std::size_t kWaitingProcessingCalls = 4;
  static constexpr std::int64_t kRecordsDelayMs = 250;
  static constexpr std::int64_t kAuthorizationTimeoutMs = 15'000;
  static constexpr std::int64_t kPairingTimeoutMs = 5'000;
  static constexpr int kPairingClockWaits = 20;
  static constexpr std::int64_t kPairingClockWaitMs = 100;

  DeviceSync(NotebookApi& backend, TransportOpener openTransport, Callbacks callbacks, channel::Clock& clock);
  ~DeviceSync() override;
  DeviceSync(const DeviceSync&) = delete;
  DeviceSync& operator=(const DeviceSync&) = delete;

  // The eight configuration keys of `map` that are present, in their fixed
  // order, a present null kept; every other key dropped.
  static core::json::Value publicConfiguration(const core::json::Value& map);

  // --- lifecycle ---
  // Puts the configuration in place and, with `resumeSession`, resumes a
  // saved account session; its own failures become `message`.
  QCoro::Task<> initialize(std::optional<core::json::Value> direct, bool resumeSession = true) override;
  // Closes the service for good.
  void close();
  // `close`, then completes once every pending account-session write is done.
  QCoro::Task<> shutdown() override;
  void dispose() override { close(); }

  // --- operations ---
  // One poll pass; returns at once when closed, without a transport or
  // while a pass runs.
  QCoro::Task<> poll();
  // Sends "refresh" when a transport is held, then wakes the poll; a
  // refused command fails the caller.
  void refresh();
  void retryConnection();
  // Both record their value, send the policy and refresh; a refused
  // command is dropped here (the next poll pass shows a lasting failure).
  void setForeground(bool foreground) override;
  void setCapturing(bool capturing) override;
  // Ends the background sync window and tells the connection; a refusal
  // drops the transport.
  void endBackgroundSync();
  // Signs out: disconnects with "logout" and removes the saved session.
  // Never fails.
  QCoro::Task<> signOut() override;
  // Signs in (or creates an account) at the account website in the system
  // browser; never fails, reports through the status and `message`.
  QCoro::Task<> signInWithBrowser(bool createAccount = false) override;
  // Opens the sign-in page again while a sign-in waits for the browser.
  QCoro::Task<> resumeAccountSignIn() override;
  // Account pages of the account website, in the system browser.
  QCoro::Task<> manageAccount() override;
  QCoro::Task<> openAccountDeletion() override;
  QCoro::Task<> openAccountPage(QString path);
  // Opens addresses in the system browser; none: the desktop's default.
  SystemAccountBrowser::Launch urlLauncher;
  // Handing a finished workspace sign-in over: the same service adopts it
  // from `source`, or it is detached and adopted by another notebook's
  // connection. Each fails "Sign-in changed" once the sign-in in the
  // status is no longer the one asked about.
  QCoro::Task<> adoptBrowserLogin(DeviceSyncService* source, core::json::Value selection) override;
  QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> detachBrowserLogin(core::json::Value selection) override;
  QCoro::Task<> adoptWorkspaceLogin(AccountWorkspaceLogin& login) override;
  // While a sign-in is under way: tells the connection, then signs out.
  QCoro::Task<> cancelAccountSignIn() override;
  // Chooses where notes are processed: none for this device, else a
  // device entry with its peer reference.
  QCoro::Task<bool> selectProcessingDevice(std::optional<core::json::Value> device) override;

  // --- sync preferences and sharing requests ---
  // Changes this device's switches; a change that restricts what leaves the
  // device applies at once, before it is saved, and stays in force for the
  // run when the save fails. Completes when saved, superseded by a later
  // change or reported as not saved.
  QCoro::Task<> setPreferences(std::optional<bool> keepLocal, std::optional<bool> sync);
  // One request of the sharing client through the account connection; a
  // completed request that changes sharing state raises `sharingRevision`.
  QCoro::Task<core::json::Value> requestSharing(core::json::Value request) override;
  std::int64_t sharingRevision() const override { return sharingRevision_; }
  ChangeNotifier& sharingChanges() override { return *this; }
  NotebookApi& sharingEngine() override { return backend_; }
  // One drive connection request ("list", "providers", "begin", "claim",
  // "disable") at a time; answered by a later regular poll, within 45
  // seconds. Fails CloudConnectionFailure("unavailable") when it may not
  // be sent now.
  QCoro::Task<core::json::Value> requestCloud(core::json::Value request);
  // The account website's page of sharing rules, in the system browser.
  QCoro::Task<> openSharingRules() override;

  // --- device approvals and access ---
  // An approval record that approves this device entry's id and endpoint
  // under the signed-in account.
  bool approved(const core::json::Value& device) const override;
  // An approved record names the peer reference, and the device list holds
  // it unrevoked.
  bool peerAllowed(const core::json::Value& peer) const;
  // None unless sharing with the device may be allowed now.
  std::optional<SharingContext> sharingContext(const core::json::Value& device) const;
  bool canApprove(const core::json::Value& device) const;
  // Grants (true) or withdraws (false) sharing with a device entry. A grant
  // runs only while `expected` stays the device's sharing context and
  // `current` answers nothing or true; a withdrawal runs whatever the state
  // and fails only when the connection refuses the new approved set.
  using StillWanted = std::function<std::optional<bool>()>;
  QCoro::Task<> approve(core::json::Value device, bool approved, std::optional<SharingContext> expected = std::nullopt,
                        StillWanted current = {});
  // Revokes (true) or restores (false) another device's access to the
  // account; revoking withdraws sharing with it first.
  QCoro::Task<> setDeviceAccess(core::json::Value device, bool revoked);
  bool changingAccess() const;
  // The connection's record of the last access change, or none.
  std::optional<core::json::Value> accessChange() const;
  bool changingDevice(std::string_view deviceId) const;
  const std::optional<core::json::Value>& approvingDevice() const { return approvingDevice_; }

  // --- processing channels ---
  std::optional<core::json::Value> processingStatus() const;
  bool processingAllowed(std::int64_t channel, bool incoming) const;
  // Whether this desktop offers its models; a change is sent at once.
  void setProcessorAvailable(bool available);
  bool processorAvailable() const { return processorAvailable_; }
  // The clock the connection's waits run on.
  channel::Clock& clock() const { return clock_; }
  bool savingProcessingTarget() const override { return savingProcessingTarget_; }
  // A new channel to the chosen desktop.
  QCoro::Task<std::int64_t> openProcessing();
  QCoro::Task<core::json::Value> processingRequest(std::int64_t channel, core::json::Value command);
  void closeProcessing(std::int64_t channel);
  // Sends a processing action under a new id and waits for its reply.
  QCoro::Task<core::json::Value> processingCall(core::json::Value action);
  // Installed by the desktop jobs service; none answers every request
  // rejected.
  IncomingProcessing* incomingProcessing = nullptr;

  // --- readings ---
  bool active() const override;
  bool signedIn() const override;
  bool syncEnabled() const override;
  bool keepOnDevice() const override;
  bool shareModels() const;
  bool foreground() const override { return foreground_; }
  bool capturing() const override { return capturing_; }
  bool closed() const { return closed_; }
  bool canTransfer() const;
  bool canRetryConnection() const;
  bool deviceIdentityUnavailable() const;
  bool authenticating() const override;
  bool backgroundSyncActive() const;
  bool selectingWorkspace() const { return selectingWorkspace_; }
  std::optional<DeviceConnectionPhase> connectionPhase() const;
  std::optional<QString> accountEmail() const override;
  core::json::Value processingTarget() const override;
  core::json::Value status() const override { return status_; }
  const core::json::Value& configuration() const { return configuration_; }
  core::json::Value devices() const override;
  const std::optional<QString>& message() const override { return message_; }
  const QString& endpointId() const override { return endpointId_; }
  std::int64_t connectionEpoch() const { return connectionEpoch_; }
  std::int64_t pollDelayMs() const { return pollDelayMs_; }
  bool holdsTransport() const { return transport_ != nullptr; }
  // The account service's time now, or none when it cannot be told; drops
  // a sample that has gone stale.
  std::optional<AccountClockBounds> accountClock();
  // The key under which a clock reading or a pairing stays valid.
  ConnectionKey pairingSession() const;

  // --- pairing ---
  // The account clock, waited for while `wanted` answers true: at most
  // twenty waits of 100 ms, asking for at most one refresh a second;
  // fails PairingClockUnavailable.
  QCoro::Task<AccountClockBounds> pairingClock(std::function<bool()> wanted);
  // One account-service pairing request through the connection, one at a
  // time; its reply, within five seconds.
  QCoro::Task<core::json::Value> requestPairing(core::json::Value request);
  // Reads the stored approvals again, hands them to the connection and
  // refreshes.
  QCoro::Task<> reloadPairingApprovals();

  // --- shared operations of the account, approval, pairing and cloud parts ---
  // The open transport, or one opened now; concurrent callers share one
  // opening.
  QCoro::Task<std::shared_ptr<DeviceTransport>> ensureTransport();
  void sendPolicy();
  // Stores a configuration in the engine settings: true when stored and
  // not superseded by a later save meanwhile; the listeners hear of a
  // stored one.
  QCoro::Task<bool> save(core::json::Value configuration);
  // Runs an account-session write after every earlier one; the answer is
  // the action's own.
  QCoro::Task<> sessionStorage(std::function<QCoro::Task<>()> action);
  // One account request of a kind ("sharing") through the connection.
  QCoro::Task<core::json::Value> socialRequest(QString kind, std::optional<core::json::Value> request);
  QCoro::Task<> loadApprovals();
  void sendApprovals();
  const core::json::Value& approvals() const { return approvals_; }
  void invalidateConsent();
  std::int64_t consentGeneration() const { return consentGeneration_; }
  void wakePoll();
  void schedulePoll();
  void recordsChanged(bool immediate);

 private:
  struct Opening;
  struct ClockSample {
    AccountClockBounds bounds;
    std::int64_t monotonicAnchor = 0;
    std::int64_t validity = 0;
    std::int64_t wallAnchor = 0;
    ConnectionKey key;
  };
  struct ClockReading {
    ConnectionKey key;
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
    std::int64_t validFor = 0;
    bool operator==(const ClockReading&) const = default;
  };
  struct AccountRequest {
    std::int64_t id = 0;
    OneShot<core::json::Value> result;
  };
  struct PendingPairing {
    std::int64_t id = 0;
    OneShot<core::json::Value> result;
  };

  static QCoro::Task<> runOpening(TransportOpener opener, std::shared_ptr<Opening> opening);
  // An account-session write for the session chain: under the gate of the
  // polled transport, or (none) ungated.
  std::function<QCoro::Task<>()> sessionWrite(std::shared_ptr<DeviceTransport> polled, core::json::Value command);
  QCoro::Task<> writeSession(Lifetime life, std::shared_ptr<DeviceTransport> polled,
                             core::json::Value command);
  // Holds while the service is open and still holds the polled transport.
  std::function<bool()> heldGate(std::shared_ptr<DeviceTransport> polled);
  channel::Clock::TimerId armTimeout(OneShot<core::json::Value> result, std::int64_t ms, QString text);
  // The outcome of a request that waits for the poll.
  struct Waited {
    std::optional<core::json::Value> answer;
    std::exception_ptr failure;
  };
  // Waits at most `ms` for `result`; fails at once when the service went
  // away meanwhile.
  QCoro::Task<Waited> awaitResult(OneShot<core::json::Value> result, std::int64_t ms, QString timedOut);
  // Fails the waiting processing calls, account and pairing requests with
  // "Account connection closed".
  void failWaiting();
  // Replaces the status map; `visible` is its visible text when known.
  // Every change of the status goes through here.
  void setStatus(core::json::Value status, std::optional<std::string> visible = std::nullopt);
  // The JSON text of the status without the account clock and with only
  // the connectivity phase: what listeners could see.
  const std::string& visibleText();
  void notify();
  void disconnect(bool logout);
  void send(DeviceTransport& transport, const core::json::Value& command);
  void stopTimer(std::optional<channel::Clock::TimerId>& timer);
  std::int64_t monotonicMs() const;
  std::int64_t wallMs() const { return clock_.wallMs(); }
  bool holds(const std::shared_ptr<DeviceTransport>& polled) const { return !closed_ && transport_ == polled; }
  bool syncExecution() const { return foreground_ || backgroundSyncActive(); }
  core::json::Value policyDocument() const;
  void readAccountClock(const core::json::Value& status, std::int64_t monotonicBefore, std::int64_t monotonicAfter,
                        std::int64_t wallBefore, std::int64_t wallAfter);

  // Device approvals.
  std::function<bool()> grantAllowed(core::json::Value device, SharingContext expected, StillWanted current);
  QCoro::Task<> grant(core::json::Value device, SharingContext expected, StillWanted current);
  QCoro::Task<> grantSteps(core::json::Value device, std::function<bool()> allowed);
  QCoro::Task<core::json::Value> guardedCall(core::json::Value command, std::function<bool()> allowed);
  QCoro::Task<> withdraw(core::json::Value device);
  core::json::Value decidingPeer(const core::json::Value& device, bool approved) const;
  // Completes the waiting drive request with a finished cloud operation
  // of its id.
  void completeCloudRequest(const core::json::Value& operation);
  // Processing channels.
  void completeProcessingCalls(const core::json::Value& document);

  // The poll pass and its parts. `pass` answers whether the pass was busy.
  QCoro::Task<bool> pass(std::shared_ptr<DeviceTransport> polled);
  QCoro::Task<> selectWorkspace(std::shared_ptr<DeviceTransport> polled);
  void finishOperations(DeviceTransport& polled, const core::json::Value& document);
  QCoro::Task<> hostDuties(std::shared_ptr<DeviceTransport> polled, core::json::Value document);
  QCoro::Task<> storeSession(std::shared_ptr<DeviceTransport> polled, core::json::Value session);
  QCoro::Task<> reconcileTrust(std::shared_ptr<DeviceTransport> polled, core::json::Value trust);
  QCoro::Task<> answerProcessing(std::shared_ptr<DeviceTransport> polled, core::json::Value request);
  QCoro::Task<> answerRecord(std::shared_ptr<DeviceTransport> polled, core::json::Value request);
  QCoro::Task<> answerCloud(std::shared_ptr<DeviceTransport> polled, core::json::Value request);
  std::function<bool()> trustGate(std::shared_ptr<DeviceTransport> polled, core::json::Value snapshot);
  std::function<bool()> processingGate(std::shared_ptr<DeviceTransport> polled, core::json::Value request);
  std::function<bool()> recordGate(std::shared_ptr<DeviceTransport> polled, core::json::Value request);
  std::function<bool()> cloudGate(std::shared_ptr<DeviceTransport> polled, core::json::Value command);
  bool sharedScopeHolds(const core::json::Value& peer, const core::json::Value& scope, std::int64_t epoch,
                        const core::json::Value& account) const;
  void endPass(const std::shared_ptr<DeviceTransport>& polled, bool busy);

  // Browser sign-in.
  struct SignInAttempt;
  QCoro::Task<> signInSteps(std::shared_ptr<SignInAttempt> attempt);
  bool signInCurrent(const SignInAttempt& attempt) const;
  QCoro::Task<> signInFailed();
  void sendAdoption(DeviceTransport& own, const DeviceTransport& source, const core::json::Value& workspace);
  bool awaitsWorkspace(const core::json::Value& workspace) const;

  NotebookApi& backend_;
  TransportOpener openTransport_;
  Callbacks callbacks_;
  channel::Clock& clock_;
  std::int64_t uptimeStartNs_;
  // Dropped with the service: detached steps hold it weakly.
  LifetimeAnchor life_;

  core::json::Value configuration_ = core::json::Value::object();
  core::json::Value status_;  // written through setStatus only
  std::optional<std::string> visibleText_;
  std::optional<QString> message_;
  QString endpointId_;
  bool foreground_ = true;
  bool capturing_ = false;
  bool closed_ = false;
  bool polling_ = false;
  bool selectingWorkspace_ = false;
  std::int64_t connectionEpoch_ = 0;
  std::int64_t saveGeneration_ = 0;
  std::int64_t sharingRevision_ = 0;
  std::int64_t cloudRequestId_ = 0;
  std::optional<AccountRequest> cloudRequest_;
  std::shared_ptr<DeviceTransport> transport_;
  std::shared_ptr<Opening> transportOpening_;
  std::optional<channel::Clock::TimerId> pollTimer_;
  std::int64_t pollDelayMs_ = 100;
  std::optional<channel::Clock::TimerId> recordsTimer_;
  std::shared_ptr<Latch> sessionChain_;
  std::map<std::string, AccountRequest> accountRequests_;
  std::map<std::string, std::int64_t> accountRequestIds_;
  bool processorAvailable_ = false;
  bool savingProcessingTarget_ = false;
  std::int64_t processingCallCount_ = 0;
  std::map<std::int64_t, OneShot<core::json::Value>> processingCalls_;
  std::optional<PendingPairing> pairingRequest_;
  std::int64_t pairingRequestCount_ = 0;
  // When the pairing clock last asked for a refresh (uptime ms).
  std::optional<std::int64_t> clockRefreshMs_;
  std::shared_ptr<SystemAccountBrowser> accountBrowser_;
  std::optional<OneShot<core::json::Value>> pendingAuthorization_;
  std::optional<std::int64_t> authorizationId_;
  std::optional<ClockSample> clockSample_;
  std::optional<ClockReading> clockReading_;
  core::json::Value approvals_ = core::json::Value::array();
  std::int64_t consentGeneration_ = 0;
  std::int64_t approvalGeneration_ = 0;
  std::optional<core::json::Value> approvingDevice_;
  std::optional<core::json::Value> accessDeviceId_;
  std::optional<std::int64_t> backgroundSyncStartNs_;
  std::int64_t backgroundSyncWindowMs_ = 0;
  std::optional<channel::Clock::TimerId> backgroundSyncTimer_;
};

}  // namespace zelvan::ui
