/*
 * Lists, links and disconnects cloud drives through requests sent with DeviceSync, and keeps the
 * state that a view draws. Each operation checks its conditions, sets busy_ or claiming_, awaits a
 * steps coroutine that catches its own failures, then clears the flag and calls arm(). It also
 * notes generation_ at the start; an account change raises that number, so a late answer is
 * dropped instead of landing in the next account's state. Beginning a link stores its id and opens
 * the authorization page, and timed or manual claims then ask whether the link has become a
 * connection.
 */
#include "devices/cloud_connection_flow.h"

#include <QDesktopServices>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "devices/cloud_connection_failure.h"
#include "devices/device_sync_values.h"
#include "engine/waits.h"
#include "json/write.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

Value cloudAction(const char* action) {
  Value request = Value::object();
  request.set("action", action);
  return request;
}

// A list member of an answer: absent reads empty, any other type fails.
const std::vector<Value>& cloudAnswerList(const Value& answer, std::string_view key) {
  // Static because the function returns a reference, which must stay valid when the member is
  // absent. Otherwise the result points into the answer, so the caller has to keep that answer
  // alive while using the list.
  static const Value empty = Value::array();
  const Value* list = recordMember(answer, key);
  if (list == nullptr) return empty.as_array();
  if (!list->is_array()) throw std::runtime_error("malformed drive answer");
  return list->as_array();
}

