/*
 * Holds one connection to a device transport and mirrors what it reports. A timer-driven poll
 * fetches a document, stores its status, acknowledges finished operations and completes the
 * requests that wait for them. Requests go the other way: a command is sent, the poll is woken,
 * and the answer arrives in a later document, matched by its id. Many steps are coroutines that
 * can outlast the connection or the service, so after a wait they test their Lifetime, closed_ and
 * connectionEpoch_, which disconnect raises. Writes of the stored session run one after another
 * through sessionStorage.
 */
#include "devices/device_sync.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "account/account_service_config.h"
#include "devices/cloud_connection_failure.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// The only members that publicConfiguration copies. A new setting has to be added here, or it is
// dropped both when the configuration is loaded and when it is saved.
constexpr std::array<std::string_view, 8> kConfigurationKeys = {
    "url", "certificate", "login", "name", "sync_enabled", "keep_on_device", "processing_target", "share_models"};
constexpr std::int64_t kWakeDelayMs = 2;
constexpr std::int64_t kIdleDelayMs = 100;
// Upper end of the idle back-off. From the wake delay the waits run 2, 4, 8 and so on to 256, and
// the next doubling of 512 is cut to 500.
constexpr std::int64_t kLongestDelayMs = 500;
constexpr std::int64_t kClockDriftMs = 250;
// One more than the drift allowance. The same amount widens the latest bound and shortens the time
// a sample may be used.
constexpr std::int64_t kClockMargin = 251;
constexpr std::int64_t kLongestValidity = 60'000;
// 2^53 - 1 less seven days.
constexpr std::int64_t kLatestClock = 9'007'198'649'940'991;

std::string syncJsonText(const Value& value) { return core::json::write(value).value_or(std::string()); }

Value syncPhaseStatus(std::string_view phase) {
  Value status = Value::object();
  status.set("phase", Value(phase));
  return status;
}

// A status as the listeners see it: without the account clock, and with
// nothing of the connectivity but its phase.
std::string syncVisibleText(const Value& status) {
  // Members are copied in their order, so the text also changes when the transport reorders them.
  // A connectivity without a phase gets a null one, and a status that is no object gives the text
  // of an empty object.
  Value visible = Value::object();
  if (status.is_object()) {
    for (const core::json::Member& member : status.as_object()) {
      if (member.name == "account_clock") continue;
      if (member.name == "connectivity" && member.value.is_object()) {
        Value phase = Value::object();
        const Value* given = member.value.find("phase");
        phase.set("phase", given != nullptr ? *given : Value());
        visible.as_object().push_back({member.name, std::move(phase)});
        continue;
      }
      visible.as_object().push_back(member);
    }
  }
  return syncJsonText(visible);
}

// Tells whether a revision appeared or moved, not whether it vanished: none to 5 and 4 to 5 are
// changes, 5 to null is not.
bool syncRevisionChanged(const Value& before, const Value& after, std::string_view key) {
  const Value* next = recordMember(after, key);
  if (next == nullptr || next->is_null()) return false;
  const Value* previous = recordMember(before, key);
  return previous == nullptr || !(*previous == *next);
}

bool syncNonEmptyList(const Value* value) {
  return value != nullptr && value->is_array() && !value->as_array().empty();
}

// A finished operation entry ({"id", "phase", ...} whose phase is not
// "pending"), or none.
const Value* syncFinished(const Value* entry) {
  if (!syncIsMap(entry)) return nullptr;
  return syncTextIs(entry->find("phase"), "pending") ? nullptr : entry;
}

// Decides whether the next poll follows after the short wake delay. An operation that is still
// pending does not count, so waiting for it alone lets the delay grow.
bool syncBusyDocument(const Value& document) {
  const auto present = [&](std::string_view key) {
    const Value* value = recordMember(document, key);
    return value != nullptr && !value->is_null();
  };
  if (present("session") || present("trust") || syncNonEmptyList(recordMember(document, "requests"))) return true;
  if (const Value* cloud = recordMember(document, "cloud"); syncIsMap(cloud)) {
    if (syncNonEmptyList(cloud->find("requests")) || syncFinished(cloud->find("operation")) != nullptr) return true;
  }
  if (const Value* jobs = recordMember(document, "jobs"); syncIsMap(jobs)) {
    if (syncNonEmptyList(jobs->find("requests")) || syncNonEmptyList(jobs->find("replies"))) return true;
  }
  return false;
}

// A member missing on either side counts as different, even when it is missing on both.
bool syncSameMember(const Value& before, const Value& after, std::string_view key) {
  const Value* previous = recordMember(before, key);
  const Value* next = recordMember(after, key);
  return previous != nullptr && next != nullptr && *previous == *next;
}

// The connection stays fully usable from one status to the next.
bool syncStaysActive(const Value& before, const Value& after) {
  return syncTextIs(recordMember(after, "phase"), "online") && syncIsTrue(recordMember(after, "active")) &&
         syncIsFalse(recordMember(after, "trust_pending")) && syncSameMember(before, after, "account_id") &&
         syncSameMember(before, after, "device_id");
}

}  // namespace

// One opening of a transport, shared by every caller of ensureTransport
// that comes while it runs.
struct DeviceSync::Opening {
  // Opened after success and after failure alike. Waiters then find the outcome in transport or in
  // failure.
  Latch done;
  std::shared_ptr<DeviceTransport> transport;
  std::exception_ptr failure;
  // Set once a caller found the opening outdated and closed its transport.
  bool discarded = false;
};

// Works only on its own copies of the opener and the shared opening and touches no member, so it
// can finish after the service is gone. The exception is stored because several callers may have
// to see it.
QCoro::Task<> DeviceSync::runOpening(TransportOpener opener, std::shared_ptr<Opening> opening) {
  try {
    std::unique_ptr<DeviceTransport> opened = co_await opener();
    opening->transport = std::shared_ptr<DeviceTransport>(std::move(opened));
  } catch (...) {
    opening->failure = std::current_exception();
  }
  opening->done.open();
}

