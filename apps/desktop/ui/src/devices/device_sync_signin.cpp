// The account operations of the device connection: signing in through the
// account website in the system browser, handing a finished workspace
// sign-in over to the connection of the chosen notebook, and opening the
// account website's pages.
//
// A sign-in attempt belongs to one `connectionEpoch`: every disconnect ends
// it, and its remaining steps only release what they hold.
#include <QUrlQuery>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "account/account_service_config.h"
#include "devices/device_sync.h"
#include "devices/device_sync_values.h"
#include "engine/native_bindings.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr const char* kDefaultDeviceName = "My Linux computer";

// The record holds just the phase, so no account id, workspace or error of an earlier status is
// carried into it.
Value signInStatus(std::string_view phase) {
  Value status = Value::object();
  status.set("phase", std::string(phase));
  return status;
}

// awaitsWorkspace() compares workspaces through this text, so two values match when they are
// written out alike.
std::string signInJsonText(const Value& value) { return core::json::write(value).value_or(std::string()); }

// Every refusal of a hand-over throws this one failure, so a caller learns that the sign-in is no
// longer usable but not which check said so.
StorageFailure signInChanged() { return StorageFailure(QStringLiteral("state"), DeviceSync::kSignInChanged); }

int signInDefaultPort(const QUrl& address) { return address.port(address.scheme() == QLatin1String("https") ? 443 : 80); }

// The authorize address the connection built: on the website's origin, at
// "/authorize", returning to `returnAddress`.
bool signInAuthorizeFits(const QUrl& authorize, const QUrl& website, const QUrl& returnAddress) {
  // Scheme, host and effective port must all agree. With the website at https on its default port,
  // an address on port 8443 fails because 8443 is not 443.
  if (!authorize.isValid() || authorize.scheme() != website.scheme() || authorize.host() != website.host() ||
      signInDefaultPort(authorize) != signInDefaultPort(website)) {
    return false;
  }
  if (authorize.path() != QLatin1String("/authorize") || !authorize.userInfo().isEmpty() || authorize.hasFragment()) {
    return false;
  }
  // Exactly one redirect_uri is accepted, since with two it would be open which one the website
  // follows. The value is decoded before it is compared, so "%2Fauth%2Fcallback" in the query
  // matches "/auth/callback" in the return address.
  const QStringList redirects =
      QUrlQuery(authorize).allQueryItemValues(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
  return redirects.size() == 1 && redirects.front() == returnAddress.toString(QUrl::FullyEncoded);
}

}  // namespace

// Named, not file-local: a coroutine frame holds it.
namespace signin_parts {

// A finished workspace sign-in on the transport that holds it.
class HeldWorkspaceLogin final : public AccountWorkspaceLogin {
 public:
  HeldWorkspaceLogin(std::shared_ptr<DeviceTransport> transport, Value workspace)
      : transport_(std::move(transport)), workspace_(std::move(workspace)) {}
  // Dropping a login that nobody adopted still closes its transport.
  ~HeldWorkspaceLogin() override { close(); }

  void close() override {
    if (closed_) return;
    // The flag is set before the transport is closed, so a close that throws is not tried again by
    // a second call or by the destructor.
    closed_ = true;
    // The destructor runs this too, and an exception leaving a destructor would end the program,
    // so it is logged and swallowed.
    try {
      transport_->close();
    } catch (...) {
      logCaught();
    }
  }
  bool closed() const { return closed_; }
  const DeviceTransport& transport() const { return *transport_; }
  const Value& workspace() const { return workspace_; }

 private:
  std::shared_ptr<DeviceTransport> transport_;
  const Value workspace_;
  bool closed_ = false;
};

}  // namespace signin_parts

using signin_parts::HeldWorkspaceLogin;

// Shared by signInWithBrowser() and signInSteps(). The steps fill in `browser`, and the caller
// closes it at the end; it stays null if the attempt ends before the browser is created.
struct DeviceSync::SignInAttempt {
  bool createAccount = false;
  Value configuration;
  std::int64_t epoch = 0;
  std::shared_ptr<SystemAccountBrowser> browser;
};

// Asked again after each wait, because a disconnect, a capture or a close may have happened
// meanwhile. It reads members, so the connection must still exist when it is called.
bool DeviceSync::signInCurrent(const SignInAttempt& attempt) const {
  return !closed_ && !capturing_ && connectionEpoch_ == attempt.epoch;
}