std::optional<QString> cloudText(const Value& map, std::string_view key) {
  const Value* value = recordMember(map, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

// A record of a known provider with a text id; none otherwise.
std::optional<CloudConnectionRecord> cloudRecord(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::optional<QString> id = cloudText(entry, "id");
  const std::optional<QString> provider = cloudText(entry, "provider");
  if (!id || !provider || !CloudConnectionFlow::knownProvider(*provider)) return std::nullopt;
  return CloudConnectionRecord{*id, *provider, syncIsTrue(recordMember(entry, "enabled"))};
}

std::optional<QUrl> cloudUrl(const Value& answer, std::string_view key) {
  // An absent or non-text member becomes an empty URL, which the next test turns into none. Strict
  // mode rejects malformed text instead of repairing it.
  const QUrl url(cloudText(answer, key).value_or(QString()), QUrl::StrictMode);
  if (!url.isValid() || url.isEmpty()) return std::nullopt;
  return url;
}

bool secureAddress(const QUrl& url) { return url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

// Whether a begin answer may be followed: an HTTPS page without user
// information or fragment, on the default port, or for "icloud" a page of
// the account service itself.
bool acceptableAuthorization(const QString& provider, const std::optional<QUrl>& page,
                             const std::optional<QUrl>& service) {
  if (!page || !secureAddress(*page) || !page->userInfo().isEmpty() || page->hasFragment()) return false;
  // port() gives -1 when the address names no port, so an address without a port and one with :443
  // both pass, while :8443 is refused.
  if (provider != QLatin1String("icloud")) return page->port() == -1 || page->port() == 443;
  // Passing 443 as the default makes an address without a port equal to one that spells out :443.
  // Without a usable service address an "icloud" page is refused.
  return service && secureAddress(*service) && page->scheme() == service->scheme() &&
         page->host() == service->host() && page->port(443) == service->port(443);
}

// Rethrows the stored exception to recover its type; a failure that is not a
// CloudConnectionFailure matches no code.
bool cloudFailureCode(std::exception_ptr failure, std::initializer_list<const char*> codes) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudConnectionFailure& cloud) {
    for (const char* code : codes) {
      if (cloud.code() == QLatin1String(code)) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool CloudConnectionFlow::knownProvider(const QString& key) {
  for (const Provider& provider : kProviders) {
    if (key == QLatin1String(provider.key)) return true;
  }
  return false;
}

QString CloudConnectionFlow::providerName(const QString& key) {
  for (const Provider& provider : kProviders) {
    if (key == QLatin1String(provider.key)) return QString::fromUtf8(provider.name);
  }
  return key;
}

// Records the starting identity and conditions so that changed() reacts to later differences and
// does not take the first notification for an account change.
CloudConnectionFlow::CloudConnectionFlow(DeviceSync& sync, channel::Clock& clock, Hooks hooks)
    : sync_(sync), clock_(clock), hooks_(std::move(hooks)) {
  identity_ = currentIdentity();
  lastCanRead_ = canRead();
  lastCanConnect_ = canConnect();
}

CloudConnectionFlow::~CloudConnectionFlow() {
  generation_ += 1;
  stopClaimTimer();
}

// --- conditions ---

bool CloudConnectionFlow::mounted() const { return !hooks_.mounted || hooks_.mounted(); }

bool CloudConnectionFlow::current(std::int64_t generation) const { return mounted() && generation == generation_; }

// The weaker of the conditions: listing and disconnecting need only this, so both still work while
// the account is inactive or notes are kept on the device. Linking needs canConnect(), and
// claiming also needs the current route.
bool CloudConnectionFlow::canRead() const {
  return sync_.signedIn() && sync_.foreground() && workAvailable_ && !sync_.capturing();
}

bool CloudConnectionFlow::canConnect() const { return canRead() && sync_.active() && !sync_.keepOnDevice(); }

bool CloudConnectionFlow::canClaim() const { return canConnect() && (!hooks_.currentRoute || hooks_.currentRoute()); }

// Joins account, device and endpoint into one text that is only compared for equality. A missing
// member and a JSON null both read "null", so account "a1" without a device and with endpoint "e9"
// gives "a1/null/e9".
QString CloudConnectionFlow::currentIdentity() const {
  const Value status = sync_.status();
  const auto part = [&status](std::string_view key) {
    const Value* value = recordMember(status, key);
    if (value == nullptr || value->is_null()) return QStringLiteral("null");
    if (value->is_string()) return QString::fromStdString(value->as_string());
    return QString::fromStdString(*core::json::write(*value));
  };
  return part("account_id") + QLatin1Char('/') + part("device_id") + QLatin1Char('/') + sync_.endpointId();
}

// The first matching reason wins, so the order is a priority: while recording with notes kept on
// the device, the recording sentence is shown. The last sentence is reached when work is
// unavailable or the app is not in the foreground.
QString CloudConnectionFlow::pauseReason() const {
  if (!sync_.signedIn()) return QStringLiteral("Sign in from Devices & privacy to connect a drive.");
  if (sync_.capturing()) return QStringLiteral("Recording comes first. Drive work resumes after recording stops.");
  if (sync_.keepOnDevice()) {
    return QStringLiteral("Keep notes on this device is on. Drive sync is paused; saved connections are retained.");
  }
  if (!sync_.active()) {
    return QStringLiteral(
        "An active account connection is required. Local notes and installed models remain available.");
  }
  if (!sync_.syncEnabled()) {
    return QStringLiteral(
        "Device sync is off. Connected drives are retained; turn sync on in Devices & privacy to transfer changes.");
  }
  if (workAvailable_ && sync_.foreground()) {
    return QStringLiteral(
        "Direct device sync is preferred. If a peer cannot be reached, enabled drive connections can carry encrypted "
        "changes.");
  }
  return QStringLiteral("Drive work is paused while this app is in the background.");
}

QString CloudConnectionFlow::transferStatus(const Value* phase) {
  if (phase == nullptr || !phase->is_string()) return QStringLiteral("Waiting for a connection.");
  const QString name = QString::fromStdString(phase->as_string());
  if (name == QLatin1String("checking")) return QStringLiteral("Checking encrypted changes\u2026");
  if (name == QLatin1String("transferring")) return QStringLiteral("Transferring encrypted changes\u2026");
  if (name == QLatin1String("synced")) return QStringLiteral("Encrypted changes transferred.");
  if (name == QLatin1String("waiting")) return QStringLiteral("Waiting for changes or a reachable peer.");
  // Any other phase is taken as a failure code, so "drive_full" gives its own sentence and an
  // unknown word the general one.
  return CloudConnectionFailure::messageFor(name);
}

// Only a CloudConnectionFailure brings its own sentence. Everything else, such as the
// runtime_error for a malformed list, becomes one fixed message, so exception text never reaches
// the view.
QString CloudConnectionFlow::safeError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudConnectionFailure& cloud) {
    return cloud.message();
  } catch (...) {
    return kCheckFailed;
  }
}

// --- small steps ---

void CloudConnectionFlow::redraw() {
  if (hooks_.redraw) hooks_.redraw();
}

void CloudConnectionFlow::stopClaimTimer() {
  if (claimTimer_) clock_.stop(*std::exchange(claimTimer_, std::nullopt));
}

void CloudConnectionFlow::clearLink() {
  linkId_.reset();
  linkProvider_.reset();
  authorizationUrl_.reset();
}

void CloudConnectionFlow::failed(std::exception_ptr failure) { error_ = safeError(failure); }

// Brings the claim timer in line with the present state, so it can be called after any change. It
// stops the timer once a condition no longer holds, and leaves a running one alone so that
// frequent notifications do not keep postponing the claim.
void CloudConnectionFlow::arm() {
  if (!mounted() || busy_ || claiming_ || !linkId_ || claimAttempts_ >= kAutomaticClaims || !canClaim()) {
    stopClaimTimer();
    return;
  }
  if (claimTimer_) return;
  const Lifetime life = life_.tie();
  claimTimer_ = clock_.oneShot(std::chrono::milliseconds(kClaimDelayMs), [this, life]() {
    if (!life) return;
    // The timer has fired, so its handle is dropped first; otherwise claim() would stop a spent
    // timer.
    claimTimer_.reset();
    runDetached(claim());
  });
}

void CloudConnectionFlow::changed() {
  if (!mounted()) return;
  // Done before the conditions are read: the reset clears loaded_ and busy_, which lets the load
  // below fetch the new account's list.
  if (identity_ != currentIdentity()) resetAccount();
  const bool readable = canRead();
  const bool connectable = canConnect();
  // Only a change from unavailable to available counts. If canConnect() turns true while canRead()
  // was already true, the list is loaded again, because the providers are asked for only when
  // connecting is possible.
  const bool regained = (readable && !lastCanRead_) || (connectable && !lastCanConnect_);
  lastCanRead_ = readable;
  lastCanConnect_ = connectable;
  redraw();
  if (regained || (!loaded_ && readable && !busy_)) runDetached(load());
  arm();
}

void CloudConnectionFlow::resetAccount() {
  // Operations still waiting see a different generation and return without clearing their flags,
  // so busy_ and claiming_ have to be cleared here or they would stay set.
  generation_ += 1;
  stopClaimTimer();
  identity_ = currentIdentity();
  availability_.clear();
  connections_.clear();
  providersChecked_ = false;
  claiming_ = false;
  busy_ = false;
  loaded_ = false;
  notice_.reset();
  error_.reset();
  clearLink();
}

// Leaves generation_ alone, so a claim under way still finishes and clears claiming_, but its
// answer is ignored because linkId_ no longer matches.
void CloudConnectionFlow::dismissLink() {
  stopClaimTimer();
  clearLink();
  redraw();
}

// --- list ---

QCoro::Task<> CloudConnectionFlow::load() {
  if (busy_ || claiming_ || !canRead()) co_return;
  const std::int64_t generation = generation_;
  busy_ = true;
  error_.reset();
  redraw();
  const Lifetime life = life_.tie();
  co_await life(loadSteps(generation));
  // After an account change busy_ may already belong to a newer operation, so a stale one must
  // leave it untouched.
  if (!current(generation)) co_return;
  busy_ = false;
  redraw();
  arm();
}

QCoro::Task<> CloudConnectionFlow::loadSteps(std::int64_t generation) {
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    const Value listed = co_await life(sync_.requestCloud(cloudAction("list")));
    if (!current(generation)) co_return;
    std::vector<CloudConnectionRecord> connections;
    for (const Value& entry : cloudAnswerList(listed, "integrations")) {
      if (std::optional<CloudConnectionRecord> record = cloudRecord(entry)) connections.push_back(*record);
    }
    // Replaced only once the whole answer has been read, so a malformed list keeps the previous
    // connections. Entries with an unknown provider have been skipped, not treated as failures.
    connections_ = std::move(connections);
    loaded_ = true;
    // Checked again because conditions can change during the first request. A failure in this
    // second request leaves the new connection list in place.
    if (canConnect()) {
      const Value offered = co_await life(sync_.requestCloud(cloudAction("providers")));
      if (!current(generation)) co_return;
      const std::vector<Value>& providers = cloudAnswerList(offered, "providers");
      availability_.clear();
      providersChecked_ = true;
      for (const Value& entry : providers) {
        const std::optional<QString> key = entry.is_object() ? cloudText(entry, "provider") : std::nullopt;
        if (key && knownProvider(*key)) availability_[*key] = syncIsTrue(recordMember(entry, "available"));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The lifetime is tested first because current() reads members of this object, which may be gone
  // by now.
  if (failure && life && current(generation)) {
    failed(failure);
    // Set on failure too, or changed() would start another load at every notification. The next
    // automatic try comes when reading or connecting becomes possible again.
    loaded_ = true;
  }
}

// --- linking ---

QCoro::Task<> CloudConnectionFlow::begin(QString provider) {
  // A provider can be linked only after a load has listed it as available; one missing from the
  // map is refused like one marked unavailable.
  const auto offered = availability_.find(provider);
  if (!canConnect() || busy_ || offered == availability_.end() || !offered->second) co_return;
  const std::int64_t generation = generation_;
  stopClaimTimer();
  busy_ = true;
  error_.reset();
  bool linked = false;
  for (const CloudConnectionRecord& connection : connections_) {
    linked = linked || (connection.enabled && connection.provider == provider);
  }
  if (linked) {
    notice_ = kPreviousRemains;
  } else {
    notice_.reset();
  }
  redraw();
  const Lifetime life = life_.tie();
  co_await life(beginSteps(generation, std::move(provider)));
  if (!current(generation)) co_return;
  busy_ = false;
  redraw();
  arm();
}

QCoro::Task<> CloudConnectionFlow::beginSteps(std::int64_t generation, QString provider) {
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    Value request = cloudAction("begin");
    request.set("provider", provider.toStdString());
    const Value answer = co_await life(sync_.requestCloud(std::move(request)));
    if (!current(generation)) co_return;
    const std::optional<QString> link = cloudText(answer, "link_id");
    const std::optional<QUrl> page = cloudUrl(answer, "authorization_url");
    const std::optional<QUrl> service = cloudUrl(answer, "service_origin");
    if (!link || link->isEmpty() || !acceptableAuthorization(provider, page, service)) {
      throw CloudConnectionFailure(QStringLiteral("invalid_cloud_data"));
    }
    // Stored only after every check has passed, so a rejected answer leaves an earlier link and
    // its count of claims as they were.
    linkId_ = *link;
    authorizationUrl_ = *page;
    linkProvider_ = provider;
    claimAttempts_ = 0;
    // Connecting may have become impossible during the request; the link is then kept and only the
    // page is not opened.
    if (canConnect()) co_await openAuthorization(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && life && current(generation)) failed(failure);
}

QCoro::Task<> CloudConnectionFlow::openAuthorization(std::int64_t generation) {
  if (!canConnect() || !authorizationUrl_) co_return;
  bool opened = false;
  try {
    opened = hooks_.openUrl ? hooks_.openUrl(*authorizationUrl_) : QDesktopServices::openUrl(*authorizationUrl_);
  } catch (...) {
    opened = false;
  }
  // A browser that does not open sets the error but keeps the link, so claims can still go on.
  if (!opened && current(generation)) error_ = kBrowserFailed;
}

// --- claims ---

QCoro::Task<> CloudConnectionFlow::claim(bool manual) {
  // The limit on attempts binds only automatic claims; a manual one passes it but is still
  // counted.
  if (!canClaim() || busy_ || claiming_ || !linkId_ || (!manual && claimAttempts_ >= kAutomaticClaims)) co_return;
  const std::int64_t generation = generation_;
  QString link = *linkId_;
  stopClaimTimer();
  claimAttempts_ += 1;
  claiming_ = true;
  error_.reset();
  redraw();
  const Lifetime life = life_.tie();
  co_await life(claimSteps(generation, std::move(link)));
  if (!current(generation)) co_return;
  claiming_ = false;
  redraw();
  arm();
}

QCoro::Task<> CloudConnectionFlow::claimSteps(std::int64_t generation, QString link) {
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    Value request = cloudAction("claim");
    request.set("link_id", link.toStdString());
    const Value answer = co_await life(sync_.requestCloud(std::move(request)));
    // The link may have been dismissed or replaced by a new begin() during the request, neither of
    // which changes the generation, so the id is compared as well.
    if (!current(generation) || linkId_ != link) co_return;
    const Value* pending = recordMember(answer, "pending");
    const Value* integration = recordMember(answer, "integration");
    std::optional<CloudConnectionRecord> record;
    // A record is taken only when "pending" is false. If "pending" is true nothing changes and
    // claim() arms the next try; any other answer without an enabled record of a known provider is
    // a failure.
    if (syncIsFalse(pending) && syncIsMap(integration)) record = cloudRecord(*integration);
    if (record && record->enabled) {
      std::vector<CloudConnectionRecord> connections;
      for (const CloudConnectionRecord& connection : connections_) {
        // Leaves out an older entry with the same id, so a drive that is connected again appears
        // once, at the end of the list.
        if (connection.id != record->id) connections.push_back(connection);
      }
      connections.push_back(*record);
      connections_ = std::move(connections);
      clearLink();
      notice_ = kConnected;
    } else if (!syncIsTrue(pending)) {
      throw CloudConnectionFailure(QStringLiteral("invalid_cloud_data"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !life || !current(generation)) co_return;
  failed(failure);
  // Using up the attempts ends the automatic claims after any failure. The link itself stays for a
  // manual try, unless it has expired or access was denied, when asking again is pointless.
  claimAttempts_ = kAutomaticClaims;
  if (cloudFailureCode(failure, {"link_expired", "consent_denied"})) clearLink();
}

// --- unlinking ---

QCoro::Task<> CloudConnectionFlow::disconnect(CloudConnectionRecord connection) {
  if (!canRead() || busy_ || claiming_) co_return;
  const std::int64_t generation = generation_;
  busy_ = true;
  error_.reset();
  redraw();
  const Lifetime life = life_.tie();
  co_await life(disconnectSteps(generation, std::move(connection.id)));
  if (!current(generation)) co_return;
  busy_ = false;
  redraw();
  arm();
}

QCoro::Task<> CloudConnectionFlow::disconnectSteps(std::int64_t generation, QString id) {
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    Value request = cloudAction("disable");
    request.set("integration_id", id.toStdString());
    const Value answer = co_await life(sync_.requestCloud(std::move(request)));
    if (!current(generation)) co_return;
    // Without a confirmed "disabled" the connection stays enabled in the list and the general
    // failure sentence is shown.
    if (!syncIsTrue(recordMember(answer, "disabled"))) throw CloudConnectionFailure(QStringLiteral("unavailable"));
    for (CloudConnectionRecord& connection : connections_) {
      // The entry is kept and only marked as not enabled, so begin() no longer counts it as an
      // existing connection.
      if (connection.id == id) connection.enabled = false;
    }
    notice_ = kDisconnected;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && life && current(generation)) failed(failure);
}

}  // namespace zelvan::ui