// The clock is kept by reference and must outlive the service. Its reading at construction becomes
// the zero point of monotonicMs. No transport is opened until ensureTransport is called.
DeviceSync::DeviceSync(NotebookApi& backend, TransportOpener openTransport, Callbacks callbacks, channel::Clock& clock)
    : backend_(backend),
      openTransport_(std::move(openTransport)),
      callbacks_(std::move(callbacks)),
      clock_(clock),
      uptimeStartNs_(clock.monotonicNs()),
      status_(syncPhaseStatus("signed_out")) {}

DeviceSync::~DeviceSync() {
  // Steps still waiting see the service gone and end without touching it.
  life_.end();
  closed_ = true;
  stopTimer(pollTimer_);
  stopTimer(recordsTimer_);
  stopTimer(backgroundSyncTimer_);
  if (transport_) {
    // An exception must not leave a destructor, so a failing close is only logged.
    try {
      transport_->close();
    } catch (...) {
      logCaught();
    }
  }
  // Callers still awaiting a result get a failure instead of waiting forever. Their Lifetime has
  // already ended, so when they resume they leave the members alone.
  failWaiting();
  if (std::shared_ptr<SystemAccountBrowser> browser = std::exchange(accountBrowser_, nullptr)) {
    runDetached(browser->close());
  }
  if (pendingAuthorization_) {
    std::exchange(pendingAuthorization_, std::nullopt)->fail(NativeStateError(kAccountClosed.toStdString()));
  }
}

// Each container is emptied before its requests fail. A caller that resumes and looks for its
// entry, or registers a new request, then cannot disturb the loop. The cloud request fails with
// its own exception type, unlike the others.
void DeviceSync::failWaiting() {
  const auto closedFailure = [] { return std::make_exception_ptr(NativeStateError(kAccountClosed.toStdString())); };
  for (auto& [id, call] : std::exchange(processingCalls_, {})) call.fail(closedFailure());
  for (auto& [kind, request] : std::exchange(accountRequests_, {})) request.result.fail(closedFailure());
  if (pairingRequest_) std::exchange(pairingRequest_, std::nullopt)->result.fail(closedFailure());
  if (cloudRequest_) {
    std::exchange(cloudRequest_, std::nullopt)->result.fail(CloudConnectionFailure(QStringLiteral("unavailable")));
  }
}

// Members that are absent stay absent instead of getting a default; the readings below decide what
// a missing setting means.
Value DeviceSync::publicConfiguration(const Value& map) {
  Value configuration = Value::object();
  for (std::string_view key : kConfigurationKeys) {
    if (const Value* value = recordMember(map, key)) configuration.set(key, *value);
  }
  return configuration;
}

QString toString(DeviceConnectionPhase phase) {
  switch (phase) {
    case DeviceConnectionPhase::Checking:
      return QStringLiteral("DeviceConnectionPhase.checking");
    case DeviceConnectionPhase::Ready:
      return QStringLiteral("DeviceConnectionPhase.ready");
    case DeviceConnectionPhase::Unavailable:
      return QStringLiteral("DeviceConnectionPhase.unavailable");
    case DeviceConnectionPhase::Paused:
      // Leaves the switch for the final return, so a value outside the enumeration also gives the
      // paused text.
      break;
  }
  return QStringLiteral("DeviceConnectionPhase.paused");
}

// --- readings ---

bool DeviceSync::active() const {
  return syncIsTrue(recordMember(status_, "active")) && syncTextIs(recordMember(status_, "phase"), "online");
}

bool DeviceSync::signedIn() const {
  const Value* account = recordMember(status_, "account_id");
  return account != nullptr && !account->is_null();
}

// Sync and model sharing are on unless the configuration says false, while keeping data on the
// device needs an explicit true. An empty configuration therefore syncs.
bool DeviceSync::syncEnabled() const { return !syncIsFalse(recordMember(configuration_, "sync_enabled")); }

bool DeviceSync::keepOnDevice() const { return syncIsTrue(recordMember(configuration_, "keep_on_device")); }

bool DeviceSync::shareModels() const { return !syncIsFalse(recordMember(configuration_, "share_models")); }

bool DeviceSync::canTransfer() const {
  return active() && syncEnabled() && !keepOnDevice() && syncExecution() && !capturing_;
}

bool DeviceSync::canRetryConnection() const {
  return !closed_ && transport_ && active() && foreground_ && !capturing_ && !keepOnDevice() &&
         connectionPhase() == DeviceConnectionPhase::Unavailable;
}

bool DeviceSync::deviceIdentityUnavailable() const {
  return syncTextIs(recordMember(status_, "error"), "device_identity_unavailable");
}

bool DeviceSync::authenticating() const {
  // The browser object counts by itself, because the transport may not yet have reported a
  // signing-in phase when it opens.
  if (accountBrowser_) return true;
  const Value* phase = recordMember(status_, "phase");
  for (std::string_view signingIn : {"signing_in", "awaiting_browser", "exchanging", "awaiting_workspace"}) {
    if (syncTextIs(phase, signingIn)) return true;
  }
  return false;
}

bool DeviceSync::backgroundSyncActive() const {
  if (closed_ || foreground_ || capturing_ || !syncEnabled() || keepOnDevice()) return false;
  if (!backgroundSyncStartNs_) return false;
  // The end of the window is exclusive: with a window of 1000 ms, 999 ms after the start still
  // counts and 1000 ms does not.
  return (clock_.monotonicNs() - *backgroundSyncStartNs_) / 1'000'000 < backgroundSyncWindowMs_;
}

