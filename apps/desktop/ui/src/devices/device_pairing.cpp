/*
 * Moves a pairing invitation forward by relaying between two sides: the engine's replies carry a
 * request for the account service, and the service's view goes back to the engine as an advance
 * command. create and restore load an invitation and can start the timer behind poll; create and
 * poll relay through exchange, and update folds replies into the state. busy_ keeps create,
 * restore and poll from overlapping, while a generation number and a session key mark work in
 * flight as stale.
 */
#include "devices/device_pairing.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "devices/device_sync_values.h"
#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

constexpr std::array<std::string_view, 5> kInvitationKeys = {"id", "phase", "expires_at_ms", "issuer", "peer"};

// The gate of a pairing command: the work is still current and, when a
// time is due, the account clock answers; it stamps "now_ms" then.
NotebookApi::CommandGate pairingGate(DeviceSync& sync, PairingTime time, std::function<bool()> current) {
  return [&sync, time, current = std::move(current)](Value& command) {
    if (!current()) return false;
    if (time == PairingTime::none) return true;
    const std::optional<AccountClockBounds> clock = sync.accountClock();
    if (!clock) return false;
    // With clock bounds of 1000 and 1040, create is stamped 1000 and the commands sent through
    // local 1040. The clock is read on each run, so a later run replaces the stamp of an earlier
    // one.
    command.set("now_ms", time == PairingTime::earliest ? clock->earliest : clock->latest);
    return true;
  };
}

// The same gate over the whole engine call, stamping its "command".
NotebookApi::CommandGate pairingCallGate(NotebookApi::CommandGate inner) {
  return [inner = std::move(inner)](Value& call) {
    Value* command = call.find("command");
    return command != nullptr && inner(*command);
  };
}

Value pairingGetRequest(const Value& invitation) {
  Value request = Value::object();
  request.set("op", "get");
  request.set("id", syncCopy(invitation, "id"));
  return request;
}

}  // namespace

QString pairingFailureText(std::exception_ptr failure, const QString& otherwise) {
  try {
    // Rethrowing a null exception pointer is undefined, so callers must hold a real failure;
    // create, poll and restore test for one first.
    std::rethrow_exception(failure);
  } catch (const PairingClockUnavailable&) {
    return DevicePairing::kClockUnavailable;
  } catch (...) {
    return otherwise;
  }
}

bool samePeer(const Value& left, const Value& right) {
  if (!left.is_object() || !right.is_object()) return false;
  for (std::string_view key : {"account_id", "device_id", "endpoint_id"}) {
    if (!syncSame(left.find(key), right.find(key))) return false;
  }
  return true;
}

QCoro::Task<Value> pairingEngineCommand(NotebookApi& backend, DeviceSync& sync, std::string_view op, Value command,
                                        PairingTime time, std::function<bool()> current) {
  // op is only a view of the caller's text and the coroutine can suspend below, so a copy is taken
  // first.
  const std::string family(op);
  if (time != PairingTime::none) co_await sync.pairingClock(current);
  NotebookApi::CommandGate gate = pairingGate(sync, time, current);
  if (!gate(command)) throw PairingClockUnavailable();
  Value call = syncEngineCommand(family, std::move(command));
  NotebookApi::CommandGate callGate = pairingCallGate(gate);
  Value reply = co_await backend.callGated(std::move(call), std::move(callGate));
  // The command has been moved away, so this last check gets a throwaway object to stamp. It drops
  // a reply whose work went stale during the call, before a caller can apply it.
  Value scratch = Value::object();
  if (!gate(scratch)) throw NativeStateError(DevicePairing::kPaused.toStdString());
  if (reply.is_null()) co_return Value::object();
  if (!reply.is_object()) throw NativeStateError("Pairing reply is malformed");
  co_return reply;
}

DevicePairing::DevicePairing(NotebookApi& backend, DeviceSync& sync, channel::Clock& clock)
    : backend_(backend), sync_(sync), clock_(clock) {
  const Lifetime life = life_.tie();
  syncListener_ = sync_.addListener([this, life]() {
    if (life) connectionChanged();
  });
}

DevicePairing::~DevicePairing() {
  life_.end();
  stopWatch();
}

bool DevicePairing::terminalPhase(const Value* phase) {
  return syncTextIs(phase, "paired") || syncTextIs(phase, "revoked") || syncTextIs(phase, "expired");
}

bool DevicePairing::allowed() const {
  return !disposed_ && sync_.active() && sync_.foreground() && !sync_.capturing();
}

bool DevicePairing::running() const {
  const Value* id = invitation_.find("id");
  return id != nullptr && !id->is_null() && !terminalPhase(invitation_.find("phase"));
}

// create, restore, cancel, a changed connection and dispose raise generation_, so work begun at 3
// is stale once it reads 4. Comparing the session key also catches a new connection before
// connectionChanged has run.
bool DevicePairing::current(std::int64_t generation) const {
  return generation == generation_ && allowed() && sessionKey_ && *sessionKey_ == sync_.pairingSession();
}

