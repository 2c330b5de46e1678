// What the controller and the screens ask of the device connection, and the
// finished browser sign-in it hands over.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/change_notifier.h"
#include "json/value.h"

namespace zelvan::ui {

// A finished browser sign-in taken out of a device sync, on the transport
// handle that holds it.
class AccountWorkspaceLogin {
 public:
  virtual ~AccountWorkspaceLogin() = default;
  // Releases the held transport once; later calls do nothing.
  virtual void close() = 0;
};

// What the controller and the screens ask of the device connection
// (`DeviceSync` in device_sync.h, or a stand-in).
class DeviceSyncService : public ChangeNotifier {
 public:
  // Two sentences `message` may hold, which the account controls and the
  // processing choice look for: the account's device access is gone, and
  // the processing device was not saved.
  static inline const QString kDeviceAccessUnavailable = QStringLiteral(
      "This account\u2019s device access is unavailable or has been revoked. Restore this device\u2019s access from "
      "another approved device, then sign in again.");
  static inline const QString kProcessingTargetFailed =
      QStringLiteral("Processing device could not be saved. Choose a paired desktop and retry.");

  // The vault gate's hooks: the selector that opens the workspace of the
  // account a finished browser sign-in selected, and the test whether this
  // workspace may be claimed by an account.
  using WorkspaceSelector = std::function<QCoro::Task<>(DeviceSyncService* asking, core::json::Value selection)>;
  using ClaimTest = std::function<QCoro::Task<bool>()>;
  void setWorkspaceSelector(WorkspaceSelector selector) { workspaceSelector_ = std::move(selector); }
  void setClaimTest(ClaimTest test) { claimTest_ = std::move(test); }
  const WorkspaceSelector& workspaceSelector() const { return workspaceSelector_; }
  const ClaimTest& claimTest() const { return claimTest_; }

  // `resumeSession` false leaves a stored account session unresumed.
  virtual QCoro::Task<> initialize(std::optional<core::json::Value> direct, bool resumeSession = true) = 0;
  // The sign-in of `source` that awaits `selection` moves to this device
  // sync's transport; a sign-in that changed meanwhile fails with
  // "Sign-in changed".
  virtual QCoro::Task<> adoptBrowserLogin(DeviceSyncService* source, core::json::Value selection) = 0;
  virtual QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> detachBrowserLogin(core::json::Value selection) = 0;
  virtual QCoro::Task<> adoptWorkspaceLogin(AccountWorkspaceLogin& login) = 0;
  virtual QCoro::Task<> signOut() = 0;
  // The account controls of the devices screen: a sign-in (or a new
  // account) in the system browser, its resume and cancel, and the account
  // website's pages. None of them fails; they report through `message`.
  virtual QCoro::Task<> signInWithBrowser(bool createAccount = false) = 0;
  virtual QCoro::Task<> resumeAccountSignIn() = 0;
  virtual QCoro::Task<> cancelAccountSignIn() = 0;
  virtual QCoro::Task<> manageAccount() = 0;
  virtual QCoro::Task<> openAccountDeletion() = 0;
  // A browser sign-in is under way.
  virtual bool authenticating() const = 0;
  // The signed-in account's masked address, or none.
  virtual std::optional<QString> accountEmail() const = 0;
  // The sentence the last account operation left for the user, or none.
  virtual const std::optional<QString>& message() const = 0;
  virtual void setCapturing(bool capturing) = 0;
  virtual bool capturing() const = 0;
  virtual void setForeground(bool foreground) = 0;
  virtual bool foreground() const = 0;
  virtual bool keepOnDevice() const = 0;
  virtual bool signedIn() const = 0;
  // The account is active and its phase is "online".
  virtual bool active() const = 0;
  // The preference "sync_enabled" is not false.
  virtual bool syncEnabled() const = 0;
  // The last account status; "account_id" and "device_id" are absent
  // without an account.
  virtual core::json::Value status() const = 0;
  virtual core::json::Value processingTarget() const = 0;
  virtual QCoro::Task<bool> selectProcessingDevice(std::optional<core::json::Value> device) = 0;
  // The account's device list.
  virtual core::json::Value devices() const = 0;
  // An approval record approves this device entry.
  virtual bool approved(const core::json::Value& device) const = 0;
  // A processing target is being stored.
  virtual bool savingProcessingTarget() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;

 private:
  WorkspaceSelector workspaceSelector_;
  ClaimTest claimTest_;
};

}  // namespace zelvan::ui