// An absent or unknown phase gives no value, which is not the same as Paused. canRetryConnection
// needs an explicit Unavailable and so refuses both.
std::optional<DeviceConnectionPhase> DeviceSync::connectionPhase() const {
  const Value* connectivity = recordMember(status_, "connectivity");
  const Value* phase = syncIsMap(connectivity) ? connectivity->find("phase") : nullptr;
  if (syncTextIs(phase, "checking")) return DeviceConnectionPhase::Checking;
  if (syncTextIs(phase, "ready")) return DeviceConnectionPhase::Ready;
  if (syncTextIs(phase, "unavailable")) return DeviceConnectionPhase::Unavailable;
  if (syncTextIs(phase, "paused")) return DeviceConnectionPhase::Paused;
  return std::nullopt;
}

std::optional<QString> DeviceSync::accountEmail() const {
  const Value* account = recordMember(status_, "account");
  const Value* email = syncIsMap(account) ? account->find("email_masked") : nullptr;
  if (email == nullptr || !email->is_string() || email->as_string().empty()) return std::nullopt;
  return QString::fromStdString(email->as_string());
}

Value DeviceSync::processingTarget() const {
  const Value* target = recordMember(configuration_, "processing_target");
  if (syncIsMap(target)) return *target;
  Value local = Value::object();
  local.set("kind", "local");
  return local;
}

Value DeviceSync::devices() const {
  const Value* list = recordMember(status_, "devices");
  return list != nullptr && list->is_array() ? *list : Value::array();
}

Value DeviceSync::policyDocument() const {
  Value policy = Value::object();
  policy.set("sync_enabled", syncEnabled());
  policy.set("keep_on_device", keepOnDevice());
  policy.set("foreground", foreground_);
  policy.set("capturing", capturing_);
  policy.set("processing_target", processingTarget());
  policy.set("desktop_available", processorAvailable_ && shareModels());
  return policy;
}

std::int64_t DeviceSync::monotonicMs() const { return (clock_.monotonicNs() - uptimeStartNs_) / 1'000'000; }

// Identifies one connection of one account on one device. The epoch makes the key differ after a
// reconnect even when account, device and endpoint are the same, so a clock sample cannot carry
// over.
ConnectionKey DeviceSync::pairingSession() const {
  const Value* account = recordMember(status_, "account_id");
  const Value* device = recordMember(status_, "device_id");
  return {connectionEpoch_, account != nullptr ? *account : Value(), device != nullptr ? *device : Value(),
          endpointId_};
}

// --- small shared steps ---

void DeviceSync::setStatus(Value status, std::optional<std::string> visible) {
  status_ = std::move(status);
  visibleText_ = std::move(visible);
}

const std::string& DeviceSync::visibleText() {
  if (!visibleText_) visibleText_ = syncVisibleText(status_);
  return *visibleText_;
}

void DeviceSync::notify() {
  if (!closed_) notifyListeners();
}

void DeviceSync::send(DeviceTransport& transport, const Value& command) { transport.command(command); }

// Empties the optional as well as stopping the timer, since schedulePoll and recordsChanged take a
// set optional to mean that a timer is running.
void DeviceSync::stopTimer(std::optional<channel::Clock::TimerId>& timer) {
  if (timer) clock_.stop(*std::exchange(timer, std::nullopt));
}

// Raises both generations, so a number remembered before this call no longer matches afterwards.
void DeviceSync::invalidateConsent() {
  consentGeneration_ += 1;
  approvalGeneration_ += 1;
  approvingDevice_.reset();
}

// --- lifecycle ---

QCoro::Task<> DeviceSync::initialize(std::optional<Value> direct, bool resumeSession) {
  // Remembered before the first wait. If the connection is dropped while the identity or session
  // loads, the epoch differs and the old session is not resumed.
  const std::int64_t epoch = connectionEpoch_;
  Value merged = bundledAccountService();
  if (direct && direct->is_object()) {
    // Members of the direct configuration override those of the bundled one by name; the rest of
    // the bundled configuration remains.
    for (const core::json::Member& member : direct->as_object()) merged.set(member.name, member.value);
  }
  configuration_ = publicConfiguration(merged);
  if (callbacks_.localPolicyChanged) callbacks_.localPolicyChanged(keepOnDevice());
  const Lifetime life = life_.tie();
  try {
    const Value identity = co_await life(backend_.call(syncPeersCommand("identity")));
    const Value* endpoint = recordMember(identity, "endpoint_id");
    if (endpoint == nullptr || !endpoint->is_string()) throw NativeStateError("Device identity unavailable");
    endpointId_ = QString::fromStdString(endpoint->as_string());
    // Has to come before the transport is opened, because ensureTransport sends the approvals as
    // soon as it installs the transport.
    co_await life(loadApprovals());
    const Value session = co_await life(backend_.call(syncSessionCommand("load")));
    if (resumeSession && session.is_object() && !closed_ && connectionEpoch_ == epoch) {
      co_await life(ensureTransport());
      if (!closed_ && connectionEpoch_ == epoch && transport_) {
        // A provisional status until the transport reports its own: with an account id signedIn()
        // is already true, while active() stays false.
        Value restoring = Value::object();
        restoring.set("phase", "restoring");
        const Value* account = session.find("account_id");
        restoring.set("account_id", account != nullptr ? *account : Value());
        restoring.set("active", false);
        setStatus(std::move(restoring));
        // The session goes over as the engine stored it, token included.
        Value resume = syncAction("resume");
        resume.set("session", session);
        send(*transport_, resume);
      }
    }
  } catch (...) {
    // When the service went away during a wait, nothing of it may be touched, not even to store
    // the message.
    if (!life) co_return;
    message_ = kRestoreFailed;
  }
  notify();
}