QCoro::Task<> DeviceSync::signInWithBrowser(bool createAccount) {
  if (closed_ || recordMember(status_, "account_id") != nullptr || authenticating() || capturing_) co_return;
  Value configuration = bundledAccountAuthorization();
  // The configuration is checked before anything is touched: if one of the three settings is
  // missing or not a string, the user gets a message and the present state is not signed out.
  for (std::string_view key : {"url", "website", "certificate"}) {
    const Value* setting = recordMember(configuration, key);
    if (setting == nullptr || !setting->is_string()) {
      message_ = kSignInNotAvailable;
      notify();
      co_return;
    }
  }
  // QCoro tasks start running when they are called, so signOut() has already disconnected by the
  // time the epoch is read below. An epoch read before this call would make the attempt outdated
  // from its first step.
  QCoro::Task<> signingOut = signOut();
  auto attempt = std::make_shared<SignInAttempt>();
  attempt->createAccount = createAccount;
  attempt->configuration = std::move(configuration);
  attempt->epoch = connectionEpoch_;
  setStatus(signInStatus("signing_in"));
  message_.reset();
  notify();

  // Tied before the first wait, since the connection may be destroyed during any of them and no
  // member may be read after that.
  const Lifetime life = life_.tie();
  bool failed = false;
  try {
    co_await signingOut;
    co_await signInSteps(attempt);
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the failure is noted here and handled
    // below.
    failed = true;
  }
  if (!life) co_return;
  // A failure is reported just while the attempt is still the current one. After a cancel or the
  // start of a capture, the exception is a consequence of that, and the attempt ends without a
  // message.
  if (failed && !closed_ && connectionEpoch_ == attempt->epoch && !capturing_) {
    co_await life(signInFailed());
  }
  // The final step, on every way out.
  if (connectionEpoch_ == attempt->epoch && accountBrowser_ == attempt->browser) {
    // The condition keeps an old attempt from clearing the members of a newer one, which has its
    // own epoch and browser.
    accountBrowser_.reset();
    pendingAuthorization_.reset();
  }
  if (attempt->browser) runDetached(attempt->browser->close());
  notify();
}