// The returned test can outlive this object, so it asks the lifetime before current reads a
// member.
std::function<bool()> DevicePairing::currentTest(std::int64_t generation) const {
  const Lifetime life = life_.tie();
  return [this, life, generation]() { return life && current(generation); };
}

QCoro::Task<Value> DevicePairing::local(Value command, std::int64_t generation) {
  return pairingEngineCommand(backend_, sync_, "pairing", std::move(command), PairingTime::latest,
                              currentTest(generation));
}

void DevicePairing::notifyUnlessDisposed() {
  if (!disposed_) notifyListeners();
}

QCoro::Task<bool> DevicePairing::create() {
  if (!allowed() || busy_) co_return false;
  busy_ = true;
  error_.reset();
  generation_ += 1;
  const std::int64_t generation = generation_;
  sessionKey_ = sync_.pairingSession();
  notifyListeners();
  const Lifetime life = life_.tie();
  bool started = false;
  std::exception_ptr failure;
  try {
    Value create = syncAction("create");
    Value reply = co_await pairingEngineCommand(backend_, sync_, "pairing", std::move(create),
                                                PairingTime::earliest, currentTest(generation));
    // No lifetime test is needed here: pairingEngineCommand runs currentTest after the reply and
    // throws when it fails, so a normal return means the object lives and the generation holds.
    update(reply);
    const Value* request = reply.find("request");
    if (!syncIsMap(request)) throw NativeStateError("Pairing invitation is malformed");
    nextRequest_ = *request;
    // Started before the exchange, so that when the exchange fails, poll can try again with the
    // request kept in nextRequest_.
    watch();
    co_await exchange(generation);
    started = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return false;
  if (failure && current(generation)) error_ = pairingFailureText(failure, kCreateFailed);
  // Cleared even when the generation has moved on: cancel leaves busy_ alone, so the work that set
  // it must release it, or later create, restore and poll calls would be refused.
  busy_ = false;
  notifyUnlessDisposed();
  co_return started;
}

// The view must hold an offer, which exchange checks first. If this device is A, an offer from B
// gives B; an offer from A gives the claim's peer, or null while there is no claim.
Value DevicePairing::otherDevice(const Value& view) const {
  const Value issuer = syncCopy(*view.find("offer"), "issuer");
  const Value own = syncCopy(sync_.status(), "device_id");
  if (!syncIsMap(&issuer) || !syncSame(issuer.find("device_id"), &own)) return issuer;
  // This device issued the offer: the other one is the claim's.
  const Value* claim = view.find("claim");
  return syncIsMap(claim) ? syncCopy(*claim, "peer") : Value();
}

QString DevicePairing::peerName(const Value& other) const {
  if (!other.is_object()) return kUnnamedPeer;
  const Value devices = sync_.devices();
  for (const Value& entry : devices.as_array()) {
    if (syncSame(entry.find("id"), other.find("device_id")) &&
        syncSame(entry.find("endpoint_id"), other.find("endpoint_id"))) {
      const Value* name = entry.find("name");
      if (name != nullptr && name->is_string()) return QString::fromStdString(name->as_string());
      break;
    }
  }
  return kUnnamedPeer;
}

// Takes at most two steps a call. If the engine still has a request after the second, it stays in
// nextRequest_ for the next poll; without one the loop ends early.
QCoro::Task<> DevicePairing::exchange(std::int64_t generation) {
  const Lifetime life = life_.tie();
  int steps = 0;
  while (steps < kExchangeSteps && current(generation)) {
    // Copied, not moved, so a request that fails can be sent again. With none pending the
    // invitation is read by its id, which is how a claim made meanwhile comes into view.
    Value request = nextRequest_ ? *nextRequest_ : pairingGetRequest(invitation_);
    Value view = co_await life(sync_.requestPairing(std::move(request)));
    if (!current(generation)) co_return;
    if (!syncIsMap(view.find("offer"))) throw NativeStateError("Pairing view is malformed");
    const QString name = peerName(otherDevice(view));
    Value advance = syncAction("advance");
    advance.set("view", std::move(view));
    advance.set("peer_name", name.toStdString());
    Value reply = co_await local(std::move(advance), generation);
    const Value* next = reply.find("request");
    if (syncIsMap(next)) {
      nextRequest_ = *next;
    } else {
      nextRequest_.reset();
    }
    // Runs after nextRequest_ is set, because a terminal phase must clear it again.
    update(reply);
    const Value* phase = reply.find("phase");
    if (syncTextIs(phase, "paired") || syncTextIs(phase, "revoked")) {
      co_await sync_.reloadPairingApprovals();
      co_return;
    }
    steps += 1;
    if (!nextRequest_) co_return;
  }
}

// A reply with the same id is merged, any other starts afresh. Holding id a with expires_at_ms
// 5000, a reply of id a and a phase alone keeps the 5000; one for id b drops it, and an empty
// reply leaves no invitation.
void DevicePairing::update(const Value& reply) {
  Value next = Value::object();
  const Value* id = reply.find("id");
  if (id != nullptr && !id->is_null() && syncSame(id, invitation_.find("id"))) next = invitation_;
  for (std::string_view key : kInvitationKeys) {
    if (const Value* value = reply.find(key)) next.set(key, *value);
  }
  invitation_ = std::move(next);
  if (const Value* qr = reply.find("qr"); qr != nullptr && qr->is_string()) {
    qr_ = QString::fromStdString(qr->as_string());
  }
  if (terminalPhase(invitation_.find("phase"))) {
    qr_.reset();
    nextRequest_.reset();
  }
  notifyUnlessDisposed();
}

// A running timer is kept, since each pass reads the generation anew and so serves a later
// invitation too. After a terminal phase the ticks go on, but poll returns at once.
void DevicePairing::watch() {
  if (watchTimer_) return;
  const Lifetime life = life_.tie();
  watchTimer_ = clock_.periodic(std::chrono::milliseconds(kWatchMs), [this, life]() {
    if (life) runDetached(poll());
  });
}

void DevicePairing::stopWatch() {
  if (watchTimer_) clock_.stop(*std::exchange(watchTimer_, std::nullopt));
}

QCoro::Task<> DevicePairing::poll() {
  if (!allowed() || busy_ || !running()) co_return;
  busy_ = true;
  const std::int64_t generation = generation_;
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    Value status = syncAction("status");
    Value reply = co_await local(std::move(status), generation);
    update(reply);
    if (!terminalPhase(invitation_.find("phase"))) {
      co_await life(exchange(generation));
      error_.reset();
    } else if (!syncTextIs(invitation_.find("phase"), "expired")) {
      co_await sync_.reloadPairingApprovals();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure && current(generation)) error_ = pairingFailureText(failure, kWatchFailed);
  busy_ = false;
  notifyUnlessDisposed();
}

QCoro::Task<> DevicePairing::restore(bool showCode) {
  if (!allowed() || busy_) co_return;
  busy_ = true;
  generation_ += 1;
  const std::int64_t generation = generation_;
  sessionKey_ = sync_.pairingSession();
  notifyListeners();
  const Lifetime life = life_.tie();
  std::exception_ptr failure;
  try {
    Value reload = syncAction(showCode ? "show" : "status");
    Value reply = co_await local(std::move(reload), generation);
    update(reply);
    // Only stored: restore makes no exchange itself and leaves the sending to the next pass of the
    // watch.
    if (const Value* request = reply.find("request"); syncIsMap(request)) nextRequest_ = *request;
    const Value* phase = reply.find("phase");
    if (syncTextIs(phase, "paired") || syncTextIs(phase, "revoked")) co_await life(sync_.reloadPairingApprovals());
    if (running()) watch();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure && current(generation)) error_ = pairingFailureText(failure, kRestoreFailed);
  busy_ = false;
  notifyUnlessDisposed();
}

QCoro::Task<> DevicePairing::cancel() {
  // Taken before the invitation is emptied below, as the withdrawal at the account service still
  // needs it.
  const Value id = syncCopy(invitation_, "id");
  generation_ += 1;
  nextRequest_.reset();
  stopWatch();
  qr_.reset();
  invitation_ = Value::object();
  error_.reset();
  notifyUnlessDisposed();
  const Lifetime life = life_.tie();
  // Sent without the gate, which would refuse it whenever pairing is not allowed, for instance in
  // the background. If it fails, the account service is not asked either.
  Value clear = syncEngineCommand("pairing", syncAction("clear"));
  co_await life(backend_.call(std::move(clear)));
  if (id.is_null() || !sync_.signedIn()) co_return;
  Value request = Value::object();
  request.set("op", "cancel");
  request.set("id", id);
  try {
    co_await sync_.requestPairing(std::move(request));
  } catch (...) {
    // The account service's part is best effort: the invitation expires.
    logCaught();
  }
}

// Runs on each notification of the connection and acts only when the session differs from the one
// create or restore recorded. The engine is not told, so its stored invitation is left for a later
// restore.
void DevicePairing::connectionChanged() {
  if (disposed_ || !sessionKey_ || *sessionKey_ == sync_.pairingSession()) return;
  generation_ += 1;
  stopWatch();
  sessionKey_.reset();
  nextRequest_.reset();
  qr_.reset();
  invitation_ = Value::object();
  notifyListeners();
}

void DevicePairing::dispose() {
  if (disposed_) return;
  // Set first, so that coroutines resuming later find allowed false and notifyUnlessDisposed stays
  // silent.
  disposed_ = true;
  generation_ += 1;
  stopWatch();
  qr_.reset();
  nextRequest_.reset();
  sync_.removeListener(syncListener_);
  removeListeners();
}

}  // namespace zelvan::ui