// Setting closed_ before disconnecting keeps its notification from reaching the listeners. No
// logout is sent and the stored session is not cleared, so it can be resumed by a later start.
void DeviceSync::close() {
  if (closed_) return;
  closed_ = true;
  disconnect(false);
}

QCoro::Task<> DeviceSync::shutdown() {
  close();
  // Takes its own reference, since the chain member may be reset during the wait. Waiting for the
  // last latch is enough, because each write waits for the one before it.
  std::shared_ptr<Latch> pending = sessionChain_;
  if (pending) co_await *pending;
}

// --- the transport ---

QCoro::Task<std::shared_ptr<DeviceTransport>> DeviceSync::ensureTransport() {
  if (closed_) throw NativeStateError(kNotebookClosed.toStdString());
  if (transport_) co_return std::shared_ptr<DeviceTransport>(transport_);
  const std::int64_t epoch = connectionEpoch_;
  std::shared_ptr<Opening> opening = transportOpening_;
  if (!opening) {
    opening = std::make_shared<Opening>();
    transportOpening_ = opening;
    runDetached(runOpening(openTransport_, opening));
  }
  const Lifetime life = life_.tie();
  co_await opening->done;
  // A disconnect may have dropped this opening and a newer one may have taken its place, which
  // must not be cleared here.
  if (life && transportOpening_ == opening) transportOpening_.reset();
  if (opening->failure) std::rethrow_exception(opening->failure);
  if (!life || closed_ || connectionEpoch_ != epoch) {
    // Several callers can find the same opening outdated; the flag lets the first one close the
    // transport and keeps the others from closing it again.
    if (!opening->discarded && opening->transport) {
      opening->discarded = true;
      try {
        opening->transport->close();
      } catch (...) {
        logCaught();
      }
    }
    throw NativeStateError(kConnectionClosed.toStdString());
  }
  // The first caller to resume installs the transport and sends the policy and approvals. The
  // others that shared the opening find it in place and do not repeat them.
  if (transport_ != opening->transport) {
    transport_ = opening->transport;
    sendPolicy();
    sendApprovals();
    schedulePoll();
  }
  co_return std::shared_ptr<DeviceTransport>(transport_);
}

void DeviceSync::sendPolicy() {
  // Comes before the transport test because ending the background sync drops the transport when
  // its command fails.
  if (!syncEnabled() || keepOnDevice()) endBackgroundSync();
  if (!transport_) return;
  Value command = syncAction("preferences");
  command.set("preferences", policyDocument());
  send(*transport_, command);
}