// Returning early means the attempt was overtaken and ends quietly; throwing means it failed, and
// signInWithBrowser() turns that into a message. The attempt is taken by value so that this
// coroutine shares its ownership across the waits.
QCoro::Task<> DeviceSync::signInSteps(std::shared_ptr<SignInAttempt> attempt) {
  const Lifetime life = life_.tie();
  if (!signInCurrent(*attempt)) co_return;

  SystemAccountBrowser::Options options;
  options.launch = urlLauncher;
  attempt->browser = SystemAccountBrowser::create(clock_, std::move(options));
  accountBrowser_ = attempt->browser;
  // The return address must be known before the login is sent, because the command carries it as
  // redirect_uri and the authorize address is later checked against it.
  const QUrl returnAddress = co_await life(attempt->browser->prepare());
  if (!signInCurrent(*attempt)) co_return;

  std::shared_ptr<DeviceTransport> transport = co_await life(ensureTransport());
  if (!signInCurrent(*attempt)) co_return;

  OneShot<Value> authorization;
  // Set before the login is sent, so that an answer finds something waiting for it.
  pendingAuthorization_ = authorization;
  setStatus(signInStatus("signing_in"));

  const Value* configuredName = recordMember(configuration_, "name");
  QString name;
  if (configuredName != nullptr && configuredName->is_string()) {
    name = QString::fromStdString(configuredName->as_string()).trimmed();
  }
  // A configured name that is missing, not a string or made up of spaces ends here as an empty
  // text and gets the default.
  if (name.isEmpty()) name = QString::fromLatin1(kDefaultDeviceName);

  bool claimUnbound = false;
  if (claimTest()) {
    // A local copy keeps the function object alive during the wait; a coroutine made from a
    // capturing lambda reads its captures from that object.
    ClaimTest check = claimTest();
    try {
      claimUnbound = co_await check();
    } catch (...) {
      // A test that throws counts as a no: the sign-in continues without claiming.
      claimUnbound = false;
    }
    // The test was awaited without the lifetime wrapper, so `life` has to be asked first, before
    // signInCurrent() reads any member.
    if (!life || !signInCurrent(*attempt)) co_return;
  }

  const Value& settings = attempt->configuration;
  const bool selectsWorkspace = static_cast<bool>(workspaceSelector());
  Value login = syncAction(selectsWorkspace ? "browser_login_workspace" : "browser_login");
  if (selectsWorkspace) login.set("claim_unbound", claimUnbound);
  Value loginOptions = Value::object();
  loginOptions.set("url", syncCopy(settings, "url"));
  loginOptions.set("certificate", syncCopy(settings, "certificate"));
  loginOptions.set("website", syncCopy(settings, "website"));
  loginOptions.set("redirect_uri", returnAddress.toString(QUrl::FullyEncoded).toStdString());
  loginOptions.set("name", name.toStdString());
  loginOptions.set("platform", "linux");
  loginOptions.set("intent", attempt->createAccount ? "signup" : "signin");
  login.set("options", std::move(loginOptions));
  try {
    send(*transport, login);
  } catch (...) {
    // A failed send is put into the pending answer, so it leaves through the same wait below as a
    // time-out or a reported failure.
    authorization.fail(NativeStateError(kBrowserSignInUnavailable.toStdString()));
  }

  Waited waited = co_await awaitResult(authorization, kAuthorizationTimeoutMs, kBrowserSignInUnavailable);
  if (waited.failure) std::rethrow_exception(waited.failure);
  if (!signInCurrent(*attempt)) co_return;
  pendingAuthorization_.reset();
  const std::optional<std::int64_t> id = syncInteger(recordMember(*waited.answer, "id"));
  const Value* address = recordMember(*waited.answer, "url");
  if (!id || address == nullptr || !address->is_string()) throw NativeStateError(kInvalidAuthorization.toStdString());
  authorizationId_ = *id;
  // Strict parsing makes a malformed address invalid instead of repairing it, and
  // signInAuthorizeFits() then refuses it.
  const QUrl authorize(QString::fromStdString(address->as_string()), QUrl::StrictMode);
  const QUrl website(QString::fromStdString(settings.find("website")->as_string()), QUrl::StrictMode);
  if (!signInAuthorizeFits(authorize, website, returnAddress)) {
    throw NativeStateError(kInvalidAuthorization.toStdString());
  }

  const QUrl callback = co_await life(attempt->browser->open(authorize));
  // The callback answers a login made on this particular transport, so it is dropped if the
  // connection has since moved to another one.
  if (!signInCurrent(*attempt) || transport_ != transport) co_return;
  setStatus(signInStatus("exchanging"));
  notify();
  Value handBack = syncAction("browser_callback");
  handBack.set("id", *authorizationId_);
  handBack.set("url", callback.toString(QUrl::FullyEncoded).toStdString());
  send(*transport, handBack);
}

QCoro::Task<> DeviceSync::signInFailed() {
  // Read before signing out, because the sign-out replaces the status that holds this error. It is
  // put back afterwards so the more precise message can be shown.
  const bool deviceIdentity = deviceIdentityUnavailable();
  const Lifetime life = life_.tie();
  QCoro::Task<> signingOut = signOut();
  const std::int64_t epoch = connectionEpoch_;
  co_await life(std::move(signingOut));
  // The epoch was taken after this method's own sign-out began, so a difference here means
  // something else has disconnected since, and its state is left alone. Telling observers is left
  // to signInWithBrowser().
  if (closed_ || connectionEpoch_ != epoch) co_return;
  if (deviceIdentity) {
    Value status = status_;
    status.set("error", "device_identity_unavailable");
    setStatus(std::move(status));
    message_ = kDeviceAccessUnavailable;
  } else {
    message_ = kSignInIncomplete;
  }
}

QCoro::Task<> DeviceSync::resumeAccountSignIn() {
  if (!authenticating() || closed_ || capturing_ || !accountBrowser_) co_return;
  std::shared_ptr<SystemAccountBrowser> browser = accountBrowser_;
  co_await runDetached(browser->resume());
}

// --- handing a workspace sign-in over ---

bool DeviceSync::awaitsWorkspace(const Value& workspace) const {
  // The whole workspace record must match the awaited one, not just its phase, so a selection made
  // for W1 is refused once W2 is awaited.
  const Value* held = recordMember(status_, "workspace");
  return !closed_ && !capturing_ && syncTextIs(recordMember(status_, "phase"), "awaiting_workspace") &&
         held != nullptr && signInJsonText(*held) == signInJsonText(workspace);
}