// A failing command does not keep the poll from being woken: the exception is held back until the
// timer is set and then thrown on to the caller.
void DeviceSync::refresh() {
  std::exception_ptr failure;
  if (transport_) {
    try {
      send(*transport_, syncAction("refresh"));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  wakePoll();
  if (failure) std::rethrow_exception(failure);
}

void DeviceSync::retryConnection() {
  if (canRetryConnection()) refresh();
}

void DeviceSync::setForeground(bool foreground) {
  if (foreground) endBackgroundSync();
  if (foreground != foreground_) invalidateConsent();
  // Only the sample is dropped. clockReading_ stays, so the same report seen again after the
  // return is not taken for a fresh one.
  if (!foreground) clockSample_.reset();
  // Assigned before sendPolicy, which reads the member into the policy document.
  foreground_ = foreground;
  try {
    sendPolicy();
    refresh();
  } catch (const std::exception&) {
    // The poll pass that follows shows a connection that stays unusable.
    logCaught();
  }
  notify();
}

void DeviceSync::setCapturing(bool capturing) {
  if (capturing) endBackgroundSync();
  if (capturing != capturing_) invalidateConsent();
  if (capturing) clockSample_.reset();
  capturing_ = capturing;
  // A recording does not go on beside a sign-in. The cancellation runs detached, as this call
  // cannot wait, and ends in a sign-out.
  if (capturing && authenticating()) runDetached(cancelAccountSignIn());
  try {
    sendPolicy();
    refresh();
  } catch (const std::exception&) {
    // As for setForeground.
    logCaught();
  }
  notify();
}

void DeviceSync::endBackgroundSync() {
  stopTimer(backgroundSyncTimer_);
  backgroundSyncStartNs_.reset();
  if (!transport_) return;
  Value command = syncAction("background_sync");
  command.set("duration_ms", 0);
  try {
    send(*transport_, command);
  } catch (...) {
    // A transport that did not take the command could go on syncing in the background, so it is
    // given up entirely. The member is empty before close runs.
    std::shared_ptr<DeviceTransport> dropped = std::move(transport_);
    transport_.reset();
    try {
      dropped->close();
    } catch (...) {
      logCaught();
    }
  }
}

// Returns to the signed-out state without waiting for anything. The logout flag only tells the
// transport; clearing the stored session is left to signOut.
void DeviceSync::disconnect(bool logout) {
  // Needs the transport and therefore comes before it is taken out of the member.
  endBackgroundSync();
  // From here on, steps that remembered the old epoch treat their results as outdated.
  connectionEpoch_ += 1;
  invalidateConsent();
  clockSample_.reset();
  clockReading_.reset();
  clockRefreshMs_.reset();
  if (std::shared_ptr<SystemAccountBrowser> browser = std::exchange(accountBrowser_, nullptr)) {
    runDetached(browser->close());
  }
  if (pendingAuthorization_) {
    // Moved out of the member before it fails, so whoever resumes from the failure finds no
    // authorization pending.
    OneShot<Value> authorization = *std::exchange(pendingAuthorization_, std::nullopt);
    authorization.fail(NativeStateError(kSignInCancelled.toStdString()));
  }
  authorizationId_.reset();
  stopTimer(pollTimer_);
  stopTimer(recordsTimer_);
  pollDelayMs_ = kIdleDelayMs;
  std::shared_ptr<DeviceTransport> dropped = std::move(transport_);
  transport_.reset();
  transportOpening_.reset();
  if (dropped) {
    if (logout) {
      try {
        send(*dropped, syncAction("logout"));
      } catch (...) {
        logCaught();
      }
    }
    try {
      dropped->close();
    } catch (...) {
      logCaught();
    }
  }
  failWaiting();
  accessDeviceId_.reset();
  setStatus(syncPhaseStatus("signed_out"));
  message_.reset();
  notify();
}

QCoro::Task<> DeviceSync::signOut() {
  disconnect(true);
  // Read after disconnect, which has just raised it. If another connection begins while the
  // session is being cleared, the failure message is not shown over it.
  const std::int64_t epoch = connectionEpoch_;
  const Lifetime life = life_.tie();
  try {
    co_await sessionStorage(sessionWrite(nullptr, syncSessionCommand("clear")));
  } catch (...) {
    if (life && !closed_ && connectionEpoch_ == epoch) {
      message_ = kSignOutIncomplete;
      notify();
    }
  }
}

QCoro::Task<> DeviceSync::cancelAccountSignIn() {
  if (!authenticating()) co_return;
  // The cancel has to go out before signOut drops the transport. When sending fails, the sign-out
  // still follows.
  if (authorizationId_ && transport_) {
    Value cancel = syncAction("browser_cancel");
    cancel.set("id", *authorizationId_);
    try {
      send(*transport_, cancel);
    } catch (...) {
      logCaught();
    }
  }
  co_await signOut();
}

// --- configuration and account requests ---

QCoro::Task<bool> DeviceSync::save(Value configuration) {
  saveGeneration_ += 1;
  const std::int64_t generation = saveGeneration_;
  Value stored = publicConfiguration(configuration);
  Value patch = Value::object();
  patch.set("direct", stored);
  Value command = Value::object();
  command.set("op", "patch_settings");
  command.set("patch", std::move(patch));
  const Lifetime life = life_.tie();
  const Value settings = co_await backend_.call(std::move(command));
  if (!life || saveGeneration_ != generation) co_return false;
  configuration_ = std::move(stored);
  if (callbacks_.saved) callbacks_.saved(settings);
  notify();
  co_return true;
}

QCoro::Task<> DeviceSync::sessionStorage(std::function<QCoro::Task<>()> action) {
  const Lifetime life = life_.tie();
  // The new latch joins the chain before anything is awaited, so writes run in the order in which
  // they were requested. A third write waits for the second, which waits for the first.
  std::shared_ptr<Latch> previous = sessionChain_;
  auto tail = std::make_shared<Latch>();
  sessionChain_ = tail;
  if (previous) co_await *previous;
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    // Kept until the latch is open. A write that fails must not block those queued behind it.
    failure = std::current_exception();
  }
  // The chain outlives a service dropped meanwhile: only the latch is touched
  // until the service is known to be there.
  tail->open();
  if (life && sessionChain_ == tail) sessionChain_.reset();
  if (failure) std::rethrow_exception(failure);
}

// With a transport given, the write counts only while that transport is still the current one. The
// Lifetime is captured because the function may run later, behind other writes, when the service
// is gone.
std::function<QCoro::Task<>()> DeviceSync::sessionWrite(std::shared_ptr<DeviceTransport> polled, Value command) {
  const Lifetime life = life_.tie();
  return [this, life, polled, command]() { return writeSession(life, polled, command); };
}

QCoro::Task<> DeviceSync::writeSession(Lifetime life, std::shared_ptr<DeviceTransport> polled,
                                       Value command) {
  if (!life) co_return;
  if (!polled) {
    co_await backend_.call(std::move(command));
    co_return;
  }
  if (!holds(polled)) co_return;
  // The transport was tested above, but it may be replaced while the call is under way, so the
  // same condition goes along as a gate. Without it, a session from a dropped connection could be
  // stored after a sign-out.
  co_await backend_.callWhile(std::move(command), heldGate(polled));
}

std::function<bool()> DeviceSync::heldGate(std::shared_ptr<DeviceTransport> polled) {
  const Lifetime life = life_.tie();
  // The Lifetime is tested first, since holds reads members of the service.
  return [this, life, polled]() { return life && holds(polled); };
}

// The callback holds the result and the text but not the service, so it may fire after the service
// is gone.
channel::Clock::TimerId DeviceSync::armTimeout(OneShot<Value> result, std::int64_t ms, QString text) {
  return clock_.oneShot(std::chrono::milliseconds(ms), [result, text]() mutable {
    result.fail(NativeStateError(text.toStdString()));
  });
}

// Returns a failure as a value instead of throwing it, so the caller can first remove its
// registered request. When the service is gone it throws, even if an answer came.
QCoro::Task<DeviceSync::Waited> DeviceSync::awaitResult(OneShot<Value> result, std::int64_t ms, QString timedOut) {
  const channel::Clock::TimerId timer = armTimeout(result, ms, std::move(timedOut));
  const Lifetime life = life_.tie();
  Waited waited;
  try {
    waited.answer = co_await result;
  } catch (...) {
    waited.failure = std::current_exception();
  }
  if (!life) {
    if (waited.failure) std::rethrow_exception(waited.failure);
    throw NativeStateError(kAccountClosed.toStdString());
  }
  // Reached only while the service lives, because the clock is a member reference.
  clock_.stop(timer);
  co_return Waited(std::move(waited));
}

// One request of each kind may run at a time, and each kind counts its own ids from 1. The
// conditions are tested before anything is registered, so a refused call leaves no trace.
QCoro::Task<Value> DeviceSync::socialRequest(QString kind, std::optional<Value> request) {
  const std::string name = kind.toStdString();
  const Value* account = recordMember(status_, "account_id");
  if (!transport_ || !signedIn() || account == nullptr || !account->is_string() || keepOnDevice() || !foreground_ ||
      capturing_ || accountRequests_.count(name) != 0) {
    throw NativeStateError(kAccountNotReady.toStdString());
  }
  // A copy, because the status that the pointer looks into is replaced by polls during the wait.
  const std::string accountId = account->as_string();
  const std::int64_t id = accountRequestIds_[name] + 1;
  accountRequestIds_[name] = id;
  OneShot<Value> result;
  accountRequests_.emplace(name, AccountRequest{id, result});
  Value command = syncAction(name);
  command.set("id", id);
  command.set("account_id", accountId);
  if (request) command.set("request", *request);
  try {
    send(*transport_, command);
  } catch (...) {
    // The entry must not survive a failed send, or this kind would stay blocked by a request that
    // never went out.
    accountRequests_.erase(name);
    throw;
  }
  wakePoll();
  Waited waited = co_await awaitResult(result, kAccountRequestTimeoutMs, kAccountRequestTimedOut);
  // Removed only while the entry is still this request's.
  if (auto entry = accountRequests_.find(name); entry != accountRequests_.end() && entry->second.id == id) {
    accountRequests_.erase(entry);
  }
  if (waited.failure) std::rethrow_exception(waited.failure);
  std::optional<Value>& answer = waited.answer;
  // The account may have changed during the wait, so it is compared with the one the request was
  // made for. An answer that names no account is accepted; one that names another is not.
  const Value* now = recordMember(status_, "account_id");
  const Value* answered = recordMember(*answer, "account_id");
  const bool sameAccount = now != nullptr && now->is_string() && now->as_string() == accountId;
  const bool answerMatches =
      answered == nullptr || answered->is_null() || (answered->is_string() && answered->as_string() == accountId);
  if (!sameAccount || keepOnDevice() || !answerMatches) throw NativeStateError(kAccountChanged.toStdString());
  co_return std::move(*answer);
}

QCoro::Task<> DeviceSync::loadApprovals() {
  const Lifetime life = life_.tie();
  const Value list = co_await life(backend_.call(syncPeersCommand("list")));
  // Anything but a list becomes an empty list. A failing call throws before this and leaves the
  // earlier approvals.
  approvals_ = list.is_array() ? list : Value::array();
}

// Sends the approved records as one list, also when it is empty, so the transport hears of it when
// the last approval is gone.
void DeviceSync::sendApprovals() {
  if (!transport_) return;
  Value peers = Value::array();
  for (const Value& record : approvals_.as_array()) {
    if (syncIsTrue(recordMember(record, "approved"))) peers.push(syncPeerReference(record));
  }
  Value command = syncAction("approvals");
  command.set("peers", std::move(peers));
  send(*transport_, command);
}

// --- the poll loop ---

void DeviceSync::schedulePoll() {
  if (closed_ || !transport_ || pollTimer_) return;
  const Lifetime life = life_.tie();
  pollTimer_ = clock_.oneShot(std::chrono::milliseconds(pollDelayMs_), [this, life]() {
    if (!life) return;
    pollTimer_.reset();
    if (polling_) {
      schedulePoll();
    } else {
      runDetached(poll());
    }
  });
}

void DeviceSync::wakePoll() {
  if (closed_ || !transport_) return;
  // Replaces a timer that may still have up to 500 ms to run, so an answer to a command just sent
  // is looked for after 2 ms.
  stopTimer(pollTimer_);
  pollDelayMs_ = kWakeDelayMs;
  schedulePoll();
}

void DeviceSync::recordsChanged(bool immediate) {
  if (immediate) {
    // This call already covers the change that a running timer was going to announce.
    stopTimer(recordsTimer_);
    if (callbacks_.synced) callbacks_.synced();
    return;
  }
  // Later changes join the timer that is already set and do not push it back, so a steady stream
  // of changes is still announced.
  if (recordsTimer_) return;
  const Lifetime life = life_.tie();
  recordsTimer_ = clock_.oneShot(std::chrono::milliseconds(kRecordsDelayMs), [this, life]() {
    if (!life) return;
    recordsTimer_.reset();
    if (!closed_ && !capturing_ && callbacks_.synced) callbacks_.synced();
  });
}

QCoro::Task<> DeviceSync::poll() {
  if (closed_ || !transport_ || polling_) co_return;
  // Holds a reference for the whole pass, because a disconnect during one of its waits empties the
  // member.
  std::shared_ptr<DeviceTransport> polled = transport_;
  stopTimer(pollTimer_);
  polling_ = true;
  const Lifetime life = life_.tie();
  bool busy = false;
  bool failed = false;
  try {
    busy = co_await pass(polled);
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  // A failure on a transport that has since been replaced says nothing about the current
  // connection and is not shown.
  if (failed && holds(polled)) {
    message_ = kPaused;
    notify();
  }
  // Runs after a failed pass too; otherwise polling_ would stay set and the loop would stop.
  endPass(polled, !failed && busy);
}

// Chooses the next delay: 100 ms while capturing or without sync execution, 2 ms after a busy
// pass, otherwise twice the last one. From 100 the idle waits run 200, 400, 500. If the transport
// changed during the pass, the delay set for the new one is kept.
void DeviceSync::endPass(const std::shared_ptr<DeviceTransport>& polled, bool busy) {
  polling_ = false;
  if (transport_ == polled) {
    if (capturing_ || !syncExecution()) {
      pollDelayMs_ = kIdleDelayMs;
    } else if (busy) {
      pollDelayMs_ = kWakeDelayMs;
    } else {
      pollDelayMs_ = std::clamp<std::int64_t>(pollDelayMs_ * 2, kWakeDelayMs, kLongestDelayMs);
    }
  }
  schedulePoll();
}

QCoro::Task<bool> DeviceSync::pass(std::shared_ptr<DeviceTransport> polled) {
  // Both clocks are read on each side of the poll. The monotonic pair tells how old the clock
  // report can be, and the wall pair reveals whether the system time jumped meanwhile.
  const std::int64_t monotonicBefore = monotonicMs();
  const std::int64_t wallBefore = wallMs();
  Value document = polled->poll();
  const std::int64_t monotonicAfter = monotonicMs();
  const std::int64_t wallAfter = wallMs();

  Value* given = document.is_object() ? document.find("status") : nullptr;
  if (!syncIsMap(given)) throw NativeStateError("Device connection status is malformed");
  // The status is taken out of the document: the rest of the pass reads
  // only its other members.
  Value next = std::move(*given);
  // Remembered because the account clock is left out of the visible text: its coming or going has
  // to be noticed separately in order to notify.
  const bool clockBefore = accountClock().has_value();
  readAccountClock(next, monotonicBefore, monotonicAfter, wallBefore, wallAfter);

  std::string nextVisible = syncVisibleText(next);
  const bool visibleChanged = visibleText() != nextVisible;
  // The comparisons with the stored status, the consent check below included, have to come before
  // setStatus replaces it.
  const bool syncRevision = syncRevisionChanged(status_, next, "sync_revision");
  const bool recordsRevision = syncRevisionChanged(status_, next, "records_revision");

  if (active() && !syncStaysActive(status_, next)) invalidateConsent();
  setStatus(std::move(next), std::move(nextVisible));

  if (syncTextIs(status_.find("phase"), "awaiting_workspace") && !selectingWorkspace_) {
    co_await selectWorkspace(polled);
    // Leaves the pass early, so operations in this document are not acknowledged here.
    co_return false;
  }

  if (pendingAuthorization_ && !pendingAuthorization_->done()) {
    const Value* authorization = status_.find("authorization");
    if (syncTextIs(status_.find("phase"), "awaiting_browser") && syncIsMap(authorization)) {
      // The waiting sign-in gets its browser details from the first status that carries them. A
      // fall back to signed out ends its wait with a failure.
      pendingAuthorization_->complete(*authorization);
    } else if (syncTextIs(status_.find("phase"), "signed_out")) {
      pendingAuthorization_->fail(NativeStateError(kSignInUnavailable.toStdString()));
    }
  }

  const bool busy = visibleChanged || syncBusyDocument(document);
  completeProcessingCalls(document);
  finishOperations(*polled, document);

  if (visibleChanged || clockBefore != accountClock().has_value()) notify();
  // A new sync revision announces the records at once, while a new records revision alone waits
  // for the collecting timer.
  if (syncRevision || recordsRevision) recordsChanged(syncRevision);

  if (syncTextIs(status_.find("phase"), "signed_out") && syncTextIs(status_.find("error"), "not_authorized")) {
    const Lifetime life = life_.tie();
    // A QCoro task runs at once up to its first suspension, so disconnect has already raised the
    // epoch when it is read on the next line. An equal epoch afterwards means no other connection
    // began during the wait.
    QCoro::Task<> signingOut = signOut();
    const std::int64_t epoch = connectionEpoch_;
    co_await signingOut;
    if (!life) co_return false;
    if (!closed_ && connectionEpoch_ == epoch) {
      // Set after the sign-out because disconnect clears the message.
      message_ = kSessionRevoked;
      notify();
    }
    co_return busy;
  }

  co_await hostDuties(polled, std::move(document));
  co_return busy;
}

// Acknowledges the finished operations of a poll document and completes the
// requests that wait for them.
void DeviceSync::finishOperations(DeviceTransport& polled, const Value& document) {
  if (const Value* cloud = recordMember(document, "cloud"); syncIsMap(cloud)) {
    if (const Value* operation = syncFinished(cloud->find("operation"))) {
      Value done = syncAction("cloud_done");
      const Value* id = operation->find("id");
      done.set("id", id != nullptr ? *id : Value());
      // Acknowledged whether or not anyone still waits, since a request may have timed out here.
      send(polled, done);
      completeCloudRequest(*operation);
    }
  }
  if (const Value* operation = syncFinished(status_.find("sharing_operation"))) {
    const Value* id = operation->find("id");
    Value done = syncAction("sharing_done");
    done.set("id", id != nullptr ? *id : Value());
    send(polled, done);
    auto waiting = accountRequests_.find("sharing");
    const std::optional<std::int64_t> number = syncInteger(id);
    // The ids must match: the late result of request 1 must not complete request 2 of the same
    // kind.
    if (waiting != accountRequests_.end() && number && *number == waiting->second.id &&
        !waiting->second.result.done()) {
      const Value* value = operation->find("value");
      const Value* error = operation->find("error");
      if (syncTextIs(operation->find("phase"), "done") && syncIsMap(value)) {
        waiting->second.result.complete(*value);
      } else {
        // A sharing failure passes on the transport's own text when there is one; pairing below
        // uses a fixed text.
        const std::string text =
            error != nullptr && error->is_string() ? error->as_string() : kAccountRequestFailed.toStdString();
        waiting->second.result.fail(NativeStateError(text));
      }
    }
  }
  if (const Value* operation = syncFinished(status_.find("pairing_operation"))) {
    const Value* id = operation->find("id");
    Value done = syncAction("pairing_done");
    done.set("id", id != nullptr ? *id : Value());
    send(polled, done);
    const std::optional<std::int64_t> number = syncInteger(id);
    if (pairingRequest_ && number && *number == pairingRequest_->id && !pairingRequest_->result.done()) {
      if (syncTextIs(operation->find("phase"), "done")) {
        const Value* value = operation->find("value");
        // The acknowledgement is already out, so the operation is not left open. The exception
        // fails the whole pass, and the request keeps waiting until it times out.
        if (!syncIsMap(value)) throw NativeStateError("Pairing result is malformed");
        pairingRequest_->result.complete(*value);
      } else {
        pairingRequest_->result.fail(NativeStateError(kPairingFailed.toStdString()));
      }
    }
  }
}

QCoro::Task<> DeviceSync::selectWorkspace(std::shared_ptr<DeviceTransport> polled) {
  const Lifetime life = life_.tie();
  // Without anything to choose with, or during a recording, the sign-in cannot go on and is
  // cancelled instead of being left half done.
  if (!workspaceSelector() || capturing_) {
    co_await cancelAccountSignIn();
    co_return;
  }
  selectingWorkspace_ = true;
  notify();
  const Value* workspace = status_.find("workspace");
  // Copied out of the status, which may be replaced while the selector runs.
  Value chosen = syncIsMap(workspace) ? *workspace : Value::object();
  WorkspaceSelector selector = workspaceSelector();
  bool failed = false;
  try {
    co_await selector(this, std::move(chosen));
  } catch (...) {
    failed = true;
  }
  if (!life) co_return;
  if (failed && holds(polled)) {
    co_await life(signOut());
    // The sign-out clears the message, so the reason is stored only after it has finished.
    message_ = kWorkspaceFailed;
    notify();
  }
  selectingWorkspace_ = false;
}

// --- the account clock ---

void DeviceSync::readAccountClock(const Value& status, std::int64_t monotonicBefore, std::int64_t monotonicAfter,
                                  std::int64_t wallBefore, std::int64_t wallAfter) {
  const Value* report = status.find("account_clock");
  const Value* account = status.find("account_id");
  const Value* device = status.find("device_id");
  // Plain numbers: GCC cannot follow the optionals through the tests below.
  std::int64_t earliestMs = 0;
  std::int64_t latestMs = 0;
  std::int64_t validForMs = 0;
  bool numbers = false;
  if (syncIsMap(report)) {
    const std::optional<std::int64_t> e = syncInteger(report->find("earliest_ms"));
    const std::optional<std::int64_t> l = syncInteger(report->find("latest_ms"));
    const std::optional<std::int64_t> v = syncInteger(report->find("valid_for_ms"));
    if (e && l && v) {
      earliestMs = *e;
      latestMs = *l;
      validForMs = *v;
      numbers = true;
    }
  }
  // The validity is limited before it is subtracted from the upper limit. Testing by subtraction
  // keeps a huge latest_ms from overflowing, which adding to it could do.
  const bool considered = !closed_ && foreground_ && !capturing_ && account != nullptr && !account->is_null() &&
                          device != nullptr && !device->is_null() && numbers && earliestMs > 0 &&
                          latestMs >= earliestMs && validForMs > 0 && validForMs <= kLongestValidity &&
                          latestMs <= kLatestClock - validForMs - 252;
  if (!considered) {
    clockSample_.reset();
    return;
  }
  ConnectionKey key{connectionEpoch_, *account, *device, endpointId_};
  ClockReading reading{key, earliestMs, latestMs, validForMs};
  const std::int64_t pollMs = monotonicAfter - monotonicBefore;
  const std::int64_t drift = (wallAfter - wallBefore) - pollMs;
  // A wall clock that moved 300 ms during a 4 ms poll has drifted by 296, so the report gives no
  // sample. It is still remembered, and a repeat in the next pass is not accepted either.
  if (drift > kClockDriftMs || drift < -kClockDriftMs) {
    clockReading_ = std::move(reading);
    clockSample_.reset();
    return;
  }
  // A repeated report keeps the sample with its first anchor. Anchoring it again on each poll
  // would stretch its validity without end.
  if (clockReading_ && *clockReading_ == reading) return;
  clockReading_ = reading;
  // The poll itself may use up the validity: with 300 ms valid and a poll of 49 ms, 49 + 251
  // reaches 300 and no sample is taken.
  if (pollMs >= 0 && pollMs + kClockMargin < validForMs) {
    // The earliest bound is kept at 1 or above: a reported 100 would otherwise become -150.
    clockSample_ = ClockSample{{std::max<std::int64_t>(1, earliestMs - kClockDriftMs), latestMs + pollMs + kClockMargin},
                               monotonicAfter,
                               validForMs - pollMs - kClockMargin,
                               wallAfter,
                               std::move(key)};
  } else {
    clockSample_.reset();
  }
}

// Moves the sample's bounds on by the time elapsed. For 999,750 to 1,000,355, after 1000 ms, the
// result is 1,000,749 to 1,001,356, one millisecond wider at each end. The latest bound never
// exceeds the reported latest plus its validity.
std::optional<AccountClockBounds> DeviceSync::accountClock() {
  if (!clockSample_) return std::nullopt;
  const ClockSample& sample = *clockSample_;
  const std::int64_t elapsed = monotonicMs() - sample.monotonicAnchor;
  const std::int64_t drift = wallMs() - sample.wallAnchor - elapsed;
  const bool usable = !closed_ && active() && foreground_ && !capturing_ && sample.key == pairingSession() &&
                      elapsed >= 0 && elapsed < sample.validity && drift <= kClockDriftMs && drift >= -kClockDriftMs;
  if (!usable) {
    // Reading has an effect: a sample found unusable is dropped for good, so it does not return
    // when the clocks agree again.
    clockSample_.reset();
    return std::nullopt;
  }
  // With no time elapsed the formula would go one below the sampled bound, so that case is taken
  // by itself.
  const std::int64_t earliest = elapsed < 1 ? sample.bounds.earliest : sample.bounds.earliest + elapsed - 1;
  return AccountClockBounds{earliest, sample.bounds.latest + elapsed + 1};
}

}  // namespace zelvan::ui