void DeviceSync::sendAdoption(DeviceTransport& own, const DeviceTransport& source, const Value& workspace) {
  auto* native = dynamic_cast<NativeDeviceTransport*>(&own);
  const auto* from = dynamic_cast<const NativeDeviceTransport*>(&source);
  if (native == nullptr || from == nullptr) throw signInChanged();
  // Only these three members go to the library; anything else in the workspace record stays
  // behind.
  Value selection = Value::object();
  selection.set("id", syncCopy(workspace, "id"));
  selection.set("account_id", syncCopy(workspace, "account_id"));
  selection.set("service", syncCopy(workspace, "service"));
  native->adoptBrowserLogin(*from, selection);
}

QCoro::Task<std::unique_ptr<AccountWorkspaceLogin>> DeviceSync::detachBrowserLogin(Value workspace) {
  if (!transport_ || !awaitsWorkspace(workspace)) throw signInChanged();
  // The transport leaves the member before close() runs, so closing this connection does not end
  // the sign-in that the returned login now holds.
  std::shared_ptr<DeviceTransport> taken = std::move(transport_);
  transport_.reset();
  close();
  co_return std::unique_ptr<AccountWorkspaceLogin>(new HeldWorkspaceLogin(std::move(taken), std::move(workspace)));
}

// The login is taken by reference, so the caller must keep it alive until this task has finished.
QCoro::Task<> DeviceSync::adoptWorkspaceLogin(AccountWorkspaceLogin& login) {
  auto* held = dynamic_cast<HeldWorkspaceLogin*>(&login);
  if (held == nullptr || closed_ || capturing_ || held->closed()) throw signInChanged();
  const Lifetime life = life_.tie();
  std::shared_ptr<DeviceTransport> own = co_await ensureTransport();
  // Everything checked before the wait is checked again, as either side may have closed or the
  // transport may have been replaced.
  if (!life || closed_ || capturing_ || held->closed() || transport_ != own) throw signInChanged();
  sendAdoption(*own, held->transport(), held->workspace());
  // Closed after the adoption, which still needs the source transport. If the adoption throws, the
  // login stays open.
  held->close();
  setStatus(signInStatus("exchanging"));
  notify();
  wakePoll();
}

QCoro::Task<> DeviceSync::adoptBrowserLogin(DeviceSyncService* source, Value workspace) {
  auto* from = dynamic_cast<DeviceSync*>(source);
  if (from == nullptr || !from->transport_) throw signInChanged();
  const std::int64_t sourceEpoch = from->connectionEpoch_;
  const Lifetime sourceLife = from->life_.tie();
  if (!from->awaitsWorkspace(workspace)) throw signInChanged();
  const Lifetime life = life_.tie();
  std::shared_ptr<DeviceTransport> own = co_await ensureTransport();
  // Both lifetimes come first in the condition, so neither object is read after it is gone. The
  // epoch catches a source that disconnected and reached the same state again.
  if (!life || !sourceLife || from->connectionEpoch_ != sourceEpoch ||
      !from->awaitsWorkspace(workspace) || !from->transport_ || capturing_ || transport_ != own) {
    throw signInChanged();
  }
  sendAdoption(*own, *from->transport_, workspace);
  setStatus(signInStatus("exchanging"));
  notify();
  wakePoll();
}

// --- account pages ---

QCoro::Task<> DeviceSync::manageAccount() { co_await openAccountPage(QStringLiteral("/account")); }

QCoro::Task<> DeviceSync::openAccountDeletion() { co_await openAccountPage(QStringLiteral("/account/delete")); }

QCoro::Task<> DeviceSync::openAccountPage(QString path) {
  const Lifetime life = life_.tie();
  bool opened = false;
  const Value configuration = bundledAccountAuthorization();
  const Value* website = recordMember(configuration, "website");
  if (website != nullptr && website->is_string()) {
    const QString text = QString::fromStdString(website->as_string());
    // The page is opened only if the configured website yields an account service; otherwise it
    // ends in the same message as a failed launch.
    if (!bundledAccountService(text).as_object().empty()) {
      const QUrl page = QUrl(text).resolved(QUrl(path));
      SystemAccountBrowser::Launch launch = urlLauncher;
      if (!launch) launch = &SystemAccountBrowser::launchExternal;
      try {
        opened = co_await launch(page);
      } catch (...) {
        opened = false;
      }
    }
  }
  if (!life || opened) co_return;
  message_ = kAccountPageFailed;
  notify();
}

}  // namespace zelvan::ui
